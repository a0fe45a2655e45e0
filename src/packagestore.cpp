#include "packagestore.h"

#include <QFile>

namespace packagestore {

QString validatorsPath(const QString& file)
{
    return file + QStringLiteral(".validators");
}

QString signaturePath(const QString& package)
{
    return package + QStringLiteral(".minisig");
}

QString pendingSignaturePath(const QString& package)
{
    return signaturePath(package) + QStringLiteral(".new");
}

void remove(const QString& package)
{
    for (const QString& file : {package, signaturePath(package), pendingSignaturePath(package)}) {
        QFile::remove(file);
        QFile::remove(validatorsPath(file));
    }
}

}  // namespace packagestore
