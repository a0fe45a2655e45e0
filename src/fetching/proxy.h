#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// Which proxies the transfers go through, and with which credentials.
namespace proxy {

// The ways to the download service one cycle tries, in order.
struct Route {
    enum class Source { SettingsFile, System, Environment, None };
    Source source = Source::None;
    QString systemKind;  // for System: "manual", "PAC" or "auto-detect" when the system says which
    // Proxy addresses (http://host:port, socks5h://host:port); an empty one
    // is straight to the service.
    QStringList entries{QString()};
    QString user;
    QString password;  // never logged or shown
    QString noProxy;   // hosts or domains reached directly, separated by commas
    double lookupSeconds = -1;  // how long the system's answer took, when this cycle asked for it
    QString unasked;            // why the system could not be asked this time; empty when it answered

    // host:port of a proxy entry, "direct" for none: as messages and the log name it.
    static QString nameOf(const QString& entry);
    // Where the answer came from: "settings file", "system: PAC", "environment".
    QString origin() const;
    // Moves the entry to the front.
    void prefer(int entry);
};

// How one transfer got through, for the log.
struct Passage {
    int entry = 0;
    QByteArray scheme;       // the proxy's authentication scheme the credentials went by, empty for none
    QStringList unreachable;  // entries before it that could not be reached
    bool reached = true;      // false when the entry could not be reached either
};

// For the log: "through proxy.local:3128, NTLM (settings file)" or
// "direct (system: PAC)", with the entries that could not be reached; never
// the password.
QString describe(const Route& route, const Passage& passage);
// For the log: the entries in order and where they came from,
// "127.0.0.1:3128, direct (system: PAC)".
QString listing(const Route& route);

// The settings file's Proxy= value: http://host:port or host:port, with
// user:password@ before the host when the proxy wants them, or DIRECT.
struct Setting {
    QString entry;  // empty for DIRECT
    QString user;
    QString password;
};
// Throws KvrError naming the setting and its form, never the value's
// credentials, for any other value.
Setting parseSetting(const QString& value);

// Chooses each cycle's route: the first that says something of the settings
// file's [AtualizaKVR] section (Proxy=http://host:port or DIRECT, NoProxy),
// the system's answer for the url (the user's Internet settings on Windows,
// or an application's proxy factory), the https_proxy and no_proxy
// environment variables, and none. The section's ProxyUser and ProxyPassword
// answer whichever proxy asks; without them, those written in Proxy= do. The system is asked once a run; an entry that
// worked stays first for the rest of it.
class Chooser {
public:
    // ask gives the system's answer for a url.
    explicit Chooser(std::function<Route(const QString& url)> ask) : ask_(std::move(ask)) {}
    Route choose(const QString& settingsFile, const QString& url);
    void worked(const QString& entry) { worked_ = entry; }

private:
    Route system(const QString& url);

    std::function<Route(const QString&)> ask_;
    std::optional<QString> systemHost_;  // the host the system was asked for
    Route systemAnswer_;
    std::optional<QString> worked_;  // empty is direct
};

}  // namespace proxy
