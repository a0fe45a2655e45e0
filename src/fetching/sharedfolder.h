#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <optional>

// An office's shared folder: one workstation downloads a version's signed
// package from the service and publishes it there, the others take it from
// there. Nothing in the folder is trusted unless the maker's key signed it;
// its files and the locks are read by their content, never by a listing (a
// share may cache listings and attributes for seconds).
namespace sharedfolder {

// Who holds a version's download lock.
struct Holder {
    QString computer;
    qint64 pid = 0;
    QDateTime time;   // when it took or last touched the lock, by its clock
    QByteArray text;  // the lock's content, to see it touched

    bool isThisProcess() const;
};

class Folder {
public:
    explicit Folder(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }
    QString package(const QString& version) const;
    QString signature(const QString& version) const;
    QString lock(const QString& version) const;
    // Whether the package and its signature are both there.
    bool holds(const QString& version) const;

    // Copies a file of the folder to target (a name of its own, nothing
    // trusts it before it is checked), flushed, keeping its time. An empty
    // string, or why not; nothing is left at target then.
    static QString copyOut(const QString& from, const QString& target);

    // Takes the version's lock when nobody holds it. An empty string when
    // taken; else why not, with taken false when another holds it.
    QString tryLock(const QString& version, bool& taken);
    // Who holds the lock, none when there is none or it cannot be read.
    std::optional<Holder> holder(const QString& version) const;
    // Tells the others this workstation is still at it.
    void touch(const QString& version);
    void unlock(const QString& version);
    // Takes the lock of a holder that is gone; false when the lock changed
    // meanwhile (another took it over first).
    bool takeOver(const QString& version, const Holder& gone);

    // Removes the version's package and signature (found not to verify).
    QString removeFiles(const QString& version);
    // Publishes the package and signature: copied under temporary names,
    // flushed, renamed to their names, never over a file there. An empty
    // string, or why not.
    QString publish(const QString& version, const QString& package, const QString& signature);
    // Removes the packages, signatures and locks of every version but these.
    void removeOtherVersions(const QStringList& keep);

private:
    QString path_;
};

// One version's passage through the folder in one cycle: the package taken
// from there, or this workstation downloading it (holding the lock when it
// can, and publishing it after), or waiting for the one that holds it.
class Exchange {
public:
    struct Rules {
        std::chrono::milliseconds stale{std::chrono::minutes(2)};  // a lock not touched so long is taken over
        std::chrono::milliseconds touchEvery{std::chrono::seconds(30)};
        std::chrono::milliseconds longestWait{std::chrono::minutes(30)};
    };
    struct Hooks {
        // Copies the folder's package and signature into the package folder
        // and checks them: empty when they are good, else what is wrong.
        std::function<QString()> take;
        // Waits one poll's time for the holder (throws KvrError when the
        // updater ends meanwhile).
        std::function<void(const Holder&)> wait;
        std::function<void(const QString&)> log;
    };
    Exchange(Folder folder, QString version, Rules rules, Hooks hooks);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // True when the package came from the folder. Otherwise the workstation
    // downloads it itself; trouble() says why the folder could not be used.
    bool take();
    const QString& trouble() const { return trouble_; }
    // From the transfer's progress: the lock is touched while it runs.
    void touchIfDue();
    // Puts the downloaded package in the folder when this workstation holds
    // the lock, over the bad files found there, and releases the lock; the
    // other versions' files go but those of keep.
    void publish(const QString& package, const QString& signature, const QStringList& keep);

private:
    void holdLock();
    // Whether the holder seems gone: its lock's time, or the lock unchanged
    // while watched, older than the rules allow.
    bool gone(const Holder& holder);

    Folder folder_;
    QString version_;
    Rules rules_;
    Hooks hooks_;
    bool locked_ = false;
    QString trouble_;
    QString badSeen_;  // the size and time of bad files found, not taken again
    QByteArray watchedText_;
    QElapsedTimer watched_;
    QElapsedTimer touched_;
};

}  // namespace sharedfolder
