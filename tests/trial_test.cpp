// A site's trial of a new version: real updater processes of one site,
// with the flag that starts the program, against the tests' Firebird server
// and HTTPS service. A release whose program fails at start reaches one
// workstation, which puts the version before it back; the others never
// download it. A good release reaches every workstation, one first.
#include "testsupport.h"
#include "workstation/Ufdm.h"
#include "workstation/sitetrial.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>


using namespace kvrtest;

namespace {

constexpr int kWorkstations = 3;

// A program that says in its workstation's folder which version started, then
// ends with code, or keeps running for a while when code is empty.
QByteArray programOf(const QString& version, const QString& code)
{
    const QString body = code.isEmpty() ? QStringLiteral("sleep 3\n") : QStringLiteral("exit %1\n").arg(code);
    return QStringLiteral("#!/bin/sh\necho %1 >> \"$(dirname \"$0\")/../started.txt\"\n%2").arg(version, body).toUtf8();
}

class Trial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
        qputenv("KVR_TEST_PROBATION_MS", "1500");
        qputenv("KVR_TEST_TRIAL_WAIT_MS", "30000");
        database = Firebird::createDatabase(
            QStringLiteral("trial"), QStringLiteral("create table versao55 (versaosistema varchar(10), "
                                                    "subversaosistema varchar(6)); insert into versao55 values "
                                                    "('5531', 'b');"));
        publish(QStringLiteral("5531b"), {});
        run(QByteArray("sim\r\n"));  // the version before, installed everywhere
    }

    void publish(const QString& version, const QString& code)
    {
        makePackage(server.file(version), {{QStringLiteral("seKvr550.exe"), programOf(version, code)},
                                           {QStringLiteral("leia-%1.txt").arg(version), version.toUtf8()}});
        maker.sign(server.file(version));
    }

    void require(const QString& version)
    {
        Firebird::run(database, QStringLiteral("update versao55 set versaosistema = '%1', subversaosistema = '%2';")
                                    .arg(version.left(4), version.mid(4)));
    }

    // Every workstation's whole run, started together; each ends by itself.
    void run(const QByteArray& flag, int workstations = kWorkstations)
    {
        Office office(folder.path(), workstations, settings(),
                      {server.base(), server.caFile(), maker.publicKey(), computers, flag});
        ASSERT_TRUE(office.waitForAll(120000)) << "a workstation did not end within 120 s";
        for (int n = 0; n < workstations; ++n)
            EXPECT_EQ(office.updaters()[size_t(n)]->exitCode(), 0) << office.log(n).right(2000).toStdString();
    }

    // atualizakvr-estacoes with the site's settings: its exit code and output.
    std::pair<int, QString> report(const QStringList& arguments) const
    {
        const QString file = folder.filePath(QStringLiteral("office.ini"));
        writeFile(file, settings());
        QProcess program;
        program.start(QStringLiteral(KVR_ESTACOES), QStringList{QStringLiteral("--settings=") + file} + arguments);
        program.waitForFinished(60000);
        return {program.exitCode(), QString::fromUtf8(program.readAllStandardOutput())};
    }
    QByteArray settings() const { return settingsText(Firebird::host(), database, Firebird::password()); }
    // The site's table, with a trigger of the administrator's that raises an
    // error before the statement its body names (dropped as KVR_FALHA_T).
    void refuseInTheSiteTable(const QString& body) const
    {
        Tfdm owner;
        owner.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
        sitetrial::ensureTable(owner.database());
        Firebird::run(database, QStringLiteral("create exception KVR_FALHA 'the site''s table refuses it'; set term ^; "
                                               "create trigger KVR_FALHA_T for ATUALIZAKVR_VERSAO before %1^ "
                                               "set term ;^")
                                    .arg(body));
    }
    QString station(int n) const { return folder.filePath(QStringLiteral("pc%1/").arg(n)); }
    QString log(int n) const { return QString::fromUtf8(readFile(station(n) + QStringLiteral("VersaoTorvalisk/AtualizaKVR.log"))); }
    QByteArray installed(int n) const { return readFile(station(n) + QStringLiteral("Sistema/seKvr550.exe")); }
    // The versions whose program started on the workstation, in order.
    QStringList started(int n) const
    {
        return QString::fromUtf8(readFile(station(n) + QStringLiteral("started.txt"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QByteArray recorded(int n) const { return readFile(station(n) + QStringLiteral("VersaoTorvalisk/Versoes/ultimaversao.txt")); }
    qsizetype sent(const QString& version) const
    {
        QStringList lines = server.requests().filter(QStringLiteral("update_kvrv%1.7z ").arg(version));
        lines.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
        return lines.size();
    }
    // The site's row of the version: its state and its workstation.
    QString siteRow(const QString& version) const
    {
        Tfdm reader;
        reader.connectTo({Firebird::host(), database, QStringLiteral("SYSDBA"), Firebird::password()});
        const std::optional<sitetrial::Version> row = sitetrial::read(reader.database(), version);
        return row ? sitetrial::nameOf(row->state) + QLatin1Char('|') + row->computer : QString();
    }

    QTemporaryDir folder;
    PackageServer server;
    MinisignKey maker{folder.filePath(QStringLiteral("keys"))};
    QString database;
    const QStringList computers{QStringLiteral("PC-A"), QStringLiteral("PC-B"), QStringLiteral("PC-C")};
};

TEST_F(Trial, ABrokenReleaseReachesOneWorkstationAndAGoodOneReachesAll)
{
    for (int n = 0; n < kWorkstations; ++n)
        ASSERT_EQ(installed(n), programOf(QStringLiteral("5531b"), {})) << log(n);

    publish(QStringLiteral("5532y"), QStringLiteral("3"));
    require(QStringLiteral("5532y"));
    run("sim\r\n");
    int tried = -1;
    for (int n = 0; n < kWorkstations; ++n) {
        const QString text = log(n);
        if (text.contains(QStringLiteral("this workstation tries 5532y for the site first"))) {
            EXPECT_EQ(tried, -1) << "two workstations tried 5532y";
            tried = n;
            EXPECT_TRUE(text.contains(QStringLiteral("rolled back 5532y: the program ended with exit code 3"))) << text;
            EXPECT_EQ(started(n).mid(started(n).size() - 2), QStringList({QStringLiteral("5532y"), QStringLiteral("5531b")}));
        } else {
            EXPECT_TRUE(text.contains(QStringLiteral("5532y is held for the site")) ||
                        text.contains(QStringLiteral("5532y is tried on PC-")))
                << text;
            EXPECT_EQ(started(n).last(), QStringLiteral("5531b"));
        }
        // Whole, and the version before in its place and in the record.
        EXPECT_EQ(installed(n), programOf(QStringLiteral("5531b"), {})) << text;
        EXPECT_EQ(recorded(n), "5531b\r\n");
    }
    ASSERT_NE(tried, -1);
    EXPECT_EQ(sent(QStringLiteral("5532y")), 1) << server.requests().join(QLatin1Char('\n'));
    EXPECT_TRUE(siteRow(QStringLiteral("5532y")).startsWith(QStringLiteral("retida|") + computers[tried]))
        << siteRow(QStringLiteral("5532y"));

    // The office's report shows the version held, by whom and why, and the workstation's row.
    const auto [shownCode, shown] = report({});
    EXPECT_EQ(shownCode, 1);
    EXPECT_TRUE(shown.contains(QStringLiteral("versão 5532y retida")) &&
                shown.contains(QStringLiteral("por ") + computers[tried] +
                               QStringLiteral(": the program ended with exit code 3")))
        << shown;
    EXPECT_TRUE(shown.contains(QStringLiteral("rolled back 5532y: the program ended with exit code 3"))) << shown;

    // Not tried again here, nor anywhere, until an administrator releases it:
    // neither by a new run nor by a window kept open for 20 cycles.
    run("sim\r\n");
    {
        // Kept open, then closed by the flag "nao" once 20 cycles ran, so the
        // log says how many times the cycle repeated.
        Office office(folder.path(), kWorkstations, settings(),
                      {server.base(), server.caFile(), maker.publicKey(), computers, "manter\r\n"});
        QThread::msleep(15000);
        for (int n = 0; n < kWorkstations; ++n)
            writeFile(station(n) + QStringLiteral("VersaoTorvalisk/Versoes/abrirKVR.txt"), "nao\r\n");
        ASSERT_TRUE(office.waitForAll(60000));
    }
    const QStringList repeated = log(tried).split(QLatin1Char('\n')).filter(QStringLiteral("the cycle above repeated"));
    ASSERT_FALSE(repeated.isEmpty()) << log(tried);
    EXPECT_GE(repeated.last().section(QStringLiteral("repeated "), 1).section(QLatin1Char(' '), 0, 0).toInt(), 19)
        << repeated.last();
    EXPECT_EQ(sent(QStringLiteral("5532y")), 1) << server.requests().join(QLatin1Char('\n'));
    EXPECT_EQ(installed(tried), programOf(QStringLiteral("5531b"), {}));

    // An administrator's release lifts the rollback kept here: it is tried
    // again (and, as broken as before, put back again).
    EXPECT_EQ(report({QStringLiteral("--liberar=5532y")}).first, 0);
    run("sim\r\n");
    EXPECT_TRUE(log(tried).contains(QStringLiteral("5532y, rolled back here, was released by an administrator")))
        << log(tried);
    for (int n = 0; n < kWorkstations; ++n)
        EXPECT_EQ(installed(n), programOf(QStringLiteral("5531b"), {})) << log(n);

    publish(QStringLiteral("5532z"), {});
    require(QStringLiteral("5532z"));
    run("sim\r\n");
    int first = -1;
    for (int n = 0; n < kWorkstations; ++n) {
        if (log(n).contains(QStringLiteral("this workstation tries 5532z for the site first"))) {
            EXPECT_EQ(first, -1) << "two workstations tried 5532z";
            first = n;
            EXPECT_TRUE(log(n).contains(QStringLiteral("5532z started well"))) << log(n);
        }
        EXPECT_EQ(installed(n), programOf(QStringLiteral("5532z"), {})) << log(n);
        EXPECT_EQ(recorded(n), "5532z\r\n");
        EXPECT_FALSE(QFile::exists(station(n) + QStringLiteral("Sistema/leia-5532y.txt")));
    }
    EXPECT_NE(first, -1);
    EXPECT_TRUE(siteRow(QStringLiteral("5532z")).startsWith(QStringLiteral("liberada|")))
        << siteRow(QStringLiteral("5532z"));
}

// Whenever the updater is killed, in the watch or in the rollback, the
// installation holds one version whole and the next run finishes the judgement.
struct Cut {
    const char* name;
    const char* waitFor;  // the moment of the kill: the stage the probation file names
};
class TrialCut : public Trial, public ::testing::WithParamInterface<Cut> {};

TEST_P(TrialCut, TheNextRunFinishesTheJudgement)
{
    // Large, so that putting it back takes a while.
    const QByteArray large = noise(16 << 20, 7);
    makePackage(server.file(QStringLiteral("5532y")),
                {{QStringLiteral("seKvr550.exe"),
                  // The first start runs on, the next ones fail.
                  QByteArray("#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\necho 5532y >> \"$d/started.txt\"\n"
                             "[ -f \"$d/once\" ] && exit 3\ntouch \"$d/once\"\nsleep 20\n")},
                 {QStringLiteral("dados.bin"), large}});
    maker.sign(server.file(QStringLiteral("5532y")));
    require(QStringLiteral("5532y"));
    const bool inTheWatch = QByteArray(GetParam().waitFor) == "watching";
    qputenv("KVR_TEST_PROBATION_MS", inTheWatch ? "60000" : "1500");
    const QString probation = station(0) + QStringLiteral("VersaoTorvalisk/Versoes/atualizakvr-probation.json");
    {
        Office office(folder.path(), 1, settings(), {server.base(), server.caFile(), maker.publicKey(), computers, "sim\r\n"});
        if (!inTheWatch)
            writeFile(station(0) + QStringLiteral("once"), "");  // its first start fails at once
        QElapsedTimer clock;
        clock.start();
        const QString mark = QString::fromLatin1(GetParam().waitFor);
        // In the watch: once the program started, as it says.
        auto reached = [&] {
            return QString::fromUtf8(readFile(probation)).contains(mark) &&
                   (!inTheWatch || started(0).contains(QStringLiteral("5532y")));
        };
        while (!reached() && clock.elapsed() < 60000)
            QThread::msleep(1);
        ASSERT_TRUE(reached()) << log(0);
        office.updaters()[0]->kill();
        office.updaters()[0]->waitForFinished();
    }
    const QByteArray half = installed(0);
    EXPECT_TRUE(half == programOf(QStringLiteral("5531b"), {}) || half.contains("5532y")) << half.toStdString();

    qputenv("KVR_TEST_PROBATION_MS", "1500");
    run("sim\r\n", 1);
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {})) << log(0);
    EXPECT_EQ(recorded(0), "5531b\r\n");
    EXPECT_FALSE(QFile::exists(station(0) + QStringLiteral("Sistema/dados.bin"))) << log(0);
    EXPECT_FALSE(QFile::exists(probation));
    EXPECT_FALSE(QFileInfo::exists(station(0) + QStringLiteral("Sistema/.atualizakvr/staging")));
    EXPECT_EQ(started(0).last(), QStringLiteral("5531b")) << log(0);
    EXPECT_TRUE(log(0).contains(QStringLiteral("rolled back 5532y: the program ended with exit code 3"))) << log(0);
}

INSTANTIATE_TEST_SUITE_P(Kills, TrialCut,
                         ::testing::Values(Cut{"InTheWatch", "watching"},
                                           Cut{"InTheRollback", "rolling back"}),
                         [](const auto& cut) { return std::string(cut.param.name); });

}  // namespace

// The first workstation to need a release cannot install it (a folder holds
// the name of one of its files; its window stays open with the error): it
// gives its trial up, so the site's trial does not wait on it for the
// handover time; another tries the release and releases it to the site.
TEST_F(Trial, AWorkstationThatCannotInstallGivesItsTrialUp)
{
    ASSERT_TRUE(QDir().mkpath(station(0) + QStringLiteral("Sistema/leia-5532z.txt")));
    publish(QStringLiteral("5532z"), {});
    require(QStringLiteral("5532z"));
    const auto until = [](const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 120000)
            QThread::msleep(200);
        return done();
    };
    const QString gaveUp = QStringLiteral("the trial of 5532z is given up, so another workstation may try it");
    {
        Office office(folder.path(), 1, settings(),
                      {server.base(), server.caFile(), maker.publicKey(), computers, "sim\r\n"});
        ASSERT_TRUE(until([&] { return log(0).contains(gaveUp); })) << log(0).toStdString();
    }
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {}));

    Office office(folder.path(), kWorkstations, settings(),
                  {server.base(), server.caFile(), maker.publicKey(), computers, "sim\r\n"});
    EXPECT_TRUE(until([&] {
        return installed(1) == programOf(QStringLiteral("5532z"), {}) &&
               installed(2) == programOf(QStringLiteral("5532z"), {}) &&
               siteRow(QStringLiteral("5532z")).startsWith(QStringLiteral("liberada|"));
    })) << log(1).toStdString() << log(2).toStdString() << siteRow(QStringLiteral("5532z")).toStdString();
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {}));
}

// The site's table fails in a way that is not its absence (a trigger of the
// administrator's raises an error): the workstation keeps its version and
// says why, rather than install a release nobody tried; once the table
// answers, it tries the release.
TEST_F(Trial, ASiteTableThatFailsKeepsTheInstalledVersion)
{
    refuseInTheSiteTable(QStringLiteral("insert as begin exception KVR_FALHA; end"));
    publish(QStringLiteral("5532z"), {});
    require(QStringLiteral("5532z"));
    run("sim\r\n", 1);
    EXPECT_TRUE(log(0).contains(QStringLiteral("the site's trial of 5532z could not be read"))) << log(0).toStdString();
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {}));
    EXPECT_EQ(sent(QStringLiteral("5532z")), 0);

    Firebird::run(database, QStringLiteral("drop trigger KVR_FALHA_T;"));
    run("sim\r\n", 1);
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5532z"), {})) << log(0).toStdString();
}

// The site's table refuses the hold at the rollback (a trigger of the
// administrator's): the workstation still puts the version before back, and
// tells the site at its next run, so the others never try the release.
TEST_F(Trial, AHoldTheSiteMissedIsToldAtTheNextRun)
{
    refuseInTheSiteTable(QStringLiteral("update as begin if (new.ESTADO = 'retida') then exception KVR_FALHA; end"));
    publish(QStringLiteral("5532y"), QStringLiteral("3"));
    require(QStringLiteral("5532y"));
    run("sim\r\n", 1);
    EXPECT_TRUE(log(0).contains(QStringLiteral("the site could not be told that 5532y is held"))) << log(0).toStdString();
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {}));
    EXPECT_TRUE(siteRow(QStringLiteral("5532y")).startsWith(QStringLiteral("ensaio|"))) << siteRow(QStringLiteral("5532y"));

    Firebird::run(database, QStringLiteral("drop trigger KVR_FALHA_T;"));
    run("sim\r\n", 1);
    EXPECT_TRUE(siteRow(QStringLiteral("5532y")).startsWith(QStringLiteral("retida|") + computers[0]))
        << siteRow(QStringLiteral("5532y"));
    EXPECT_EQ(installed(0), programOf(QStringLiteral("5531b"), {}));
    EXPECT_EQ(sent(QStringLiteral("5532y")), 1);
}
