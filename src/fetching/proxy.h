#pragma once

#include <QString>

// Which proxy the transfers go through, and with which credentials.
namespace proxy {

struct Proxy {
    enum class Source { SettingsFile, Environment, None };
    Source source = Source::None;
    QString address;  // http://host:port; empty: straight to the service
    QString user;
    QString password;
    QString noProxy;  // hosts or domains reached directly, separated by commas

    // host:port, as messages and the log name the proxy.
    QString name() const;
    // For the log: "through proxy.local:3128 (settings file)" or "direct (...)"; never the password.
    QString describe() const;
};

// The first that says something: the settings file's [AtualizaKVR] section
// (Proxy=http://host:port or DIRECT, ProxyUser, ProxyPassword, NoProxy),
// then the https_proxy and no_proxy environment variables, then none.
Proxy choose(const QString& settingsFile);

}  // namespace proxy
