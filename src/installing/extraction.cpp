#include "installing/extraction.h"

#include "installing/processes.h"
#include "platform/platform.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

namespace extraction {
namespace {

void requireSuccess(const QString& program, const processes::Finished& finished)
{
    if (finished.exitCode == 0)
        return;
    QString message = QStringLiteral("\"%1\" ended with status %2").arg(program).arg(finished.exitCode);
    if (!finished.lastErrorLine.isEmpty())
        message += QStringLiteral(": ") + finished.lastErrorLine;
    throw ArchiverFailed(message);
}

// The files of 7-Zip's technical listing, flattened as "e" flattens them.
QList<installation::File> filesOf(const QString& listing)
{
    QList<installation::File> files;
    QHash<QString, qsizetype> index;
    const auto add = [&](const QString& path, qint64 size) {
        const installation::File file{path.mid(path.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1),
                                      size};
        if (const auto seen = index.constFind(file.name); seen != index.cend())
            files[*seen] = file;
        else {
            index.insert(file.name, files.size());
            files.append(file);
        }
    };
    // Line by line whatever ends the lines: 7-Zip for Windows ends them with CR LF.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n|\r"));
    bool inTable = false;
    QString path;
    qint64 size = 0;
    bool folder = false;
    const auto endEntry = [&] {
        if (!path.isEmpty() && !folder)
            add(path, size);
        path.clear();
        size = 0;
        folder = false;
    };
    for (const QString& line : listing.split(lineEnd)) {
        if (!inTable)  // the archive's own properties come before the entries' table
            inTable = line == QStringLiteral("----------");
        else if (line.isEmpty())
            endEntry();
        else if (line.startsWith(QStringLiteral("Path = ")))
            path = line.mid(7);
        else if (line.startsWith(QStringLiteral("Size = ")))
            size = line.mid(7).toLongLong();
        else if (line.startsWith(QStringLiteral("Attributes = D")) || line == QStringLiteral("Folder = +"))
            folder = true;
    }
    endEntry();
    return files;
}

installation::Unpack unpacking(const QString& archiver, const std::function<QStringList(const QString&)>& arguments,
                               const Archivers& archivers)
{
    return [=](const QString& staging) {
        requireSuccess(archiver, processes::run(archiver, arguments(staging), archivers.limit));
    };
}

}  // namespace

QList<installation::File> contents(const QString& package, const Archivers& archivers)
{
    const QStringList arguments{QStringLiteral("l"), QStringLiteral("-slt"), package};
    const processes::Finished listed = processes::runForOutput(archivers.sevenZip, arguments, archivers.limit);
    requireSuccess(archivers.sevenZip, listed);
    return filesOf(QString::fromUtf8(listed.output));
}

bool isIntact(const QString& package, const Archivers& archivers)
{
    return processes::run(archivers.sevenZip, {QStringLiteral("t"), package}, archivers.limit).exitCode == 0;
}

void requireAbsolute(const QString& package, const QString& folder)
{
    if (!platform::isAbsolutePath(folder))
        throw KvrError(QStringLiteral("The installation folder \"%1\" is not an absolute path").arg(folder));
    if (!platform::isAbsolutePath(package))
        throw KvrError(QStringLiteral("The update package \"%1\" is not an absolute path").arg(package));
}

installation::Unpack withWinrar(const QString& winrar, const QString& package, const Archivers& archivers)
{
    return unpacking(
        winrar, [=](const QString& into) { return QStringList{QStringLiteral("-y"), QStringLiteral("e"), package, into}; },
        archivers);
}

installation::Unpack with7zip(const QString& package, const Archivers& archivers)
{
    return unpacking(
        archivers.sevenZip,
        [=](const QString& into) {
            return QStringList{QStringLiteral("-y"), QStringLiteral("e"), package, QStringLiteral("-o") + into};
        },
        archivers);
}

}  // namespace extraction
