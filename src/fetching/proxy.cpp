#include "fetching/proxy.h"

#include "base/kvrerror.h"
#include "workstation/profile.h"

#include <QRegularExpression>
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

// The value as a message may show it: what stood before an '@' may be a
// password.
QString withoutUserInfo(const QString& value)
{
    const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return value;
    const qsizetype scheme = value.indexOf(QStringLiteral("://"));
    return (scheme >= 0 && scheme < at ? value.left(scheme + 3) : QString()) + value.mid(at + 1);
}

}  // namespace

Setting parseSetting(const QString& value)
{
    if (value.compare(QStringLiteral("DIRECT"), Qt::CaseInsensitive) == 0)
        return {};
    static const QRegularExpression form(
        QStringLiteral("^(?:http://)?(?:(.*)@)?([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\]):"
                       "([0-9]{1,5})/?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(value);
    // Any other scheme, also one that looks like user information, is no HTTP proxy.
    const bool otherScheme = value.contains(QStringLiteral("://")) &&
                             !value.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive);
    const int port = m.hasMatch() && !otherScheme ? m.captured(3).toInt() : 0;
    if (port < 1 || port > 65535)
        throw KvrError(QStringLiteral("The setting Proxy of [AtualizaKVR] must be http://host:port, host:port or "
                                      "DIRECT (with user:password@ before the host when the proxy asks), not \"%1\"")
                           .arg(withoutUserInfo(value)));
    Setting setting;
    setting.entry = QStringLiteral("http://%1:%2").arg(m.captured(2)).arg(port);
    const QString userInfo = m.captured(1);
    const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
    setting.user = QUrl::fromPercentEncoding(userInfo.left(colon).toUtf8());
    setting.password = colon < 0 ? QString() : QUrl::fromPercentEncoding(userInfo.mid(colon + 1).toUtf8());
    return setting;
}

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
    Setting written;
    if (!configured.isEmpty()) {
        written = parseSetting(configured);
        chosen.source = Route::Source::SettingsFile;
        if (!written.entry.isEmpty())
            chosen.entries = QStringList{written.entry};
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
    if (chosen.user.isEmpty()) {
        chosen.user = written.user;
        chosen.password = written.password;
    }
    if (worked_)
        chosen.prefer(int(chosen.entries.indexOf(*worked_)));
    return chosen;
}

// The system is asked in the transfer program, which has Qt's network
// module loaded; once a run, for the service's host.
Route Chooser::system(const QString& url)
{
    const QString host = QUrl(url).host();
    if (systemHost_ == host) {
        Route kept = systemAnswer_;
        kept.lookupSeconds = -1;
        return kept;
    }
    // A question that failed (the transfer program missing, or stopped) is
    // asked again next time; the route goes on as if the system said nothing,
    // so a package already here or in the shared folder is still installed.
    try {
        systemAnswer_ = ask_(url);
    } catch (const KvrError& e) {
        Route none;
        none.unasked = e.message();
        return none;
    }
    systemHost_ = host;
    return systemAnswer_;
}

}  // namespace proxy
