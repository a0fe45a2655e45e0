// A release brought as a delta by an update cycle, with no window:
// published by the publishing code on the tests' HTTPS service, installed
// over a release the full package installed, through the real 7-Zip; a delta
// that does not fit ends in the full package in the same cycle; the office's
// shared folder carries it to a second workstation; what the cycle reports.
#include "base/log.h"
#include "fetching/releaseindex.h"
#include "installing/record.h"
#include "publishing/publication.h"
#include "testsupport.h"
#include "updating/updater.h"

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace kvrtest;

namespace {

class DeltaUpdate : public testing::Test {
public:
    static void SetUpTestSuite() { maker = &testKey(QStringLiteral("maker")); }
    void SetUp() override
    {
        const QByteArray program = noise(400000, 1);
        QByteArray next = program;
        next.insert(150000, noise(900, 2));
        releases["1.0"] = {{"seKvr550.exe", program}, {"igual.dll", noise(600000, 3)}, {"velho.txt", "old notes"}};
        releases["2.0"] = {{"seKvr550.exe", next}, {"igual.dll", releases["1.0"]["igual.dll"]}, {"novo.txt", "new"}};
        for (const char* version : {"1.0", "2.0"}) {
            const QString folder = dir.filePath(QStringLiteral("release-") + version);
            for (const auto& [name, bytes] : releases[version])
                writeFile(folder + '/' + name, bytes);
            publication::publish(publishingWith(*maker, server.root(), QDateTime::currentSecsSinceEpoch() + serial++),
                                 version, folder);
        }
        kvrlog::install(dir.filePath(QStringLiteral("AtualizaKVR.log")));
    }
    void TearDown() override { kvrlog::install(QString()); }

    Workstation& workstation(const QString& shared = {})
    {
        auto ws = std::make_unique<Workstation>();
        ws->locations.downloadBase = server.base();
        ws->locations.caBundle = server.caFile();
        ws->locations.trustedKeys = maker->publicKey();
        writeFile(ws->locations.settingsFile,
                  shared.isEmpty() ? QByteArray("[ConexaoTorvalisk]\r\nHostname=x\r\n")
                                   : QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(shared).toUtf8());
        stations.push_back(std::move(ws));
        return *stations.back();
    }
    // What a cycle reported last.
    struct Watcher : updating::Watcher {
        void transferred(const QString&, qint64, qint64) override {}
        void transferEnded() override {}
        void waiting(const QString&, const QString&) override {}
        void reported(const updating::Report& r) override { report = r; }
        void watching(const QString&, int) override {}
        updating::Report report;
    };
    // A fresh updater's cycle for the version, in the installation folder:
    // the version brought, then installed with 7-Zip; between the two, what
    // happens meanwhile.
    updating::Report update(Workstation& ws, const QString& version, const std::function<void()>& meanwhile = {})
    {
        updating::Updater updater(ws.locations, fastTiming());
        Watcher watcher;
        updater.beginCycle();
        const updating::Required required{version, QString(), ws.installDir(), {}, false, {}};
        updater.bring(required, watcher);
        if (meanwhile)
            meanwhile();
        updater.install(required, {QStringLiteral("Descompacta_Versao7zip"), std::nullopt}, watcher);
        return watcher.report;
    }
    static std::map<QString, QByteArray> tree(const QString& folder)
    {
        std::map<QString, QByteArray> files;
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            files[name] = readFile(folder + '/' + name);
        return files;
    }
    // What the full package leaves: the new release over the old one.
    std::map<QString, QByteArray> updated() const
    {
        std::map<QString, QByteArray> files = releases.at("1.0");
        for (const auto& [name, bytes] : releases.at("2.0"))
            files[name] = bytes;
        return files;
    }
    qsizetype asked(const QString& name) const
    {
        return server.requests().filter(QStringLiteral(" /downloads/Kvr550/Atualizacao/%1 ").arg(name)).size();
    }
    QString log() const { return QString::fromUtf8(readFile(dir.filePath(QStringLiteral("AtualizaKVR.log")))); }

    static const MinisignKey* maker;
    static inline qint64 serial = 0;
    QTemporaryDir dir;
    PackageServer server;
    std::map<QString, std::map<QString, QByteArray>> releases;
    std::vector<std::unique_ptr<Workstation>> stations;
    const QString full = QStringLiteral("update_kvrv2.0.7z");
    const QString delta = QStringLiteral("update_kvrv1.0_2.0.7z");
};
const MinisignKey* DeltaUpdate::maker = nullptr;

TEST_F(DeltaUpdate, TheDeltaFromTheInstalledReleaseGivesWhatTheFullPackageGives)
{
    const auto index = releaseindex::parse(readFile(server.root() + '/' + releaseindex::fileName()));
    ASSERT_TRUE(index.delta("1.0", "2.0"));
    Workstation& ws = workstation();
    const updating::Report first = update(ws, "1.0");
    EXPECT_EQ(first.source, stationstate::Source::Service);
    EXPECT_FALSE(first.delta);
    const updating::Report report = update(ws, "2.0");
    EXPECT_EQ(report.source, stationstate::Source::Delta);
    EXPECT_TRUE(report.delta);
    EXPECT_EQ(report.bytes, index.delta("1.0", "2.0")->size);
    EXPECT_TRUE(report.said.contains(QStringLiteral("unpacked %1 into").arg(delta))) << report.said.toStdString();
    EXPECT_EQ(asked(delta), 1);
    EXPECT_EQ(asked(full), 0);
    EXPECT_EQ(tree(ws.installDir()), updated());
    EXPECT_EQ(installation::record::release(ws.installDir()), QStringLiteral("2.0"));
    EXPECT_TRUE(log().contains(QStringLiteral("unpacked %1 into").arg(delta))) << log();
    EXPECT_TRUE(log().contains(QStringLiteral("a delta of %1 bytes fetched").arg(index.delta("1.0", "2.0")->size)))
        << log();

    // Installed: the next cycle has nothing to fetch or unpack.
    const qsizetype before = server.requests().size();
    const updating::Report again = update(ws, "2.0");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(again.source, stationstate::Source::AlreadyInstalled);
    EXPECT_EQ(again.bytes, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("%1 already installed").arg(full))) << log();
}

// A file changed by hand before the download, or between the download and
// the unpacking: the full package, in the same cycle, said once.
TEST_F(DeltaUpdate, AnInstallationTheDeltaDoesNotFitGetsTheFullPackageInTheSameCycle)
{
    const auto index = releaseindex::parse(readFile(server.root() + '/' + releaseindex::fileName()));
    for (const bool afterDownload : {false, true}) {
        SCOPED_TRACE(afterDownload ? "changed after the download" : "changed before");
        Workstation& ws = workstation();
        update(ws, "1.0");
        const auto changeByHand = [&] { writeFile(ws.installDir() + "igual.dll", "changed by hand"); };
        if (!afterDownload)
            changeByHand();
        const updating::Report report = update(ws, "2.0", afterDownload ? changeByHand : std::function<void()>());
        EXPECT_EQ(report.source, stationstate::Source::Service);
        EXPECT_FALSE(report.delta);
        // The service's bytes of the cycle: the full package's, after the delta's when that came first.
        EXPECT_EQ(report.bytes, index.find("2.0")->size + (afterDownload ? index.delta("1.0", "2.0")->size : 0));
        EXPECT_TRUE(report.said.contains(QStringLiteral("unpacked %1 into").arg(full))) << report.said.toStdString();
        EXPECT_EQ(tree(ws.installDir()), updated());
        const QString said = afterDownload ? QStringLiteral("update_kvrv1.0_2.0.7z not applied: The installed file \"igual.dll\"")
                                           : QStringLiteral("update_kvrv1.0_2.0.7z not used: the installed \"igual.dll\"");
        EXPECT_EQ(log().count(said), 1) << log();
        EXPECT_EQ(asked(full), afterDownload ? 2 : 1);
    }
}

TEST_F(DeltaUpdate, TheSharedFolderCarriesTheDeltaToTheOffice)
{
    QTemporaryDir shared;
    Workstation& first = workstation(shared.path());
    Workstation& second = workstation(shared.path());
    update(first, "1.0");
    update(second, "1.0");
    update(first, "2.0");
    EXPECT_TRUE(QFileInfo::exists(shared.filePath(delta)));
    const qsizetype before = server.requests().size();
    const qsizetype signatures = asked(releaseindex::signatureName());
    const updating::Report report = update(second, "2.0");
    // Of the service, only whether the folder's index is its latest.
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(asked(releaseindex::signatureName()), signatures + 1);
    EXPECT_EQ(report.source, stationstate::Source::Delta);
    EXPECT_EQ(report.bytes, 0);
    EXPECT_EQ(tree(second.installDir()), updated());
    EXPECT_EQ(asked(delta), 1);
    EXPECT_EQ(asked(full), 0);
}

}  // namespace
