// The SHA-256 every package and installed file is checked with: the
// system's code (Nettle, or Windows' CNG) against Qt's own, independent one.
#include "base/filehash.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

TEST(FileHash, AgreesWithAnIndependentSha256AcrossPieceBoundaries)
{
    EXPECT_EQ(filehash::sha256OfBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTemporaryDir dir;
    for (const qint64 size : {0LL, 1LL, (1LL << 20) - 1, 1LL << 20, (3LL << 20) + 7}) {
        SCOPED_TRACE(size);
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(i * 131 + i / 4099);
        const QString file = dir.filePath(QString::number(size));
        writeFile(file, bytes);
        const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(filehash::sha256(file), expected);
        EXPECT_EQ(filehash::sha256OfBytes(bytes), expected);
    }
    EXPECT_EQ(filehash::sha256(dir.filePath(QStringLiteral("missing"))), std::nullopt);
}
