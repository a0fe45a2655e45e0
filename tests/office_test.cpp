// An office: several real updater processes, each a workstation with its own
// package and installation folders, started together with one shared folder
// against the tests' Firebird server and HTTPS service.
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");
constexpr int kWorkstations = 5;

TEST(Office, TheServiceSendsThePackageOnceAndEveryWorkstationIsUpdated)
{
    ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
    QTemporaryDir office;
    PackageServer server;
    MinisignKey maker(office.filePath(QStringLiteral("keys")));
    // Random, so that the package is as large: the others may find the lock held.
    QByteArray program(8 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(program.data()), program.size() / 4);
    makePackage(server.file(kVersion), {{QStringLiteral("seKvr550.exe"), program},
                                        {QStringLiteral("dados/leia.txt"), "5532y notes"}});
    maker.sign(server.file(kVersion));
    const QString database = Firebird::createDatabase(
        QStringLiteral("office"), QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema "
                                                 "varchar(6)); insert into versao55 values ('5532', 'y');"));
    const QString shared = office.filePath(QStringLiteral("share"));
    QDir().mkpath(shared);

    std::vector<std::unique_ptr<QProcess>> updaters;
    QStringList stations;
    for (int n = 0; n < kWorkstations; ++n) {
        const QString station = office.filePath(QStringLiteral("pc%1/").arg(n));
        const QString versoes = station + QStringLiteral("VersaoTorvalisk/Versoes/");
        QDir().mkpath(versoes);
        QDir().mkpath(station + QStringLiteral("Sistema"));
        writeFile(versoes + QStringLiteral("descompactapasta.txt"), station.toUtf8() + "Sistema/\r\n");
        writeFile(versoes + QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8() + "\r\n");
        writeFile(versoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
        writeFile(versoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        writeFile(station + QStringLiteral("ConexaoTorvalisk.ini"),
                  settingsText(Firebird::host(), database, Firebird::password()) +
                      QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(shared).toUtf8());
        stations.append(station);
        auto& updater = *updaters.emplace_back(std::make_unique<QProcess>());
        updater.setProgram(QStringLiteral(KVR_WORKSTATION_UPDATER));
        updater.setArguments({station + QStringLiteral("VersaoTorvalisk/"), station + QStringLiteral("ConexaoTorvalisk.ini"),
                              server.base(), server.caFile(), maker.publicKey(), sevenZip()});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        updater.setProcessEnvironment(environment);
        updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    for (auto& updater : updaters)
        updater->start();
    for (auto& updater : updaters) {
        ASSERT_TRUE(updater->waitForFinished(120000)) << "a workstation did not end within 120 s";
        EXPECT_EQ(updater->exitCode(), 0);
    }

    QStringList sent = server.requests().filter(QStringLiteral("update_kvrv5532y.7z "));
    sent.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
    EXPECT_EQ(sent.size(), 1) << server.requests().join(QLatin1Char('\n'));
    qsizetype published = 0;
    qsizetype taken = 0;
    for (const QString& station : stations) {
        EXPECT_EQ(readFile(station + QStringLiteral("VersaoTorvalisk/Versoes/ultimaversao.txt")), "5532y\r\n") << station;
        EXPECT_EQ(readFile(station + QStringLiteral("Sistema/seKvr550.exe")), program) << station;
        const QString log = QString::fromUtf8(readFile(station + QStringLiteral("VersaoTorvalisk/AtualizaKVR.log")));
        published += log.count(QStringLiteral("published update_kvrv5532y.7z to the shared folder"));
        taken += log.count(QStringLiteral("bytes from the shared folder"));
        std::printf("%s", qPrintable(log.split(QLatin1Char('\n')).filter(QStringLiteral("Download_")).join(QLatin1Char('\n')) +
                                     QLatin1Char('\n')));
    }
    EXPECT_EQ(published, 1);
    EXPECT_EQ(taken, kWorkstations - 1);
    EXPECT_EQ(QDir(shared).entryList(QDir::Files),
              QStringList({QStringLiteral("update_kvrv5532y.7z"), QStringLiteral("update_kvrv5532y.7z.minisig")}));
}

}  // namespace
