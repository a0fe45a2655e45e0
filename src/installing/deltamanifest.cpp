#include "installing/deltamanifest.h"

#include "base/jsonfield.h"
#include "base/kvrerror.h"
#include "base/paths.h"
#include "base/version.h"
#include "installing/layout.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>


namespace delta {
namespace {

const std::pair<Action, const char*> kActions[] = {
    {Action::Unchanged, "unchanged"}, {Action::Patched, "patched"}, {Action::Whole, "whole"}, {Action::Removed, "removed"}};
const std::pair<Method, const char*> kMethods[] = {
    {Method::Zstd, "zstd"}, {Method::Bsdiff, "bsdiff"}, {Method::PeBsdiff, "pe-bsdiff"}};

[[noreturn]] void malformed(const QString& why)
{
    throw KvrError(QStringLiteral("The delta's manifest %1 is malformed: %2").arg(QLatin1String(kManifestName), why));
}

qint64 integer(const QJsonObject& o, const QString& key)
{
    return jsonfield::wholeNumber(o, key, 0, malformed);
}

QString text(const QJsonObject& o, const QString& key)
{
    return jsonfield::text(o, key, malformed);
}

QByteArray sha256(const QJsonObject& o, const QString& key)
{
    const QString value = text(o, key);
    if (!jsonfield::isSha256(value))
        malformed(QStringLiteral("\"%1\" is not 64 hexadecimal digits").arg(key));
    return value.toLatin1();
}

template <typename T, std::size_t N>
T named(const std::pair<T, const char*> (&names)[N], const QString& name, const QString& what)
{
    for (const auto& [value, text] : names)
        if (name == QLatin1String(text))
            return value;
    malformed(QStringLiteral("\"%1\" is not a known %2").arg(name, what));
}

template <typename T, std::size_t N>
QString nameOf(const std::pair<T, const char*> (&names)[N], T value)
{
    for (const auto& [v, text] : names)
        if (v == value)
            return QLatin1String(text);
    return QString();
}

Entry entry(const QJsonValue& value)
{
    if (!value.isObject())
        malformed(QStringLiteral("a file is not an object"));
    const QJsonObject o = value.toObject();
    Entry e;
    e.name = text(o, QStringLiteral("name"));
    requirePlainName(e.name, QStringLiteral("a file"));
    e.action = named(kActions, text(o, QStringLiteral("action")), QStringLiteral("action"));
    if (e.action != Action::Whole) {
        e.oldSize = integer(o, QStringLiteral("old_size"));
        e.oldSha256 = sha256(o, QStringLiteral("old_sha256"));
    }
    if (e.action != Action::Removed) {
        e.newSize = integer(o, QStringLiteral("new_size"));
        e.newSha256 = sha256(o, QStringLiteral("new_sha256"));
    }
    if (e.action == Action::Unchanged && (e.oldSize != e.newSize || e.oldSha256 != e.newSha256))
        malformed(QStringLiteral("\"%1\" is unchanged with other contents").arg(e.name));
    if (e.action == Action::Patched) {
        e.method = named(kMethods, text(o, QStringLiteral("method")), QStringLiteral("patch method"));
        if (e.method == Method::Zstd && (e.oldSize > kMaxZstdFile || e.newSize > kMaxZstdFile))
            malformed(QStringLiteral("\"%1\" is patched by zstd past %2 bytes").arg(e.name).arg(kMaxZstdFile));
        if (e.method == Method::PeBsdiff && (e.oldSize > kMaxPeFile || e.newSize > kMaxPeFile))
            malformed(QStringLiteral("\"%1\" is patched as a program past %2 bytes").arg(e.name).arg(kMaxPeFile));
    }
    if (e.action == Action::Patched || e.action == Action::Whole) {
        e.patch = text(o, QStringLiteral("patch"));
        requirePlainName(e.patch, QStringLiteral("a patch"));
    }
    return e;
}

}  // namespace

void requirePlainName(const QString& name, const QString& what)
{
    if (!isPlainFileName(name) || name.compare(installation::kReservedName, Qt::CaseInsensitive) == 0)
        malformed(QStringLiteral("%1 is named \"%2\", which is not a plain file name of the installation")
                      .arg(what, QString(name).replace(QRegularExpression(QStringLiteral("[\\x00-\\x1f]")),
                                                       QStringLiteral("?"))));
}

QList<installation::File> Manifest::staged() const
{
    QList<installation::File> files;
    for (const Entry& e : entries)
        if (e.action == Action::Patched || e.action == Action::Whole)
            files.append({e.name, e.newSize});
    return files;
}

QList<installation::File> Manifest::kept() const
{
    QList<installation::File> files;
    for (const Entry& e : entries)
        if (e.action == Action::Unchanged)
            files.append({e.name, e.newSize});
    return files;
}

Manifest parse(const QByteArray& bytes)
{
    const QJsonObject o = jsonfield::document(bytes, kMaxManifest, malformed);
    if (integer(o, QStringLiteral("format")) != 1)
        malformed(QStringLiteral("its format is not 1"));
    Manifest m;
    m.base = text(o, QStringLiteral("base"));
    m.target = text(o, QStringLiteral("target"));
    if (m.base.isEmpty() || m.target.isEmpty() || !version::isSafe(m.base) || !version::isSafe(m.target))
        malformed(QStringLiteral("its base or target is not a version"));
    const QJsonValue files = o.value(QStringLiteral("files"));
    if (!files.isArray())
        malformed(QStringLiteral("\"files\" is not a list"));
    QSet<QString> names, patches;
    for (const QJsonValue& value : files.toArray()) {
        Entry e = entry(value);
        if (names.contains(e.name.toLower()))
            malformed(QStringLiteral("\"%1\" is listed twice").arg(e.name));
        names.insert(e.name.toLower());
        if (!e.patch.isEmpty() && patches.contains(e.patch.toLower()))
            malformed(QStringLiteral("the patch \"%1\" serves two files").arg(e.patch));
        patches.insert(e.patch.toLower());
        m.entries.append(std::move(e));
    }
    if (m.staged().isEmpty() && m.kept().isEmpty())
        malformed(QStringLiteral("it gives no file of %1").arg(m.target));
    return m;
}

QByteArray serialize(const Manifest& m)
{
    QJsonArray files;
    for (const Entry& e : m.entries) {
        QJsonObject o{{QStringLiteral("name"), e.name}, {QStringLiteral("action"), nameOf(kActions, e.action)}};
        if (e.action != Action::Whole) {
            o.insert(QStringLiteral("old_size"), double(e.oldSize));
            o.insert(QStringLiteral("old_sha256"), QString::fromLatin1(e.oldSha256));
        }
        if (e.action != Action::Removed) {
            o.insert(QStringLiteral("new_size"), double(e.newSize));
            o.insert(QStringLiteral("new_sha256"), QString::fromLatin1(e.newSha256));
        }
        if (e.action == Action::Patched)
            o.insert(QStringLiteral("method"), methodName(e.method));
        if (!e.patch.isEmpty())
            o.insert(QStringLiteral("patch"), e.patch);
        files.append(o);
    }
    const QJsonObject o{{QStringLiteral("format"), 1},
                        {QStringLiteral("base"), m.base},
                        {QStringLiteral("target"), m.target},
                        {QStringLiteral("files"), files}};
    // Read by updaters only: compact, a few hundred bytes less in a delta.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString methodName(Method method)
{
    return nameOf(kMethods, method);
}

}  // namespace delta
