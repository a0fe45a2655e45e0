#include "fetching/signature.h"

#include <QFile>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace signature {
namespace {

constexpr qsizetype kMaxLine = 1024;  // minisign's own bound on a comment
static_assert(kMaxSignatureFile == 4 * kMaxLine);

// Strict base64 of exactly size bytes.
std::optional<QByteArray> decode(const QByteArray& text, qsizetype size)
{
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size)
        return std::nullopt;
    return decoded.decoded;
}

template <std::size_t N> void copy(std::array<std::uint8_t, N>& to, const QByteArray& from, qsizetype offset)
{
    std::memcpy(to.data(), from.constData() + offset, N);
}

bool initialised()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool signatureOverBytes(const QByteArray& content, const Signature& s, const PublicKey& key)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.constData());
    if (!s.prehashed)
        return crypto_sign_verify_detached(s.signature.data(), bytes, std::uint64_t(content.size()), key.key.data()) == 0;
    Prehash hash;
    crypto_generichash_blake2b(hash.data(), hash.size(), bytes, std::uint64_t(content.size()), nullptr, 0);
    return crypto_sign_verify_detached(s.signature.data(), hash.data(), hash.size(), key.key.data()) == 0;
}

bool signatureOverFile(const QString& path, const Signature& s, const PublicKey& key, bool& readable)
{
    QFile file(path);
    readable = file.open(QIODevice::ReadOnly);
    if (!readable)
        return false;
    if (!s.prehashed) {
        // The legacy form signs the whole file: it is mapped, not read into memory.
        const qint64 size = file.size();
        const uchar* bytes = size > 0 ? file.map(0, size) : reinterpret_cast<const uchar*>("");
        readable = bytes != nullptr;
        return readable &&
               crypto_sign_verify_detached(s.signature.data(), bytes, std::uint64_t(size), key.key.data()) == 0;
    }
    file.close();
    const std::optional<Prehash> hash = prehash(path);
    readable = hash.has_value();
    return readable && crypto_sign_verify_detached(s.signature.data(), hash->data(), hash->size(), key.key.data()) == 0;
}

}  // namespace

std::optional<Prehash> prehash(const QString& path)
{
    QFile file(path);
    if (!initialised() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                                          std::uint64_t(n));
    }
    Prehash hash;
    crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
    return hash;
}

// The trusted comment's fields are separated by tabs.
QByteArray fileField(const QByteArray& comment)
{
    for (const QByteArray& field : comment.split('\t'))
        if (field.startsWith("file:"))
            return field.mid(5);
    return QByteArray();
}

std::optional<QList<PublicKey>> parseKeys(const QString& keys)
{
    QList<PublicKey> parsed;
    for (const QString& text : keys.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const auto bytes = decode(text.trimmed().toLatin1(), 42);
        if (!bytes || !bytes->startsWith("Ed"))
            return std::nullopt;
        PublicKey key;
        copy(key.id, *bytes, 2);
        copy(key.key, *bytes, 10);
        parsed.append(key);
    }
    return parsed;
}

std::optional<Signature> parse(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    if (lines.size() != 4)
        return std::nullopt;
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > kMaxLine)
            return std::nullopt;
    }
    if (!lines[0].startsWith("untrusted comment: ") || !lines[2].startsWith("trusted comment: "))
        return std::nullopt;
    const auto sig = decode(lines[1], 74);
    const auto global = decode(lines[3], 64);
    if (!sig || !global)
        return std::nullopt;
    Signature s;
    if (sig->startsWith("ED"))
        s.prehashed = true;
    else if (sig->startsWith("Ed"))
        s.prehashed = false;
    else
        return std::nullopt;
    copy(s.keyId, *sig, 2);
    copy(s.signature, *sig, 10);
    s.trustedComment = lines[2].mid(17);
    copy(s.globalSignature, *global, 0);
    return s;
}

namespace {

// The key, the signature over the content and the trusted comment, in that
// order; over reports whether the signature covers the content.
Verdict check(const QString& fileName, const QByteArray& signatureText, const QList<PublicKey>& keys,
              const std::function<std::optional<bool>(const Signature&, const PublicKey&)>& over)
{
    if (!initialised())
        return Verdict::Unreadable;
    const std::optional<Signature> s = parse(signatureText);
    if (!s)
        return Verdict::Malformed;
    const auto key = std::find_if(keys.cbegin(), keys.cend(), [&](const PublicKey& k) { return k.id == s->keyId; });
    if (key == keys.cend())
        return Verdict::UnknownKey;
    const std::optional<bool> covered = over(*s, *key);
    if (!covered)
        return Verdict::Unreadable;
    if (!*covered)
        return Verdict::BadSignature;
    QByteArray signed_(reinterpret_cast<const char*>(s->signature.data()), 64);
    signed_ += s->trustedComment;
    if (crypto_sign_verify_detached(s->globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_.constData()),
                                    std::uint64_t(signed_.size()), key->key.data()) != 0)
        return Verdict::BadSignature;
    if (fileField(s->trustedComment) != fileName.toUtf8())
        return Verdict::WrongFile;
    return Verdict::Good;
}

}  // namespace

Verdict verify(const QString& file, const QString& fileName, const QByteArray& signatureText,
               const QList<PublicKey>& keys)
{
    return check(fileName, signatureText, keys, [&file](const Signature& s, const PublicKey& key) -> std::optional<bool> {
        bool readable = true;
        const bool good = signatureOverFile(file, s, key, readable);
        if (!readable)
            return std::nullopt;
        return good;
    });
}

Verdict verifyContent(const QByteArray& content, const QString& fileName, const QByteArray& signatureText,
                      const QList<PublicKey>& keys)
{
    return check(fileName, signatureText, keys, [&content](const Signature& s, const PublicKey& key) -> std::optional<bool> {
        return signatureOverBytes(content, s, key);
    });
}

Verdict verifyWithFile(const QString& file, const QString& fileName, const QString& signatureFile,
                       const QList<PublicKey>& keys)
{
    QFile text(signatureFile);
    if (!text.exists())
        return Verdict::Missing;
    if (!text.open(QIODevice::ReadOnly))
        return Verdict::Unreadable;
    return verify(file, fileName, text.read(kMaxSignatureFile), keys);
}

QString refusal(Verdict verdict, const QString& packageName)
{
    switch (verdict) {
    case Verdict::Good:
        break;
    case Verdict::Missing:
        return QStringLiteral("The update package %1 has no signature").arg(packageName);
    case Verdict::Unreadable:
        return QStringLiteral("The update package %1 or its signature cannot be read").arg(packageName);
    case Verdict::Malformed:
        return QStringLiteral("The signature of the update package %1 is malformed").arg(packageName);
    case Verdict::UnknownKey:
        return QStringLiteral("The update package %1 is not signed by a trusted key").arg(packageName);
    case Verdict::RevokedKey:
        return QStringLiteral("The update package %1 is signed by a key the maker revoked").arg(packageName);
    case Verdict::BadSignature:
        return QStringLiteral("The signature of the update package %1 does not match it").arg(packageName);
    case Verdict::WrongFile:
        return QStringLiteral("The signature of the update package %1 was made for another file").arg(packageName);
    }
    return QString();
}

}  // namespace signature
