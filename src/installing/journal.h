#pragma once

#include <QFile>
#include <QList>
#include <QString>

#include <initializer_list>

namespace installation {

// One rename of the swap: an installed file into the backup, or a staged
// file into the installation.
struct Move {
    enum Kind : char { Backup = 'B', Install = 'S' } kind;
    QString name;
};

// The swap's journal: the installation folder, then one line a rename,
// written to the OS before the rename, so that it outlives a killed updater.
class Journal {
public:
    // Throws KvrError when the file cannot be created.
    Journal(const QString& path, const QString& folder);
    bool record(std::initializer_list<Move> moves);
    void remove() { file_.remove(); }
    QString errorString() const { return file_.errorString(); }

    // The folder and moves of a journal left behind; false when there is none.
    static bool read(const QString& path, QString& folder, QList<Move>& moves);

private:
    bool write(const QString& text);

    QFile file_;
};

}  // namespace installation
