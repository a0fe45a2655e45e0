#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// An office's shared folder: one workstation downloads a version's signed
// package from the service and publishes it there, the others take it from
// there. Nothing in the folder is trusted unless the maker's key signed it;
// its files and the locks are read by their content, never by a listing (a
// share may cache listings and attributes for seconds), and only when they
// are plain files: a folder, link, FIFO or device under one of the updater's
// names is never opened.
namespace sharedfolder {

// Who holds a version's download lock, as its content says.
struct Holder {
    QString computer;  // empty for an empty or unreadable lock
    qint64 pid = 0;
    QByteArray text;  // the lock's content, to see it change
    bool readable = true;

    bool isThisProcess() const;
    // "PC-07", or what the lock is when it names nobody.
    QString name() const;
};

class Folder {
public:
    explicit Folder(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }
    QString package(const QString& version) const;
    QString signature(const QString& version) const;
    QString lock(const QString& version) const;
    // The release index and its signature, for every version.
    QString index() const;
    QString indexSignature() const;
    // Whether the package and its signature are both there, as plain files.
    bool holds(const QString& version) const;
    // The package's or signature's name when it holds something else than
    // a plain file, empty when neither does.
    QString wrongEntry(const QString& version) const;

    // Copies a file of the folder, a plain file of at most limit bytes, to
    // target (a name of its own: nothing trusts it before it is checked),
    // flushed, keeping its time. Throws KvrError saying why not; nothing is
    // left at target then.
    static void copyOut(const QString& from, const QString& target, qint64 limit);
    // The start of a small plain file of the folder, empty when it is none.
    static QByteArray peek(const QString& file, qint64 limit);

    // Takes the version's lock, writing text in it, when nobody holds it.
    // Throws KvrError when the lock cannot be made; false when another holds it.
    bool tryLock(const QString& version, const QByteArray& text);
    // Who holds the lock, none when there is none.
    std::optional<Holder> holder(const QString& version) const;
    // Writes the lock anew with text, in place of own, when it still holds
    // own; never through a link.
    // The lock's content after, none when it is no longer own.
    std::optional<QByteArray> touch(const QString& version, const QByteArray& own, const QByteArray& text);
    // Removes the lock when it still holds own.
    void unlock(const QString& version, const QByteArray& own);
    // Takes the lock of a holder that is gone, writing text in it; false
    // when the lock changed meanwhile (another took it over first).
    bool takeOver(const QString& version, const Holder& gone, const QByteArray& text);

    // Removes the version's package and signature (found not to verify).
    // Throws KvrError.
    void removeFiles(const QString& version);
    // Publishes the package and signature: copied under temporary names,
    // flushed, renamed to their names, never over a file there. Throws
    // KvrError when they do not stand under their names after.
    void publish(const QString& version, const QString& package, const QString& signature);
    // Puts the release index and its signature in place of the folder's.
    // Throws KvrError.
    void placeIndex(const QString& localIndex, const QString& localSignature);
    // Puts a small file of the maker's (a keys file's version, its
    // signatures) in the folder under name when the folder has no plain file
    // of that content there. Throws KvrError.
    void placeIfMissing(const QString& local, const QString& name);
    // Removes the packages and signatures of every version but these, and
    // their locks and temporary files unless they changed within fresh
    // before the folder's own time now (its clock, not this workstation's).
    void removeOtherVersions(const QStringList& keep, const QDateTime& folderNow, std::chrono::milliseconds fresh);

private:
    QString path_;
};

// One version's passage through the folder in one cycle: the package taken
// from there, or this workstation downloading it (holding the lock when it
// can, and publishing it after), or waiting for the one that holds it.
class Exchange {
public:
    struct Rules {
        // A lock whose content did not change for so long, as this workstation
        // watched it with its own clock, is taken over.
        std::chrono::milliseconds stale{std::chrono::minutes(2)};
        std::chrono::milliseconds touchEvery{std::chrono::seconds(30)};
        std::chrono::milliseconds longestWait{std::chrono::minutes(30)};
    };
    struct Hooks {
        // Copies the folder's package and signature into the package folder
        // and checks them; KvrError says what is wrong with them.
        std::function<void()> take;
        // Waits one poll's time for the holder (throws KvrError when the
        // updater ends meanwhile).
        std::function<void(const Holder&)> wait;
        std::function<void(const QString&)> log;
    };
    Exchange(Folder folder, QString version, Rules rules, Hooks hooks);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const Folder& folder() const { return folder_; }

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
    // What a look at the folder says to do next.
    enum class Next { Taken, Download, Wait, Again };
    Next fromPublication();
    Next fromLock();
    Next fromHolder(const Holder& holder);
    bool takePublication();
    Next holdLock();
    // Whether the holder seems gone: its lock unchanged while watched for
    // longer than the rules allow.
    bool gone(const Holder& holder);

    Folder folder_;
    QString version_;
    Rules rules_;
    Hooks hooks_;
    bool locked_ = false;
    QByteArray own_;  // the lock's content as this workstation last wrote it
    bool publishable_ = true;
    QString trouble_;
    QString badSeen_;   // the size and time of bad files found, not taken again
    QString awaited_;   // the computer this workstation waited for
    QElapsedTimer waiting_;
    std::optional<Holder> holder_;  // the one waited for
    QByteArray watchedText_;
    QElapsedTimer watched_;
    QElapsedTimer touched_;
};

}  // namespace sharedfolder
