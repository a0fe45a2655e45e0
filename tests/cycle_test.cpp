// The whole update cycle against the real Firebird server, the local HTTPS
// service and real archives, with the waits cut through the timing seam.
#include "base/kvrerror.h"
#include "base/log.h"
#include "testsupport.h"
#include "fetching/releaseindex.h"
#include "publishing/publication.h"
#include "window/errorbox.h"
#include "workstation/Ufdm.h"
#include "workstation/stationstate.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kTable =
    QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema varchar(6));");

class UpdateCycle : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new PackageServer(); }
    static void TearDownTestSuite() { delete server; }

    // The workstation fetches from service and trusts key; a release folder of 5532y to publish there.
    QString trustingService(const PackageServer& service, const MinisignKey& key)
    {
        ws.locations.downloadBase = service.base();
        ws.locations.caBundle = service.caFile();
        ws.locations.trustedKeys = key.publicKey();
        const QString release = ws.path(QStringLiteral("release"));
        writeFile(release + QStringLiteral("/leia.txt"), "5532y notes");
        return release;
    }

    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server these tests use";
        database = Firebird::createDatabase(QStringLiteral("cycle"),
                                            kTable + QStringLiteral("insert into versao55 values ('5532', 'y');"));
        writeSettings(database);
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
        // The new program leaves a marker when it is started.
        makePackage(server->file(QStringLiteral("5532y")),
                    {{QStringLiteral("seKvr550.exe"), QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker()).toUtf8()},
                     {QStringLiteral("dados/leia.txt"), "5532y notes"}});
        ws.writeVersoes(QStringLiteral("descompactapasta.txt"), ws.installDir().toUtf8() + "\r\n");
        ws.writeVersoes(QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8() + "\r\n");
        ws.writeVersoes(QStringLiteral("abrirKVR.txt"), "nao\r\n");
        ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        requestsBefore = server->requests().size();
    }

    void writeSettings(const QString& file)
    {
        writeFile(ws.locations.settingsFile, settingsText(Firebird::host(), file, Firebird::password()));
    }

    TF_Principal& start(std::chrono::milliseconds tick = std::chrono::hours(1))
    {
        Timing timing = fastTiming();
        timing.tick = tick;
        window = ws.window(timing);
        window->setDataModule(fdm);
        window->show();
        return *window;
    }

    QString marker() const { return ws.path(QStringLiteral("started")); }
    QByteArray lastVersionFile() const { return readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))); }
    bool unpacked() const { return readFile(ws.installDir() + QStringLiteral("leia.txt")) == "5532y notes"; }
    qsizetype requests() const { return server->requests().size() - requestsBefore; }
    static bool eventually(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 5000); }

    static PackageServer* server;
    Workstation ws;
    Tfdm fdm;
    std::unique_ptr<TF_Principal> window;
    QString database;
    qsizetype requestsBefore = 0;
};

PackageServer* UpdateCycle::server = nullptr;

struct FlagCase {
    const char* name;
    QByteArray flag;
    bool ends;
    bool starts;
};

class TimerCycle : public UpdateCycle, public testing::WithParamInterface<FlagCase> {};

TEST_P(TimerCycle, FetchesUnpacksAndRecordsThenFollowsTheFlag)
{
    const FlagCase& c = GetParam();
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), c.flag);
    const QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
    kvrlog::install(log);
    TF_Principal& w = start(std::chrono::milliseconds(100));
    const auto cycles = [&] { return QString::fromUtf8(readFile(log)).count(QStringLiteral("required version \"5532y\"")); };
    const auto boxes = boxesShownBy([&] {
        // A flag that keeps the window open repeats the whole cycle on every
        // tick; on the installed version it asks the service nothing.
        EXPECT_TRUE(runEventLoop(w, [&] { return !c.ends && cycles() >= 3; }));
    });
    kvrlog::install(QString());
    if (!c.ends) {
        EXPECT_EQ(requests(), 1) << server->requests().join(QLatin1Char('\n'));
    }
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? QString() : boxes[0].text);
    EXPECT_EQ(w.isHidden(), c.ends);
    EXPECT_TRUE(unpacked());
    EXPECT_EQ(lastVersionFile(), "5532y\r\n");
    const QRegularExpression installed(QStringLiteral("^%1 - 5532y instalada às \\d\\d:\\d\\d$")
                                           .arg(QRegularExpression::escape(ErrorBox::applicationTitle())));
    EXPECT_TRUE(installed.match(widget<QSystemTrayIcon>(w, "TrayIcon1").toolTip()).hasMatch()) << widget<QSystemTrayIcon>(w, "TrayIcon1").toolTip();
    if (c.starts)
        EXPECT_TRUE(eventually([&] { return QFile::exists(marker()); }));
    else
        EXPECT_FALSE(QFile::exists(marker()));
}

const FlagCase kFlags[] = {
    {"Nao", "nao\r\n", true, false},
    {"Sim", "sim\r\n", true, true},
    {"CapitalSimRepeats", "Sim\r\n", false, false},
    {"SimWithBlankRepeats", "sim \r\n", false, false},
};
INSTANTIATE_TEST_SUITE_P(Flags, TimerCycle, testing::ValuesIn(kFlags), ByName());

// The whole cycle with the maker's key built in: the signature is fetched
// beside the package, checked, kept, and the update goes as without a key.
TEST_F(UpdateCycle, SignedPackageIsInstalledWhenTheMakersKeyIsTrusted)
{
    const MinisignKey key(ws.path(QStringLiteral("maker")));
    QFile::remove(server->file(QStringLiteral("5532y")) + QStringLiteral(".minisig"));
    key.sign(server->file(QStringLiteral("5532y")));
    ws.locations.trustedKeys = key.publicKey();
    TF_Principal& w = start(std::chrono::milliseconds(100));
    const auto boxes = boxesShownBy([&] { EXPECT_TRUE(runEventLoop(w, [] { return false; })); });
    QFile::remove(server->file(QStringLiteral("5532y")) + QStringLiteral(".minisig"));
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? QString() : boxes[0].text);
    EXPECT_TRUE(unpacked());
    EXPECT_EQ(lastVersionFile(), "5532y\r\n");
    EXPECT_TRUE(QFile::exists(ws.locations.packagePath(QStringLiteral("5532y")) + QStringLiteral(".minisig")));
    EXPECT_TRUE(server->requests().filter(QStringLiteral("update_kvrv5532y.7z.minisig 200")).size() >= 1);
}

// Every transfer of the cycle breaks once at 60 %: the tick's cycle goes on
// from where each stopped and installs the signed package without a box.
TEST_F(UpdateCycle, TickInstallsWhenEveryTransferBreaksOnceOnTheWay)
{
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'cutreset', subversaosistema = '1';"));
    const QString version = QStringLiteral("cutreset1");
    QFile::copy(server->file(QStringLiteral("5532y")), server->file(version));
    const MinisignKey key(ws.path(QStringLiteral("maker")));
    key.sign(server->file(version));
    ws.locations.trustedKeys = key.publicKey();
    TF_Principal& w = start(std::chrono::milliseconds(100));
    const auto boxes = boxesShownBy([&] { EXPECT_TRUE(runEventLoop(w, [] { return false; })); });
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? QString() : boxes[0].text);
    EXPECT_TRUE(unpacked());
    EXPECT_EQ(lastVersionFile(), "cutreset1\r\n");
    for (const QString& file :
         {QStringLiteral("update_kvrvcutreset1.7z "), QStringLiteral("update_kvrvcutreset1.7z.minisig ")}) {
        const QStringList sent = server->requests().filter(file);
        ASSERT_GE(sent.size(), 2) << file;
        EXPECT_TRUE(sent[0].contains(QStringLiteral(" 200 "))) << sent[0];
        EXPECT_TRUE(sent[1].contains(QStringLiteral(" 206 ")) && sent[1].contains(QStringLiteral("range=bytes=")))
            << sent[1];
    }
}

// The maker's index expired two days ago, and this workstation's clock is a
// year behind: the database server's clock tells it. Nothing is installed,
// the version installed still starts, and every place says why.
TEST_F(UpdateCycle, AnExpiredIndexKeepsTheInstalledVersionWhichStillStarts)
{
    PackageServer service;
    const MinisignKey key(ws.path(QStringLiteral("maker")));
    const QString release = trustingService(service, key);
    publication::publish(publishingWith(key, service.root(), QDateTime::currentSecsSinceEpoch() - 16 * 24 * 3600),
                         QStringLiteral("5532y"), release);
    writeFile(ws.installDir() + QStringLiteral("seKvr550.exe"),
              QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker()).toUtf8());
    QFile(ws.installDir() + QStringLiteral("seKvr550.exe")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), "sim\r\n");
    ws.locations.computerName = QStringLiteral("PC-EXPIRA");
    Timing timing = fastTiming();
    timing.clockShift = std::chrono::hours(-24 * 365);
    window = ws.window(timing);
    window->setDataModule(fdm);
    window->show();
    const auto boxes = boxesShownBy([&] { window->handle(&TF_Principal::Timer1Timer); });

    const QString expired = QStringLiteral("the release index expired on %1")
                                .arg(releaseindex::parse(readFile(service.root() + QStringLiteral("/atualizakvr-index.json")))
                                         .expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, expired + QLatin1Char('.'));
    EXPECT_EQ(widget<QSystemTrayIcon>(*window, "TrayIcon1").toolTip(),
              ErrorBox::applicationTitle() + QStringLiteral(" - erro: ") + expired);
    EXPECT_TRUE(eventually([&] { return QFile::exists(marker()); }));
    EXPECT_FALSE(unpacked());
    EXPECT_EQ(lastVersionFile(), "5531b\r\n");
    EXPECT_EQ(service.requests().filter(QStringLiteral("update_kvrv5532y.7z ")).size(), 0);
    Tfdm reader;
    reader.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    const std::optional<stationstate::State> row = stationstate::read(reader.database(), QStringLiteral("PC-EXPIRA"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->result, stationstate::Result::Error);
    EXPECT_EQ(row->installed, QStringLiteral("5531b"));
    EXPECT_EQ(row->error, expired + QLatin1Char('.'));
}

// The release installed, then its index expires with no renewal: the
// installed version's later cycles run it as before, and its row and the
// tooltip say what an administrator must have mended; the log says it once.
TEST_F(UpdateCycle, AnIndexThatExpiresAfterTheInstallIsToldInTheRow)
{
    PackageServer service;
    const MinisignKey key(ws.path(QStringLiteral("maker")));
    const QString release = trustingService(service, key);
    // Made a day ago less a few seconds, for a day: it expires during the test.
    publication::Maker maker = publishingWith(key, service.root(), QDateTime::currentSecsSinceEpoch() - 24 * 3600 + 6);
    maker.validityDays = 1;
    publication::publish(maker, QStringLiteral("5532y"), release);
    const QDateTime expires =
        releaseindex::parse(readFile(service.root() + QStringLiteral("/atualizakvr-index.json"))).expires;
    ws.locations.computerName = QStringLiteral("PC-VENCIDO");
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), "Sim\r\n");  // the window stays, and each tick is a cycle
    const QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
    kvrlog::install(log);
    window = ws.window(fastTiming());
    window->setDataModule(fdm);
    window->show();
    EXPECT_TRUE(boxesShownBy([&] { window->handle(&TF_Principal::Timer1Timer); }).empty());
    ASSERT_TRUE(unpacked());
    ASSERT_LT(QDateTime::currentDateTimeUtc(), expires) << "the install took longer than the index's last seconds";
    QTest::qWait(int(QDateTime::currentDateTimeUtc().msecsTo(expires)) + 1100);

    const QString expired =
        QStringLiteral("the release index expired on %1").arg(expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    for (int tick = 0; tick < 2; ++tick)
        EXPECT_TRUE(boxesShownBy([&] { window->handle(&TF_Principal::Timer1Timer); }).empty());
    kvrlog::install(QString());
    EXPECT_EQ(widget<QSystemTrayIcon>(*window, "TrayIcon1").toolTip(),
              ErrorBox::applicationTitle() + QStringLiteral(" - ") + expired);
    EXPECT_EQ(QString::fromUtf8(readFile(log)).count(expired), 1) << QString::fromUtf8(readFile(log));
    Tfdm reader;
    reader.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
    const std::optional<stationstate::State> row = stationstate::read(reader.database(), QStringLiteral("PC-VENCIDO"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->result, stationstate::Result::Held);
    EXPECT_EQ(row->installed, QStringLiteral("5532y"));
    EXPECT_EQ(row->error, expired);
}

struct ConditionalCase {
    const char* name;
    QByteArray lastVersion;
    bool updates;
};

class ConditionalUpdate : public UpdateCycle, public testing::WithParamInterface<ConditionalCase> {};

TEST_P(ConditionalUpdate, UpdatesOnlyWhenTheLastInstalledVersionDiffers)
{
    const ConditionalCase& c = GetParam();
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), c.lastVersion);
    TF_Principal& w = start();
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(w, "btnbaixar").click(); });
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? QString() : boxes[0].text);
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(unpacked(), c.updates);
    EXPECT_EQ(requests() > 0, c.updates);
    EXPECT_EQ(lastVersionFile(), c.updates ? QByteArray("5532y\r\n") : c.lastVersion);
}

const ConditionalCase kConditionals[] = {
    {"EqualVersionsEnd", "5532y\r\n", false},
    {"EmptyLastVersionFileUpdates", "", true},
    {"BlankLineAfterVersionUpdates", "5532y\r\n\r\n", true},
};
INSTANTIATE_TEST_SUITE_P(Versions, ConditionalUpdate, testing::ValuesIn(kConditionals), ByName());

struct FailureCase {
    const char* name;
    enum Where { Database, Download, Extraction, FlagFile } where;
    const char* boxStarts;
};

class FailingCycle : public UpdateCycle, public testing::WithParamInterface<FailureCase> {};

// A failing step ends the cycle there: the box shows it, what earlier steps
// wrote stays, later steps do not run, and the window stays.
TEST_P(FailingCycle, EndsAtTheFailingStepKeepingWhatEarlierStepsWrote)
{
    const FailureCase& c = GetParam();
    switch (c.where) {
    case FailureCase::Database:
        writeSettings(ws.path(QStringLiteral("no-such.fdb")));
        break;
    case FailureCase::Download:
        Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
        break;
    case FailureCase::Extraction:
        ws.writeVersoes(QStringLiteral("caminhowinrar.txt"), "/nowhere/WinRAR.exe\r\n");
        break;
    case FailureCase::FlagFile:
        QFile::remove(ws.versoes(QStringLiteral("abrirKVR.txt")));
        break;
    }
    TF_Principal& w = start();
    const auto boxes = boxesShownBy([&] { w.handle(&TF_Principal::Timer1Timer); });

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QString::fromLatin1(c.boxStarts))) << boxes[0].text;
    // A hover over the tray icon tells what went wrong.
    const QString toolTip = widget<QSystemTrayIcon>(w, "TrayIcon1").toolTip();
    const QString prefix = ErrorBox::applicationTitle() + QStringLiteral(" - erro: ");
    EXPECT_TRUE(toolTip.startsWith(prefix)) << toolTip;
    EXPECT_EQ(ErrorBox::boxText(toolTip.mid(prefix.size())), boxes[0].text);
    EXPECT_FALSE(w.isHidden());
    const bool recorded = c.where == FailureCase::FlagFile;
    EXPECT_EQ(lastVersionFile(), recorded ? QByteArray("5532y\r\n") : QByteArray("5531b\r\n"));
    EXPECT_EQ(unpacked(), recorded);
    EXPECT_EQ(widget<QLabel>(w, "lbversaobancodadosatual").text(), c.where == FailureCase::Database
                                                         ? QStringLiteral("VERSAO BANCO DADOS ATUAL ")
                                                     : c.where == FailureCase::Download ? QStringLiteral("e404x")
                                                                                        : QStringLiteral("5532y"));
    EXPECT_EQ(requests() > 0, c.where != FailureCase::Database);
    EXPECT_FALSE(QFile::exists(marker()));
}

const FailureCase kFailures[] = {
    {"Database", FailureCase::Database, "I/O error"},
    {"DownloadWithNothingToFallBackOn", FailureCase::Download, "The update package could not be downloaded from"},
    {"Extraction", FailureCase::Extraction, "\"/nowhere/WinRAR.exe\" could not be started"},
    {"MissingFlagFile", FailureCase::FlagFile, "File not found."},
};
INSTANTIATE_TEST_SUITE_P(Steps, FailingCycle, testing::ValuesIn(kFailures), ByName());

// The download keeps failing for many ticks while the error box is open, then
// the service has the package again: one box at a time, cycles one deep, and
// the updater finishes by itself.
TEST_F(UpdateCycle, PersistentFailureKeepsOneBoxAndRecoversByItself)
{
    const QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
    kvrlog::install(log);
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
    int mostBoxes = 0;
    int deepest = 0;
    bool recovered = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        int boxes = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            boxes += (qobject_cast<QMessageBox*>(w) && w->isVisible()) ? 1 : 0;
        mostBoxes = std::max(mostBoxes, boxes);
        deepest = std::max(deepest, window->handlerDepth());
        if (!recovered && requests() >= 20) {
            recovered = true;
            Firebird::run(database,
                          QStringLiteral("update versao55 set versaosistema = '5532', subversaosistema = 'y';"));
        }
    });
    TF_Principal& w = start(std::chrono::milliseconds(30));
    watch.start();

    EXPECT_TRUE(runEventLoop(
        w, [] { return false; }, 60000));
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(mostBoxes, 1);
    EXPECT_LE(deepest, 2);
    EXPECT_FALSE(w.errorBox().isOpen());
    EXPECT_EQ(w.handlerDepth(), 0);
    EXPECT_TRUE(unpacked());
    EXPECT_EQ(lastVersionFile(), "5532y\r\n");

    // Twenty failed ticks are one error line and a count in the log.
    const QStringList lines = QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    kvrlog::install(QString());
    EXPECT_EQ(lines.filter(QStringLiteral("Timer1Timer: error: The update package could not be downloaded")).size(), 1)
        << lines.join(QLatin1Char('\n'));
    const QStringList repeated = lines.filter(QStringLiteral("the cycle above repeated"));
    ASSERT_EQ(repeated.size(), 1) << lines.join(QLatin1Char('\n'));
    EXPECT_GE(repeated[0].section(QStringLiteral("repeated "), 1).section(QLatin1Char(' '), 0, 0).toInt(), 18);
    EXPECT_TRUE(lines.last().contains(QStringLiteral("AbrirKVR: the flag \"nao\" closes the window"))) << lines.last();
}

// A log that cannot be written never stops an update nor shows a box.
TEST_F(UpdateCycle, UnwritableLogNeverStopsTheUpdate)
{
    kvrlog::install(ws.path(QStringLiteral("Sistema")));  // a folder where the file should be
    TF_Principal& w = start(std::chrono::milliseconds(100));
    const auto boxes = boxesShownBy([&] { EXPECT_TRUE(runEventLoop(w, [] { return false; })); });
    kvrlog::install(QString());
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? QString() : boxes[0].text);
    EXPECT_TRUE(unpacked());
    EXPECT_EQ(lastVersionFile(), "5532y\r\n");
}

}  // namespace
