// The maker's release index as the updater takes it, against the tests'
// HTTPS service and a real shared folder, with publications made by the
// publishing command's own code and keys made by minisign.
#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/lookschedule.h"
#include "fetching/packagedownload.h"
#include "fetching/packagestore.h"
#include "fetching/releaseindex.h"
#include "publishing/publication.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");
const QString kReason = QStringLiteral("relatórios de ICMS errados; use 5532z");

struct NoSink : fetching::DownloadSink {
    void transferred(const QString&, qint64, qint64) override {}
    void transferEnded() override {}
    void waiting(const QString&, const QString&) override {}
};

class ReleaseIndex : public testing::Test {
public:
    static void SetUpTestSuite()
    {
        keys = new QTemporaryDir();
        maker = new MinisignKey(keys->filePath(QStringLiteral("maker")));
    }
    static void TearDownTestSuite()
    {
        delete maker;
        delete keys;
    }
    void SetUp() override
    {
        ws.locations.downloadBase = server.base();
        ws.locations.caBundle = server.caFile();
        ws.locations.trustedKeys = maker->publicKey();
        writeFile(ws.locations.settingsFile, "[ConexaoTorvalisk]\r\nHostname=x\r\n");
        kvrlog::install(ws.path(QStringLiteral("AtualizaKVR.log")));
        publish(kVersion);
    }
    void TearDown() override { kvrlog::install(QString()); }

    publication::Maker makerIn(const QString& folder) const
    {
        // Each publication a serial of its own.
        return publishingWith(*maker, folder, QDateTime::currentSecsSinceEpoch() + published++);
    }
    void publish(const QString& version)
    {
        const QString release = ws.path(QStringLiteral("release-") + version);
        writeFile(release + QStringLiteral("/seKvr550.exe"), "program " + version.toUtf8());
        publication::publish(makerIn(server.root()), version, release);
    }
    void withdraw(const QString& version) { publication::withdraw(makerIn(server.root()), version, kReason); }
    QString onService(const QString& name) const { return server.root() + QLatin1Char('/') + name; }
    // The service's index and its signature, as they stand now, to serve again later.
    struct Pair {
        QByteArray index, signature;
    };
    Pair served() const
    {
        return {readFile(onService(releaseindex::fileName())), readFile(onService(releaseindex::signatureName()))};
    }
    void serve(const Pair& pair) const
    {
        writeFile(onService(releaseindex::fileName()), pair.index);
        writeFile(onService(releaseindex::signatureName()), pair.signature);
    }
    void shareThrough(const QString& folder) const
    {
        writeFile(ws.locations.settingsFile, QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(folder).toUtf8());
    }

    // One run of the download step, as a fresh start of the updater.
    QString runStep(fetching::Need need = fetching::Need::Install, const Locations* at = nullptr,
                    Timing timing = fastTiming())
    {
        trust::Trust trust(maker->publicKey());
        fetching::PackageDownload download(at ? *at : ws.locations, timing, trust,
                                           [](const QString&) { return true; }, QStringLiteral("step"));
        NoSink sink;
        return errorOf([&] { download.run(kVersion, QStringLiteral("5531b"), need, sink); });
    }
    qsizetype asked(const QString& name) const
    {
        return server.requests().filter(QStringLiteral(" /downloads/Kvr550/Atualizacao/%1 ").arg(name)).size();
    }
    QString log() const { return QString::fromUtf8(readFile(ws.path(QStringLiteral("AtualizaKVR.log")))); }
    bool minisignVerifies(const QString& file) const
    {
        QProcess minisign;
        minisign.start(QStringLiteral("minisign"), {QStringLiteral("-Vqm"), file, QStringLiteral("-p"), maker->publicKeyFile()});
        return minisign.waitForFinished(10000) && minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0;
    }
    qint64 keptSerial() const
    {
        return releaseindex::parse(readFile(ws.locations.packageDir + releaseindex::fileName())).serial;
    }

    static QTemporaryDir* keys;
    static MinisignKey* maker;
    static inline qint64 published = 0;
    PackageServer server;
    Workstation ws;
};
QTemporaryDir* ReleaseIndex::keys = nullptr;
MinisignKey* ReleaseIndex::maker = nullptr;

TEST_F(ReleaseIndex, APackageTheIndexListsIsTakenAndTheIndexKept)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server.file(kVersion)));
    const qint64 serial = releaseindex::parse(readFile(onService(releaseindex::fileName()))).serial;
    EXPECT_EQ(keptSerial(), serial);
    EXPECT_TRUE(log().contains(QStringLiteral("atualizakvr-index.json: serial %1 accepted from the service").arg(serial)))
        << log();
    // The next run asks for the index's signature only: the index is unchanged.
    const qsizetype indexes = asked(releaseindex::fileName());
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(asked(releaseindex::fileName()), indexes);
}

// The maker withdraws a release the database still asks for: refused, with
// the maker's reason, before any package is fetched; an old index replayed
// afterwards does not bring it back.
TEST_F(ReleaseIndex, AWithdrawnReleaseIsRefusedAndAnOldIndexReplayedDoesNotBringItBack)
{
    const QByteArray oldIndex = readFile(onService(releaseindex::fileName()));
    const QByteArray oldSignature = readFile(onService(releaseindex::signatureName()));
    withdraw(kVersion);
    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    EXPECT_EQ(asked(packageFileName(kVersion)), 0);
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));

    writeFile(onService(releaseindex::fileName()), oldIndex);
    writeFile(onService(releaseindex::signatureName()), oldSignature);
    Timing lookNow = fastTiming();
    lookNow.serviceLook = std::chrono::milliseconds(0);
    const QString replayed = runStep(fetching::Need::Install, nullptr, lookNow);
    EXPECT_TRUE(replayed.startsWith(QStringLiteral("The release index atualizakvr-index.json from the service is older "
                                                   "than the one this workstation accepted before")))
        << replayed;
    EXPECT_EQ(asked(packageFileName(kVersion)), 0);
    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);
}

struct Tampering {
    const char* name;
    std::function<void(ReleaseIndex&)> change;
    const char* refusal;
};

class ReleaseIndexTampered : public ReleaseIndex, public testing::WithParamInterface<Tampering> {
public:
    void flipByte(const QString& file, qsizetype at)
    {
        QByteArray bytes = readFile(file);
        bytes[at] = char(bytes[at] ^ 0x01);
        writeFile(file, bytes);
    }
    // A package the maker did sign, but not the one the index lists.
    void resignedOtherPackage()
    {
        makePackage(server.file(kVersion), {{QStringLiteral("seKvr550.exe"), "another build"}});
        maker->sign(server.file(kVersion));
    }
};

TEST_P(ReleaseIndexTampered, IsRefusedAndNothingIsLeftToInstall)
{
    GetParam().change(*this);
    const QString error = runStep();
    EXPECT_TRUE(error.contains(QString::fromUtf8(GetParam().refusal))) << error;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
    // Nor anything of a refused index.
    EXPECT_TRUE(QDir(ws.locations.packageDir).entryList({QStringLiteral("atualizakvr-index.json*.new*")}, QDir::Files).isEmpty());
}

const Tampering kTampered[] = {
    {"IndexByte", [](ReleaseIndex& t) { static_cast<ReleaseIndexTampered&>(t).flipByte(t.onService(releaseindex::fileName()), 40); },
     "The release index atualizakvr-index.json from the service is refused: The signature of the file"},
    {"PackageByte", [](ReleaseIndex& t) { static_cast<ReleaseIndexTampered&>(t).flipByte(t.server.file(kVersion), 100); },
     "The signature of the update package update_kvrv5532y.7z does not match it"},
    {"SignedButNotListed", [](ReleaseIndex& t) { static_cast<ReleaseIndexTampered&>(t).resignedOtherPackage(); },
     "The update package update_kvrv5532y.7z is not the one the release index lists"},
};

INSTANTIATE_TEST_SUITE_P(Table, ReleaseIndexTampered, testing::ValuesIn(kTampered), ByName());

TEST_F(ReleaseIndex, AServiceWithoutAnIndexWorksAsBefore)
{
    QFile::remove(onService(releaseindex::fileName()));
    QFile::remove(onService(releaseindex::signatureName()));
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server.file(kVersion)));
    EXPECT_TRUE(log().contains(QStringLiteral("the service has no release index"))) << log();
}

// The office's first workstation publishes the index beside the package; the
// next takes both from the shared folder, and a withdrawal it brings.
TEST_F(ReleaseIndex, TheSharedFolderCarriesTheIndex)
{
    QTemporaryDir share;
    shareThrough(share.path());
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(share.filePath(releaseindex::fileName())), readFile(onService(releaseindex::fileName())));

    Workstation second;
    Locations at = ws.locations;
    at.packageDir = second.locations.packageDir;
    const qsizetype before = server.requests().size();
    EXPECT_EQ(runStep(fetching::Need::Install, &at), QStringLiteral("(no error)"));
    // Of the service, only the index's signature: the neighbour's index is its latest.
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(asked(releaseindex::signatureName()), 2);
    EXPECT_EQ(readFile(at.packageDir + releaseindex::fileName()), readFile(onService(releaseindex::fileName())));

    // A withdrawal reaching the folder is obeyed by a workstation that has
    // not yet installed the release.
    withdraw(kVersion);
    for (const QString& name : {releaseindex::fileName(), releaseindex::signatureName()})
        writeFile(share.filePath(name), readFile(onService(name)));
    Workstation third;
    at.packageDir = third.locations.packageDir;
    EXPECT_EQ(runStep(fetching::Need::Install, &at), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    // An index there that is not the maker's is not taken, and said so.
    writeFile(share.filePath(releaseindex::fileName()), "{\"serial\": 999999999999}");
    Workstation fourth;
    at.packageDir = fourth.locations.packageDir;
    runStep(fetching::Need::Install, &at);
    EXPECT_TRUE(log().contains(QStringLiteral("the shared folder's release index is not taken"))) << log();
}

// The maker withdraws a release after a workstation published it in the
// office's folder with the index of that moment: the next workstation asks
// the service for the index's signature before it takes anything, learns of
// the withdrawal and puts the newer index in the folder; one that cannot
// reach the service takes nothing. An installed workstation's hourly look
// puts a newer index there too.
TEST_F(ReleaseIndex, TheSharedFolderNeverCarriesAWithdrawnReleaseToAWorkstation)
{
    QTemporaryDir share;
    shareThrough(share.path());
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const QByteArray before = readFile(share.filePath(releaseindex::fileName()));
    withdraw(kVersion);
    ASSERT_EQ(readFile(share.filePath(releaseindex::fileName())), before);

    Workstation offline;
    Locations at = ws.locations;
    at.packageDir = offline.locations.packageDir;
    at.downloadBase = QStringLiteral("https://localhost:%1").arg(freePort());
    writeFile(at.workstationFile(QStringLiteral("atualizakvr-serial.txt")), "1\n");  // it met an index before
    const QString cut = runStep(fetching::Need::Install, &at);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("The maker's release index could not be checked with the service (its "
                                              "signature could not be fetched: ")))
        << cut;
    EXPECT_TRUE(cut.endsWith(QStringLiteral("5532y is not installed before it is"))) << cut;
    EXPECT_FALSE(QFileInfo::exists(at.packagePath(kVersion)));

    Workstation second;
    at = ws.locations;
    at.packageDir = second.locations.packageDir;
    const qsizetype packages = asked(packageFileName(kVersion));
    EXPECT_EQ(runStep(fetching::Need::Install, &at), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    EXPECT_EQ(asked(packageFileName(kVersion)), packages);
    EXPECT_FALSE(QFileInfo::exists(at.packagePath(kVersion)));
    EXPECT_EQ(readFile(share.filePath(releaseindex::fileName())), readFile(onService(releaseindex::fileName())));

    // The installed first workstation's look, when due, publishes what it learns.
    writeFile(share.filePath(releaseindex::fileName()), before);
    publish(QStringLiteral("5532z"));
    Timing due = fastTiming();
    due.serviceLook = std::chrono::milliseconds(0);
    EXPECT_EQ(runStep(fetching::Need::Recheck, nullptr, due), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(share.filePath(releaseindex::fileName())), readFile(onService(releaseindex::fileName())));
    EXPECT_EQ(readFile(share.filePath(releaseindex::signatureName())), readFile(onService(releaseindex::signatureName())));
}

// The kept index is put in place by renames; whichever of them a stop came
// after, the next run holds an index the maker's key verifies, or fetches
// the service's: never none while the service has one.
struct HalfKept {
    const char* name;
    bool newSignature;   // the new signature already under its name
    bool newIndexAside;  // the new index under its name for the moment between
    bool folderAside = false;  // a folder stands under that name
};

class ReleaseIndexHalfKept : public ReleaseIndex, public testing::WithParamInterface<HalfKept> {};

TEST_P(ReleaseIndexHalfKept, IsFinishedOrFetchedAgain)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const QString kept = ws.locations.packageDir + releaseindex::fileName();
    withdraw(kVersion);
    const QByteArray newIndex = readFile(onService(releaseindex::fileName()));
    if (GetParam().newSignature)
        writeFile(kept + QStringLiteral(".minisig"), readFile(onService(releaseindex::signatureName())));
    if (GetParam().newIndexAside)
        writeFile(kept + QStringLiteral(".placing"), newIndex);
    if (GetParam().folderAside)
        writeFile(kept + QStringLiteral(".placing/inside"), "a folder");
    const qsizetype indexes = asked(releaseindex::fileName());

    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    EXPECT_EQ(readFile(kept), newIndex);
    EXPECT_TRUE(minisignVerifies(kept));
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral(".placing")));
    // A pair finished in place needs no second fetch; any other is fetched.
    EXPECT_EQ(asked(releaseindex::fileName()), indexes + (GetParam().newSignature && GetParam().newIndexAside ? 0 : 1));
}

const HalfKept kHalfKept[] = {
    {"StoppedAfterTheIndexWentAside", false, true},
    {"StoppedAfterTheSignatureMoved", true, true},
    {"NewSignatureBesideTheOldIndex", true, false},
    {"AFolderUnderTheAsideName", false, false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, ReleaseIndexHalfKept, testing::ValuesIn(kHalfKept), ByName());

// The highest serial accepted outlives the kept index: a package folder
// cleaned out does not let the service's older index back in.
TEST_F(ReleaseIndex, AKeptIndexDeletedDoesNotLowerTheSerial)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const Pair before = served();
    withdraw(kVersion);
    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    const qint64 serial = keptSerial();
    const Pair withdrawal = served();

    QDir(ws.locations.packageDir).removeRecursively();
    QDir().mkpath(ws.locations.packageDir);  // no Versoes either: the serial is beside the workstation's files
    writeFile(ws.locations.workstationFile(QStringLiteral("atualizakvr-serial.txt")), QByteArray::number(serial) + "\n");
    serve(before);
    const QString replayed = runStep();
    EXPECT_EQ(replayed, QStringLiteral("The release index atualizakvr-index.json from the service is older than the one "
                                       "this workstation accepted before (serial %1): it is not taken")
                            .arg(serial));
    EXPECT_EQ(asked(packageFileName(kVersion)), 1);

    // The index of that very serial is taken again.
    serve(withdrawal);
    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);
    EXPECT_EQ(keptSerial(), serial);
}

// The record of the highest serial, damaged, refuses every index until it
// is mended: read as 0 it would let an older index back in, read too high it
// would refuse every index with no word of why.
struct DamagedFloor {
    const char* name;
    QByteArray content;  // empty: a folder
};

class ReleaseIndexDamagedFloor : public ReleaseIndex, public testing::WithParamInterface<DamagedFloor> {};

TEST_P(ReleaseIndexDamagedFloor, RefusesEveryIndexNamingIt)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const Pair before = served();
    withdraw(kVersion);
    EXPECT_EQ(runStep(), QStringLiteral("the maker withdrew 5532y: ") + kReason);

    for (const QString& name : QDir(ws.locations.packageDir).entryList(QDir::Files))
        QFile::remove(ws.locations.packageDir + name);  // the package folder cleaned
    const QString floor = ws.locations.workstationFile(QStringLiteral("atualizakvr-serial.txt"));
    QFile::remove(floor);
    if (GetParam().content.isEmpty())
        QDir().mkpath(floor);
    else
        writeFile(floor, GetParam().content);
    serve(before);
    EXPECT_EQ(runStep(), QStringLiteral("\"%1\" is damaged: it must hold the serial of the last release index this "
                                        "workstation accepted; nothing is installed before it is mended")
                             .arg(floor));
    EXPECT_EQ(asked(packageFileName(kVersion)), 1);
}

const DamagedFloor kDamagedFloors[] = {
    {"Junk", "not a serial\n"},
    {"CutShort", "17"},
    {"PastTheHighestSerial", "9223372036854775807\n"},
    {"AFolder", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, ReleaseIndexDamagedFloor, testing::ValuesIn(kDamagedFloors), ByName());

// A service that stops answering for its index hides the withdrawals from a
// workstation that met one: it installs nothing then.
TEST_F(ReleaseIndex, AnIndexThatWentFromTheServiceIsNoLeaveToInstall)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    QFile::remove(ws.locations.packagePath(kVersion));
    withdraw(kVersion);
    QFile::remove(onService(releaseindex::signatureName()));
    EXPECT_EQ(runStep(), QStringLiteral("The maker's release index could not be checked with the service (the service "
                                        "has no release index, though this workstation accepted one before): 5532y is "
                                        "not installed before it is"));
    EXPECT_EQ(asked(packageFileName(kVersion)), 1);
}

// An index in the office's folder counts only once the maker's signature is
// checked: a forged one claiming the highest serial is replaced by the first
// workstation that has the service's, and said once.
TEST_F(ReleaseIndex, AForgedIndexInTheSharedFolderIsReplaced)
{
    QTemporaryDir share;
    shareThrough(share.path());
    QByteArray forged = readFile(onService(releaseindex::fileName()));
    forged.replace(QByteArray::number(releaseindex::parse(forged).serial), "9007199254740992");
    writeFile(share.filePath(releaseindex::fileName()), forged);
    writeFile(share.filePath(releaseindex::signatureName()), readFile(onService(releaseindex::signatureName())));

    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(share.filePath(releaseindex::fileName())), readFile(onService(releaseindex::fileName())));
    Workstation second;
    Locations at = ws.locations;
    at.packageDir = second.locations.packageDir;
    EXPECT_EQ(runStep(fetching::Need::Install, &at), QStringLiteral("(no error)"));
    EXPECT_EQ(log().count(QStringLiteral("the shared folder's release index is not taken")), 1) << log();
}

// The service sends far more than the index lists for the package: the
// transfer stops at the listed size, it does not fetch it all to refuse it.
TEST_F(ReleaseIndex, ATransferStopsAtTheSizeTheIndexLists)
{
    const qint64 listed = releaseindex::parse(readFile(onService(releaseindex::fileName()))).find(kVersion)->size;
    writeFile(server.file(kVersion), QByteArray(40 << 20, 'x'));
    const QString error = runStep();
    EXPECT_TRUE(error.contains(QStringLiteral("The file is larger than the %1 bytes the release index lists; the transfer "
                                              "was stopped")
                                   .arg(listed)))
        << error;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
    EXPECT_LE(QFileInfo(packagestore::partPath(ws.locations.packagePath(kVersion))).size(), listed);
    EXPECT_FALSE(log().contains(QStringLiteral("bytes received"))) << log();
}

// An installed version asks the service at most once an interval, kept
// across runs; a withdrawal it learns of is logged, the installation stays.
TEST_F(ReleaseIndex, AnInstalledVersionAsksAtMostOnceAnInterval)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const qsizetype before = server.requests().size();
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(runStep(fetching::Need::Recheck), QStringLiteral("(no error)"));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(log().contains(QStringLiteral("5532y is installed; the service is asked again at"))) << log();

    withdraw(kVersion);
    Timing due = fastTiming();
    due.serviceLook = std::chrono::milliseconds(0);
    EXPECT_EQ(runStep(fetching::Need::Recheck, nullptr, due), QStringLiteral("(no error)"));
    EXPECT_EQ(server.requests().size(), before + 2);  // the index's signature, then the index
    EXPECT_EQ(asked(packageFileName(kVersion)), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("the maker withdrew 5532y, installed here: ") + kReason)) << log();
}

// When the last look falls due: its interval after the last look, kept in
// a file, and never before the run's own moment; a last look in the future
// (another clock) holds nothing back.
TEST(LookSchedule, FallsDueAnIntervalAfterTheLastLookAtTheRunsOwnMoment)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("look.txt"));
    const auto hour = std::chrono::hours(1);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
        fetching::LookSchedule noRecord(file, hour, std::chrono::minutes(10));
        EXPECT_FALSE(noRecord.due(now));
        EXPECT_TRUE(noRecord.due(now.addSecs(601)));
        noRecord.looked(now);
        EXPECT_FALSE(noRecord.due(now.addSecs(3599)));
        EXPECT_TRUE(noRecord.due(now.addSecs(3600)));
    }
    fetching::LookSchedule nextRun(file, hour, std::chrono::milliseconds(0));
    EXPECT_FALSE(nextRun.due(now.addSecs(1800)));
    EXPECT_TRUE(nextRun.due(now.addSecs(3600)));
    writeFile(file, now.addDays(30).toString(Qt::ISODateWithMs).toLatin1());
    fetching::LookSchedule skewed(file, hour, std::chrono::milliseconds(0));
    EXPECT_TRUE(skewed.due(QDateTime::currentDateTimeUtc()));
    writeFile(file, "not a time\x01");
    fetching::LookSchedule garbled(file, hour, std::chrono::milliseconds(0));
    EXPECT_TRUE(garbled.due(QDateTime::currentDateTimeUtc()));
}

// The index's text as the updater reads it: whole numbers exactly, and no
// file named twice, in any case, by releases and deltas together.
struct IndexText {
    const char* name;
    const char* releases;  // the list's JSON
    const char* deltas;
    const char* serial;
    const char* refusal;  // empty: taken
};

class ReleaseIndexText : public testing::TestWithParam<IndexText> {};

TEST_P(ReleaseIndexText, IsTakenOrRefusedWithTheReason)
{
    const IndexText& c = GetParam();
    const QByteArray text = QByteArray("{\"serial\": ") + c.serial + ", \"made\": \"2026-12-16T12:00:00Z\", \"releases\": [" +
                            c.releases + "], \"deltas\": [" + c.deltas + "]}";
    const QString error = errorOf([&] { releaseindex::parse(text); });
    if (QByteArray(c.refusal).isEmpty()) {
        EXPECT_EQ(error, QStringLiteral("(no error)"));
    } else {
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.refusal))) << error;
    }
}

#define KVR_SHA "\"sha256\": \"" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" "\""
#define KVR_RELEASE(v) "{\"version\": \"" v "\", \"package\": \"update_kvrv" v ".7z\", \"size\": 10, " KVR_SHA "}"
#define KVR_DELTA(b, t) \
    "{\"base\": \"" b "\", \"target\": \"" t "\", \"package\": \"update_kvrv" b "_" t ".7z\", \"size\": 5, " KVR_SHA \
    ", \"relies\": []}"

const IndexText kIndexTexts[] = {
    {"ReleasesAndADelta", KVR_RELEASE("5532x") ", " KVR_RELEASE("5532y"), KVR_DELTA("5532x", "5532y"), "7", ""},
    {"AReleaseNamedAsADelta", KVR_RELEASE("5532x") ", " KVR_RELEASE("5532y") ", " KVR_RELEASE("5532x_5532y"),
     KVR_DELTA("5532x", "5532y"), "7", "it lists the file update_kvrv5532x_5532y.7z twice"},
    {"TwoReleasesDifferingInCase", KVR_RELEASE("5532y") ", " KVR_RELEASE("5532Y"), "", "7",
     "it lists the file update_kvrv5532Y.7z twice"},
    {"TwoDeltasOfOneName", KVR_RELEASE("a") ", " KVR_RELEASE("b_c") ", " KVR_RELEASE("a_b") ", " KVR_RELEASE("c"),
     KVR_DELTA("a", "b_c") ", " KVR_DELTA("a_b", "c"), "7", "it lists the file update_kvrva_b_c.7z twice"},
    {"TheHighestSerial", KVR_RELEASE("5532y"), "", "9007199254740992", ""},
    {"ASerialPastTheHighest", KVR_RELEASE("5532y"), "", "9007199254740993", "\"serial\" is not a whole number"},
    {"ASerialWithAFraction", KVR_RELEASE("5532y"), "", "7.5", "\"serial\" is not a whole number"},
    {"AVersionEndingInADot", KVR_RELEASE("5532y."), "", "7", "the version \"5532y.\" is not one the updater takes"},
    {"AReasonTurningTheTextAround",
     "{\"version\": \"5532y\", \"package\": \"update_kvrv5532y.7z\", \"size\": 10, " KVR_SHA
     ", \"withdrawn\": \"use 5532z \u202eexe.txt\"}",
     "", "7", "the reason 5532y was withdrawn is not one short line"},
};
#undef KVR_DELTA
#undef KVR_RELEASE
#undef KVR_SHA
INSTANTIATE_TEST_SUITE_P(Table, ReleaseIndexText, testing::ValuesIn(kIndexTexts), ByName());

TEST(ReleaseIndexSerial, IsWrittenAndReadExactly)
{
    releaseindex::Index index;
    index.made = QDateTime::currentDateTimeUtc();
    for (const qint64 serial : {qint64(1), releaseindex::kMaxSerial - 1, releaseindex::kMaxSerial}) {
        index.serial = serial;
        const QByteArray text = releaseindex::serialize(index);
        EXPECT_TRUE(text.contains("\"serial\": " + QByteArray::number(serial) + '\n')) << text.toStdString();
        EXPECT_EQ(releaseindex::parse(text).serial, serial);
    }
}

}  // namespace
