#include "base/filehash.h"

#include <QCryptographicHash>
#include <QFile>

namespace filehash {

std::optional<QByteArray> sha256(const QString& file)
{
    QFile f(file);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return std::nullopt;
    return hash.result().toHex();
}

}  // namespace filehash
