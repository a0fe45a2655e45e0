#include "fetching/proxy.h"

#include "platform/platform.h"
#include "workstation/profile.h"

#include <QElapsedTimer>
#include <QNetworkProxyFactory>
#include <QUrl>

#include <algorithm>

namespace proxy {
namespace {

const QString kSection = QStringLiteral("AtualizaKVR");

QString setting(const QString& file, const char* key)
{
    return profile::readString(file, kSection, QString::fromLatin1(key), QString());
}

QString environment(const char* lower, const char* upper)
{
    const QString value = qEnvironmentVariable(lower);
    return value.isEmpty() ? qEnvironmentVariable(upper) : value;
}

// A proxy of Qt's answer as libcurl takes it, empty for straight to the
// service; none for a kind that cannot carry a tunnel.
std::optional<QString> entryOf(const QNetworkProxy& p)
{
    const QString at = QStringLiteral("%1:%2").arg(p.hostName()).arg(p.port());
    switch (p.type()) {
    case QNetworkProxy::HttpProxy:
        return QStringLiteral("http://") + at;
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("socks5h://") + at;
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::DefaultProxy:
        return QString();
    default:
        return std::nullopt;
    }
}

}  // namespace

QString Route::nameOf(const QString& entry)
{
    if (entry.isEmpty())
        return QStringLiteral("direct");
    const QUrl url = QUrl::fromUserInput(entry);
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

QString Route::origin() const
{
    switch (source) {
    case Source::SettingsFile:
        return QStringLiteral("settings file");
    case Source::System:
        return systemKind.isEmpty() ? QStringLiteral("system") : QStringLiteral("system: ") + systemKind;
    case Source::Environment:
        return QStringLiteral("environment");
    case Source::None:
        break;
    }
    return QStringLiteral("no proxy set");
}

void Route::prefer(int entry)
{
    if (entry > 0 && entry < entries.size())
        entries.move(entry, 0);
}

QString describe(const Route& route, const Passage& passage)
{
    const QString entry = route.entries.value(passage.entry);
    QString text = entry.isEmpty() ? QStringLiteral("direct") : QStringLiteral("through ") + Route::nameOf(entry);
    if (!passage.scheme.isEmpty())
        text += QStringLiteral(", ") + QString::fromLatin1(passage.scheme);
    text += QStringLiteral(" (") + route.origin();
    if (!passage.unreachable.isEmpty())
        text += QStringLiteral("; not reached: ") + passage.unreachable.join(QStringLiteral(", "));
    return text + QLatin1Char(')');
}

QString listing(const Route& route)
{
    QStringList names;
    for (const QString& entry : route.entries)
        names.append(Route::nameOf(entry));
    return names.join(QStringLiteral(", ")) + QStringLiteral(" (") + route.origin() + QLatin1Char(')');
}

Route Chooser::choose(const QString& settingsFile, const QString& url)
{
    Route chosen;
    const QString configured = setting(settingsFile, "Proxy");
    if (!configured.isEmpty()) {
        chosen.source = Route::Source::SettingsFile;
        if (configured.compare(QStringLiteral("DIRECT"), Qt::CaseInsensitive) != 0)
            chosen.entries = QStringList{configured};
        chosen.noProxy = setting(settingsFile, "NoProxy");
    } else {
        chosen = system(url);
        const QString address = environment("https_proxy", "HTTPS_PROXY");
        if (chosen.source == Route::Source::None && !address.isEmpty()) {
            chosen.source = Route::Source::Environment;
            chosen.entries = QStringList{address};
            chosen.noProxy = environment("no_proxy", "NO_PROXY");
        }
    }
    // The credentials are for whichever proxy asks.
    chosen.user = setting(settingsFile, "ProxyUser");
    chosen.password = setting(settingsFile, "ProxyPassword");
    if (worked_)
        chosen.prefer(int(chosen.entries.indexOf(*worked_)));
    return chosen;
}

// The system's answer says something when its settings name a way (a
// manual proxy, a PAC, detection) or it names a proxy.
Route Chooser::system(const QString& url)
{
    const QUrl target(url);
    if (systemHost_ == target.host()) {
        Route kept = systemAnswer_;
        kept.lookupSeconds = -1;
        return kept;
    }
    QElapsedTimer clock;
    clock.start();
    const QString kind = platform::systemProxyKind();
    const QList<QNetworkProxy> answer = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(target));
    Route route;
    route.entries.clear();
    for (const QNetworkProxy& p : answer)
        if (const std::optional<QString> entry = entryOf(p); entry && !route.entries.contains(*entry))
            route.entries.append(*entry);
    const bool anyProxy = std::any_of(route.entries.cbegin(), route.entries.cend(),
                                      [](const QString& e) { return !e.isEmpty(); });
    if (route.entries.isEmpty())
        route.entries.append(QString());
    if (anyProxy || !kind.isEmpty()) {
        route.source = Route::Source::System;
        route.systemKind = kind;
    }
    route.lookupSeconds = double(clock.nsecsElapsed()) / 1e9;
    systemHost_ = target.host();
    systemAnswer_ = route;
    return route;
}

}  // namespace proxy
