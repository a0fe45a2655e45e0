#pragma once

#include <QList>
#include <QString>

#include <functional>

// Puts unpacked files into the installation folder so that it never holds a
// mix of two versions: the archiver unpacks into a staging folder, the staged
// files are checked, then swapped in by renames under a journal, and rolled
// back when any rename fails or the updater died half-way.
namespace installation {

// The one name the updater keeps for itself inside the installation folder:
// the staging folder, the swap's backup and the previous version live there.
extern const QString kReservedName;

// A file of the package as the archiver's "e" command leaves it: under its
// own name, without its folders; a later entry of the same name wins.
struct File {
    QString name;
    qint64 size = 0;
};

// A package may not hold the reserved name, nor a name that is not a plain
// file name. Throws KvrError naming the package.
void requireInstallable(const QList<File>& files, const QString& packageName);

// Throws KvrError with both figures when the installation's volume lacks
// room for the files, the files they replace and a margin.
void requireSpace(const QString& folder, const QList<File>& files, const QString& packageName);

// A fresh, empty staging folder inside the installation folder, removed
// with whatever is left in it when the object goes.
class Staging {
public:
    explicit Staging(const QString& folder);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    // The staging folder, ending with the installation folder's separator.
    const QString& path() const { return path_; }
    // Throws KvrError naming what is missing or of another size.
    void requireUnpacked(const QList<File>& files) const;

private:
    QString path_;
};

// Moves the staged files into the folder, each file it replaces into the
// backup first, recording every rename in the journal before doing it. When
// a rename fails every rename done is undone and KvrError names the file and
// the cause. After a complete swap the backup becomes the previous version,
// replacing an older one. afterRename, for tests, is called after each
// rename with the count so far.
void swapIn(const Staging& staging, const QString& folder, const QList<File>& files, const QString& journal,
            const std::function<void(int)>& afterRename = {});

// Brings the installation back to where it was before a swap that did not
// finish, as its journal tells, and clears what such a swap left. Returns
// the problem when a rename back fails (the journal then stays for the next
// try), nothing otherwise.
QString recover(const QString& journal);

// Where the previous version's files stay after a complete swap.
QString previousVersionFolder(const QString& folder);

}  // namespace installation
