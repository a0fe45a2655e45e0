#include "platform/proxysettings.h"

#include <QNetworkProxyFactory>

#include <windows.h>

#include <winhttp.h>

namespace platform {

void followSystemProxySettings()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

QString systemProxyKind()
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return {};
    const QString kind = config.lpszAutoConfigUrl ? QStringLiteral("PAC")
                         : config.fAutoDetect     ? QStringLiteral("auto-detect")
                         : config.lpszProxy       ? QStringLiteral("manual")
                                                  : QString();
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
        if (text)
            GlobalFree(text);
    return kind;
}

}  // namespace platform
