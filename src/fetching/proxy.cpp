#include "fetching/proxy.h"

#include "workstation/profile.h"

#include <QUrl>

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

}  // namespace

QString Proxy::name() const
{
    const QUrl url = QUrl::fromUserInput(address);
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

QString Proxy::describe() const
{
    const QString from = source == Source::SettingsFile  ? QStringLiteral("settings file")
                         : source == Source::Environment ? QStringLiteral("environment")
                                                         : QStringLiteral("no proxy set");
    if (address.isEmpty())
        return QStringLiteral("direct (%1)").arg(from);
    return QStringLiteral("through %1 (%2)").arg(name(), from);
}

Proxy choose(const QString& settingsFile)
{
    Proxy chosen;
    const QString configured = setting(settingsFile, "Proxy");
    if (!configured.isEmpty()) {
        chosen.source = Proxy::Source::SettingsFile;
        if (configured.compare(QStringLiteral("DIRECT"), Qt::CaseInsensitive) != 0)
            chosen.address = configured;
        chosen.user = setting(settingsFile, "ProxyUser");
        chosen.password = setting(settingsFile, "ProxyPassword");
        chosen.noProxy = setting(settingsFile, "NoProxy");
        return chosen;
    }
    chosen.address = environment("https_proxy", "HTTPS_PROXY");
    if (!chosen.address.isEmpty()) {
        chosen.source = Proxy::Source::Environment;
        chosen.noProxy = environment("no_proxy", "NO_PROXY");
    }
    return chosen;
}

}  // namespace proxy
