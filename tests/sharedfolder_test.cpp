// One download per office: the download step against a real shared folder
// and the tests' HTTPS service, with packages signed by the real minisign.
#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/sharedfolder.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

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
    StaleLock,          // another computer's lock, unchanged while watched
    SkewedLiveLock,     // a neighbour 3 minutes behind, rewriting its lock every 0.2 s, publishing after 2 s
    EmptyLock,          // a neighbour's lock it never wrote in
    SignatureFolder,    // a folder under the signature's name beside a garbage package
    HugeSignature,      // a sparse 1 GiB signature beside the package
    HugePackage,        // a sparse package longer than the limit, with the maker's signature
    FifoLock,           // a FIFO under the lock's name
    LinkedLock,         // a link to a file elsewhere under the lock's name
    OtherVersions,      // another version's live lock and file under way, and a stale lock
    ReadOnly,
    Missing,
};

struct SharedCase {
    const char* name;
    Before before;
    bool downloads;       // the service sent the package to this workstation
    bool publishes;       // the folder holds the maker's package after
    const char* logged;   // in the log
    const char* unlogged = "";  // never in the log
    QStringList stays{};  // other entries left in the folder
};

class SharedFolder : public testing::TestWithParam<SharedCase> {
protected:
    static void SetUpTestSuite()
    {
        server = new PackageServer();
        maker = &testKey(QStringLiteral("maker"));
        stranger = &testKey(QStringLiteral("stranger"));
        makePackage(server->file(kVersion), {{QStringLiteral("seKvr550.exe"), "the office's release"},
                                              {QStringLiteral("dados/leia.txt"), "5532y"}});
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
    // A neighbour that keeps its lock alive until it publishes.
    std::thread liveNeighbour(const QString& lock, int seconds, const QDateTime& skewedNow, bool publishes)
    {
        return std::thread([this, lock, seconds, skewedNow, publishes] {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < seconds * 1000) {
                writeFile(lock, lockOf(QStringLiteral("PC-07"), skewedNow.addMSecs(clock.elapsed())));
                QThread::msleep(200);
            }
            if (publishes) {
                publishTheMakersPackage();
                QFile::remove(lock);
            }
        });
    }
    static QByteArray lockOf(const QString& computer, const QDateTime& time)
    {
        return "computer=" + computer.toUtf8() + "\npid=4242\ntime=" + time.toString(Qt::ISODateWithMs).toUtf8() + '\n';
    }

    static PackageServer* server;
    static const MinisignKey* maker;
    static const MinisignKey* stranger;
    Workstation ws;
    QString shared = ws.path(QStringLiteral("office/share"));
    QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
    qsizetype requestsBefore = packageBodies();
};
PackageServer* SharedFolder::server = nullptr;
const MinisignKey* SharedFolder::maker = nullptr;
const MinisignKey* SharedFolder::stranger = nullptr;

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
    case Before::SkewedLiveLock:
        releaser = liveNeighbour(package + QStringLiteral(".lock"), 2, QDateTime::currentDateTimeUtc().addSecs(-180), true);
        break;
    case Before::EmptyLock:
        writeFile(package + QStringLiteral(".lock"), {});
        break;
    case Before::SignatureFolder:
        writeFile(package, "not a package");
        QDir().mkpath(package + QStringLiteral(".minisig"));
        break;
    case Before::HugeSignature:
    case Before::HugePackage: {
        publishTheMakersPackage();
        QFile huge(c.before == Before::HugeSignature ? package + QStringLiteral(".minisig") : package);
        ASSERT_TRUE(huge.open(QIODevice::ReadWrite));
        ASSERT_TRUE(huge.resize(c.before == Before::HugeSignature ? qint64(1) << 30 : (qint64(4096) << 20) + 1));
        break;
    }
    case Before::FifoLock:
        ASSERT_EQ(::mkfifo(QFile::encodeName(package + QStringLiteral(".lock")).constData(), 0600), 0);
        break;
    case Before::LinkedLock:
        writeFile(ws.path(QStringLiteral("elsewhere.txt")), "not the share's");
        ASSERT_TRUE(QFile::link(ws.path(QStringLiteral("elsewhere.txt")), package + QStringLiteral(".lock")));
        break;
    case Before::OtherVersions: {
        releaser = liveNeighbour(inShared(QStringLiteral("update_kvrv5531a.7z.lock")), 4, QDateTime::currentDateTimeUtc(),
                                 false);
        writeFile(inShared(QStringLiteral("update_kvrv5531a.7z.PC-09-77.tmp")), "under way");
        writeFile(inShared(QStringLiteral("update_kvrv5530z.7z.lock")), lockOf(QStringLiteral("PC-03"), {}));
        writeFile(inShared(QStringLiteral("update_kvrv5530z.7z")), "an old release");
        QFile old(inShared(QStringLiteral("update_kvrv5530z.7z.lock")));
        ASSERT_TRUE(old.open(QIODevice::ReadWrite));
        ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addSecs(-600), QFileDevice::FileModificationTime));
        break;
    }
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

    Timing timing = fastTiming();
    timing.sharedStale = std::chrono::seconds(3);
    auto window = ws.window(timing);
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
    // Nothing of the exchange stays behind: no lock, no file half written;
    // what is not the updater's to remove stays.
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
    left.removeIf([&](const QString& name) { return c.stays.contains(name); });
    for (const QString& name : left)
        EXPECT_TRUE(name == QStringLiteral("update_kvrv5532y.7z") || name == QStringLiteral("update_kvrv5532y.7z.minisig"))
            << name;
    for (const QString& name : c.stays)
        EXPECT_TRUE(QFileInfo::exists(inShared(name)) || QFileInfo(inShared(name)).isSymLink()) << name;
    const QString written = QString::fromUtf8(readFile(log));
    EXPECT_TRUE(written.contains(QString::fromUtf8(c.logged).replace(QStringLiteral("{folder}"), folder))) << written;
    if (*c.unlogged) {
        EXPECT_FALSE(written.contains(QString::fromUtf8(c.unlogged))) << written;
    }
    // Why the folder cannot be used is said once a run.
    EXPECT_LE(written.count(QStringLiteral("the shared folder cannot be used")), 1) << written;
    if (c.before == Before::FreshLockReleased) {
        EXPECT_TRUE(written.contains(QStringLiteral("bytes from the shared folder %1").arg(folder))) << written;
        const QString tip = window->findChild<QSystemTrayIcon*>()->toolTip();
        EXPECT_TRUE(tip.endsWith(QStringLiteral(" - aguardando PC-07 baixar update_kvrv5532y.7z"))) << tip;
    }
    if (c.before == Before::LinkedLock) {
        EXPECT_EQ(readFile(ws.path(QStringLiteral("elsewhere.txt"))), "not the share's");
    }
    if (c.before == Before::OtherVersions) {
        EXPECT_FALSE(QFileInfo::exists(inShared(QStringLiteral("update_kvrv5530z.7z.lock"))));
        EXPECT_FALSE(QFileInfo::exists(inShared(QStringLiteral("update_kvrv5530z.7z"))));
    }
    if (c.publishes) {  // the second cycle, on the installed version, asked the service for nothing
        EXPECT_TRUE(written.contains(QStringLiteral("5532y is installed; the service is asked again at"))) << written;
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
    {"StaleLockTakenOver", Before::StaleLock, true, true, "took over the shared folder's lock of PC-07, unchanged for 3 s"},
    // Another computer's clock says nothing here: a lock that changes is alive.
    {"SkewedClockLiveLock", Before::SkewedLiveLock, false, true, " s for PC-07 to download update_kvrv5532y.7z",
     "took over"},
    {"EmptyLockWatched", Before::EmptyLock, true, true,
     "took over the shared folder's lock of (a lock naming nobody), unchanged for 3 s"},
    {"SignatureNameIsAFolder", Before::SignatureFolder, true, false,
     "the shared folder's \"{folder}/update_kvrv5532y.7z.minisig\" is not a plain file (a folder, link, FIFO or device): "
     "not trusted, and update_kvrv5532y.7z cannot be published there",
     "published update_kvrv5532y.7z", {QStringLiteral("update_kvrv5532y.7z.minisig")}},
    {"SignatureLargerThanADownload", Before::HugeSignature, true, true,
     "the shared folder's update_kvrv5532y.7z is not used: cannot read \"{folder}/update_kvrv5532y.7z.minisig\": it is "
     "larger than 65536 bytes"},
    {"PackageLargerThanTheLimit", Before::HugePackage, true, true,
     "the shared folder's update_kvrv5532y.7z is not used: cannot read \"{folder}/update_kvrv5532y.7z\": it is larger "
     "than 4294967296 bytes"},
    {"LockIsAFifo", Before::FifoLock, true, false,
     "the shared folder cannot be used (\"{folder}/update_kvrv5532y.7z.lock\" is not a plain file", "published",
     {QStringLiteral("update_kvrv5532y.7z.lock")}},
    {"LockIsALink", Before::LinkedLock, true, false,
     "the shared folder cannot be used (\"{folder}/update_kvrv5532y.7z.lock\" is not a plain file", "published",
     {QStringLiteral("update_kvrv5532y.7z.lock")}},
    // A neighbour's live lock and file under way stay; a stale lock and an old release go.
    {"OtherVersionsCleanedUp", Before::OtherVersions, true, true, "published update_kvrv5532y.7z to the shared folder", "",
     {QStringLiteral("update_kvrv5531a.7z.lock"), QStringLiteral("update_kvrv5531a.7z.PC-09-77.tmp")}},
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

// While its transfer runs, the holder rewrites its lock, which keeps the
// others from taking it over; a failed download releases it.
TEST(SharedFolderLock, IsTouchedWhileHeldAndReleasedWhenTheDownloadFails)
{
    QTemporaryDir share;
    const sharedfolder::Folder folder(share.path());
    const QString lock = folder.lock(kVersion);
    {
        sharedfolder::Exchange exchange(folder, kVersion, {std::chrono::minutes(2), std::chrono::milliseconds(0), {}},
                                        {[] {}, [](const sharedfolder::Holder&) {},
                                         [](const QString&) {}});
        ASSERT_FALSE(exchange.take());  // nothing there: this workstation downloads, holding the lock
        const std::optional<sharedfolder::Holder> taken = folder.holder(kVersion);
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->isThisProcess());
        QThread::msleep(5);
        exchange.touchIfDue();
        const std::optional<sharedfolder::Holder> touched = folder.holder(kVersion);
        ASSERT_TRUE(touched);
        EXPECT_TRUE(touched->isThisProcess());
        EXPECT_NE(touched->text, taken->text);
    }
    EXPECT_FALSE(QFile::exists(lock));
}

// A lock that is no longer this workstation's, because a link or another's
// lock stands in its place, is neither written through, nor refreshed, nor
// removed: the log says so once.
TEST(SharedFolderLock, NoLongerOwnIsLeftAlone)
{
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"a link to a file elsewhere", true}, {"another workstation's lock", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir share;
        const sharedfolder::Folder folder(share.path());
        const QString lock = folder.lock(kVersion);
        const QString elsewhere = share.filePath(QStringLiteral("elsewhere.txt"));
        writeFile(elsewhere, "someone's file");
        QStringList logged;
        {
            sharedfolder::Exchange exchange(folder, kVersion, {std::chrono::minutes(2), std::chrono::milliseconds(0), {}},
                                            {[] {}, [](const sharedfolder::Holder&) {},
                                             [&](const QString& line) { logged.append(line); }});
            ASSERT_FALSE(exchange.take());
            QFile::remove(lock);
            if (c.link)
                ASSERT_TRUE(QFile::link(elsewhere, lock));
            else
                writeFile(lock, "computer=PC-09\npid=12\ntime=2026-12-17T09:00:00Z\n");
            const QByteArray before = readFile(lock);
            exchange.touchIfDue();
            exchange.touchIfDue();
            exchange.publish(elsewhere, elsewhere, {kVersion});
            EXPECT_EQ(readFile(lock), before);
        }
        EXPECT_EQ(readFile(elsewhere), "someone's file");
        EXPECT_EQ(QFileInfo(lock).isSymLink(), c.link);
        EXPECT_TRUE(QFileInfo::exists(lock));
        EXPECT_EQ(logged.filter(QStringLiteral("is no longer this workstation's: left alone")).size(), 1)
            << logged.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logged.filter(QStringLiteral("published")).isEmpty()) << logged.join(QLatin1Char('\n')).toStdString();
    }
}

}  // namespace

namespace {

// The exchange's decisions on a real folder, one case a state of the folder
// and of the neighbour who holds its lock: what take() decides, how often it
// waits, what it logs, and whose lock is there after.
TEST(SharedFolderExchange, DecidesFromWhatTheFolderHolds)
{
    enum class Neighbour { None, Publishes, Gone, Busy, Folder, ThisProcess };
    const struct {
        const char* name;
        QByteArray published;  // the package in the folder, "" for none
        Neighbour neighbour;
        bool taken;
        int waits;
        const char* logged;
        bool heldAfter;  // this process holds the lock after
    } cases[] = {
        {"empty folder", "", Neighbour::None, false, 0, "", true},
        {"good publication", "good", Neighbour::None, true, 0, "", false},
        {"bad publication", "bad", Neighbour::None, false, 0, "update_kvrv5532y.7z is not used: a bad package", true},
        {"neighbour publishes", "", Neighbour::Publishes, true, 2, "waited 0 s for PC-07 to download", false},
        {"neighbour gone", "", Neighbour::Gone, false, -1, "took over the shared folder's lock of PC-07", true},
        {"neighbour busy past the longest wait", "", Neighbour::Busy, false, -1,
         "for PC-07 to download update_kvrv5532y.7z: downloading it here", false},
        {"a folder under the lock's name", "", Neighbour::Folder, false, 0, "", false},
        {"this process's own lock", "", Neighbour::ThisProcess, false, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir share;
        const sharedfolder::Folder folder(share.path());
        const QString lock = folder.lock(kVersion);
        const auto publish = [&](const QByteArray& package) {
            writeFile(folder.signature(kVersion), "signature");
            writeFile(folder.package(kVersion), package);
        };
        if (!c.published.isEmpty())
            publish(c.published);
        const QByteArray theirs = "computer=PC-07\npid=4242\ntime=2026-12-17T09:00:00Z\n";
        switch (c.neighbour) {
        case Neighbour::None:
            break;
        case Neighbour::Publishes:
        case Neighbour::Gone:
        case Neighbour::Busy:
            writeFile(lock, theirs);
            break;
        case Neighbour::Folder:
            QDir().mkpath(lock);
            break;
        case Neighbour::ThisProcess:
            writeFile(lock, "computer=" + QSysInfo::machineHostName().toUtf8() + "\npid=" +
                                QByteArray::number(QCoreApplication::applicationPid()) + "\n");
            break;
        }
        QStringList logged;
        int waits = 0;
        const sharedfolder::Exchange::Hooks hooks{
            [&] {
                if (readFile(folder.package(kVersion)) != "good")
                    throw KvrError(QStringLiteral("a bad package"));
            },
            [&](const sharedfolder::Holder& holder) {
                EXPECT_EQ(holder.computer, QStringLiteral("PC-07"));
                ++waits;
                if (c.neighbour == Neighbour::Publishes && waits == 2) {
                    publish("good");
                    QFile::remove(lock);
                }
                if (c.neighbour == Neighbour::Busy)  // its download goes on: the lock changes
                    writeFile(lock, theirs + QByteArray::number(waits));
                QThread::msleep(20);
            },
            [&](const QString& line) { logged.append(line); }};
        bool taken = false;
        std::optional<sharedfolder::Holder> after;
        {
            sharedfolder::Exchange exchange(folder, kVersion,
                                            {std::chrono::milliseconds(150), std::chrono::seconds(30),
                                             std::chrono::milliseconds(c.neighbour == Neighbour::Busy ? 300 : 60000)},
                                            hooks);
            taken = exchange.take();
            after = QFileInfo(lock).isFile() ? folder.holder(kVersion) : std::nullopt;
            EXPECT_EQ(exchange.trouble().isEmpty(), c.neighbour != Neighbour::Folder) << exchange.trouble().toStdString();
        }
        EXPECT_EQ(taken, c.taken);
        if (c.waits >= 0) {
            EXPECT_EQ(waits, c.waits);
        } else {
            EXPECT_GT(waits, 1);
        }
        const QString all = logged.join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.logged))) << all.toStdString();
        EXPECT_EQ(after && after->isThisProcess(), c.heldAfter);
        // A lock this process held is released when the exchange ends; another's stays.
        if (c.neighbour == Neighbour::Busy) {
            EXPECT_TRUE(QFileInfo(lock).isFile());
        }
        if (c.heldAfter) {
            EXPECT_FALSE(QFileInfo::exists(lock));
        }
    }
}

}  // namespace
