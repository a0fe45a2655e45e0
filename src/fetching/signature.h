#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Packages signed by the maker with minisign, checked against keys built
// into the updater, exactly as "minisign -V" checks them.
namespace signature {

// A signature file is never longer: minisign bounds each of its four lines.
constexpr qint64 kMaxSignatureFile = 4 * 1024;
// What a transfer or a copy of a signature may bring at most, with room for
// a service's answer that is no signature and is said to be none.
constexpr qint64 kMaxSignatureTransfer = 64 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

// Keys as the base64 line of minisign's .pub files, separated by ';'.
// Returns nothing when one of them is malformed.
std::optional<QList<PublicKey>> parseKeys(const QString& keys);

struct Signature {
    bool prehashed = true;  // "ED": over the file's BLAKE2b-512; legacy "Ed": over the file
    KeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    QByteArray trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
};

// A .minisig file: untrusted comment, signature, trusted comment, global
// signature. Nothing when it is malformed.
std::optional<Signature> parse(const QByteArray& text);

enum class Verdict { Good, Missing, Unreadable, Malformed, UnknownKey, RevokedKey, BadSignature, WrongFile };

using Prehash = std::array<std::uint8_t, 64>;
// The file's BLAKE2b-512, read in pieces, as a prehashed signature signs it;
// nothing when it cannot be read.
std::optional<Prehash> prehash(const QString& file);

// The trusted comment's "file:" field.
QByteArray fileField(const QByteArray& trustedComment);

// Checks the file against the signature's text, reading the file in pieces
// (a legacy signature maps it instead), and the trusted comment's "file:"
// field against fileName.
Verdict verify(const QString& file, const QString& fileName, const QByteArray& signatureText,
               const QList<PublicKey>& keys);
// The same over bytes already read: what is checked is what is then used,
// whatever happens to the file meanwhile.
Verdict verifyContent(const QByteArray& content, const QString& fileName, const QByteArray& signatureText,
                      const QList<PublicKey>& keys);
// The same with the signature in signatureFile.
Verdict verifyWithFile(const QString& file, const QString& fileName, const QString& signatureFile,
                       const QList<PublicKey>& keys);

// What the error box says of a verdict other than Good.
QString refusal(Verdict verdict, const QString& packageName);

}  // namespace signature
