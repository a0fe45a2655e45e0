// The real AtualizaKVR executable, run as a workstation runs it, against the
// Firebird server and the HTTPS package service: the update, its log, a clean
// stop on the system's signals, and one updater at a time.
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/stat.h>

using namespace kvrtest;

namespace {

const QString kDir = QStringLiteral(KVR_E2E_DIR);

QString at(const QString& relative)
{
    return kDir + QLatin1Char('/') + relative;
}

const QString kVersoes = at(QStringLiteral("VersaoTorvalisk/Versoes/"));
const QString kLog = at(QStringLiteral("VersaoTorvalisk/AtualizaKVR.log"));

// The transfer programs running from beside this updater.
int transferPrograms()
{
    const QString program = QFileInfo(at(QStringLiteral("bin/atualizakvr-transferir"))).canonicalFilePath();
    int running = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (pid.toInt() > 0 && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            ++running;
    return running;
}
// A password no log line may hold.
const QString kStandOutPassword = QStringLiteral("Pw-UNMISTAKABLE-7731");

class UnattendedRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
        for (const char* folder : {"VersaoTorvalisk", "Sistema", "Skins", "run"})
            QDir(at(QString::fromLatin1(folder))).removeRecursively();
        QFile::remove(at(QStringLiteral("started")));
        server =
            std::make_unique<PackageServer>(PackageServer::Options{10.0, KVR_E2E_PORT, at(QStringLiteral("certs"))});
        makePackage(server->file(QStringLiteral("5532y")),
                    {{QStringLiteral("seKvr550.exe"),
                      QStringLiteral("#!/bin/sh\necho started >> '%1'\n").arg(at(QStringLiteral("started"))).toUtf8()},
                     {QStringLiteral("dados/leia.txt"), "5532y notes"}});
        database = Firebird::createDatabase(
            QStringLiteral("e2e"), QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema "
                                                  "varchar(6)); insert into versao55 values ('5532', 'y');"));
        writeFile(at(QStringLiteral("bin/ConexaoTorvalisk.ini")),
                  settingsText(Firebird::host(), database, Firebird::password()));
        writeFile(kVersoes + QStringLiteral("descompactapasta.txt"), at(QStringLiteral("Sistema/")).toUtf8() + "\r\n");
        writeFile(kVersoes + QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8() + "\r\n");
        writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "sim\r\n");
        writeFile(kVersoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        QDir().mkpath(at(QStringLiteral("Sistema")));
        QDir().mkpath(at(QStringLiteral("run")));
    }

    void TearDown() override
    {
        for (auto& updater : updaters)
            if (updater->state() != QProcess::NotRunning) {
                updater->kill();
                updater->waitForFinished();
            }
    }

    QProcess& startUpdater()
    {
        auto& updater = *updaters.emplace_back(std::make_unique<QProcess>());
        updater.setProgram(QStringLiteral(KVR_E2E_EXE));
        updater.setWorkingDirectory(at(QStringLiteral("run")));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        updater.setProcessEnvironment(environment);
        updater.setProcessChannelMode(QProcess::ForwardedChannels);
        updater.start();
        EXPECT_TRUE(updater.waitForStarted());
        return updater;
    }

    static QStringList logLines()
    {
        return QString::fromUtf8(readFile(kLog)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static bool logHas(const QString& text) { return QString::fromUtf8(readFile(kLog)).contains(text); }
    static bool updated()
    {
        return readFile(kVersoes + QStringLiteral("ultimaversao.txt")) == "5532y\r\n" &&
               readFile(at(QStringLiteral("Sistema/leia.txt"))) == "5532y notes";
    }

    std::unique_ptr<PackageServer> server;
    QString database;
    std::vector<std::unique_ptr<QProcess>> updaters;
};

TEST_F(UnattendedRun, UpdatesStartsTheProgramAndExitsWithCodeZero)
{
    writeFile(at(QStringLiteral("bin/ConexaoTorvalisk.ini")),
              settingsText(Firebird::host(), database, Firebird::password()) + "; " + kStandOutPassword.toUtf8() +
                  "\r\n");
    QElapsedTimer clock;
    clock.start();
    QProcess& updater = startUpdater();
    const bool finished = updater.waitForFinished(60000);
    const qint64 elapsed = clock.elapsed();

    ASSERT_TRUE(finished) << "the updater did not end within 60 s";
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0);
    // 3 s to the first tick, then three pauses of 2 s and one more after the start.
    EXPECT_GE(elapsed, 10500);
    EXPECT_TRUE(updated());
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(at(QStringLiteral("started"))); }, 5000));

    // The log tells the run from start to end, one event a line.
    const QStringList lines = logLines();
    const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z) "));
    for (const QString& line : lines)
        EXPECT_TRUE(time.match(line).hasMatch()) << line;
    const char* expected[] = {
        "start: AtualizaKVR 1.0",
        "CarregaVersao_BancoDados: required version \"5532y\", last installed \"5531b\"",
        "Confere_Liberacao: this workstation tries 5532y for the site first",
        "Download_VersaoSiteTorvalisk: update_kvrv5532y.7z: ",
        "Descompacta_Versao: ",
        "Grava_UltimaVersao: recorded \"5532y\"",
        "AbrirKVR: the start of 5532y is watched for 60.0 s",
        "AbrirKVR: 5532y started well; it is marked good",
        "Confere_Liberacao: 5532y is released to the site",
        "AbrirKVR: started \"",
        "end: the window was closed, exit code 0",
    };
    ASSERT_EQ(lines.size(), qsizetype(std::size(expected))) << lines.join(QLatin1Char('\n'));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_TRUE(lines[qsizetype(i)].section(QLatin1Char(' '), 1).startsWith(QString::fromUtf8(expected[i])))
            << lines[qsizetype(i)];
    EXPECT_TRUE(lines[3].contains(QStringLiteral(" bytes received"))) << lines[3];
    EXPECT_TRUE(lines[4].contains(QStringLiteral("exit status 0"))) << lines[4];
    const QByteArray log = readFile(kLog);
    EXPECT_FALSE(log.contains(kStandOutPassword.toUtf8()));
    EXPECT_FALSE(log.contains(Firebird::password().toUtf8()));
    EXPECT_FALSE(log.contains("ConexaoTorvalisk]"));
}

// Asked to end while a failed cycle's box is open, after the Firebird client
// has connected and put in its own handlers: the updater ends as a close of
// the window ends it, at once, and says why.
TEST_F(UnattendedRun, StopSignalsEndItCleanlyAfterTheDatabaseConnected)
{
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const QString name = signal == SIGTERM  ? QStringLiteral("SIGTERM")
                             : signal == SIGINT ? QStringLiteral("SIGINT")
                                                : QStringLiteral("SIGHUP");
        QFile::remove(kLog);
        QProcess& updater = startUpdater();
        ASSERT_TRUE(QTest::qWaitFor([] { return logHas(QStringLiteral("Timer1Timer: error: ")); }, 30000)) << name;
        QTest::qWait(200);  // the box is up
        ::kill(pid_t(updater.processId()), signal);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(updater.waitForFinished(2000)) << name << " did not end it within 2 s";
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit) << name;
        EXPECT_EQ(updater.exitCode(), 0) << name;
        EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("end: %1 received, exit code 0").arg(name)))
            << logLines().last();
    }
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5531b\r\n");
}

// Asked to end in the middle of a long transfer: the transfer stops, what
// arrived stays for the next run, and the updater ends at once without a box.
TEST_F(UnattendedRun, StopDuringATransferKeepsItsPartAndEndsAtOnce)
{
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'slow', subversaosistema = '1';"));
    writeFile(server->file(QStringLiteral("slow1")), QByteArray(40 << 20, 'k'));  // about 12 s at the slow pace
    const QString part = at(QStringLiteral("VersaoTorvalisk/update_kvrvslow1.7z.part"));
    QProcess& updater = startUpdater();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > (1 << 20); }, 30000));
    updater.terminate();
    ASSERT_TRUE(updater.waitForFinished(2000)) << "SIGTERM did not end a transfer within 2 s";
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0);
    const qint64 kept = QFileInfo(part).size();
    EXPECT_GT(kept, 1 << 20);
    EXPECT_LT(kept, 40 << 20);
    EXPECT_TRUE(logHas(QStringLiteral("The transfer was stopped because the updater is ending")));
    EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("end: SIGTERM received, exit code 0"))) << logLines().last();
    EXPECT_EQ(transferPrograms(), 0);
}

// Killed in the middle of a long transfer, the updater cannot stop its
// transfer program: the program sees its input end and stops too, keeping
// what arrived, rather than fetching on for nobody.
TEST_F(UnattendedRun, AKilledUpdatersTransferEndsWithItAndKeepsItsPart)
{
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'slow', subversaosistema = '1';"));
    writeFile(server->file(QStringLiteral("slow1")), QByteArray(40 << 20, 'k'));
    const QString part = at(QStringLiteral("VersaoTorvalisk/update_kvrvslow1.7z.part"));
    QProcess& updater = startUpdater();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > (1 << 20); }, 30000));
    ASSERT_EQ(transferPrograms(), 1);
    updater.kill();
    ASSERT_TRUE(updater.waitForFinished(2000));
    EXPECT_TRUE(QTest::qWaitFor([] { return transferPrograms() == 0; }, 3000)) << "the transfer went on";
    const qint64 kept = QFileInfo(part).size();
    EXPECT_GT(kept, 1 << 20);
    EXPECT_LT(kept, 40 << 20);
    QTest::qWait(500);
    EXPECT_EQ(QFileInfo(part).size(), kept);
}

// Two updaters started at once for one package folder: one updates, the
// other ends at once touching nothing; and a lock left by a killed updater
// does not block the next.
TEST_F(UnattendedRun, OnlyOneUpdaterRunsForAPackageFolder)
{
    QProcess& first = startUpdater();
    ASSERT_TRUE(QTest::qWaitFor([] { return logHas(QStringLiteral("start: AtualizaKVR")); }, 10000));
    QProcess& second = startUpdater();
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second updater did not end at once";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("start: another updater is running, pid %1").arg(first.processId())));
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(updated());
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(at(QStringLiteral("started"))); }, 5000));
    EXPECT_EQ(readFile(at(QStringLiteral("started"))), "started\n");  // the program was started once
    EXPECT_EQ(QDir(at(QStringLiteral("Sistema"))).entryList(QDir::Files | QDir::NoDotAndDotDot),
              QStringList({QStringLiteral("leia.txt"), QStringLiteral("seKvr550.exe")}));
    EXPECT_EQ(logLines().filter(QStringLiteral("Grava_UltimaVersao: ")).size(), 1);

    // A lock file is no sign of a running updater: one killed before its
    // first tick, one cut between the file's making and its content, one
    // naming another program's live process (init) or holding junk.
    const QString lockFile = at(QStringLiteral("VersaoTorvalisk/AtualizaKVR.lock"));
    writeFile(kVersoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    QProcess& killed = startUpdater();
    const qint64 killedPid = killed.processId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(lockFile).startsWith(QByteArray::number(killedPid) + '\n'); }, 10000));
    killed.kill();
    killed.waitForFinished();
    const struct {
        const char* left;
        QByteArray content;
    } leftovers[] = {{"by the killed updater", readFile(lockFile)},
                     {"empty", ""},
                     {"naming init", "1\nAtualizaKVR\n"},
                     {"junk", QByteArray("\x01\xff\n\0", 4)}};
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.left);
        writeFile(lockFile, leftover.content);
        writeFile(kVersoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        QProcess& next = startUpdater();
        ASSERT_TRUE(next.waitForFinished(60000));
        EXPECT_EQ(next.exitCode(), 0);
        EXPECT_TRUE(updated());
        EXPECT_EQ(readFile(lockFile), "") << "an updater that ends empties its lock";
    }
    EXPECT_EQ(logLines().filter(QStringLiteral("another updater is running")).size(), 1);
    EXPECT_EQ(logLines().filter(QStringLiteral("is taken over")).size(), 3) << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("start: the lock of an updater that did not end (pid %1) is taken over")
                           .arg(killedPid)));
}

// A swap cut by a power loss is undone by the program's start, before its
// first cycle (which fails here: the service has no such version).
TEST_F(UnattendedRun, ACutSwapIsUndoneWhenTheProgramStarts)
{
    Firebird::run(database, QStringLiteral("update versao55 set versaosistema = 'e404', subversaosistema = 'x';"));
    writeFile(at(QStringLiteral("Sistema/.atualizakvr/backup/seKvr550.exe")), "the 5531b program");
    writeFile(at(QStringLiteral("Sistema/leia.txt")), "5532y notes, swapped in");
    QDir().mkpath(at(QStringLiteral("Sistema/.atualizakvr/staging")));  // where it was swapped in from
    const QString journal = at(QStringLiteral("VersaoTorvalisk/AtualizaKVR.journal"));
    writeFile(journal, "folder\t" + at(QStringLiteral("Sistema/")).toUtf8() + "\nB\tseKvr550.exe\nS\tleia.txt\n");
    startUpdater();
    ASSERT_TRUE(QTest::qWaitFor([] { return logHas(QStringLiteral("Timer1Timer: error: ")); }, 30000));
    EXPECT_EQ(readFile(at(QStringLiteral("Sistema/seKvr550.exe"))), "the 5531b program");
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("Sistema/leia.txt"))));
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("Sistema/.atualizakvr/backup"))));
}

// What stands under the lock's name cannot hold a lock: the updater says so
// and ends with exit code 1, since two of them could then run unguarded.
TEST_F(UnattendedRun, ALockThatCannotBeTakenEndsTheUpdater)
{
    const QString lockFile = at(QStringLiteral("VersaoTorvalisk/AtualizaKVR.lock"));
    const struct {
        const char* kind;
        std::function<void()> make;
    } entries[] = {
        {"a folder", [&] { QDir().mkpath(lockFile); }},
        {"a link to nowhere", [&] { QFile::link(at(QStringLiteral("nowhere")), lockFile); }},
        {"a FIFO", [&] { ::mkfifo(QFile::encodeName(lockFile).constData(), 0644); }},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.kind);
        QFile::remove(lockFile);
        QDir(lockFile).removeRecursively();
        entry.make();
        QProcess& updater = startUpdater();
        ASSERT_TRUE(updater.waitForFinished(10000));
        EXPECT_EQ(updater.exitCode(), 1);
        EXPECT_TRUE(logLines().last().contains(QStringLiteral("start: the lock \"%1\" cannot be taken (").arg(lockFile)))
            << logLines().last();
        EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("): this updater ends, exit code 1")));
    }
    QFile::remove(lockFile);
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5531b\r\n");
}

}  // namespace

// The pauses after the record and around the program's start dispatch no
// window message, yet a stop inside any of them ends the updater at once,
// and the rest of the cycle (the program's start) does not run.
class StopInAPause : public UnattendedRun, public testing::WithParamInterface<int> {};

TEST_P(StopInAPause, EndsTheUpdaterAtOnce)
{
    const int pause = GetParam();  // 1, 2: after the record; 3: before the start; 4: after it
    QProcess& updater = startUpdater();
    const QString started = at(QStringLiteral("started"));
    ASSERT_TRUE(QTest::qWaitFor([] { return updated(); }, 30000)) << "the version was not recorded";
    if (pause == 4) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 10000));
    }
    QTest::qWait(pause == 4 ? 500 : 500 + 2000 * (pause - 1));  // the middle of that two-second pause
    ASSERT_EQ(updater.state(), QProcess::Running);
    ::kill(pid_t(updater.processId()), SIGTERM);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(updater.waitForFinished(5000));
    EXPECT_LT(clock.elapsed(), 1000) << "the pause went on after the signal";
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("Timer1Timer: error: The cycle was stopped because the updater is ending")));
    EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("end: SIGTERM received, exit code 0"))) << logLines().last();
    QTest::qWait(300);
    EXPECT_EQ(readFile(started), pause == 4 ? QByteArray("started\n") : QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Pauses, StopInAPause, testing::Values(1, 2, 3, 4),
                         [](const testing::TestParamInfo<int>& param) {
                             return "Pause" + std::to_string(param.param);
                         });

// A window kept open by its flag runs the cycle again: the second finds the
// package installed and says so, installing nothing.
TEST_F(UnattendedRun, ARepeatedCycleFindsThePackageInstalled)
{
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "manter\r\n");
    QProcess& updater = startUpdater();
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return logHas(QStringLiteral("Descompacta_Versao: update_kvrv5532y.7z already installed, nothing to do")); },
        40000))
        << QString::fromUtf8(readFile(kLog));
    updater.terminate();
    ASSERT_TRUE(updater.waitForFinished(5000));
    const QStringList unpacks = logLines().filter(QStringLiteral(" Descompacta_Versao: "));
    ASSERT_GE(unpacks.size(), 2) << logLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(unpacks[0].contains(QStringLiteral("unpacked update_kvrv5532y.7z"))) << unpacks[0];
    EXPECT_TRUE(unpacks[1].contains(QStringLiteral("already installed, nothing to do ("))) << unpacks[1];
    EXPECT_TRUE(updated());
    EXPECT_FALSE(QFile::exists(at(QStringLiteral("Sistema/.atualizakvr/previous/seKvr550.exe"))))
        << "the first install replaced nothing, and the second none either";
}

// Asked to end while the archiver unpacks: the archiver is stopped, what it
// staged is removed, the installation and the record stay as they were.
TEST_F(UnattendedRun, StopWhileTheArchiverRunsEndsAtOnce)
{
    const QString winrar = at(QStringLiteral("run/slow-winrar"));
    const QString busy = at(QStringLiteral("run/archiver-busy"));
    QFile::remove(busy);
    writeFile(winrar, QStringLiteral("#!/bin/sh\ntouch '%1'\nsleep 30\nexec '%2' \"$@\"\n")
                          .arg(busy, winrarStandIn())
                          .toUtf8());
    QFile::setPermissions(winrar, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(kVersoes + QStringLiteral("caminhowinrar.txt"), winrar.toUtf8() + "\r\n");
    QProcess& updater = startUpdater();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(busy); }, 30000)) << "the archiver did not start";
    updater.terminate();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(updater.waitForFinished(10000));
    EXPECT_LT(clock.elapsed(), 1000) << "the updater waited for the archiver";
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("\"%1\" was stopped because the updater is ending").arg(winrar)));
    EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("end: SIGTERM received, exit code 0"))) << logLines().last();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5531b\r\n");
    EXPECT_EQ(QDir(at(QStringLiteral("Sistema"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral(".atualizakvr")});
    EXPECT_FALSE(QFile::exists(at(QStringLiteral("Sistema/.atualizakvr/staging"))));
}
