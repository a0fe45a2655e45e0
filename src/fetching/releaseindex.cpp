#include "fetching/releaseindex.h"

#include "base/jsonfield.h"
#include "base/kvrerror.h"
#include "base/version.h"
#include "workstation/locations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace releaseindex {
namespace {

[[noreturn]] void malformed(const QString& why)
{
    throw KvrError(QStringLiteral("The release index %1 is malformed: %2").arg(fileName(), why));
}

qint64 integer(const QJsonObject& object, const QString& key, qint64 least)
{
    return jsonfield::wholeNumber(object, key, least, malformed);
}

QString text(const QJsonObject& object, const QString& key)
{
    return jsonfield::text(object, key, malformed);
}

QByteArray sha256(const QJsonObject& o, const QString& what)
{
    const QString value = text(o, QStringLiteral("sha256"));
    if (!jsonfield::isSha256(value))
        malformed(QStringLiteral("the SHA-256 of %1 is not 64 hexadecimal digits").arg(what));
    return value.toLatin1();
}

QString versionField(const QJsonObject& o, const QString& key)
{
    const QString v = text(o, key);
    if (v.isEmpty() || !version::isSafe(v))
        malformed(QStringLiteral("the version \"%1\" is not one the updater takes").arg(v));
    return v;
}

Delta delta(const QJsonValue& value)
{
    if (!value.isObject())
        malformed(QStringLiteral("a delta is not an object"));
    const QJsonObject o = value.toObject();
    Delta d;
    d.base = versionField(o, QStringLiteral("base"));
    d.target = versionField(o, QStringLiteral("target"));
    d.package = text(o, QStringLiteral("package"));
    if (d.base == d.target || d.package != packageFileName(deltaKey(d.base, d.target)))
        malformed(QStringLiteral("the delta from %1 to %2 is not named %3")
                      .arg(d.base, d.target, packageFileName(deltaKey(d.base, d.target))));
    d.size = integer(o, QStringLiteral("size"), 0);
    d.sha256 = sha256(o, d.package);
    const QJsonValue relies = o.value(QStringLiteral("relies"));
    if (!relies.isArray())
        malformed(QStringLiteral("\"relies\" of %1 is not a list").arg(d.package));
    for (const QJsonValue& file : relies.toArray()) {
        const QJsonObject f = file.toObject();
        Relied r{text(f, QStringLiteral("name")), integer(f, QStringLiteral("size"), 0), sha256(f, d.package)};
        if (!isPlainFileName(r.name))
            malformed(QStringLiteral("%1 relies on \"%2\", which is not a plain file name").arg(d.package, r.name));
        d.relies.append(std::move(r));
    }
    return d;
}

Release release(const QJsonValue& value)
{
    if (!value.isObject())
        malformed(QStringLiteral("a release is not an object"));
    const QJsonObject o = value.toObject();
    Release r;
    r.version = versionField(o, QStringLiteral("version"));
    r.package = text(o, QStringLiteral("package"));
    if (r.package != packageFileName(r.version))
        malformed(QStringLiteral("the package of %1 is not named %2").arg(r.version, packageFileName(r.version)));
    r.size = integer(o, QStringLiteral("size"), 0);
    r.sha256 = sha256(o, r.version);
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

const Delta* Index::delta(const QString& base, const QString& target) const
{
    for (const Delta& d : deltas)
        if (d.base == base && d.target == target)
            return &d;
    return nullptr;
}

std::optional<std::pair<qint64, QByteArray>> Index::listed(const QString& package) const
{
    for (const Release& r : releases)
        if (r.package == package)
            return std::pair{r.size, r.sha256};
    for (const Delta& d : deltas)
        if (d.package == package)
            return std::pair{d.size, d.sha256};
    return std::nullopt;
}

QString deltaKey(const QString& base, const QString& target)
{
    return base + QLatin1Char('_') + target;
}

bool sameFileName(const QString& a, const QString& b)
{
    return a.toCaseFolded() == b.toCaseFolded();
}

bool isReason(const QString& text)
{
    if (text.trimmed().isEmpty() || text.size() > kMaxReason)
        return false;
    for (const QChar c : text)
        // A format character (a right-to-left override) changes what a screen shows around it.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return false;
    return true;
}

Index parse(const QByteArray& bytes)
{
    const QJsonObject o = jsonfield::document(bytes, kMaxIndexFile, malformed);
    Index index;
    index.serial = integer(o, QStringLiteral("serial"), 1);
    static_assert(kMaxSerial == jsonfield::kMaxWholeNumber);
    index.made = QDateTime::fromString(text(o, QStringLiteral("made")), Qt::ISODate);
    if (!index.made.isValid())
        malformed(QStringLiteral("\"made\" is not a date and time"));
    if (o.contains(QStringLiteral("expires"))) {
        index.expires = QDateTime::fromString(text(o, QStringLiteral("expires")), Qt::ISODate).toUTC();
        if (!index.expires.isValid())
            malformed(QStringLiteral("\"expires\" is not a date and time"));
    }
    if (o.contains(QStringLiteral("keys")))
        index.keys = integer(o, QStringLiteral("keys"), 0);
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
    for (const QJsonValue& value : deltas.toArray()) {
        Delta d = delta(value);
        if (index.delta(d.base, d.target))
            malformed(QStringLiteral("%1 is listed twice").arg(d.package));
        index.deltas.append(std::move(d));
    }
    // Two entries under one name would be one file on a workstation.
    QSet<QString> names;
    QStringList packages;
    for (const Release& r : index.releases)
        packages.append(r.package);
    for (const Delta& d : index.deltas)
        packages.append(d.package);
    for (const QString& package : packages) {
        if (names.contains(package.toCaseFolded()))
            malformed(QStringLiteral("it lists the file %1 twice").arg(package));
        names.insert(package.toCaseFolded());
    }
    return index;
}

QByteArray serialize(const Index& index)
{
    QJsonArray releases;
    for (const Release& r : index.releases) {
        QJsonObject o{{QStringLiteral("version"), r.version},
                      {QStringLiteral("package"), r.package},
                      {QStringLiteral("size"), r.size},
                      {QStringLiteral("sha256"), QString::fromLatin1(r.sha256)}};
        if (!r.withdrawn.isEmpty())
            o.insert(QStringLiteral("withdrawn"), r.withdrawn);
        releases.append(o);
    }
    QJsonArray deltas;
    for (const Delta& d : index.deltas) {
        QJsonArray relies;
        for (const Relied& r : d.relies)
            relies.append(QJsonObject{{QStringLiteral("name"), r.name},
                                      {QStringLiteral("size"), r.size},
                                      {QStringLiteral("sha256"), QString::fromLatin1(r.sha256)}});
        deltas.append(QJsonObject{{QStringLiteral("base"), d.base},
                                  {QStringLiteral("target"), d.target},
                                  {QStringLiteral("package"), d.package},
                                  {QStringLiteral("size"), d.size},
                                  {QStringLiteral("sha256"), QString::fromLatin1(d.sha256)},
                                  {QStringLiteral("relies"), relies}});
    }
    // Whole numbers as integers: a double tells no serial from the next past 2^53.
    QJsonObject o{{QStringLiteral("serial"), index.serial},
                  {QStringLiteral("made"), index.made.toUTC().toString(Qt::ISODate)},
                  {QStringLiteral("releases"), releases},
                  {QStringLiteral("deltas"), deltas}};
    if (index.expires.isValid())
        o.insert(QStringLiteral("expires"), index.expires.toUTC().toString(Qt::ISODate));
    if (index.keys > 0)
        o.insert(QStringLiteral("keys"), index.keys);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

}  // namespace releaseindex
