#include "fetching/releaseindex.h"

#include "base/kvrerror.h"
#include "workstation/locations.h"
#include "workstation/version.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace releaseindex {
namespace {

// JSON numbers are doubles: integers are exact up to 2^53.
constexpr double kMaxInteger = 9007199254740992.0;

[[noreturn]] void malformed(const QString& why)
{
    throw KvrError(QStringLiteral("The release index %1 is malformed: %2").arg(fileName(), why));
}

qint64 integer(const QJsonObject& object, const QString& key, qint64 least)
{
    const QJsonValue value = object.value(key);
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < double(least) || number > kMaxInteger || std::floor(number) != number)
        malformed(QStringLiteral("\"%1\" is not a whole number of at least %2").arg(key).arg(least));
    return qint64(number);
}

QString text(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        malformed(QStringLiteral("\"%1\" is not a text").arg(key));
    return value.toString();
}

Release release(const QJsonValue& value)
{
    if (!value.isObject())
        malformed(QStringLiteral("a release is not an object"));
    const QJsonObject o = value.toObject();
    Release r;
    r.version = text(o, QStringLiteral("version"));
    if (r.version.isEmpty() || !version::isSafe(r.version))
        malformed(QStringLiteral("the version \"%1\" is not one the updater takes").arg(r.version));
    r.package = text(o, QStringLiteral("package"));
    if (r.package != packageFileName(r.version))
        malformed(QStringLiteral("the package of %1 is not named %2").arg(r.version, packageFileName(r.version)));
    r.size = integer(o, QStringLiteral("size"), 0);
    r.sha256 = text(o, QStringLiteral("sha256")).toLatin1();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(QString::fromLatin1(r.sha256)).hasMatch())
        malformed(QStringLiteral("the SHA-256 of %1 is not 64 hexadecimal digits").arg(r.version));
    if (o.contains(QStringLiteral("withdrawn"))) {
        r.withdrawn = text(o, QStringLiteral("withdrawn"));
        if (!isReason(r.withdrawn))
            malformed(QStringLiteral("the reason %1 was withdrawn is not one short line").arg(r.version));
    }
    return r;
}

}  // namespace

QString fileName()
{
    return QString::fromLatin1(kFileName);
}

QString signatureName()
{
    return fileName() + QStringLiteral(".minisig");
}

const Release* Index::find(const QString& version) const
{
    for (const Release& r : releases)
        if (r.version == version)
            return &r;
    return nullptr;
}

Release* Index::find(const QString& version)
{
    return const_cast<Release*>(std::as_const(*this).find(version));
}

bool isReason(const QString& text)
{
    if (text.trimmed().isEmpty() || text.size() > kMaxReason)
        return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            return false;
    return true;
}

Index parse(const QByteArray& bytes)
{
    if (bytes.size() > kMaxIndexFile)
        malformed(QStringLiteral("it is larger than %1 bytes").arg(kMaxIndexFile));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        malformed(error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object"));
    const QJsonObject o = document.object();
    Index index;
    index.serial = integer(o, QStringLiteral("serial"), 1);
    index.made = QDateTime::fromString(text(o, QStringLiteral("made")), Qt::ISODate);
    if (!index.made.isValid())
        malformed(QStringLiteral("\"made\" is not a date and time"));
    const QJsonValue releases = o.value(QStringLiteral("releases"));
    if (!releases.isArray())
        malformed(QStringLiteral("\"releases\" is not a list"));
    for (const QJsonValue& value : releases.toArray()) {
        Release r = release(value);
        if (index.find(r.version))
            malformed(QStringLiteral("%1 is listed twice").arg(r.version));
        index.releases.append(std::move(r));
    }
    const QJsonValue deltas = o.value(QStringLiteral("deltas"));
    if (!deltas.isUndefined() && !deltas.isArray())
        malformed(QStringLiteral("\"deltas\" is not a list"));
    index.deltas = deltas.toArray();
    return index;
}

QByteArray serialize(const Index& index)
{
    QJsonArray releases;
    for (const Release& r : index.releases) {
        QJsonObject o{{QStringLiteral("version"), r.version},
                      {QStringLiteral("package"), r.package},
                      {QStringLiteral("size"), double(r.size)},
                      {QStringLiteral("sha256"), QString::fromLatin1(r.sha256)}};
        if (!r.withdrawn.isEmpty())
            o.insert(QStringLiteral("withdrawn"), r.withdrawn);
        releases.append(o);
    }
    const QJsonObject o{{QStringLiteral("serial"), double(index.serial)},
                        {QStringLiteral("made"), index.made.toUTC().toString(Qt::ISODate)},
                        {QStringLiteral("releases"), releases},
                        {QStringLiteral("deltas"), index.deltas}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

}  // namespace releaseindex
