// Each workstation's state in the site's database (ATUALIZAKVR_ESTACAO), as
// the cycles against the real Firebird server leave it.
#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/releaseindex.h"
#include "publishing/publication.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"
#include "workstation/stationstate.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace kvrtest;

namespace {

const QString kTable = QStringLiteral(
    "create table versao55 (versaosistema varchar(10), subversaosistema varchar(6)); "
    "insert into versao55 values ('5532', 'y');");

class StationState : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new PackageServer(); }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server these tests use";
        database = Firebird::createDatabase(QStringLiteral("state"), kTable);
        if (!QFileInfo::exists(server->file(QStringLiteral("5532y"))))
            makePackage(server->file(QStringLiteral("5532y")), {{QStringLiteral("seKvr550.exe"), "5532y"}});
        kvrlog::install(log);
    }
    void TearDown() override { kvrlog::install(QString()); }

    // A workstation of the office, named as the site's table names it.
    std::unique_ptr<Workstation> station(const QString& name, const QByteArray& settings = {})
    {
        auto ws = std::make_unique<Workstation>();
        ws->locations.downloadBase = server->base();
        ws->locations.caBundle = server->caFile();
        ws->locations.computerName = name;
        writeFile(ws->locations.settingsFile,
                  settings.isEmpty() ? settingsText(Firebird::host(), database, Firebird::password()) : settings);
        ws->writeVersoes(QStringLiteral("descompactapasta.txt"), ws->installDir().toUtf8() + "\r\n");
        ws->writeVersoes(QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8() + "\r\n");
        ws->writeVersoes(QStringLiteral("abrirKVR.txt"), "Sim\r\n");  // the window stays, cycle after cycle
        ws->writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        return ws;
    }
    // One timer cycle of the workstation's window; the error boxes it showed.
    std::vector<Box> cycle(TF_Principal& window)
    {
        return boxesShownBy([&] { window.handle(&TF_Principal::Timer1Timer); });
    }
    std::optional<stationstate::State> row(const QString& computer)
    {
        Tfdm reader;
        reader.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
        try {
            return stationstate::read(reader.database(), computer);
        } catch (const KvrError&) {  // no table
            return std::nullopt;
        }
    }
    std::unique_ptr<TF_Principal> window(const Workstation& ws, std::chrono::milliseconds interval = std::chrono::hours(1))
    {
        Timing timing = fastTiming();
        timing.stateInterval = interval;
        auto w = ws.window(timing);
        w->setDataModule(fdm);
        return w;
    }

    static PackageServer* server;
    QTemporaryDir dir;
    QString log = dir.filePath(QStringLiteral("AtualizaKVR.log"));
    QString database;
    Tfdm fdm;
};
PackageServer* StationState::server = nullptr;

// A successful cycle, then one that fails: the row says so, the last
// success stays, and "since" moves with the result.
TEST_F(StationState, RowsAfterASuccessfulAndAFailingCycle)
{
    const auto ws = station(QStringLiteral("PC-01"));
    const auto w = window(*ws);
    ASSERT_TRUE(cycle(*w).empty());
    const std::optional<stationstate::State> ok = row(QStringLiteral("PC-01"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->result, stationstate::Result::Ok);
    EXPECT_EQ(ok->installed, QStringLiteral("5532y"));
    EXPECT_EQ(ok->required, QStringLiteral("5532y"));
    EXPECT_EQ(ok->source, stationstate::Source::Service);
    EXPECT_GT(ok->bytes, 0);
    EXPECT_EQ(ok->updaterVersion, QStringLiteral(KVR_VERSION));
    EXPECT_FALSE(ok->user.isEmpty());
    EXPECT_TRUE(ok->error.isEmpty());
    EXPECT_TRUE(ok->lastSuccess.isValid());
    EXPECT_EQ(ok->since, ok->lastAttempt);

    QThread::msleep(20);
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
    const std::vector<Box> boxes = cycle(*w);
    ASSERT_EQ(boxes.size(), 1u);
    const std::optional<stationstate::State> failed = row(QStringLiteral("PC-01"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, stationstate::Result::Error);
    EXPECT_EQ(failed->required, QStringLiteral("e404x"));
    EXPECT_EQ(failed->error, boxes[0].text.left(500));
    EXPECT_EQ(failed->lastSuccess, ok->lastSuccess);
    EXPECT_GT(failed->since, ok->since);
}

// Two workstations, two rows; a repeated cycle with the same outcome writes
// nothing within the interval, a changed outcome writes at once.
TEST_F(StationState, OneRowAWorkstationWrittenOnChangesAndOnceAnInterval)
{
    const auto one = station(QStringLiteral("PC-01"));
    const auto two = station(QStringLiteral("PC-02"));
    const auto w1 = window(*one);
    Tfdm other;
    Timing timing = fastTiming();
    timing.stateInterval = std::chrono::milliseconds(0);
    const auto w2 = two->window(timing);
    w2->setDataModule(other);
    ASSERT_TRUE(cycle(*w1).empty());
    ASSERT_TRUE(cycle(*w2).empty());
    const QDateTime first1 = row(QStringLiteral("PC-01"))->lastAttempt;
    const QDateTime first2 = row(QStringLiteral("PC-02"))->lastAttempt;
    QThread::msleep(20);
    ASSERT_TRUE(cycle(*w1).empty());
    ASSERT_TRUE(cycle(*w2).empty());
    EXPECT_EQ(row(QStringLiteral("PC-01"))->lastAttempt, first1) << "written again within the hour";
    EXPECT_GT(row(QStringLiteral("PC-02"))->lastAttempt, first2) << "not written after the interval";

    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
    EXPECT_EQ(cycle(*w1).size(), 1u);
    EXPECT_EQ(row(QStringLiteral("PC-01"))->result, stationstate::Result::Error);
}

// A login that may only read the version: the update completes, and one log
// line a run says why there is no row, naming the command that makes the
// table; the table is not asked for again in the run, even once it is made.
TEST_F(StationState, AReadOnlyLoginUpdatesAndSaysOnceWhyThereIsNoRow)
{
    const QString user = QStringLiteral("KVRLEITOR%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
    Firebird::run(database, QStringLiteral("create or alter user %1 password 'Leitura1'; grant select on versao55 to %1;")
                                .arg(user));
    const auto ws = station(QStringLiteral("PC-RO"),
                            QStringLiteral("[ConexaoTorvalisk]\r\nHostname=%1\r\nDatabase=%2\r\nUser=%3\r\nPassword=Leitura1\r\n")
                                .arg(Firebird::host(), database, user)
                                .toUtf8());
    const auto w = window(*ws, std::chrono::milliseconds(0));
    EXPECT_TRUE(cycle(*w).empty());
    EXPECT_EQ(readFile(ws->versoes(QStringLiteral("ultimaversao.txt"))).left(7), "5532y\r\n");
    Tfdm owner;
    owner.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    stationstate::createAndGrant(owner.database(), user);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(cycle(*w).empty());
    const QString written = QString::fromUtf8(readFile(log));
    const QStringList lines = written.split(QLatin1Char('\n')).filter(QStringLiteral("cannot be written to the database"));
    ASSERT_EQ(lines.size(), 1) << written;
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("with: atualizakvr-estacoes --create-table"))) << lines[0];
    EXPECT_FALSE(row(QStringLiteral("PC-RO")));
}

}  // namespace

namespace {

// Two updaters starting together on a database without the table: one makes
// it, and both rows are there.
TEST_F(StationState, TheFirstOfTwoUpdatersCreatesTheTable)
{
    QTemporaryDir folder;
    Office office(folder.path(), 2, settingsText(Firebird::host(), database, Firebird::password()),
                  {server->base(), server->caFile(), QString(), {QStringLiteral("PC-A"), QStringLiteral("PC-B")}});
    ASSERT_TRUE(office.waitForAll(60000));
    EXPECT_TRUE(row(QStringLiteral("PC-A")));
    EXPECT_TRUE(row(QStringLiteral("PC-B")));
    for (int n = 0; n < 2; ++n)
        EXPECT_FALSE(office.log(n).contains(QStringLiteral("state cannot be written"))) << office.log(n);
}

// The console program on a table the test fills: the lines (those behind,
// failing or silent first), the summary, --json, and the exit codes.
TEST_F(StationState, TheConsoleProgramShowsTheOffice)
{
    Tfdm writer;
    writer.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    const stationstate::Table table = stationstate::ensureTable(writer.database());
    const QDateTime now = QDateTime::currentDateTime();
    const auto put = [&](const char* name, const char* installed, stationstate::Result result, qint64 ageSeconds) {
        stationstate::State s;
        s.computer = QString::fromLatin1(name);
        s.installed = QString::fromLatin1(installed);
        s.required = QStringLiteral("5532y");
        s.result = result;
        s.error = s.result == stationstate::Result::Error ? QStringLiteral("The update package could not be downloaded")
                                                     : QString();
        s.lastAttempt = now.addSecs(-ageSeconds);
        s.since = s.lastAttempt.addSecs(-3600);
        s.lastSuccess = s.result == stationstate::Result::Ok ? s.lastAttempt : QDateTime();
        stationstate::write(writer.database(), table, s);
    };
    put("PC-01", "5532y", stationstate::Result::Ok, 60);
    put("PC-02", "5532y", stationstate::Result::Ok, 120);
    put("PC-09", "5531b", stationstate::Result::Error, 30);
    put("PC-OLD", "5530a", stationstate::Result::Ok, 9 * 86400);
    const QString settings = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
    writeFile(settings, settingsText(Firebird::host(), database, Firebird::password()));
    const auto run = [&](const QStringList& extra, int& code) {
        QProcess program;
        program.start(QStringLiteral(KVR_ESTACOES), QStringList{QStringLiteral("--settings=") + settings} + extra);
        EXPECT_TRUE(program.waitForFinished(30000));
        code = program.exitCode();
        return QString::fromUtf8(program.readAllStandardOutput());
    };
    int code = -1;
    const QStringList lines = run({}, code).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(code, 1);  // PC-09 is behind
    ASSERT_EQ(lines.size(), 5) << lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("PC-OLD "))) << lines[0];
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("PC-09 "))) << lines[1];
    EXPECT_TRUE(lines[1].contains(QStringLiteral("erro"))) << lines[1];
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("PC-01 "))) << lines[2];
    EXPECT_EQ(lines[4], QStringLiteral("4 estações: 2 na 5532y, 1 com erro desde %1, 1 sem notícias há 9 dias")
                            .arg(now.addSecs(-30 - 3600).toString(QStringLiteral("dd/MM HH:mm"))));

    const QJsonDocument json = QJsonDocument::fromJson(run({QStringLiteral("--json")}, code).toUtf8());
    EXPECT_EQ(json[QStringLiteral("versao_exigida")].toString(), QStringLiteral("5532y"));
    EXPECT_EQ(json[QStringLiteral("estacoes")].toArray().size(), 4);

    put("PC-09", "5532y", stationstate::Result::Ok, 10);
    run({}, code);
    EXPECT_EQ(code, 0);  // the one behind for 9 days has no news: not counted

    writeFile(settings, settingsText(QStringLiteral("127.0.0.1/1"), database, Firebird::password()));
    run({}, code);
    EXPECT_EQ(code, 2);
}

}  // namespace

namespace {

// While the step waits for another computer's shared download, the row says
// "aguardando"; once the package is taken, "ok" from the shared folder.
TEST_F(StationState, WaitingForASharedDownloadIsShown)
{
    QTemporaryDir keys;
    MinisignKey maker(keys.filePath(QStringLiteral("maker")));
    const QString version = QStringLiteral("5532y");
    QTemporaryDir share;
    const QString shared = share.filePath(QStringLiteral("update_kvrv5532y.7z"));
    // Signed under its own name, as the publisher has it, and moved in when published.
    const QString ready = keys.filePath(QStringLiteral("update_kvrv5532y.7z"));
    QFile::copy(server->file(version), ready);
    maker.sign(ready);
    writeFile(shared + QStringLiteral(".lock"),
              "computer=PC-07\npid=4242\ntime=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n');
    const auto ws = station(QStringLiteral("PC-W"),
                            settingsText(Firebird::host(), database, Firebird::password()) +
                                QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(share.path()).toUtf8());
    ws->locations.trustedKeys = maker.publicKey();
    const auto w = window(*ws);
    // The other computer publishes and releases its lock once the row says it is awaited.
    std::optional<stationstate::State> whileWaiting;
    std::thread other([&] {
        for (int i = 0; i < 200 && !(whileWaiting && whileWaiting->result == stationstate::Result::Waiting); ++i) {
            QThread::msleep(50);
            whileWaiting = row(QStringLiteral("PC-W"));
        }
        QFile::rename(ready + QStringLiteral(".minisig"), shared + QStringLiteral(".minisig"));
        QFile::rename(ready, shared);
        QFile::remove(shared + QStringLiteral(".lock"));
    });
    const std::vector<Box> boxes = cycle(*w);
    other.join();
    EXPECT_TRUE(boxes.empty()) << boxes.front().text << readFile(log).constData();
    ASSERT_TRUE(whileWaiting);
    EXPECT_EQ(whileWaiting->result, stationstate::Result::Waiting);
    const std::optional<stationstate::State> after = row(QStringLiteral("PC-W"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->result, stationstate::Result::Ok);
    EXPECT_EQ(after->source, stationstate::Source::SharedFolder);
}

}  // namespace

namespace {

// Names and errors keep their characters: two long names sharing their start
// keep two rows, accents and characters beyond the BMP are never cut in the
// middle, the error is cut at 500 characters, a name longer than the column
// is refused naming the command that widens it.
TEST_F(StationState, NamesAndErrorsKeepTheirCharacters)
{
    Tfdm writer;
    writer.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    const stationstate::Table table = stationstate::ensureTable(writer.database());
    const QString shared63 = QString(63, QLatin1Char('P'));
    const QString error = QString(300, QChar(0x00E7)) + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300);
    const struct {
        QString computer;
        QString user;
        QString storedUser;
        QString storedError;
    } cases[] = {
        {shared63 + QStringLiteral("-SALA-1"), QStringLiteral("ana"), QStringLiteral("ana"), QString()},
        {shared63 + QStringLiteral("-SALA-2"), QStringLiteral("bia"), QStringLiteral("bia"), QString()},
        {QStringLiteral("ESTAÇÃO-") + QString(60, QChar(0x00C7)), QString(300, QChar(0x00E3)), QString(256, QChar(0x00E3)),
         error.left(300 + 2 * 200)},
    };
    for (const auto& c : cases) {
        stationstate::State s;
        s.computer = c.computer;
        s.user = c.user;
        s.result = stationstate::Result::Error;
        s.error = c.storedError.isEmpty() ? QString() : error;
        s.lastAttempt = s.since = QDateTime::currentDateTime();
        stationstate::write(writer.database(), table, s);
    }
    for (const auto& c : cases) {
        const std::optional<stationstate::State> stored = row(c.computer);
        ASSERT_TRUE(stored) << c.computer.toStdString();
        EXPECT_EQ(stored->computer, c.computer);
        EXPECT_EQ(stored->user, c.storedUser);
        EXPECT_EQ(stored->error, c.storedError);
    }
    stationstate::State tooLong;
    tooLong.computer = QString(254, QLatin1Char('N'));
    tooLong.result = stationstate::Result::Ok;
    EXPECT_TRUE(errorOf([&] { stationstate::write(writer.database(), table, tooLong); })
                    .endsWith(QStringLiteral("the database's owner widens it with: atualizakvr-estacoes --create-table")));
}

// The console program as the administrator runs it: --create-table with the
// owner's login widens the table an earlier version made (names cut at 63
// bytes there) and lets the workstations' login write it.
TEST_F(StationState, TheOwnersCommandWidensAnEarlierTableAndGrantsIt)
{
    Firebird::run(database, QStringLiteral(
                                "create table ATUALIZAKVR_ESTACAO (ESTACAO varchar(63) not null primary key, USUARIO "
                                "varchar(63), VERSAO_ATUALIZADOR varchar(20), VERSAO_INSTALADA varchar(16), "
                                "VERSAO_EXIGIDA varchar(16), RESULTADO varchar(10), ERRO varchar(500), ORIGEM "
                                "varchar(20), BYTES bigint, ULTIMA_TENTATIVA timestamp, DESDE timestamp, "
                                "ULTIMO_SUCESSO timestamp);"));
    const QString user = QStringLiteral("KVRPOSTO%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
    Firebird::run(database, QStringLiteral("create or alter user %1 password 'Posto1'; grant select on versao55 to %1; "
                                           "grant select, insert, update on ATUALIZAKVR_ESTACAO to %1;")
                                .arg(user));
    const QByteArray login = QStringLiteral("[ConexaoTorvalisk]\r\nHostname=%1\r\nDatabase=%2\r\nUser=%3\r\nPassword=Posto1\r\n")
                                 .arg(Firebird::host(), database, user)
                                 .toUtf8();
    const QString name = QString(63, QLatin1Char('Q')) + QStringLiteral("-SALA-1");
    {
        const auto ws = station(name, login);
        const auto w = window(*ws);
        EXPECT_TRUE(cycle(*w).empty());
        const QString written = QString::fromUtf8(readFile(log));
        EXPECT_EQ(written.count(QStringLiteral("atualizakvr-estacoes --create-table")), 1) << written;
        EXPECT_TRUE(written.contains(QStringLiteral("is longer than the column ESTACAO holds (63 bytes)"))) << written;
        EXPECT_FALSE(row(name));
        EXPECT_FALSE(row(name.left(63)));  // never cut into a row of another name
    }

    const QString settings = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
    writeFile(settings, login);
    QProcess owner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA"));
    environment.insert(QStringLiteral("ISC_PASSWORD"), Firebird::password());
    owner.setProcessEnvironment(environment);
    owner.start(QStringLiteral(KVR_ESTACOES), {QStringLiteral("--settings=") + settings, QStringLiteral("--create-table")});
    ASSERT_TRUE(owner.waitForFinished(30000));
    const QString said = QString::fromUtf8(owner.readAllStandardOutput());
    EXPECT_EQ(owner.exitCode(), 0) << said.toStdString() << owner.readAllStandardError().constData();
    EXPECT_TRUE(said.contains(QStringLiteral("widened ATUALIZAKVR_ESTACAO.ESTACAO to varchar(253) character set UTF8")))
        << said;
    EXPECT_TRUE(said.contains(QStringLiteral("granted select, insert, update on ATUALIZAKVR_ESTACAO to %1").arg(user)))
        << said;

    // The next run of the workstation (a connection of its own) writes its row, its name whole.
    const auto ws = station(name, login);
    Tfdm nextRun;
    const auto w = ws->window(fastTiming());
    w->setDataModule(nextRun);
    EXPECT_TRUE(cycle(*w).empty());
    const std::optional<stationstate::State> written = row(name);
    ASSERT_TRUE(written) << readFile(log).constData();
    EXPECT_EQ(written->computer, name);
}

// A proxy address written with its password in the environment, mistyped:
// libcurl's message names it, and neither the box, the tooltip, the log nor
// the row shows the password.
TEST_F(StationState, AProxyPasswordReachesNoPersonAndNoRow)
{
    qputenv("https_proxy", "htp://kvr:S3cr3t Pw@proxy.local:3128");
    const auto ws = station(QStringLiteral("PC-PX"));
    const auto w = window(*ws);
    const std::vector<Box> boxes = cycle(*w);
    qunsetenv("https_proxy");
    ASSERT_EQ(boxes.size(), 1u);
    const std::optional<stationstate::State> stored = row(QStringLiteral("PC-PX"));
    ASSERT_TRUE(stored);
    const QString tip = w->findChild<QSystemTrayIcon*>()->toolTip();
    for (const QString& shown : {boxes[0].text, tip, stored->error, QString::fromUtf8(readFile(log))}) {
        EXPECT_TRUE(shown.contains(QStringLiteral("proxy.local"))) << shown;
        EXPECT_FALSE(shown.contains(QStringLiteral("S3cr3t"))) << shown;
    }
}

// The console program's answers to an office it knows nothing of, to a
// settings file that is not there, and to --help.
TEST_F(StationState, TheConsoleProgramSaysWhatItCannotKnow)
{
    const QString settings = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
    writeFile(settings, settingsText(Firebird::host(), database, Firebird::password()));
    const auto run = [&](const QStringList& arguments, int& code) {
        QProcess program;
        program.start(QStringLiteral(KVR_ESTACOES), arguments);
        EXPECT_TRUE(program.waitForFinished(30000));
        code = program.exitCode();
        return QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError());
    };
    Tfdm writer;
    writer.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    const stationstate::Table table = stationstate::ensureTable(writer.database());
    int code = -1;
    QString said = run({QStringLiteral("--settings=") + settings}, code);
    EXPECT_EQ(code, 1) << said;
    EXPECT_TRUE(said.contains(QStringLiteral("nenhuma estação deu notícias nos últimos 7 dias"))) << said;

    stationstate::State old;
    old.computer = QStringLiteral("PC-OLD");
    old.installed = old.required = QStringLiteral("5532y");
    old.result = stationstate::Result::Ok;
    old.lastAttempt = old.since = QDateTime::currentDateTime().addDays(-8);
    stationstate::write(writer.database(), table, old);
    said = run({QStringLiteral("--settings=") + settings}, code);
    EXPECT_EQ(code, 1) << said;
    EXPECT_TRUE(said.contains(QStringLiteral("nenhuma estação deu notícias"))) << said;

    const QString missing = dir.filePath(QStringLiteral("nao-existe.ini"));
    said = run({QStringLiteral("--settings=") + missing}, code);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(said.contains(QStringLiteral("the settings file \"%1\" does not exist").arg(missing))) << said;

    said = run({QStringLiteral("--help")}, code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(said.startsWith(QStringLiteral("Usage: atualizakvr-estacoes"))) << said;
    said = run({QStringLiteral("--jsno")}, code);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(said.contains(QStringLiteral("unknown option \"--jsno\""))) << said;
}

// The maker withdraws the release the database asks for: the box, the
// tooltip, the log and the row say why, and nothing is installed. Once the
// database asks for a release that stands, it installs; then a window kept
// open on it, with the product's own tick, asks the service nothing for a
// minute.
TEST_F(StationState, AWithdrawnReleaseIsShownEverywhereAndAnInstalledOneAsksNothing)
{
    PackageServer service;
    const MinisignKey key(dir.filePath(QStringLiteral("maker")));
    publication::Maker maker = publishingWith(key, service.root(), QDateTime::currentSecsSinceEpoch());
    for (const char* version : {"5532y", "5532z"}) {
        const QString release = dir.filePath(QStringLiteral("release-") + QString::fromLatin1(version));
        writeFile(release + QStringLiteral("/seKvr550.exe"), QByteArray("program ") + version);
        publication::publish(maker, QString::fromLatin1(version), release);
        ++maker.now;
    }
    const QString reason = QStringLiteral("relatórios de ICMS errados; use <b>5532z</b>");
    publication::withdraw(maker, QStringLiteral("5532y"), reason);

    const auto ws = station(QStringLiteral("PC-01"));
    ws->locations.downloadBase = service.base();
    ws->locations.caBundle = service.caFile();
    ws->locations.trustedKeys = key.publicKey();
    const auto w = window(*ws);
    const std::vector<Box> boxes = cycle(*w);
    const QString said = QStringLiteral("the maker withdrew 5532y: ") + reason + QLatin1Char('.');  // the box ends it
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, said) << boxes[0].text;
    EXPECT_EQ(boxes[0].format, Qt::PlainText);  // the maker's text shown as written
    EXPECT_TRUE(w->findChild<QSystemTrayIcon*>()->toolTip().endsWith(QStringLiteral(" - erro: ") + said.chopped(1)));
    EXPECT_TRUE(QString::fromUtf8(readFile(log)).contains(QStringLiteral("error: ") + said)) << readFile(log).constData();
    const std::optional<stationstate::State> refused = row(QStringLiteral("PC-01"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, said);
    EXPECT_FALSE(QFileInfo::exists(ws->installDir() + QStringLiteral("seKvr550.exe")));
    EXPECT_TRUE(service.requests().filter(QStringLiteral("update_kvrv5532y.7z")).isEmpty());

    Firebird::run(database, QStringLiteral("update versao55 set subversaosistema = 'z';"));
    ASSERT_TRUE(cycle(*w).empty());
    EXPECT_EQ(readFile(ws->installDir() + QStringLiteral("seKvr550.exe")), "program 5532z");

    // A new run kept open on the installed release, its moment in the hour drawn at random.
    Timing product = fastTiming();
    product.tick = Timing().tick;
    product.serviceLookSpread = Timing().serviceLookSpread;
    const auto kept = ws->window(product);
    kept->setDataModule(fdm);
    kept->show();
    const qsizetype asked = service.requests().size();
    int ticks = 0;
    QObject::connect(kept->findChild<QTimer*>(QStringLiteral("Timer1")), &QTimer::timeout, [&] { ++ticks; });
    const auto shown = boxesShownBy([&] { runEventLoop(*kept, [] { return false; }, 60000); });
    EXPECT_TRUE(shown.empty());
    EXPECT_GE(ticks, 19);
    EXPECT_EQ(service.requests().size(), asked) << service.requests().join(QLatin1Char('\n'));
}

}  // namespace

namespace {

// A release that came as a delta: the row and the office's report say so,
// with the delta's bytes, not the package's.
TEST_F(StationState, AReleaseThatCameAsADeltaIsShownWithItsBytes)
{
    PackageServer service;
    const MinisignKey key(dir.filePath(QStringLiteral("maker")));
    publication::Maker maker = publishingWith(key, service.root(), QDateTime::currentSecsSinceEpoch());
    const QByteArray program = noise(300000, 7);
    for (const char* version : {"5532y", "5532z"}) {
        const QString release = dir.filePath(QStringLiteral("release-") + QString::fromLatin1(version));
        writeFile(release + QStringLiteral("/seKvr550.exe"), program + version);
        publication::publish(maker, QString::fromLatin1(version), release);
        ++maker.now;
    }
    const qint64 deltaSize = QFileInfo(service.root() + QStringLiteral("/update_kvrv5532y_5532z.7z")).size();
    ASSERT_GT(deltaSize, 0) << "the publisher made no delta";

    const auto ws = station(QStringLiteral("PC-01"));
    ws->locations.downloadBase = service.base();
    ws->locations.caBundle = service.caFile();
    ws->locations.trustedKeys = key.publicKey();
    const auto w = window(*ws);
    ASSERT_TRUE(cycle(*w).empty());
    Firebird::run(database, QStringLiteral("update versao55 set subversaosistema = 'z';"));
    ASSERT_TRUE(cycle(*w).empty()) << readFile(log).constData();
    EXPECT_EQ(readFile(ws->installDir() + QStringLiteral("seKvr550.exe")), program + "5532z");
    const std::optional<stationstate::State> after = row(QStringLiteral("PC-01"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->installed, QStringLiteral("5532z"));
    EXPECT_EQ(after->source, stationstate::Source::Delta);
    EXPECT_EQ(after->bytes, deltaSize);

    const QString settings = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
    writeFile(settings, settingsText(Firebird::host(), database, Firebird::password()));
    for (const QStringList& extra : {QStringList{}, QStringList{QStringLiteral("--json")}}) {
        QProcess report;
        report.start(QStringLiteral(KVR_ESTACOES), QStringList{QStringLiteral("--settings=") + settings} + extra);
        ASSERT_TRUE(report.waitForFinished(30000));
        const QByteArray out = report.readAllStandardOutput();
        if (extra.isEmpty()) {
            EXPECT_TRUE(out.contains("origem: delta, " + QByteArray::number(deltaSize) + " bytes")) << out.constData();
        } else {
            const QJsonObject station = QJsonDocument::fromJson(out)[QStringLiteral("estacoes")][0].toObject();
            EXPECT_EQ(station[QStringLiteral("origem")].toString(), QStringLiteral("delta"));
            EXPECT_EQ(station[QStringLiteral("bytes")].toInteger(), deltaSize);
        }
    }
}

}  // namespace
