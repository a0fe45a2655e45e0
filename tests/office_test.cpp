// An office: several real updater processes, each a workstation with its own
// package and installation folders, started together with one shared folder
// against the tests' Firebird server and HTTPS service.
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");
constexpr int kWorkstations = 5;

TEST(Office, TheServiceSendsThePackageOnceAndEveryWorkstationIsUpdated)
{
    ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
    QTemporaryDir folder;
    PackageServer server;
    MinisignKey maker(folder.filePath(QStringLiteral("keys")));
    // Random, so that the package is as large: the others may find the lock held.
    QByteArray program(8 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(program.data()), program.size() / 4);
    makePackage(server.file(kVersion), {{QStringLiteral("seKvr550.exe"), program},
                                        {QStringLiteral("dados/leia.txt"), "5532y notes"}});
    maker.sign(server.file(kVersion));
    const QString database = Firebird::createDatabase(
        QStringLiteral("office"), QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema "
                                                 "varchar(6)); insert into versao55 values ('5532', 'y');"));
    const QString shared = folder.filePath(QStringLiteral("share"));
    QDir().mkpath(shared);

    Office office(folder.path(), kWorkstations,
                  settingsText(Firebird::host(), database, Firebird::password()) +
                      QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(shared).toUtf8(),
                  {server.base(), server.caFile(), maker.publicKey(), {}});
    ASSERT_TRUE(office.waitForAll(120000)) << "a workstation did not end within 120 s";

    QStringList sent = server.requests().filter(QStringLiteral("update_kvrv5532y.7z "));
    sent.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
    EXPECT_EQ(sent.size(), 1) << server.requests().join(QLatin1Char('\n'));
    qsizetype published = 0;
    qsizetype taken = 0;
    for (int n = 0; n < kWorkstations; ++n) {
        EXPECT_EQ(office.updaters()[size_t(n)]->exitCode(), 0);
        EXPECT_TRUE(office.updated(n, program)) << office.station(n);
        const QString log = office.log(n);
        published += log.count(QStringLiteral("published update_kvrv5532y.7z to the shared folder"));
        taken += log.count(QStringLiteral("bytes from the shared folder"));
        std::printf("%s\n", qPrintable(log.split(QLatin1Char('\n')).filter(QStringLiteral("Download_")).join(QLatin1Char('\n'))));
    }
    EXPECT_EQ(published, 1);
    EXPECT_EQ(taken, kWorkstations - 1);
    EXPECT_EQ(QDir(shared).entryList(QDir::Files),
              QStringList({QStringLiteral("update_kvrv5532y.7z"), QStringLiteral("update_kvrv5532y.7z.minisig")}));
}

// A neighbour whose clock is 3 minutes behind keeps its lock alive while it
// downloads: two real updater processes wait for it, as its lock changes,
// and take what it publishes; none takes the lock over or asks the service.
TEST(Office, ANeighbourWithAnotherClockIsWaitedFor)
{
    ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
    QTemporaryDir folder;
    PackageServer server;
    MinisignKey maker(folder.filePath(QStringLiteral("keys")));
    const QByteArray program = "the neighbour's download";
    makePackage(server.file(kVersion), {{QStringLiteral("seKvr550.exe"), program}});
    maker.sign(server.file(kVersion));
    const QString database = Firebird::createDatabase(
        QStringLiteral("office-skew"), QStringLiteral("create table versao55 (versaosistema varchar(10), "
                                                      "subversaosistema varchar(6)); insert into versao55 values "
                                                      "('5532', 'y');"));
    const QString shared = folder.filePath(QStringLiteral("share"));
    QDir().mkpath(shared);
    const QString lock = shared + QStringLiteral("/update_kvrv5532y.7z.lock");
    const auto lockText = [](const QDateTime& time) {
        return "computer=PC-07\npid=4242\ntime=" + time.toString(Qt::ISODateWithMs).toUtf8() + '\n';
    };
    const QDateTime behind = QDateTime::currentDateTimeUtc().addSecs(-180);
    writeFile(lock, lockText(behind));
    std::thread neighbour([&] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 6000) {
            writeFile(lock, lockText(behind.addMSecs(clock.elapsed())));
            QThread::msleep(1000);
        }
        for (const QString& suffix : {QStringLiteral(".minisig"), QString()}) {
            const QString target = shared + QStringLiteral("/update_kvrv5532y.7z") + suffix;
            QFile::copy(server.file(kVersion) + suffix, target + QStringLiteral(".PC-07-4242.tmp"));
            QFile::rename(target + QStringLiteral(".PC-07-4242.tmp"), target);
        }
        QFile::remove(lock);
    });
    Office office(folder.path(), 2,
                  settingsText(Firebird::host(), database, Firebird::password()) +
                      QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(shared).toUtf8(),
                  {server.base(), server.caFile(), maker.publicKey(), {}});
    const bool ended = office.waitForAll(120000);
    neighbour.join();
    ASSERT_TRUE(ended) << "a workstation did not end within 120 s";
    QStringList sent = server.requests().filter(QStringLiteral("update_kvrv5532y.7z "));
    sent.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
    EXPECT_TRUE(sent.isEmpty()) << sent.join(QLatin1Char('\n'));
    for (int n = 0; n < 2; ++n) {
        const QString log = office.log(n);
        EXPECT_TRUE(office.updated(n, program)) << office.station(n);
        EXPECT_TRUE(log.contains(QStringLiteral("for PC-07 to download update_kvrv5532y.7z"))) << log;
        EXPECT_FALSE(log.contains(QStringLiteral("took over"))) << log;
    }
}

}  // namespace
