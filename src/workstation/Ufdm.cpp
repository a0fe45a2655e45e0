#include "workstation/Ufdm.h"

#include "base/kvrerror.h"
#include "platform/platform.h"
#include "workstation/profile.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <algorithm>

const QString Tfdm::versionStatement =
    QStringLiteral(" select (versao55.versaosistema||versao55.subversaosistema) as versaokvr from versao55");

namespace {
// The size of the VERSAOKVR field; a longer version would name a wrong package.
constexpr qsizetype tbversaobancoVERSAOKVRSize = 16;

QString driverMessage(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.trimmed();
}
}  // namespace

Tfdm::Login Tfdm::loginFrom(const QString& ini)
{
    const QString section = QStringLiteral("ConexaoTorvalisk");
    Login login;
    login.hostname = profile::readString(ini, section, QStringLiteral("Hostname"), QString());
    login.database = profile::readString(ini, section, QStringLiteral("Database"), QString());
    login.user = profile::readString(ini, section, QStringLiteral("User"), QStringLiteral("SYSDBA"));
    login.password = profile::readString(ini, section, QStringLiteral("Password"), QString());
    return login;
}

Tfdm::Tfdm(QObject* parent)
    : QObject(parent), connectionName_(QStringLiteral("ConexaoTorvalisk-") + QUuid::createUuid().toString())
{
    ConexaoTorvalisk = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), connectionName_);
    ConexaoTorvalisk.setHostName(QStringLiteral("localhost"));
}

Tfdm::~Tfdm()
{
    tbversaobanco = QSqlQuery();
    ConexaoTorvalisk.close();
    ConexaoTorvalisk = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName_);
}

bool Tfdm::connected() const
{
    return ConexaoTorvalisk.isOpen();
}

void Tfdm::connectTo(const Login& login)
{
    if (ConexaoTorvalisk.isOpen())
        return;
    if (!ConexaoTorvalisk.isValid())
        throw KvrError(QStringLiteral("The Firebird database driver is not available"));
    ConexaoTorvalisk.setHostName(login.hostname);
    ConexaoTorvalisk.setDatabaseName(login.database);
    ConexaoTorvalisk.setUserName(login.user);
    ConexaoTorvalisk.setPassword(login.password);
    engineMajor_ = 0;
    const bool opened = ConexaoTorvalisk.open();
    // The Firebird client may put in handlers of its own for the stop
    // signals; the updater's are put back after each connection so they win.
    platform::reclaimStopSignals();
    if (!opened)
        failAndClose(driverMessage(ConexaoTorvalisk.lastError()));
}

QString Tfdm::versaoKvr()
{
    tbversaobanco = QSqlQuery(ConexaoTorvalisk);
    tbversaobanco.setForwardOnly(true);
    if (!tbversaobanco.exec(versionStatement))
        failAndClose(driverMessage(tbversaobanco.lastError()));
    QString version;
    if (tbversaobanco.next()) {
        const QVariant value = tbversaobanco.value(0);
        if (!value.isNull() && value.metaType().id() != QMetaType::QString)
            failAndClose(QStringLiteral("VERSAOKVR is not a character column"));
        version = value.toString();
    } else if (tbversaobanco.lastError().isValid()) {
        failAndClose(driverMessage(tbversaobanco.lastError()));
    }
    // Clearing the query ends its transaction, so no snapshot outlives the step.
    tbversaobanco = QSqlQuery();
    if (version.size() > tbversaobancoVERSAOKVRSize)
        throw KvrError(QStringLiteral("The version \"%1\" is longer than %2 characters")
                           .arg(version)
                           .arg(tbversaobancoVERSAOKVRSize));
    return version;
}

QDateTime Tfdm::serverClock()
{
    try {
        const QDateTime clock = readServerClock();
        clockUnread_.clear();
        return clock;
    } catch (const KvrError& e) {
        clockUnread_.say(QStringLiteral("CarregaVersao_BancoDados"),
                         QStringLiteral("the database server's clock could not be read (%1): the release index's "
                                        "expiry is judged by this computer's clock alone")
                             .arg(e.message()));
        return QDateTime();
    }
}

QDateTime Tfdm::readServerClock()
{
    QSqlQuery query(ConexaoTorvalisk);
    query.setForwardOnly(true);
    const auto ask = [&query](const QString& statement) {
        if (!query.exec(statement) || !query.next())
            throw KvrError(query.lastError().isValid() ? driverMessage(query.lastError()) : QStringLiteral("no row"));
        return query.value(0);
    };
    if (engineMajor_ == 0) {
        const QString engine = ask(QStringLiteral("select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database"))
                                   .toString();
        engineMajor_ = std::max(1, engine.section(QLatin1Char('.'), 0, 0).toInt());
        query = QSqlQuery(ConexaoTorvalisk);
        query.setForwardOnly(true);
    }
    const bool zoned = engineMajor_ >= 4;
    const QDateTime read =
        ask(zoned ? QStringLiteral("select cast(current_timestamp at time zone 'UTC' as timestamp) from rdb$database")
                  : QStringLiteral("select current_timestamp from rdb$database"))
            .toDateTime();
    query = QSqlQuery();  // ends its transaction
    if (!read.isValid())
        throw KvrError(QStringLiteral("it is no time"));
    const QDateTime utc(read.date(), read.time(), Qt::UTC);
    // Before Firebird 4 the server's zone is unknown: its time, read as UTC,
    // is at most 14 hours (the easternmost zone) after the instant it stands
    // for, so the instant is surely no earlier than 14 hours before it.
    return zoned ? utc : utc.addSecs(-kEasternmostZone);
}

void Tfdm::failAndClose(const QString& message)
{
    // The driver keeps reporting a lost connection as open; closing it lets
    // the next cycle connect again.
    tbversaobanco = QSqlQuery();
    ConexaoTorvalisk.close();
    throw KvrError(message);
}
