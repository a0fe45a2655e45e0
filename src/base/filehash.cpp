#include "base/filehash.h"

#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>

namespace filehash {

QByteArray sha256OfBytes(QByteArrayView bytes)
{
    platform::Sha256 hash;
    hash.add(bytes);
    return hash.result().toHex();
}

std::optional<QByteArray> sha256(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    platform::Sha256 hash;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = f.read(piece.data(), piece.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return hash.result().toHex();
        hash.add(QByteArrayView(piece.data(), got));
    }
}

Listed compareSize(const QString& path, qint64 size)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink())
        return Listed::NotAPlainFile;
    return info.size() == size ? Listed::AsListed : Listed::Different;
}

Listed compare(const QString& path, qint64 size, const QByteArray& sha256)
{
    const Listed kind = compareSize(path, size);
    return kind == Listed::AsListed && filehash::sha256(path) != sha256 ? Listed::Different : kind;
}

}  // namespace filehash
