#include "installing/installation.h"

#include "base/kvrerror.h"
#include "workstation/locations.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace installation {

const QString kReservedName = QStringLiteral(".atualizakvr");

namespace {

constexpr qint64 kSpaceMargin = qint64(16) << 20;

// The updater's own places inside the installation folder.
struct Layout {
    explicit Layout(const QString& installationFolder)
        : folder(installationFolder), reserved(joinPath(installationFolder, kReservedName)),
          staging(joinPath(reserved, QStringLiteral("staging"))), backup(joinPath(reserved, QStringLiteral("backup"))),
          previous(joinPath(reserved, QStringLiteral("previous")))
    {
    }
    QString installed(const QString& name) const { return joinPath(folder, name); }
    QString staged(const QString& name) const { return joinPath(staging, name); }
    QString backedUp(const QString& name) const { return joinPath(backup, name); }

    QString folder, reserved, staging, backup, previous;
};

// One rename of the swap: an installed file into the backup, or a staged
// file into the installation.
struct Move {
    enum Kind : char { Backup = 'B', Install = 'S' } kind;
    QString name;
};

bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Undoes the moves, last first. A move the journal names may not have
// happened (the updater died just before it), so each is undone only where
// the files show it was done.
QString undo(const Layout& l, const QList<Move>& moves)
{
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
        const QString installed = l.installed(it->name);
        const QString from = it->kind == Move::Install ? installed : l.backedUp(it->name);
        const QString to = it->kind == Move::Install ? l.staged(it->name) : installed;
        if (present(to) || !present(from))
            continue;
        if (const platform::OsError error = platform::replaceFile(from, to))
            return QStringLiteral("cannot put back \"%1\": %2").arg(it->name, platform::describe(error));
    }
    return QString();
}

// The backup of a complete swap becomes the previous version.
void keepAsPrevious(const Layout& l)
{
    QDir(l.previous).removeRecursively();
    QDir().rename(l.backup, l.previous);
}

// The swap's journal: the installation folder, then one line a rename,
// written to the OS before the rename, so that it outlives a killed updater.
class Journal {
public:
    Journal(const QString& path, const QString& folder) : file_(path)
    {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, file_.errorString()));
        write(QStringLiteral("folder\t%1\n").arg(folder));
    }
    bool record(std::initializer_list<Move> moves)
    {
        QString lines;
        for (const Move& move : moves)
            lines += QChar(move.kind) + QLatin1Char('\t') + move.name + QLatin1Char('\n');
        return write(lines);
    }
    void remove() { file_.remove(); }
    QString errorString() const { return file_.errorString(); }

    static bool read(const QString& path, QString& folder, QList<Move>& moves)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            const QString value = line.section(QLatin1Char('\t'), 1);
            if (line.startsWith(QStringLiteral("folder\t")))
                folder = value;
            else if (line.startsWith(QStringLiteral("B\t")))
                moves.append({Move::Backup, value});
            else if (line.startsWith(QStringLiteral("S\t")))
                moves.append({Move::Install, value});
        }
        return !folder.isEmpty();
    }

private:
    bool write(const QString& text)
    {
        const QByteArray bytes = text.toUtf8();
        return file_.write(bytes) == bytes.size();
    }

    QFile file_;
};

qint64 mib(qint64 bytes, bool roundUp)
{
    return (bytes + (roundUp ? (qint64(1) << 20) - 1 : 0)) >> 20;
}

}  // namespace

void requireInstallable(const QList<File>& files, const QString& packageName)
{
    for (const File& file : files) {
        if (file.name.compare(kReservedName, Qt::CaseInsensitive) == 0)
            throw KvrError(QStringLiteral("The update package %1 holds an entry named \"%2\", a name the updater "
                                          "keeps for itself")
                               .arg(packageName, file.name));
        const bool control = std::any_of(file.name.cbegin(), file.name.cend(), [](QChar c) { return c < u' '; });
        if (file.name.isEmpty() || file.name == QStringLiteral(".") || file.name == QStringLiteral("..") || control)
            throw KvrError(QStringLiteral("The update package %1 holds an entry \"%2\" that is not a file name")
                               .arg(packageName, file.name));
    }
}

void requireSpace(const QString& folder, const QList<File>& files, const QString& packageName)
{
    qint64 needed = kSpaceMargin;
    for (const File& file : files) {
        needed += file.size;
        const QFileInfo replaced(joinPath(folder, file.name));
        if (replaced.isFile())
            needed += replaced.size();
    }
    const QStorageInfo volume(folder);
    if (!volume.isValid())
        return;  // the archiver will tell what is wrong with the folder
    if (volume.bytesAvailable() < needed)
        throw KvrError(QStringLiteral("Not enough disk space to install %1: %2 MiB needed, %3 MiB free")
                           .arg(packageName)
                           .arg(mib(needed, true))
                           .arg(mib(volume.bytesAvailable(), false)));
}

Staging::Staging(const QString& folder)
{
    const Layout l(folder);
    QDir(l.staging).removeRecursively();
    if (!QDir().mkpath(l.staging))
        throw KvrError(QStringLiteral("Cannot create the staging folder \"%1\"").arg(l.staging));
    platform::markHidden(l.reserved);
    path_ = joinPath(l.staging, QString());
}

Staging::~Staging()
{
    QDir(path_).removeRecursively();
}

void Staging::requireUnpacked(const QList<File>& files) const
{
    QStringList wrong;
    for (const File& file : files) {
        const QFileInfo staged(joinPath(path_, file.name));
        if (!staged.isFile() || staged.size() != file.size)
            wrong << QStringLiteral("\"%1\"").arg(file.name);
    }
    if (wrong.isEmpty())
        return;
    const qsizetype more = wrong.size() - 5;
    if (more > 0)
        wrong = wrong.mid(0, 5) << QStringLiteral("and %1 more").arg(more);
    throw KvrError(QStringLiteral("The archiver did not unpack the whole update; missing or incomplete: %1")
                       .arg(wrong.join(QStringLiteral(", "))));
}

void swapIn(const Staging& staging, const QString& folder, const QList<File>& files, const QString& journalPath,
            const std::function<void(int)>& afterRename)
{
    const Layout l(folder);
    Q_ASSERT(joinPath(l.staging, QString()) == staging.path());
    if (QFileInfo::exists(l.backup))  // the backup of a swap that ended just before it was kept
        keepAsPrevious(l);
    if (!QDir().mkpath(l.backup))
        throw KvrError(QStringLiteral("Cannot create the backup folder \"%1\"").arg(l.backup));

    Journal journal(journalPath, folder);
    QList<Move> done;
    auto fail = [&](const QString& name, const QString& cause) {
        const QString undone = undo(l, done);
        if (undone.isEmpty()) {
            journal.remove();
            QDir(l.backup).removeRecursively();
            throw KvrError(QStringLiteral("The update was rolled back: cannot replace \"%1\": %2").arg(name, cause));
        }
        throw KvrError(QStringLiteral("The update could not be rolled back: cannot replace \"%1\": %2; then %3. "
                                      "The next start tries again")
                           .arg(name, cause, undone));
    };
    auto move = [&](const Move& step, const QString& from, const QString& to) {
        if (const platform::OsError error = platform::replaceFile(from, to))
            fail(step.name, platform::describe(error));
        done.append(step);
        if (afterRename)
            afterRename(int(done.size()));
    };
    for (const File& file : files) {
        const QString installed = l.installed(file.name);
        const QFileInfo current(installed);
        const bool replaces = current.exists() || current.isSymLink();
        if (current.isDir() && !current.isSymLink())
            fail(file.name, QStringLiteral("a folder has that name"));
        // Both renames of a file are journaled at once: undoing checks which happened.
        const Move backup{Move::Backup, file.name};
        const Move install{Move::Install, file.name};
        if (!(replaces ? journal.record({backup, install}) : journal.record({install})))
            fail(file.name, QStringLiteral("the journal cannot be written: ") + journal.errorString());
        if (replaces)
            move(backup, installed, l.backedUp(file.name));
        move(install, l.staged(file.name), installed);
    }
    journal.remove();  // the swap is complete: from here on it stays
    keepAsPrevious(l);
}

QString recover(const QString& journalPath)
{
    QString folder;
    QList<Move> moves;
    if (!Journal::read(journalPath, folder, moves))
        return QString();
    const Layout l(folder);
    const QString problem = undo(l, moves);
    if (!problem.isEmpty())
        return QStringLiteral("The interrupted update of \"%1\" could not be rolled back: %2").arg(folder, problem);
    QDir(l.staging).removeRecursively();
    QDir(l.backup).removeRecursively();
    QFile::remove(journalPath);
    return QString();
}

QString previousVersionFolder(const QString& folder)
{
    return Layout(folder).previous;
}

}  // namespace installation
