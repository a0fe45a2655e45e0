// One download per office: the download step against a real shared folder
// and the tests' HTTPS service, with packages signed by the real minisign.
#include "base/log.h"
#include "fetching/sharedfolder.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");

// What the shared folder holds when the step starts.
enum class Before {
    Empty,
    Verified,           // the maker's package and signature
    StrangersKey,       // a package signed by a key the build does not trust
    ChangedByte,        // the maker's signature over a package changed since
    NoSignature,        // the package alone
    FreshLockReleased,  // another computer's lock, released with the package published a moment later
    StaleLock,          // another computer's lock untouched for ten minutes
    ReadOnly,
    Missing,
};

struct SharedCase {
    const char* name;
    Before before;
    bool downloads;       // the service sent the package to this workstation
    bool publishes;       // the folder holds the maker's package after
    const char* logged;   // in the log
};

class SharedFolder : public testing::TestWithParam<SharedCase> {
protected:
    static void SetUpTestSuite()
    {
        server = new PackageServer();
        keys = new QTemporaryDir();
        maker = new MinisignKey(keys->filePath(QStringLiteral("maker")));
        stranger = new MinisignKey(keys->filePath(QStringLiteral("stranger")));
        makePackage(server->file(kVersion), {{QStringLiteral("seKvr550.exe"), "the office's release"},
                                              {QStringLiteral("dados/leia.txt"), "5532y"}});
        maker->sign(server->file(kVersion));
    }
    static void TearDownTestSuite()
    {
        delete stranger;
        delete maker;
        delete keys;
        delete server;
    }

    void SetUp() override
    {
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
        ws.locations.trustedKeys = maker->publicKey();
        QDir().mkpath(shared);
        kvrlog::install(log);
    }
    void TearDown() override { kvrlog::install(QString()); }

    void useFolder(const QString& folder) const
    {
        writeFile(ws.locations.settingsFile,
                  QStringLiteral("[ConexaoTorvalisk]\r\nHostname=x\r\n[AtualizaKVR]\r\nSharedFolder=%1\r\n")
                      .arg(folder)
                      .toUtf8());
    }
    QString inShared(const QString& name) const { return shared + QLatin1Char('/') + name; }
    // The package's bodies the service sent in this test (not its signature,
    // not a 304).
    qsizetype packageRequests() const { return packageBodies() - requestsBefore; }
    static qsizetype packageBodies()
    {
        QStringList sent = server->requests().filter(QStringLiteral("update_kvrv%1.7z ").arg(kVersion));
        sent.removeIf([](const QString& line) { return line.contains(QStringLiteral(" 304 ")); });
        return sent.size();
    }
    // As a publishing workstation does: each file whole under its name at once.
    void publishTheMakersPackage() const
    {
        for (const QString& suffix : {QStringLiteral(".minisig"), QString()}) {
            const QString target = inShared(QStringLiteral("update_kvrv5532y.7z") + suffix);
            QFile::copy(server->file(kVersion) + suffix, target + QStringLiteral(".tmp"));
            QFile::rename(target + QStringLiteral(".tmp"), target);
        }
    }
    static QByteArray lockOf(const QString& computer, const QDateTime& time)
    {
        return "computer=" + computer.toUtf8() + "\npid=4242\ntime=" + time.toString(Qt::ISODateWithMs).toUtf8() + '\n';
    }

    static PackageServer* server;
    static QTemporaryDir* keys;
    static MinisignKey* maker;
    static MinisignKey* stranger;
    Workstation ws;
    QString shared = ws.path(QStringLiteral("office/share"));
    QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
    qsizetype requestsBefore = packageBodies();
};
PackageServer* SharedFolder::server = nullptr;
QTemporaryDir* SharedFolder::keys = nullptr;
MinisignKey* SharedFolder::maker = nullptr;
MinisignKey* SharedFolder::stranger = nullptr;

TEST_P(SharedFolder, DownloadStepTakesWaitsOrPublishes)
{
    const SharedCase& c = GetParam();
    const QString package = inShared(QStringLiteral("update_kvrv5532y.7z"));
    QString folder = shared;
    std::thread releaser;
    QStringList readOnlyMount;
    switch (c.before) {
    case Before::Empty:
    case Before::Missing:
        if (c.before == Before::Missing)
            folder = ws.path(QStringLiteral("office/gone"));
        break;
    case Before::Verified:
        publishTheMakersPackage();
        break;
    case Before::StrangersKey:
        QFile::copy(server->file(kVersion), package);
        stranger->sign(package);
        break;
    case Before::ChangedByte: {
        publishTheMakersPackage();
        QByteArray bytes = readFile(package);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
        QFile::remove(package);
        writeFile(package, bytes);
        break;
    }
    case Before::NoSignature:
        QFile::copy(server->file(kVersion), package);
        break;
    case Before::FreshLockReleased:
        writeFile(package + QStringLiteral(".lock"), lockOf(QStringLiteral("PC-07"), QDateTime::currentDateTimeUtc()));
        releaser = std::thread([this, package] {
            QThread::msleep(1500);
            publishTheMakersPackage();
            QFile::remove(package + QStringLiteral(".lock"));
        });
        break;
    case Before::StaleLock:
        writeFile(package + QStringLiteral(".lock"),
                  lockOf(QStringLiteral("PC-07"), QDateTime::currentDateTimeUtc().addSecs(-600)));
        break;
    case Before::ReadOnly:
        // Root writes through permissions: a read-only file system stands for the share.
        if (::geteuid() == 0) {
            QProcess mount;
            mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                  QStringLiteral("ro,size=1m"), QStringLiteral("tmpfs"), shared});
            if (!mount.waitForFinished() || mount.exitCode() != 0)
                GTEST_SKIP() << "a read-only file system could not be mounted: " << mount.readAllStandardError().toStdString();
            readOnlyMount = {shared};
        } else {
            QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        break;
    }
    useFolder(folder);

    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(kVersion);
    widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
    // A second cycle finds what the first left.
    const QString error = errorOf([&] {
        window->Download_VersaoSiteTorvaliskExecute();
        window->Descompacta_Versao7zipExecute();
        window->Download_VersaoSiteTorvaliskExecute();
    });
    if (releaser.joinable())
        releaser.join();
    for (const QString& mounted : readOnlyMount)
        QProcess::execute(QStringLiteral("umount"), {mounted});
    QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    EXPECT_EQ(error, QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "the office's release");
    EXPECT_EQ(packageRequests(), c.downloads ? 1 : 0);
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server->file(kVersion)));
    if (c.publishes) {
        EXPECT_EQ(readFile(package), readFile(server->file(kVersion)));
        EXPECT_EQ(readFile(package + QStringLiteral(".minisig")), readFile(server->file(kVersion) + QStringLiteral(".minisig")));
    }
    // Nothing of the exchange stays behind: no lock, no file half written.
    const QStringList left = QDir(folder).entryList(QDir::Files);
    for (const QString& name : left)
        EXPECT_TRUE(name == QStringLiteral("update_kvrv5532y.7z") || name == QStringLiteral("update_kvrv5532y.7z.minisig"))
            << name;
    const QString written = QString::fromUtf8(readFile(log));
    EXPECT_TRUE(written.contains(QString::fromUtf8(c.logged).replace(QStringLiteral("{folder}"), folder))) << written;
    // Why the folder cannot be used is said once a run.
    EXPECT_LE(written.count(QStringLiteral("the shared folder cannot be used")), 1) << written;
    if (c.before == Before::FreshLockReleased) {
        EXPECT_TRUE(written.contains(QStringLiteral("bytes from the shared folder %1").arg(folder))) << written;
        const QString tip = window->findChild<QSystemTrayIcon*>()->toolTip();
        EXPECT_TRUE(tip.endsWith(QStringLiteral(" - aguardando PC-07 baixar update_kvrv5532y.7z"))) << tip;
    }
    if (c.publishes) {  // the second cycle took nothing and asked the service for nothing
        EXPECT_TRUE(
            written.contains(QStringLiteral("update_kvrv5532y.7z: as in the shared folder %1, nothing to take").arg(folder)))
            << written;
    }
}

const SharedCase kCases[] = {
    {"EmptyFolder", Before::Empty, true, true, "published update_kvrv5532y.7z to the shared folder"},
    {"VerifiedPackageThere", Before::Verified, false, true, "bytes from the shared folder {folder}"},
    {"SignedByAStranger", Before::StrangersKey, true, true,
     "the shared folder's update_kvrv5532y.7z is not used: The update package update_kvrv5532y.7z is not signed by a "
     "trusted key"},
    {"AByteChanged", Before::ChangedByte, true, true, "the shared folder's update_kvrv5532y.7z is not used: "},
    {"NoSignature", Before::NoSignature, true, true,
     "the shared folder's update_kvrv5532y.7z is not used: it has no signature"},
    {"FreshLockReleased", Before::FreshLockReleased, false, true, "waited 1 s for PC-07 to download update_kvrv5532y.7z"},
    {"StaleLockTakenOver", Before::StaleLock, true, true, "took over the shared folder's lock of PC-07"},
    {"ReadOnlyFolder", Before::ReadOnly, true, false,
     "the shared folder cannot be used (cannot create \"{folder}/update_kvrv5532y.7z.lock\""},
    {"MissingFolder", Before::Missing, true, false,
     "the shared folder cannot be used (cannot create \"{folder}/update_kvrv5532y.7z.lock\""},
};
INSTANTIATE_TEST_SUITE_P(Table, SharedFolder, testing::ValuesIn(kCases), ByName());

// Without trusted keys anyone who can write to the folder could run code on
// every workstation: the setting is refused, naming it.
TEST(SharedFolderSetting, IsRefusedByABuildWithoutKeys)
{
    Workstation ws;
    ws.locations.downloadBase = QStringLiteral("https://localhost:1");
    writeFile(ws.locations.settingsFile,
              QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(ws.path(QStringLiteral("share"))).toUtf8());
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(kVersion);
    EXPECT_TRUE(errorOf([&] { window->Download_VersaoSiteTorvaliskExecute(); })
                    .startsWith(QStringLiteral("The setting SharedFolder of [AtualizaKVR] needs a build that trusts")));
}

}  // namespace

namespace {

// While its transfer runs, the holder rewrites its lock's time, which keeps
// the others from taking it over; a failed download releases it.
TEST(SharedFolderLock, IsTouchedWhileHeldAndReleasedWhenTheDownloadFails)
{
    QTemporaryDir share;
    const sharedfolder::Folder folder(share.path());
    const QString lock = folder.lock(kVersion);
    {
        sharedfolder::Exchange exchange(folder, kVersion, {std::chrono::minutes(2), std::chrono::milliseconds(0), {}},
                                        {[] { return QString(); }, [](const sharedfolder::Holder&) {},
                                         [](const QString&) {}});
        ASSERT_FALSE(exchange.take());  // nothing there: this workstation downloads, holding the lock
        const std::optional<sharedfolder::Holder> taken = folder.holder(kVersion);
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->isThisProcess());
        QThread::msleep(5);
        exchange.touchIfDue();
        const std::optional<sharedfolder::Holder> touched = folder.holder(kVersion);
        ASSERT_TRUE(touched);
        EXPECT_GT(touched->time, taken->time);
    }
    EXPECT_FALSE(QFile::exists(lock));
}

}  // namespace
