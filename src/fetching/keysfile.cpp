#include "fetching/keysfile.h"

#include "base/jsonfield.h"
#include "base/kvrerror.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace keysfile {
namespace {

// What is wrong, said by parse with the file's name.
[[noreturn]] void malformed(const QString& why)
{
    throw KvrError(why);
}

QString keyLine(const QJsonValue& value, const QString& what)
{
    const QString line = value.toString();
    const auto key = signature::parseKeys(line);
    if (!value.isString() || line.isEmpty() || !key || key->size() != 1)
        malformed(QStringLiteral("%1 is not a minisign public key").arg(what));
    return line.trimmed();
}

QStringList keyList(const QJsonObject& o, const QString& field)
{
    const QJsonValue value = o.value(field);
    if (!value.isArray())
        malformed(QStringLiteral("\"%1\" is not a list").arg(field));
    QStringList lines;
    for (const QJsonValue& v : value.toArray()) {
        const QString line = keyLine(v, QStringLiteral("an entry of \"%1\"").arg(field));
        if (!lines.contains(line))
            lines.append(line);
    }
    return lines;
}

QDateTime moment(const QJsonObject& o, const QString& field)
{
    const QDateTime at = QDateTime::fromString(jsonfield::text(o, field, malformed), Qt::ISODate);
    if (!at.isValid())
        malformed(QStringLiteral("\"%1\" is not a date and time").arg(field));
    return at.toUTC();
}

signature::PublicKey keyOf(const QString& line)
{
    return signature::parseKeys(line)->first();
}

QByteArray contentOf(const QString& file, const QString& name)
{
    const platform::ReadResult read = platform::readRegularFile(file, kMaxKeysFile);
    if (read.error || read.notRegular || read.tooLarge)
        throw KvrError(QStringLiteral("The keys file %1 cannot be read as one").arg(name));
    return read.bytes;
}

// The bytes read are the bytes checked: the file may change after.
signature::Verdict verdictOn(const QByteArray& content, const QString& name, const QString& signatureFile,
                             const QString& root)
{
    if (!QFileInfo::exists(signatureFile) && !QFileInfo(signatureFile).isSymLink())
        return signature::Verdict::Missing;
    const platform::ReadResult read = platform::readRegularFile(signatureFile, signature::kMaxSignatureFile);
    if (read.error || read.notRegular || read.tooLarge)
        return signature::Verdict::Unreadable;
    return signature::verifyContent(content, name, read.bytes, {keyOf(root)});
}

void requireSignedBy(const QByteArray& content, const QString& name, const QString& signatureFile, const QString& root,
                     const QString& whose)
{
    const signature::Verdict verdict = verdictOn(content, name, signatureFile, root);
    if (verdict != signature::Verdict::Good)
        throw KvrError(QStringLiteral("The keys file %1 is not signed by %2 (%3)")
                           .arg(name, whose,
                                signature::refusal(verdict, name).replace(QStringLiteral("The update package "),
                                                                          QString())));
}

}  // namespace

Keys fields(const QByteArray& text);

QString fileName(qint64 version)
{
    return QStringLiteral("atualizakvr-chaves-%1.json").arg(version);
}

QString signatureName(qint64 version)
{
    return fileName(version) + QStringLiteral(".minisig");
}

QString newRootSignatureName(qint64 version)
{
    return fileName(version) + QStringLiteral(".nova-raiz.minisig");
}

QByteArray digestOf(const QString& publicKeyLine)
{
    return QCryptographicHash::hash(publicKeyLine.trimmed().toLatin1(), QCryptographicHash::Sha256).toHex();
}

QString lineOf(const signature::PublicKey& key)
{
    QByteArray bytes("Ed");
    bytes.append(reinterpret_cast<const char*>(key.id.data()), qsizetype(key.id.size()));
    bytes.append(reinterpret_cast<const char*>(key.key.data()), qsizetype(key.key.size()));
    return QString::fromLatin1(bytes.toBase64());
}

QList<signature::PublicKey> Keys::releaseKeys() const
{
    QList<signature::PublicKey> trusted;
    for (const QString& line : keys)
        if (!revoked.contains(line))
            trusted.append(keyOf(line));
    return trusted;
}

bool Keys::revokes(const signature::KeyId& id) const
{
    for (const QString& line : revoked)
        if (keyOf(line).id == id)
            return true;
    return false;
}

std::optional<Keys> builtIn(const QString& rootLine, const QString& nextRootDigest)
{
    const auto root = signature::parseKeys(rootLine);
    if (!root || root->size() != 1 || !jsonfield::isSha256(nextRootDigest.trimmed().toLower()))
        return std::nullopt;
    Keys keys;
    keys.root = rootLine.trimmed();
    keys.nextRoot = nextRootDigest.trimmed().toLower().toLatin1();
    return keys;
}

Keys parse(const QByteArray& text, const QString& name)
{
    try {
        return fields(text);
    } catch (const KvrError& e) {
        throw KvrError(QStringLiteral("The keys file %1 is malformed: %2").arg(name, e.message()));
    }
}

Keys fields(const QByteArray& text)
{
    const QJsonObject o = jsonfield::document(text, kMaxKeysFile, malformed);
    Keys k;
    k.version = jsonfield::wholeNumber(o, QStringLiteral("version"), 1, malformed);
    k.made = moment(o, QStringLiteral("made"));
    k.expires = moment(o, QStringLiteral("expires"));
    k.root = keyLine(o.value(QStringLiteral("root")), QStringLiteral("\"root\""));
    const QString next = jsonfield::text(o, QStringLiteral("next_root"), malformed);
    if (!jsonfield::isSha256(next))
        malformed(QStringLiteral("\"next_root\" is not 64 hexadecimal digits"));
    k.nextRoot = next.toLatin1();
    k.keys = keyList(o, QStringLiteral("keys"));
    k.revoked = keyList(o, QStringLiteral("revoked"));
    k.serial = jsonfield::wholeNumber(o, QStringLiteral("serial"), 0, malformed);
    for (const QString& line : k.keys)
        if (k.revoked.contains(line))
            malformed(QStringLiteral("it trusts a key it revokes"));
    return k;
}

QByteArray serialize(const Keys& k)
{
    QJsonArray keys, revoked;
    for (const QString& line : k.keys)
        keys.append(line);
    for (const QString& line : k.revoked)
        revoked.append(line);
    const QJsonObject o{{QStringLiteral("version"), k.version},
                        {QStringLiteral("made"), k.made.toUTC().toString(Qt::ISODate)},
                        {QStringLiteral("expires"), k.expires.toUTC().toString(Qt::ISODate)},
                        {QStringLiteral("root"), k.root},
                        {QStringLiteral("next_root"), QString::fromLatin1(k.nextRoot)},
                        {QStringLiteral("keys"), keys},
                        {QStringLiteral("revoked"), revoked},
                        {QStringLiteral("serial"), k.serial}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

Keys follow(const Keys& previous, const QString& file, const QString& signatureFile, const QString& newRootSignatureFile)
{
    const qint64 version = previous.version + 1;
    const QString name = fileName(version);
    const QByteArray text = contentOf(file, name);
    // The signature first: nothing of an unsigned file is read.
    requireSignedBy(text, name, signatureFile, previous.root,
                    previous.version == 0 ? QStringLiteral("the root built into the updater")
                                          : QStringLiteral("the root of %1").arg(fileName(previous.version)));
    const Keys next = parse(text, name);
    if (next.version != version)
        throw KvrError(QStringLiteral("The keys file %1 says it is version %2").arg(name).arg(next.version));
    if (next.root != previous.root) {
        // Only the root committed to before, and only by a holder of it.
        if (digestOf(next.root) != previous.nextRoot)
            throw KvrError(QStringLiteral("The keys file %1 moves to a root %2 did not commit to")
                               .arg(name, previous.version == 0 ? QStringLiteral("the updater")
                                                                : fileName(previous.version)));
        requireSignedBy(text, name, newRootSignatureFile, next.root, QStringLiteral("its new root"));
    } else if (next.nextRoot != previous.nextRoot) {
        // A thief of the current root cannot commit to a root of his own.
        throw KvrError(QStringLiteral("The keys file %1 changes the next root without moving to it").arg(name));
    }
    for (const QString& line : previous.revoked)
        if (!next.revoked.contains(line))
            throw KvrError(QStringLiteral("The keys file %1 trusts again a key the maker revoked").arg(name));
    return next;
}

}  // namespace keysfile
