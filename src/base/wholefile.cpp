#include "base/wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace wholefile {

QString besidePath(const QString& path)
{
    return path + QStringLiteral(".new");
}

platform::OsError replace(const QString& path, const QByteArray& bytes)
{
    const QString beside = besidePath(path);
    platform::OsError error = platform::writeNewFile(beside, bytes);
    if (error == 0)
        error = platform::replaceFile(beside, path);
    if (error != 0)
        QFile::remove(beside);
    return error;
}

namespace {
QString clearForRename(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return QString();
    // A link goes as a file on POSIX, as a folder (a junction) on Windows.
    if (info.isSymLink() || info.isJunction())
        return QFile::remove(path) || QDir().rmdir(path)
                   ? QString()
                   : QStringLiteral("a link to a folder stands under the name \"%1\" and cannot be removed")
                         .arg(QDir::toNativeSeparators(path));
    if (QDir().rmdir(path))
        return QString();
    QString aside = path + QStringLiteral(".aside");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".aside-%1").arg(n);
    return QDir().rename(path, aside)
               ? QStringLiteral("a folder stood under the name \"%1\": moved to \"%2\"")
                     .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(aside))
               : QStringLiteral("a folder stands under the name \"%1\" and cannot be moved aside")
                     .arg(QDir::toNativeSeparators(path));
}

}  // namespace

QString clearForReplace(const QString& path)
{
    QStringList said;
    for (const QString& name : {path, besidePath(path)})
        if (const QString line = clearForRename(name); !line.isEmpty())
            said << line;
    return said.join(QStringLiteral("; "));
}

}  // namespace wholefile
