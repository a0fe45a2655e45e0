// The required version read from a real Firebird server, and from a database
// file through the embedded engine.
#include "base/kvrerror.h"
#include "base/log.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace kvrtest;

namespace {

const QString kTable =
    QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema varchar(6));");

class DatabaseVersion : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server these tests use";
        window = ws.window();
        window->setDataModule(fdm);
    }

    void writeSettings(const QString& hostname, const QString& database, const QString& password)
    {
        writeFile(ws.locations.settingsFile, settingsText(hostname, database, password));
    }

    QString useDatabase(const QString& statements)
    {
        const QString database = Firebird::createDatabase(QStringLiteral("version"), statements);
        writeSettings(Firebird::host(), database, Firebird::password());
        return database;
    }

    // What the cycle does first: connect, then read the version.
    void readVersion()
    {
        window->ConexaoTorvaliskExecute();
        window->CarregaVersao_BancoDadosExecute();
    }

    QString failure()
    {
        try {
            readVersion();
        } catch (const KvrError& e) {
            return e.message();
        }
        return QString();
    }

    QString version() const { return widget<QLabel>(*window, "lbversaobancodadosatual").text(); }

    Workstation ws;
    std::unique_ptr<TF_Principal> window;
    Tfdm fdm;
};

TEST_F(DatabaseVersion, IsTheTwoColumnsJoinedAndIsFollowedByTheLastInstalledVersion)
{
    useDatabase(kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    readVersion();
    EXPECT_EQ(version(), QStringLiteral("5532y"));
    EXPECT_EQ(widget<QLabel>(*window, "lbultimaversao").text(), QStringLiteral("5531b"));
    EXPECT_TRUE(fdm.connected());
}

struct ContentCase {
    const char* name;
    const char* rows;
    const char* expected;
};

class DatabaseContent : public DatabaseVersion, public testing::WithParamInterface<ContentCase> {};

TEST_P(DatabaseContent, GivesTheFirstRowOrTheEmptyText)
{
    useDatabase(kTable + QString::fromLatin1(GetParam().rows));
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
    readVersion();
    EXPECT_EQ(version(), QString::fromLatin1(GetParam().expected));
}

const ContentCase kContents[] = {
    {"SeveralRowsFirstReturned",
     "insert into versao55 values ('5532', 'y'); insert into versao55 values ('6000', 'z');", "5532y"},
    {"EmptyTable", "", ""},
    {"NullSubversion", "insert into versao55 values ('5532', null);", ""},
    {"NullVersion", "insert into versao55 values (null, 'y');", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, DatabaseContent, testing::ValuesIn(kContents), ByName());

struct FailureCase {
    const char* name;
    const char* statements;
    const char* mentions;
};

class DatabaseFailure : public DatabaseVersion, public testing::WithParamInterface<FailureCase> {};

TEST_P(DatabaseFailure, EndsTheStepWithTheDriversMessageAndKeepsTheLabel)
{
    useDatabase(QString::fromLatin1(GetParam().statements));
    const QString message = failure();
    EXPECT_TRUE(message.contains(QString::fromLatin1(GetParam().mentions), Qt::CaseInsensitive)) << message;
    EXPECT_EQ(version(), QStringLiteral("VERSAO BANCO DADOS ATUAL "));
}

const FailureCase kFailures[] = {
    {"TableMissing", "create table outra (a integer);", "VERSAO55"},
    {"ColumnMissing", "create table versao55 (versaosistema varchar(10));", "SUBVERSAOSISTEMA"},
    {"LongerThanTheField",
     "create table versao55 (versaosistema varchar(20), subversaosistema varchar(6));"
     "insert into versao55 values ('55320000000000000', 'y');",
     "55320000000000000y"},
};
INSTANTIATE_TEST_SUITE_P(Table, DatabaseFailure, testing::ValuesIn(kFailures), ByName());

TEST_F(DatabaseVersion, WrongPasswordFailsWithoutShowingThePassword)
{
    const QString database = useDatabase(kTable);
    const QString wrong = QStringLiteral("Wr0ngSecret77");
    writeSettings(Firebird::host(), database, wrong);
    const QString message = failure();
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(message.contains(wrong)) << message;
    EXPECT_FALSE(message.contains(Firebird::password())) << message;
    EXPECT_FALSE(fdm.connected());
}

TEST_F(DatabaseVersion, ServerNotRunningFails)
{
    writeSettings(QStringLiteral("127.0.0.1/1"), QStringLiteral("/nowhere/kvr.fdb"), Firebird::password());
    // The Firebird client's own message, as the box shows it.
    EXPECT_EQ(failure(), QStringLiteral("Unable to complete network request to host \"127.0.0.1\". - Failed to "
                                        "establish a connection."));
    EXPECT_FALSE(fdm.connected());
    EXPECT_EQ(version(), QStringLiteral("VERSAO BANCO DADOS ATUAL "));
}

// Without a settings file the login is empty: the embedded engine is asked
// to open a database with no name.
TEST_F(DatabaseVersion, NoSettingsFileFailsToConnect)
{
    EXPECT_EQ(failure(), QStringLiteral("I/O error during \"open\" operation for file \"\" - Error while trying to "
                                        "open file - No such file or directory"));
    EXPECT_FALSE(fdm.connected());
}

TEST_F(DatabaseVersion, SettingsChangedAfterConnectingTakeNoEffect)
{
    useDatabase(kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
    readVersion();
    useDatabase(kTable + QStringLiteral("insert into versao55 values ('7000', 'a');"));
    readVersion();
    EXPECT_EQ(version(), QStringLiteral("5532y"));
}

TEST_F(DatabaseVersion, VersionCommittedBetweenTwoRunsIsSeen)
{
    const QString database = useDatabase(kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
    readVersion();
    Firebird::run(database, QStringLiteral("update versao55 set subversaosistema = 'z';"));
    readVersion();
    EXPECT_EQ(version(), QStringLiteral("5532z"));
}

TEST_F(DatabaseVersion, ServerRestartFailsAtMostOnceThenReadsAgain)
{
    useDatabase(kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
    readVersion();
    Firebird::stop();
    Firebird::start();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("before"));
    int failures = 0;
    if (!failure().isEmpty())
        ++failures;
    if (!failure().isEmpty())
        ++failures;
    EXPECT_LE(failures, 1);
    EXPECT_EQ(version(), QStringLiteral("5532y"));
}

TEST_F(DatabaseVersion, EmbeddedEngineReadsADatabaseFileWithAnEmptyHostname)
{
    const QString file = ws.path(QStringLiteral("embedded.fdb"));
    Firebird::createEmbedded(file, kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
    writeSettings(QString(), file, QString());
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
    readVersion();
    EXPECT_EQ(version(), QStringLiteral("5532y"));
}

// The site's clock only holds an expired index back: whatever this
// computer's zone, it is never later than the instant, and a Firebird 3
// server (no zones) is taken at the earliest instant its time can stand for.
class ServerClock : public DatabaseVersion, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        DatabaseVersion::SetUp();
        zone = qgetenv("TZ");
        hadZone = qEnvironmentVariableIsSet("TZ");
    }
    void TearDown() override
    {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        tzset();
    }
    QByteArray zone;
    bool hadZone = false;
};

TEST_P(ServerClock, IsNeverAfterTheInstantWhateverThisComputersZone)
{
    useDatabase(kTable);
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    readVersion();
    qputenv("TZ", GetParam());
    tzset();
    const QDateTime clock = fdm.serverClock();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(clock.isValid());
    EXPECT_LE(clock, now.addSecs(5)) << clock.toString(Qt::ISODate).toStdString();
    // At most the span of the world's zones (UTC-12 to UTC+14) behind.
    EXPECT_GE(clock, now.addSecs(-26 * 3600 - 5)) << clock.toString(Qt::ISODate).toStdString();
    // Without zones (Firebird 3): the server's time read as UTC, 14 hours earlier.
    QSqlQuery query(fdm.database());
    ASSERT_TRUE(query.exec(QStringLiteral("select rdb$get_context('SYSTEM', 'ENGINE_VERSION'), current_timestamp "
                                          "from rdb$database")) &&
                query.next());
    if (query.value(0).toString().section(QLatin1Char('.'), 0, 0).toInt() < 4) {
        const QDateTime server = query.value(1).toDateTime();
        const QDateTime asUtc(server.date(), server.time(), Qt::UTC);
        EXPECT_LE(std::abs(asUtc.addSecs(-14 * 3600).secsTo(clock)), 2) << clock.toString(Qt::ISODate).toStdString();
    }
}

// POSIX zones count west as positive: UTC+12 is twelve hours behind.
INSTANTIATE_TEST_SUITE_P(Zones, ServerClock, testing::Values("UTC+12", "UTC", "UTC-14"),
                         [](const testing::TestParamInfo<const char*>& zoneOf) {
                             return std::string(zoneOf.index == 0 ? "West" : zoneOf.index == 1 ? "Utc" : "East");
                         });

TEST_F(DatabaseVersion, AServerClockThatCannotBeReadIsSaidOnceAndLeavesNone)
{
    const QString log = ws.path(QStringLiteral("atualizakvr.log"));
    kvrlog::install(log);
    Tfdm closed;  // never connected: every query fails
    EXPECT_FALSE(closed.serverClock().isValid());
    EXPECT_FALSE(closed.serverClock().isValid());
    kvrlog::install(QString());
    const QString text = QString::fromUtf8(readFile(log));
    EXPECT_EQ(text.count(QStringLiteral("the database server's clock could not be read (")), 1) << text;
    EXPECT_TRUE(text.contains(QStringLiteral("the release index's expiry is judged by this computer's clock alone")))
        << text;
}

}  // namespace
