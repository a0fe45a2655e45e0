// The download step's object on its own, against the tests' HTTPS service and
// a real shared folder: what it brings, where from, what it shows its sink,
// and what it raises.
#include "base/kvrerror.h"
#include "fetching/packagedownload.h"
#include "fetching/packagestore.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");

// What the download showed.
struct RecordingSink : fetching::DownloadSink {
    void transferred(const QString& fileName, qint64 received, qint64 total) override
    {
        names.append(fileName);
        lastReceived = received;
        lastTotal = total;
    }
    void transferEnded() override { ++ended; }
    void waiting(const QString& computer, const QString& fileName) override
    {
        waitedFor.append(computer + QLatin1Char(' ') + fileName);
    }
    QStringList names;
    qint64 lastReceived = -1;
    qint64 lastTotal = -1;
    int ended = 0;
    QStringList waitedFor;
};

class PackageDownloadTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new PackageServer();
        maker = &testKey(QStringLiteral("maker"));
        makePackage(server->file(kVersion), {{QStringLiteral("seKvr550.exe"), "5532y"}});
        maker->sign(server->file(kVersion));
    }
    static void TearDownTestSuite()
    {
        delete server;
    }
    void SetUp() override
    {
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
        ws.locations.trustedKeys = maker->publicKey();
        writeFile(ws.locations.settingsFile, "[ConexaoTorvalisk]\r\nHostname=x\r\n");
    }
    qsizetype packageBodies() const
    {
        QStringList sent = server->requests().filter(QStringLiteral("update_kvrv%1.7z ").arg(kVersion));
        sent.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
        return sent.size();
    }
    fetching::Outcome run(fetching::PackageDownload& download, const QString& version = kVersion)
    {
        return download.run(version, QStringLiteral("5531b"), fetching::Need::Install, sink);
    }

    static PackageServer* server;
    static const MinisignKey* maker;
    Workstation ws;
    trust::Trust trust{QString()};
    RecordingSink sink;
    const std::function<bool(const QString&)> anyArchive = [](const QString&) { return true; };
};
PackageServer* PackageDownloadTest::server = nullptr;
const MinisignKey* PackageDownloadTest::maker = nullptr;

// From the service: the package and its signature in place, the transfer
// shown under the package's name and ended, the bytes counted; a second
// run revalidates and brings nothing.
TEST_F(PackageDownloadTest, BringsThePackageFromTheServiceAndShowsTheTransfer)
{
    trust::Trust signedBuild(maker->publicKey());
    fetching::PackageDownload download(ws.locations, fastTiming(), signedBuild, anyArchive, QStringLiteral("step"));
    const qsizetype before = packageBodies();
    const fetching::Outcome first = run(download);
    EXPECT_EQ(first.source, fetching::Source::Service);
    const QString package = ws.locations.packagePath(kVersion);
    EXPECT_EQ(first.bytes, QFileInfo(server->file(kVersion)).size());
    EXPECT_EQ(readFile(package), readFile(server->file(kVersion)));
    EXPECT_EQ(readFile(packagestore::signaturePath(package)), readFile(server->file(kVersion) + QStringLiteral(".minisig")));
    EXPECT_TRUE(sink.names.contains(QStringLiteral("update_kvrv5532y.7z")));
    EXPECT_EQ(sink.lastReceived, first.bytes);
    EXPECT_EQ(sink.ended, 1);

    const fetching::Outcome again = run(download);
    EXPECT_EQ(again.source, fetching::Source::Service);
    EXPECT_EQ(again.bytes, 0);
    EXPECT_EQ(packageBodies() - before, 1);
}

// From the shared folder: taken without asking the service; a neighbour's
// lock is waited for, and the sink is told whom for.
TEST_F(PackageDownloadTest, TakesThePackageFromTheSharedFolderOrWaitsForIt)
{
    for (const bool neighbourDownloading : {false, true}) {
        SCOPED_TRACE(neighbourDownloading ? "a neighbour downloading" : "published");
        QTemporaryDir share;
        Workstation station;
        station.locations = ws.locations;
        station.locations.packageDir = station.path(QStringLiteral("VersaoTorvalisk/"));
        writeFile(station.locations.settingsFile,
                  QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(share.path()).toUtf8());
        const QString shared = share.filePath(QStringLiteral("update_kvrv5532y.7z"));
        const auto publish = [&] {
            QFile::copy(server->file(kVersion) + QStringLiteral(".minisig"), shared + QStringLiteral(".minisig"));
            QFile::copy(server->file(kVersion), shared);
        };
        if (neighbourDownloading)
            writeFile(shared + QStringLiteral(".lock"), "computer=PC-07\npid=1\n");
        else
            publish();
        trust::Trust signedBuild(maker->publicKey());
        fetching::PackageDownload download(station.locations, fastTiming(), signedBuild, anyArchive,
                                           QStringLiteral("step"));
        int looks = 0;
        struct Publishing : RecordingSink {
            std::function<void()> onWait;
            void waiting(const QString& computer, const QString& fileName) override
            {
                RecordingSink::waiting(computer, fileName);
                onWait();
            }
        } sinkThatPublishes;
        sinkThatPublishes.onWait = [&] {
            if (++looks == 2) {
                publish();
                QFile::remove(shared + QStringLiteral(".lock"));
            }
        };
        const qsizetype before = packageBodies();
        const fetching::Outcome outcome = download.run(kVersion, QStringLiteral("5531b"), fetching::Need::Install, sinkThatPublishes);
        EXPECT_EQ(outcome.source, fetching::Source::SharedFolder);
        EXPECT_EQ(outcome.bytes, 0);
        EXPECT_EQ(packageBodies(), before);
        EXPECT_EQ(readFile(station.locations.packagePath(kVersion)), readFile(server->file(kVersion)));
        EXPECT_EQ(sinkThatPublishes.waitedFor,
                  neighbourDownloading ? QStringList(2, QStringLiteral("PC-07 update_kvrv5532y.7z")) : QStringList());
    }
}

// What it raises, and what an earlier package is good for.
TEST_F(PackageDownloadTest, FailsOnlyWhenThereIsNoPackageToGoOnWith)
{
    fetching::PackageDownload download(ws.locations, fastTiming(), trust, anyArchive, QStringLiteral("step"));
    const QString missing = QStringLiteral("e404x");
    const QString url = download::packageUrl(ws.locations.downloadBase, missing);
    EXPECT_EQ(errorOf([&] { run(download, missing); }),
              QStringLiteral("The update package could not be downloaded from %1: The server answered with status 404")
                  .arg(url));
    writeFile(ws.locations.packagePath(missing), "package of an earlier run");
    const fetching::Outcome outcome = run(download, missing);
    EXPECT_EQ(outcome.source, fetching::Source::Service);
    EXPECT_EQ(outcome.bytes, 0);
    EXPECT_EQ(readFile(ws.locations.packagePath(missing)), "package of an earlier run");

    // A build without keys takes only what the archiver's test says is a package.
    fetching::PackageDownload refusing(ws.locations, fastTiming(), trust, [](const QString&) { return false; },
                                       QStringLiteral("step"));
    EXPECT_TRUE(errorOf([&] { run(refusing); }).endsWith(QStringLiteral(": The server's answer is not an update package")));
    EXPECT_FALSE(QFile::exists(ws.locations.packagePath(kVersion)));
}

}  // namespace
