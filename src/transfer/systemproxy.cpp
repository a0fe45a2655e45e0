#include "transfer/systemproxy.h"

#include "platform/proxysettings.h"

#include <QElapsedTimer>
#include <QNetworkProxyFactory>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace proxy {
namespace {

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

Route systemRoute(const QString& url)
{
    QElapsedTimer clock;
    clock.start();
    const QString kind = platform::systemProxyKind();
    const QList<QNetworkProxy> answer = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(url)));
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
    return route;
}

}  // namespace proxy
