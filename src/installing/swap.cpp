#include "installing/swap.h"

#include "base/kvrerror.h"
#include "installing/journal.h"
#include "installing/layout.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace installation {
namespace {

bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether the installed file already is the staged one, byte for byte.
bool sameBytes(const QString& installed, const QString& staged)
{
    const QFileInfo a(installed);
    if (!a.isFile() || a.isSymLink() || a.size() != QFileInfo(staged).size())
        return false;
    QFile x(installed), y(staged);
    if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 kChunk = 1 << 20;
    while (!x.atEnd()) {
        const QByteArray left = x.read(kChunk);
        if (left.isEmpty() || left != y.read(kChunk))
            return false;
    }
    return true;
}

// Undoes the moves, last first. A move the journal names may not have
// happened (the updater died just before it), so each is undone only where
// the files show it was done. Throws KvrError naming a file it cannot put back.
void undo(const Layout& l, const QList<Move>& moves)
{
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
        const QString installed = l.installed(it->name);
        const QString from = it->kind == Move::Install ? installed : l.backedUp(it->name);
        const QString to = it->kind == Move::Install ? l.staged(it->name) : installed;
        if (present(to) || !present(from))
            continue;
        if (const platform::OsError error = platform::replaceFile(from, to))
            throw KvrError(QStringLiteral("cannot put back \"%1\": %2").arg(it->name, platform::describe(error)));
    }
}

// The backup of a complete swap becomes the previous version.
void keepAsPrevious(const Layout& l)
{
    QDir(l.previous).removeRecursively();
    QDir().rename(l.backup, l.previous);
}

// The backup of a swap that is not kept; the mark outlives the removal, so
// a removal cut short is finished, never taken for the previous version.
void discardBackup(const Layout& l)
{
    QDir(l.backup).removeRecursively();
    QFile::remove(l.backupDiscarded);
}

// A swap that ended just before its backup was dealt with left it.
void settleLeftBackup(const Layout& l)
{
    if (QFileInfo::exists(l.backupDiscarded))
        discardBackup(l);
    else if (QFileInfo::exists(l.backup))
        keepAsPrevious(l);
}

}  // namespace

int swapIn(const Staging& staging, const QString& folder, const QList<File>& files, const QString& journalPath,
           Previous previous, const std::function<void(int)>& afterRename, const QStringList& removed)
{
    const Layout l(folder);
    Q_ASSERT(joinPath(l.staging, QString()) == staging.path());
    settleLeftBackup(l);
    if (!QDir().mkpath(l.backup))
        throw KvrError(QStringLiteral("Cannot create the backup folder \"%1\"").arg(l.backup));

    Journal journal(journalPath, folder);
    QList<Move> done;
    auto fail = [&](const QString& name, const QString& cause) {
        try {
            undo(l, done);
        } catch (const KvrError& undone) {
            throw KvrError(QStringLiteral("The update could not be rolled back: cannot replace \"%1\": %2; then %3. "
                                          "The next start tries again")
                               .arg(name, cause, undone.message()));
        }
        journal.remove();
        discardBackup(l);
        throw KvrError(QStringLiteral("The update was rolled back: cannot replace \"%1\": %2").arg(name, cause));
    };
    auto move = [&](const Move& step, const QString& from, const QString& to) {
        if (const platform::OsError error = platform::replaceFile(from, to))
            fail(step.name, platform::describe(error));
        done.append(step);
        if (afterRename)
            afterRename(int(done.size()));
    };
    // Every rename is planned and on the disk in the journal before the
    // first: undoing checks which of them happened.
    struct Step {
        Move move;
        QString from, to;
    };
    QList<Step> plan;
    int changed = 0;
    for (const File& file : files) {
        const QString installed = l.installed(file.name);
        const QFileInfo current(installed);
        const bool replaces = current.exists() || current.isSymLink();
        if (current.isDir() && !current.isSymLink())
            fail(file.name, QStringLiteral("a folder has that name"));
        if (replaces && sameBytes(installed, l.staged(file.name)))
            continue;
        if (replaces)
            plan.append({{Move::Backup, file.name}, installed, l.backedUp(file.name)});
        plan.append({{Move::Install, file.name}, l.staged(file.name), installed});
        ++changed;
    }
    for (const QString& name : removed) {
        const QFileInfo current(l.installed(name));
        if (!current.isFile() || current.isSymLink())
            continue;  // gone already, or not a file this swap may move
        plan.append({{Move::Backup, name}, l.installed(name), l.backedUp(name)});
        ++changed;
    }
    QList<Move> moves;
    for (const Step& step : plan)
        moves.append(step.move);
    if (!moves.isEmpty() && !journal.record(moves))
        fail(moves.first().name, QStringLiteral("the journal cannot be written: ") + journal.errorString());
    for (const Step& step : plan)
        move(step.move, step.from, step.to);
    const bool keep = changed > 0 && previous == Previous::Replace;
    if (!keep && !QFile(l.backupDiscarded).open(QIODevice::WriteOnly))
        fail(QStringLiteral("backup-discarded"), QStringLiteral("the mark cannot be written"));
    journal.remove();  // the swap is complete: from here on it stays
    if (afterRename)
        afterRename(int(done.size()) + 1);
    if (keep)
        keepAsPrevious(l);
    else
        discardBackup(l);
    return changed;
}

void recover(const QString& journalPath)
{
    QString folder;
    QList<Move> moves;
    if (!Journal::read(journalPath, folder, moves)) {
        QFile::remove(journalPath);  // cut before its first rename, or none
        return;
    }
    const Layout l(folder);
    try {
        undo(l, moves);
    } catch (const KvrError& e) {
        throw KvrError(
            QStringLiteral("The interrupted update of \"%1\" could not be rolled back: %2").arg(folder, e.message()));
    }
    QDir(l.staging).removeRecursively();
    discardBackup(l);
    QFile::remove(journalPath);
}

}  // namespace installation
