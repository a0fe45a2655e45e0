#include "publishing/signing.h"

#include "base/kvrerror.h"

#include <QDir>
#include <QFile>

#include <sodium.h>

#include <cstring>

namespace signing {
namespace {

// A secret key file's second line: algorithms, the key derivation's salt
// and limits, then the key number, the key and a checksum, encrypted with
// the password's scrypt stream unless the key has no password.
constexpr qsizetype kKdfSalt = 6, kOpsLimit = 38, kMemLimit = 46, kSecret = 54;
constexpr qsizetype kSecretBytes = 8 + 64 + 32;
constexpr qsizetype kKeyFileBytes = kSecret + kSecretBytes;

std::uint64_t little(const QByteArray& bytes, qsizetype at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | std::uint8_t(bytes[at + i]);
    return value;
}

QString named(const QString& file)
{
    return QDir::toNativeSeparators(file);
}

// A buffer wiped when it goes.
struct Wiped {
    QByteArray bytes;
    ~Wiped() { sodium_memzero(bytes.data(), std::size_t(bytes.size())); }
};

}  // namespace

SecretKey::~SecretKey()
{
    sodium_memzero(key.data(), key.size());
}

SecretKey::SecretKey(SecretKey&& other) noexcept : id(other.id), key(other.key)
{
    sodium_memzero(other.key.data(), other.key.size());
}

signature::PublicKey SecretKey::publicKey() const
{
    signature::PublicKey pk;
    pk.id = id;
    std::memcpy(pk.key.data(), key.data() + 32, 32);
    return pk;
}

SecretKey load(const QString& file, const std::function<QByteArray()>& password)
{
    if (sodium_init() < 0)
        throw KvrError(QStringLiteral("The cryptography library could not be started"));
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw KvrError(QStringLiteral("The secret key %1 cannot be read: %2").arg(named(file), f.errorString()));
    const QList<QByteArray> lines = f.read(4096).split('\n');
    const auto decoded =
        QByteArray::fromBase64Encoding(lines.value(1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    Wiped raw{decoded.decoded};
    const QByteArray& b = raw.bytes;
    if (!decoded || b.size() != kKeyFileBytes || !b.startsWith("Ed") || b.mid(4, 2) != "B2")
        throw KvrError(QStringLiteral("%1 is not a minisign secret key").arg(named(file)));
    const QByteArray kdf = b.mid(2, 2);
    Wiped secret{b.mid(kSecret, kSecretBytes)};
    // minisign derives with 1 GiB; far more is no key of its making.
    if (kdf == "Sc" && (little(b, kMemLimit) > (std::uint64_t(4) << 30) || little(b, kOpsLimit) > (std::uint64_t(1) << 32)))
        throw KvrError(QStringLiteral("%1 is not a minisign secret key").arg(named(file)));
    if (kdf == "Sc") {
        Wiped pw{password()};
        Wiped stream{QByteArray(kSecretBytes, Qt::Uninitialized)};
        if (crypto_pwhash_scryptsalsa208sha256(
                reinterpret_cast<unsigned char*>(stream.bytes.data()), std::size_t(kSecretBytes), pw.bytes.constData(),
                std::size_t(pw.bytes.size()), reinterpret_cast<const unsigned char*>(b.constData() + kKdfSalt),
                little(b, kOpsLimit), std::size_t(little(b, kMemLimit))) != 0)
            throw KvrError(QStringLiteral("The password of the secret key %1 could not be applied (too little memory)")
                               .arg(named(file)));
        for (qsizetype i = 0; i < kSecretBytes; ++i)
            secret.bytes[i] = char(secret.bytes[i] ^ stream.bytes[i]);
    } else if (kdf != QByteArray(2, '\0')) {
        throw KvrError(QStringLiteral("%1 is not a minisign secret key").arg(named(file)));
    }
    // The checksum tells a wrong password from a right one.
    unsigned char check[32];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof check);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(b.constData()), 2);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(secret.bytes.constData()), 8 + 64);
    crypto_generichash_final(&state, check, sizeof check);
    // A key without a password may carry no checksum; its halves must agree all the same.
    const bool noChecksum = kdf != "Sc" && sodium_is_zero(reinterpret_cast<const unsigned char*>(
                                                             secret.bytes.constData() + 8 + 64),
                                                         sizeof check);
    unsigned char publicHalf[32];
    unsigned char derived[64];
    crypto_sign_seed_keypair(publicHalf, derived, reinterpret_cast<const unsigned char*>(secret.bytes.constData() + 8));
    sodium_memzero(derived, sizeof derived);
    const bool halvesAgree = sodium_memcmp(publicHalf, secret.bytes.constData() + 8 + 32, sizeof publicHalf) == 0;
    if ((!noChecksum && sodium_memcmp(check, secret.bytes.constData() + 8 + 64, sizeof check) != 0) || !halvesAgree)
        throw KvrError(kdf == "Sc" ? QStringLiteral("The password of the secret key %1 is wrong").arg(named(file))
                                   : QStringLiteral("%1 is not a minisign secret key").arg(named(file)));
    SecretKey key;
    std::memcpy(key.id.data(), secret.bytes.constData(), 8);
    std::memcpy(key.key.data(), secret.bytes.constData() + 8, 64);
    return key;
}

signature::PublicKey loadPublic(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw KvrError(QStringLiteral("The public key %1 cannot be read: %2").arg(named(file), f.errorString()));
    const QList<QByteArray> lines = f.read(4096).trimmed().split('\n');
    // The key's line: the second of a .pub file, after its comment.
    const std::optional<QList<signature::PublicKey>> keys =
        signature::parseKeys(QString::fromLatin1(lines.size() == 2 ? lines[1] : lines.value(0)));
    if (lines.size() > 2 || !keys || keys->size() != 1)
        throw KvrError(QStringLiteral("%1 is not a minisign public key").arg(named(file)));
    return keys->front();
}

QByteArray sign(const QString& file, const QString& fileName, const SecretKey& key, qint64 timestamp)
{
    const std::optional<signature::Prehash> hash = signature::prehash(file);
    if (!hash)
        throw KvrError(QStringLiteral("%1 cannot be read to be signed").arg(named(file)));
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash->data(), hash->size(), key.key.data());
    const QByteArray trusted =
        QByteArray("timestamp:") + QByteArray::number(timestamp) + "\tfile:" + fileName.toUtf8() + "\thashed";
    QByteArray global(reinterpret_cast<const char*>(sig.data()), 64);
    global += trusted;
    std::array<std::uint8_t, 64> globalSig{};
    crypto_sign_detached(globalSig.data(), nullptr, reinterpret_cast<const unsigned char*>(global.constData()),
                         std::uint64_t(global.size()), key.key.data());
    QByteArray line = "ED";
    line += QByteArray(reinterpret_cast<const char*>(key.id.data()), 8);
    line += QByteArray(reinterpret_cast<const char*>(sig.data()), 64);
    return "untrusted comment: signature from minisign secret key\n" + line.toBase64() + "\ntrusted comment: " +
           trusted + "\n" + QByteArray(reinterpret_cast<const char*>(globalSig.data()), 64).toBase64() + "\n";
}

}  // namespace signing
