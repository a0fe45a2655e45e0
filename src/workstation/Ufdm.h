#pragma once

#include "base/saidonce.h"

#include <QDateTime>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <optional>

// The data module: the connection to the KVR system's Firebird database and
// the query of the version every workstation must run.
class Tfdm : public QObject {
    Q_OBJECT
public:
    struct Login {
        QString hostname;  // empty: the database file is opened by the embedded engine
        QString database;
        QString user;
        QString password;
    };

    // The login of the settings file's [ConexaoTorvalisk] section.
    static Login loginFrom(const QString& settingsFile);

    explicit Tfdm(QObject* parent = nullptr);
    ~Tfdm() override;
    Tfdm(const Tfdm&) = delete;
    Tfdm& operator=(const Tfdm&) = delete;

    // Sets the login and connects; does nothing while connected.
    void connectTo(const Login& login);
    bool connected() const;
    // The first row's VERSAOKVR, empty for no row or NULL.
    QString versaoKvr();
    // The database server's clock in UTC, or the earliest instant it can
    // stand for when the server keeps no time zone (Firebird before 4): the
    // site's clock only ever holds an expired index back. Invalid when it
    // cannot be read; the log says why, once while it lasts.
    QDateTime serverClock();
    // The connection, for the workstation's state.
    QSqlDatabase database() const { return ConexaoTorvalisk; }

    static const QString versionStatement;

private:
    [[noreturn]] void failAndClose(const QString& message);
    QDateTime readServerClock();

    static constexpr qint64 kEasternmostZone = 14 * 3600;  // UTC+14, seconds

    QString connectionName_;
    int engineMajor_ = 0;  // the server's Firebird version, once asked in a connection
    QSqlDatabase ConexaoTorvalisk;
    QSqlQuery tbversaobanco;
    kvrlog::SaidOnce clockUnread_;
};
