// An office: several real updater processes, each a workstation with its own
// package and installation folders, started together with one shared folder
// against the tests' Firebird server and HTTPS service.
#include "testsupport.h"

#include <QDir>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
