// The real AtualizaKVR executable, run as a workstation runs it, against the
// Firebird server and the HTTPS package service.
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kDir = QStringLiteral(KVR_E2E_DIR);

QString at(const QString& relative)
{
    return kDir + QLatin1Char('/') + relative;
}

TEST(UnattendedRun, UpdatesStartsTheProgramAndExitsWithCodeZero)
{
    ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server this test uses";
    for (const char* folder : {"VersaoTorvalisk", "Sistema", "Skins", "run"})
        QDir(at(QString::fromLatin1(folder))).removeRecursively();
    QFile::remove(at(QStringLiteral("started")));

    PackageServer server({10.0, KVR_E2E_PORT, at(QStringLiteral("certs"))});
    makePackage(server.file(QStringLiteral("5532y")),
                {{QStringLiteral("seKvr550.exe"),
                  QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(at(QStringLiteral("started"))).toUtf8()},
                 {QStringLiteral("dados/leia.txt"), "5532y notes"}});
    const QString database = Firebird::createDatabase(
        QStringLiteral("e2e"), QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema "
                                              "varchar(6)); insert into versao55 values ('5532', 'y');"));
    writeFile(at(QStringLiteral("bin/ConexaoTorvalisk.ini")),
              settingsText(Firebird::host(), database, Firebird::password()));
    const QString versoes = at(QStringLiteral("VersaoTorvalisk/Versoes/"));
    writeFile(versoes + QStringLiteral("descompactapasta.txt"), at(QStringLiteral("Sistema/")).toUtf8() + "\r\n");
    writeFile(versoes + QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8() + "\r\n");
    writeFile(versoes + QStringLiteral("abrirKVR.txt"), "sim\r\n");
    writeFile(versoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    QDir().mkpath(at(QStringLiteral("Sistema")));
    QDir().mkpath(at(QStringLiteral("run")));

    QProcess updater;
    updater.setProgram(QStringLiteral(KVR_E2E_EXE));
    updater.setWorkingDirectory(at(QStringLiteral("run")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    updater.setProcessEnvironment(environment);
    updater.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    updater.start();
    ASSERT_TRUE(updater.waitForStarted());
    const bool finished = updater.waitForFinished(60000);
    const qint64 elapsed = clock.elapsed();
    if (!finished)
        updater.kill();

    ASSERT_TRUE(finished) << "the updater did not end within 60 s";
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0);
    // 3 s to the first tick, then three pauses of 2 s and one more after the start.
    EXPECT_GE(elapsed, 10500);
    EXPECT_EQ(readFile(versoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_EQ(readFile(at(QStringLiteral("Sistema/leia.txt"))), "5532y notes");
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(at(QStringLiteral("started"))); }, 5000));
}

}  // namespace
