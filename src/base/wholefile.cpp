#include "base/wholefile.h"

#include <QFile>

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

}  // namespace wholefile
