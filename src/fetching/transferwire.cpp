#include "fetching/transferwire.h"

#include "base/jsonfield.h"
#include "base/kvrerror.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace transferwire {
namespace {

[[noreturn]] void fail(const QString& why)
{
    throw KvrError(QStringLiteral("A line between the updater and its transfer program cannot be read: %1").arg(why));
}

QByteArray line(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject object(const QByteArray& bytes)
{
    return jsonfield::document(bytes.trimmed(), kMaxLine, fail);
}

QString text(const QJsonObject& o, const char* key)
{
    return jsonfield::text(o, QString::fromLatin1(key), fail);
}

qint64 number(const QJsonObject& o, const char* key, qint64 least = 0)
{
    return jsonfield::wholeNumber(o, QString::fromLatin1(key), least, fail);
}

bool flag(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QString::fromLatin1(key));
    if (!v.isBool())
        fail(QStringLiteral("\"%1\" is not true or false").arg(QString::fromLatin1(key)));
    return v.toBool();
}

QJsonObject member(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QString::fromLatin1(key));
    if (!v.isObject())
        fail(QStringLiteral("\"%1\" is not an object").arg(QString::fromLatin1(key)));
    return v.toObject();
}

QStringList texts(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QString::fromLatin1(key));
    if (!v.isArray())
        fail(QStringLiteral("\"%1\" is not a list").arg(QString::fromLatin1(key)));
    QStringList list;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            fail(QStringLiteral("\"%1\" holds something other than text").arg(QString::fromLatin1(key)));
        list.append(item.toString());
    }
    return list;
}

QJsonObject routeObject(const proxy::Route& r)
{
    return {{QStringLiteral("source"), int(r.source)},
            {QStringLiteral("kind"), r.systemKind},
            {QStringLiteral("entries"), QJsonArray::fromStringList(r.entries)},
            {QStringLiteral("user"), r.user},
            {QStringLiteral("password"), r.password},
            {QStringLiteral("noProxy"), r.noProxy},
            {QStringLiteral("lookupMicroseconds"), qint64(r.lookupSeconds * 1e6)}};
}

proxy::Route routeFrom(const QJsonObject& o)
{
    proxy::Route r;
    const qint64 source = number(o, "source");
    if (source > int(proxy::Route::Source::None))
        fail(QStringLiteral("no such source of proxies"));
    r.source = proxy::Route::Source(source);
    r.systemKind = text(o, "kind");
    r.entries = texts(o, "entries");
    if (r.entries.isEmpty())
        fail(QStringLiteral("a route without an entry"));
    r.user = text(o, "user");
    r.password = text(o, "password");
    r.noProxy = text(o, "noProxy");
    const qint64 micro = number(o, "lookupMicroseconds", -1000000);
    r.lookupSeconds = micro < 0 ? -1 : double(micro) / 1e6;
    return r;
}

}  // namespace

QByteArray fetchRequest(const QString& url, const QString& path, const download::Options& options)
{
    return line({{QStringLiteral("fetch"), url},
                 {QStringLiteral("path"), path},
                 {QStringLiteral("caBundle"), options.caBundle},
                 {QStringLiteral("connectMs"), qint64(options.connectTimeout.count())},
                 {QStringLiteral("stallBytesPerSecond"), qint64(options.stallBytesPerSecond)},
                 {QStringLiteral("stallSeconds"), qint64(options.stallTime.count())},
                 {QStringLiteral("maxBytes"), options.maxBytes},
                 {QStringLiteral("tooLarge"), options.tooLarge},
                 {QStringLiteral("retries"), options.retries},
                 {QStringLiteral("refusalBasis"), QString::fromLatin1(options.refusalBasis.toBase64())},
                 {QStringLiteral("proxy"), routeObject(options.proxy)},
                 {QStringLiteral("progress"), bool(options.progress)},
                 {QStringLiteral("passed"), bool(options.passed)}});
}

QByteArray routeRequest(const QString& url)
{
    return line({{QStringLiteral("route"), url}});
}

QByteArray verdict(const std::optional<QString>& refusal)
{
    return line({{QStringLiteral("accepted"), !refusal}, {QStringLiteral("why"), refusal.value_or(QString())}});
}

Request request(const QByteArray& bytes)
{
    const QJsonObject o = object(bytes);
    Request r;
    if (o.contains(QStringLiteral("route"))) {
        r.route = true;
        r.url = text(o, "route");
        return r;
    }
    r.url = text(o, "fetch");
    r.path = text(o, "path");
    download::Options& p = r.options;
    p.caBundle = text(o, "caBundle");
    p.connectTimeout = std::chrono::milliseconds(number(o, "connectMs"));
    p.stallBytesPerSecond = long(number(o, "stallBytesPerSecond"));
    p.stallTime = std::chrono::seconds(number(o, "stallSeconds"));
    p.maxBytes = number(o, "maxBytes");
    p.tooLarge = text(o, "tooLarge");
    p.retries = int(std::min<qint64>(number(o, "retries"), 100));
    p.refusalBasis = QByteArray::fromBase64(text(o, "refusalBasis").toLatin1());
    p.proxy = routeFrom(member(o, "proxy"));
    if (flag(o, "progress"))
        p.progress = [](qint64, qint64) {};  // marks it wanted; the program sets its own
    if (flag(o, "passed"))
        p.passed = [](const proxy::Passage&) {};
    return r;
}

std::optional<QString> refusalIn(const QByteArray& bytes)
{
    const QJsonObject o = object(bytes);
    if (flag(o, "accepted"))
        return std::nullopt;
    return text(o, "why");
}

QByteArray progress(qint64 received, qint64 total)
{
    return line({{QStringLiteral("progress"), received}, {QStringLiteral("total"), total}});
}

QByteArray passed(const proxy::Passage& p)
{
    return line({{QStringLiteral("passed"), p.entry},
                 {QStringLiteral("scheme"), QString::fromLatin1(p.scheme)},
                 {QStringLiteral("unreachable"), QJsonArray::fromStringList(p.unreachable)},
                 {QStringLiteral("reached"), p.reached}});
}

QByteArray judge(const QString& path)
{
    return line({{QStringLiteral("judge"), path}});
}

QByteArray route(const proxy::Route& r)
{
    return line({{QStringLiteral("route"), routeObject(r)}});
}

QByteArray done(const download::Result& r)
{
    return line({{QStringLiteral("done"), r.requests},
                 {QStringLiteral("notModified"), r.notModified},
                 {QStringLiteral("received"), r.received},
                 {QStringLiteral("resumedFrom"), r.resumedFrom}});
}

QByteArray failed(const QString& message, bool notFound)
{
    return line({{QStringLiteral("failed"), message}, {QStringLiteral("notFound"), notFound}});
}

Answer answer(const QByteArray& bytes)
{
    const QJsonObject o = object(bytes);
    Answer a;
    if (o.contains(QStringLiteral("progress"))) {
        a.kind = Answer::Kind::Progress;
        a.received = number(o, "progress");
        a.total = number(o, "total", -1);
    } else if (o.contains(QStringLiteral("passed"))) {
        a.kind = Answer::Kind::Passed;
        a.passage.entry = int(number(o, "passed"));
        a.passage.scheme = text(o, "scheme").toLatin1();
        a.passage.unreachable = texts(o, "unreachable");
        a.passage.reached = flag(o, "reached");
    } else if (o.contains(QStringLiteral("judge"))) {
        a.kind = Answer::Kind::Judge;
        a.path = text(o, "judge");
    } else if (o.contains(QStringLiteral("route"))) {
        a.kind = Answer::Kind::Route;
        a.route = routeFrom(member(o, "route"));
    } else if (o.contains(QStringLiteral("done"))) {
        a.kind = Answer::Kind::Done;
        a.result.requests = int(number(o, "done"));
        a.result.notModified = flag(o, "notModified");
        a.result.received = number(o, "received");
        a.result.resumedFrom = number(o, "resumedFrom");
    } else if (o.contains(QStringLiteral("failed"))) {
        a.kind = Answer::Kind::Failed;
        a.message = text(o, "failed");
        a.notFound = flag(o, "notFound");
    } else {
        fail(QStringLiteral("no answer the updater knows"));
    }
    return a;
}

}  // namespace transferwire
