#pragma once

#include <QFile>
#include <QList>
#include <QString>

namespace installation {

// One rename of the swap: an installed file into the backup, or a staged
// file into the installation.
struct Move {
    enum Kind : char { Backup = 'B', Install = 'S' } kind;
    QString name;
};

// The swap's journal: the installation folder, then one line a rename,
// every line on the disk before the first rename, so that it outlives a
// killed updater and a power cut. A journal without its folder line was cut
// before any rename.
class Journal {
public:
    // Throws KvrError when the file cannot be created.
    Journal(const QString& path, const QString& folder);
    // Writes the lines and has the system put them on the disk.
    bool record(const QList<Move>& moves);
    void remove() { file_.remove(); }
    QString errorString() const { return file_.errorString(); }

    // The folder and moves of a journal left behind; false when there is none.
    static bool read(const QString& path, QString& folder, QList<Move>& moves);

private:
    bool write(const QString& text);

    QFile file_;
};

}  // namespace installation
