// The maker's keys file in a build with a root: release keys added, revoked
// and replaced, the root moved to the one committed to, and the index's
// expiry, as workstations take them from the tests' HTTPS service and an
// office's shared folder. Keys made by minisign, publications by the
// publishing command's own code with the real 7-Zip.
#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/keysfile.h"
#include "fetching/packagedownload.h"
#include "fetching/releaseindex.h"
#include "fetching/sharedfolder.h"
#include "publishing/keyrotation.h"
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

struct NoSink : fetching::DownloadSink {
    void transferred(const QString&, qint64, qint64) override {}
    void transferEnded() override {}
    void waiting(const QString&, const QString&) override {}
};

QString lineOf(const MinisignKey& key)
{
    return key.publicKey();
}

class KeyRotation : public testing::Test {
public:
    void SetUp() override
    {
        ws.locations.downloadBase = server.base();
        ws.locations.caBundle = server.caFile();
        ws.locations.rootKey = lineOf(testKey(QStringLiteral("root0")));
        ws.locations.nextRoot = QString::fromLatin1(keysfile::digestOf(lineOf(testKey(QStringLiteral("root1")))));
        writeFile(ws.locations.settingsFile, "[ConexaoTorvalisk]\r\nHostname=x\r\n");
        kvrlog::install(ws.path(QStringLiteral("AtualizaKVR.log")));
        keyrotation::addKey(roots(QStringLiteral("root0")), testKey(QStringLiteral("releaseA")).publicKeyFile(),
                            testKey(QStringLiteral("root1")).publicKeyFile());
        publish(kVersion, QStringLiteral("releaseA"));
    }
    void TearDown() override { kvrlog::install(QString()); }

    keyrotation::Roots roots(const QString& root, qint64 shift = 0) const
    {
        keyrotation::Roots r;
        r.folder = server.root();
        r.rootFile = testKey(root).secretKeyFile();
        r.rootPassword = [] { return QByteArray(); };
        r.now = QDateTime::currentSecsSinceEpoch() + shift;
        r.say = [](const QString&) {};
        return r;
    }
    publication::Maker makerWith(const QString& key, qint64 shift = 0)
    {
        return publishingWith(testKey(key), server.root(), QDateTime::currentSecsSinceEpoch() + shift);
    }
    void publish(const QString& version, const QString& key, qint64 shift = 0)
    {
        const QString release = ws.path(QStringLiteral("release-") + version);
        writeFile(release + QStringLiteral("/seKvr550.exe"), "program " + version.toUtf8());
        publication::publish(makerWith(key, shift), version, release);
    }
    QString onService(const QString& name) const { return server.root() + QLatin1Char('/') + name; }
    qsizetype asked(const QString& name) const
    {
        return server.requests().filter(QStringLiteral(" /downloads/Kvr550/Atualizacao/%1 ").arg(name)).size();
    }
    QString log() const { return QString::fromUtf8(readFile(ws.path(QStringLiteral("AtualizaKVR.log")))); }
    qint64 servedSerial() const { return releaseindex::parse(readFile(onService(releaseindex::fileName()))).serial; }
    qint64 keptSerial() const
    {
        return releaseindex::parse(readFile(ws.locations.packageDir + releaseindex::fileName())).serial;
    }
    QByteArray floorFile() const { return readFile(ws.versoes(QStringLiteral("atualizakvr-serial.txt"))); }

    // One run of the download step, as a fresh start of the updater.
    QString runStep(const Locations* at = nullptr, Timing timing = fastTiming(), const QDateTime& site = {})
    {
        const Locations& l = at ? *at : ws.locations;
        trust::Trust trust(l);
        fetching::PackageDownload download(l, timing, trust, [](const QString&) { return true; },
                                           QStringLiteral("step"));
        download.siteClockIs(site);
        NoSink sink;
        return errorOf([&] { download.run(kVersion, QStringLiteral("5531b"), fetching::Need::Install, sink); });
    }
    // The installed version's run, as each start of the updater makes it:
    // why no later release could be installed, empty when one could.
    QString recheckStep(Timing timing = fastTiming())
    {
        trust::Trust trust(ws.locations);
        fetching::PackageDownload download(ws.locations, timing, trust, [](const QString&) { return true; },
                                           QStringLiteral("step"));
        NoSink sink;
        return download.run(kVersion, kVersion, fetching::Need::Recheck, sink).stale;
    }
    void shareIn(const QTemporaryDir& share) const
    {
        writeFile(ws.locations.settingsFile,
                  QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(share.path()).toUtf8());
    }
    void dropPackage() const
    {
        QFile::remove(ws.locations.packagePath(kVersion));
        QFile::remove(ws.locations.packagePath(kVersion) + QStringLiteral(".minisig"));
    }
    // The thief's index with a huge serial taken while releaseA was the
    // maker's, then releaseA revoked for releaseB and everything signed anew.
    void thiefsIndexThenRevocation()
    {
        EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
        const QByteArray goodIndex = readFile(onService(releaseindex::fileName()));
        serveIndexSignedBy(QStringLiteral("releaseA"), 1000000000000000);
        dropPackage();
        EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
        EXPECT_EQ(keptSerial(), 1000000000000000);  // taken: the key was the maker's then

        writeFile(onService(releaseindex::fileName()), goodIndex);
        testKey(QStringLiteral("releaseA")).sign(onService(releaseindex::fileName()));
        const publication::Maker maker = makerWith(QStringLiteral("releaseB"));
        keyrotation::revokeKey(roots(QStringLiteral("root0")), testKey(QStringLiteral("releaseA")).publicKeyFile(),
                               lineOf(testKey(QStringLiteral("releaseB"))),
                               [this] { return publication::lastSerial(server.root()); });
        publication::resignAll(maker);
        dropPackage();
    }
    // An index the holder of key signs with that serial, as a thief would.
    void serveIndexSignedBy(const QString& key, qint64 serial)
    {
        releaseindex::Index index = releaseindex::parse(readFile(onService(releaseindex::fileName())));
        index.serial = serial;
        writeFile(onService(releaseindex::fileName()), releaseindex::serialize(index));
        testKey(key).sign(onService(releaseindex::fileName()));
    }

    PackageServer server;
    Workstation ws;
};

TEST_F(KeyRotation, TheKeysFileIsAskedForOnlyWhenTheIndexNeedsIt)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server.file(kVersion)));
    EXPECT_EQ(keptSerial(), servedSerial());
    EXPECT_EQ(asked(keysfile::fileName(1)), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("atualizakvr-chaves-1.json accepted"))) << log();
    // Again, and with a new index by the same key: the keys file is not asked for.
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    publish(QStringLiteral("5532z"), QStringLiteral("releaseA"));
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(keptSerial(), servedSerial());
    EXPECT_EQ(asked(keysfile::fileName(1)), 1);
    EXPECT_EQ(asked(keysfile::fileName(2)), 1);  // the walk's end, the first time only

    // A kept version changed on the disk counts for nothing: no key is
    // trusted until the walk is back at the version accepted before.
    const QString kept = ws.locations.packageDir + keysfile::fileName(1);
    QByteArray edited = readFile(kept);
    edited.replace("\"serial\": 0", "\"serial\": 9");
    writeFile(kept, edited);
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(asked(keysfile::fileName(1)), 2);
    EXPECT_EQ(readFile(kept), readFile(onService(keysfile::fileName(1))));
    EXPECT_TRUE(log().contains(QStringLiteral("atualizakvr-chaves-1.json, kept in the package folder, is left aside")))
        << log();
}

// The release key leaks, and its thief signs an index with a serial no
// later index could pass: the maker revokes it with one command, and the
// workstation's next look takes the new key's index and refuses the old
// key's index and packages.
TEST_F(KeyRotation, ARevokedKeyIsRefusedAndTheNewKeysIndexIsTaken)
{
    thiefsIndexThenRevocation();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(keptSerial(), servedSerial());
    EXPECT_EQ(floorFile(), QByteArray::number(servedSerial()) + '\n');
    EXPECT_TRUE(log().contains(QStringLiteral("a release key was revoked"))) << log();

    // The thief's index again, and a package the thief signed.
    const QByteArray newIndex = readFile(onService(releaseindex::fileName()));
    const QByteArray newSignature = readFile(onService(releaseindex::signatureName()));
    serveIndexSignedBy(QStringLiteral("releaseA"), 1000000000000000);
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("The release index atualizakvr-index.json from the service is refused: The "
                                        "file atualizakvr-index.json is signed by a key the maker revoked"));
    writeFile(onService(releaseindex::fileName()), newIndex);
    writeFile(onService(releaseindex::signatureName()), newSignature);
    testKey(QStringLiteral("releaseA")).sign(server.file(kVersion));
    const QString refused = runStep();
    EXPECT_TRUE(refused.contains(QStringLiteral("The update package update_kvrv5532y.7z is signed by a key the maker revoked")))
        << refused;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
}

TEST_F(KeyRotation, TheRootMovesToTheOneCommittedToAndAForgedMoveIsRefused)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    keyrotation::moveToNextRoot(roots(QStringLiteral("root0")), testKey(QStringLiteral("root1")).secretKeyFile(),
                                [] { return QByteArray(); }, testKey(QStringLiteral("root2")).publicKeyFile());
    keyrotation::addKey(roots(QStringLiteral("root1")), testKey(QStringLiteral("releaseB")).publicKeyFile(), QString());
    publish(QStringLiteral("5532z"), QStringLiteral("releaseB"));
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(keptSerial(), servedSerial());
    EXPECT_TRUE(log().contains(QStringLiteral("atualizakvr-chaves-2.json accepted (release keys: 1, revoked: 0, a new root)")))
        << log();

    // A thief of root1 moves to a root of his own, signed by both.
    QTemporaryDir forged;
    keysfile::Keys keys = keysfile::parse(readFile(onService(keysfile::fileName(3))), keysfile::fileName(3));
    keys.version = 4;
    keys.root = lineOf(testKey(QStringLiteral("stranger")));
    keys.keys = {lineOf(testKey(QStringLiteral("stranger")))};
    writeFile(onService(keysfile::fileName(4)), keysfile::serialize(keys));
    testKey(QStringLiteral("root1")).sign(onService(keysfile::fileName(4)));
    QFile::copy(onService(keysfile::signatureName(4)), onService(keysfile::fileName(4)) + QStringLiteral(".keep"));
    testKey(QStringLiteral("stranger")).sign(onService(keysfile::fileName(4)));
    QFile::rename(onService(keysfile::signatureName(4)), onService(keysfile::newRootSignatureName(4)));
    QFile::rename(onService(keysfile::fileName(4)) + QStringLiteral(".keep"), onService(keysfile::signatureName(4)));
    serveIndexSignedBy(QStringLiteral("stranger"), servedSerial() + 1);
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("The maker's keys file from the service is refused: The keys file "
                                        "atualizakvr-chaves-4.json moves to a root atualizakvr-chaves-3.json did not "
                                        "commit to"));
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packageDir + keysfile::fileName(4)));
}

struct Broken {
    const char* name;
    std::function<void(KeyRotation&)> change;
    const char* refusal;
};

class KeysFileBroken : public KeyRotation, public testing::WithParamInterface<Broken> {};

// The maker's next keys version, made as the command makes it, then broken.
TEST_P(KeysFileBroken, TakesNothingFromTheReleaseKeyItWouldAdd)
{
    GetParam().change(*this);
    dropPackage();
    const QString error = runStep();
    EXPECT_TRUE(error.contains(QString::fromUtf8(GetParam().refusal))) << error;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
}

void addKeyB(KeyRotation& t, qint64 shift = 0)
{
    keyrotation::Roots roots = t.roots(QStringLiteral("root0"), shift);
    keyrotation::addKey(roots, testKey(QStringLiteral("releaseB")).publicKeyFile(), QString());
    t.publish(QStringLiteral("5532z"), QStringLiteral("releaseB"));
}

const Broken kBroken[] = {
    {"SkipsAVersion",
     [](KeyRotation& t) {
         addKeyB(t);
         for (const QString& name : {keysfile::fileName(2), keysfile::signatureName(2)})
             QFile::rename(t.onService(name), t.onService(QString(name).replace(QStringLiteral("-2."), QStringLiteral("-3."))));
     },
     "The release index atualizakvr-index.json from the service is refused: The file atualizakvr-index.json is not "
     "signed by a trusted key"},
    {"NotSignedByTheRoot",
     [](KeyRotation& t) {
         addKeyB(t);
         testKey(QStringLiteral("stranger")).sign(t.onService(keysfile::fileName(2)));
     },
     "The keys file atualizakvr-chaves-2.json is not signed by the root of atualizakvr-chaves-1.json"},
    // Served damaged: refused by its signature, before a byte of it is read as keys.
    {"ServedEmptied",
     [](KeyRotation& t) {
         addKeyB(t);
         writeFile(t.onService(keysfile::fileName(2)), "");
     },
     "The maker's keys file from the service is refused: The keys file atualizakvr-chaves-2.json is not signed by the "
     "root of atualizakvr-chaves-1.json"},
    {"ServedCutWithJunk",
     [](KeyRotation& t) {
         addKeyB(t);
         const QByteArray text = readFile(t.onService(keysfile::fileName(2)));
         writeFile(t.onService(keysfile::fileName(2)), text.left(text.size() / 2) + "\x1b[2J\0\xff\r\n");
     },
     "The maker's keys file from the service is refused: The keys file atualizakvr-chaves-2.json is not signed by the "
     "root of atualizakvr-chaves-1.json"},
    {"Expired",
     [](KeyRotation& t) { addKeyB(t, -366 * 24 * 3600); },
     "the maker's keys file atualizakvr-chaves-2.json expired on"},
};

INSTANTIATE_TEST_SUITE_P(Table, KeysFileBroken, testing::ValuesIn(kBroken), ByName());

// The index signed a second past its expiry is not installed from; signed
// anew by the maker's weekly job, it is.
TEST_F(KeyRotation, AnIndexPastItsExpiryIsNotInstalledFromUntilItIsRenewed)
{
    publish(QStringLiteral("5532z"), QStringLiteral("releaseA"), -14 * 24 * 3600 - 100);
    publication::Maker late = makerWith(QStringLiteral("releaseA"), -14 * 24 * 3600 - 1);
    publication::renew(late);
    const QString error = runStep();
    EXPECT_TRUE(error.startsWith(QStringLiteral("the release index expired on ")) &&
                error.endsWith(releaseindex::parse(readFile(onService(releaseindex::fileName())))
                                   .expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))))
        << error;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
    publication::renew(makerWith(QStringLiteral("releaseA")));
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
}

// The serial reset of a revocation cannot be written (a folder where the
// serial file's new copy goes): the keys version is not taken, and the next
// look takes the revocation again, so the thief's serial never stays.
TEST_F(KeyRotation, ARevocationWhoseSerialCannotBeKeptIsTakenAgainAtTheNextLook)
{
    thiefsIndexThenRevocation();
    const QString blocker = ws.versoes(QStringLiteral("atualizakvr-serial.txt.new"));
    ASSERT_TRUE(QDir().mkpath(blocker));
    const QString refused = runStep();
    EXPECT_TRUE(refused.contains(QStringLiteral("the release index's serial cannot be kept"))) << refused;
    ASSERT_TRUE(QDir().rmdir(blocker));
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(keptSerial(), servedSerial());
    EXPECT_EQ(floorFile(), QByteArray::number(servedSerial()) + '\n');
}

// The serial kept here and the kept index lost, and the
// service hiding its index: a workstation that follows the maker's keys file
// knows the maker publishes one, so it installs nothing without it.
TEST_F(KeyRotation, AServiceHidingItsIndexIsRefusedThoughTheSerialKeptWasLost)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    for (const QString& name : {releaseindex::fileName(), releaseindex::signatureName()}) {
        QFile::remove(onService(name));
        QFile::remove(ws.locations.packageDir + name);
    }
    QFile::remove(ws.versoes(QStringLiteral("atualizakvr-serial.txt")));
    dropPackage();
    const QString refused = runStep();
    EXPECT_TRUE(refused.contains(QStringLiteral("the service has no release index, though this workstation follows "
                                                "the maker's keys file")))
        << refused;
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
}

// A workstation's clock set back a year: the site's clock still tells the
// index expired; a day's tolerance for the site's clock.
TEST_F(KeyRotation, AClockSetBackDoesNotReviveAnExpiredIndex)
{
    publication::renew(makerWith(QStringLiteral("releaseA"), -16 * 24 * 3600));
    Timing backwards = fastTiming();
    backwards.clockShift = std::chrono::hours(-24 * 365);
    const QDateTime site = QDateTime::currentDateTimeUtc();
    EXPECT_TRUE(runStep(nullptr, backwards, site).startsWith(QStringLiteral("the release index expired on ")));
    // A site's clock up to a day ahead expires nothing early.
    publication::renew(makerWith(QStringLiteral("releaseA"), -14 * 24 * 3600 + 3600));
    EXPECT_EQ(runStep(nullptr, fastTiming(), site.addSecs(20 * 3600)), QStringLiteral("(no error)"));
}

// The office's shared folder carries the keys file's versions with the
// index: a neighbour walks them from there, and a forged one is not taken.
TEST_F(KeyRotation, TheSharedFolderCarriesTheKeysFile)
{
    QTemporaryDir share;
    writeFile(ws.locations.settingsFile, QStringLiteral("[AtualizaKVR]\r\nSharedFolder=%1\r\n").arg(share.path()).toUtf8());
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(share.filePath(keysfile::fileName(1))), readFile(onService(keysfile::fileName(1))));

    Workstation second;
    Locations at = ws.locations;
    at.packageDir = second.locations.packageDir;
    const qsizetype before = asked(keysfile::fileName(1));
    EXPECT_EQ(runStep(&at), QStringLiteral("(no error)"));
    EXPECT_EQ(asked(keysfile::fileName(1)), before);
    EXPECT_TRUE(QFileInfo::exists(at.packageDir + keysfile::fileName(1)));

    // A forged next version in the folder, with an index its key signed.
    Workstation third;
    at.packageDir = third.locations.packageDir;
    keysfile::Keys keys = keysfile::parse(readFile(share.filePath(keysfile::fileName(1))), keysfile::fileName(1));
    keys.version = 2;
    keys.keys.append(lineOf(testKey(QStringLiteral("stranger"))));
    writeFile(share.filePath(keysfile::fileName(2)), keysfile::serialize(keys));
    testKey(QStringLiteral("stranger")).sign(share.filePath(keysfile::fileName(2)));
    releaseindex::Index index = releaseindex::parse(readFile(share.filePath(releaseindex::fileName())));
    index.serial += 1;
    index.keys = 2;
    writeFile(share.filePath(releaseindex::fileName()), releaseindex::serialize(index));
    testKey(QStringLiteral("stranger")).sign(share.filePath(releaseindex::fileName()));
    EXPECT_EQ(runStep(&at), QStringLiteral("(no error)"));  // from the service
    EXPECT_EQ(readFile(at.packageDir + releaseindex::fileName()), readFile(onService(releaseindex::fileName())));
    EXPECT_TRUE(log().contains(QStringLiteral("the shared folder's release index is not taken: The maker's keys file "
                                              "from the shared folder is refused: The keys file "
                                              "atualizakvr-chaves-2.json is not signed by the root of "
                                              "atualizakvr-chaves-1.json")))
        << log();
    EXPECT_FALSE(QFileInfo::exists(at.packageDir + keysfile::fileName(2)));
    // And the workstation that took the service's puts the maker's files back.
    EXPECT_EQ(readFile(share.filePath(releaseindex::fileName())), readFile(onService(releaseindex::fileName())));
}

// A release key leaks and the maker revokes it: the thief's index and
// package, put in the office's shared folder, are refused by a workstation
// that took the new keys file, and by a neighbour that walks the keys files
// from the folder itself.
TEST_F(KeyRotation, TheSharedFolderCarriesARevocationAndTheRevokedKeysFilesAreRefusedThere)
{
    QTemporaryDir share;
    shareIn(share);
    const sharedfolder::Folder folder(share.path());
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    keyrotation::revokeKey(roots(QStringLiteral("root0")), testKey(QStringLiteral("releaseA")).publicKeyFile(),
                           lineOf(testKey(QStringLiteral("releaseB"))),
                               [this] { return publication::lastSerial(server.root()); });
    publication::resignAll(makerWith(QStringLiteral("releaseB")));
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(share.filePath(keysfile::fileName(2))), readFile(onService(keysfile::fileName(2))));

    const QByteArray thiefs = "#!/bin/sh\necho the thief's program\n";
    const auto plant = [&] {
        releaseindex::Index index = releaseindex::parse(readFile(folder.index()));
        index.serial = 1000000000000000;
        writeFile(folder.index(), releaseindex::serialize(index));
        testKey(QStringLiteral("releaseA")).sign(folder.index());
        QFile::remove(folder.package(kVersion));
        QFile::remove(folder.signature(kVersion));
        writeFile(folder.package(kVersion), thiefs);
        testKey(QStringLiteral("releaseA")).sign(folder.package(kVersion));
    };
    const auto refusedBy = [&](const Locations& at, const QString& logName) {
        kvrlog::install(ws.path(logName));
        EXPECT_EQ(runStep(&at), QStringLiteral("(no error)"));
        const QString log = QString::fromUtf8(readFile(ws.path(logName)));
        EXPECT_EQ(readFile(at.packagePath(kVersion)), readFile(server.file(kVersion)));
        EXPECT_EQ(releaseindex::parse(readFile(at.packageDir + releaseindex::fileName())).serial, servedSerial());
        EXPECT_TRUE(log.contains(QStringLiteral("the shared folder's release index is not taken: The release index "
                                                  "atualizakvr-index.json from the shared folder is refused: The file "
                                                  "atualizakvr-index.json is signed by a key the maker revoked")))
            << log;
        EXPECT_FALSE(log.contains(QStringLiteral("bytes from the shared folder"))) << log;
        // The maker's files are put back for the neighbours.
        EXPECT_EQ(readFile(folder.index()), readFile(onService(releaseindex::fileName())));
        EXPECT_EQ(readFile(folder.package(kVersion)), readFile(server.file(kVersion)));
    };
    plant();
    dropPackage();
    refusedBy(ws.locations, QStringLiteral("first.log"));

    Workstation second;
    Locations at = ws.locations;
    at.packageDir = second.locations.packageDir;
    plant();
    refusedBy(at, QStringLiteral("second.log"));
    EXPECT_EQ(readFile(at.packageDir + keysfile::fileName(2)), readFile(onService(keysfile::fileName(2))));
}

// The maker's renewal stopped: the index a neighbour put in the shared
// folder, with the package, has expired, and this workstation keeps its
// version, saying why, though the package is right there.
TEST_F(KeyRotation, AnExpiredIndexInTheSharedFolderIsNotInstalledFrom)
{
    QTemporaryDir share;
    shareIn(share);
    const sharedfolder::Folder folder(share.path());
    publication::renew(makerWith(QStringLiteral("releaseA"), -15 * 24 * 3600));
    Workstation neighbour;
    Locations at = ws.locations;
    at.packageDir = neighbour.locations.packageDir;
    Timing then = fastTiming();
    then.clockShift = std::chrono::hours(-15 * 24);
    EXPECT_EQ(runStep(&at, then), QStringLiteral("(no error)"));
    ASSERT_TRUE(folder.holds(kVersion));

    const qsizetype fetched = asked(QStringLiteral("update_kvrv5532y.7z"));
    const QString error = runStep();
    EXPECT_EQ(error, QStringLiteral("the release index expired on ") +
                         releaseindex::parse(readFile(folder.index())).expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    EXPECT_FALSE(QFileInfo::exists(ws.locations.packagePath(kVersion)));
    EXPECT_EQ(asked(QStringLiteral("update_kvrv5532y.7z")), fetched);
    EXPECT_FALSE(log().contains(QStringLiteral("bytes from the shared folder"))) << log();
}

// An installed version's hourly look finds the index expired: said once in
// the log however many times the updater looks, and told to the row each time.
TEST_F(KeyRotation, AnInstalledWorkstationSaysOnceThatTheIndexExpired)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(recheckStep(), QString());
    publication::renew(makerWith(QStringLiteral("releaseA"), -15 * 24 * 3600));
    Timing due = fastTiming();
    due.serviceLook = std::chrono::milliseconds(0);
    const QString expired = QStringLiteral("the release index expired on ") +
                            releaseindex::parse(readFile(onService(releaseindex::fileName())))
                                .expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    trust::Trust trust(ws.locations);
    fetching::PackageDownload download(ws.locations, due, trust, [](const QString&) { return true; },
                                       QStringLiteral("step"));
    NoSink sink;
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(download.run(kVersion, kVersion, fetching::Need::Recheck, sink).stale, expired) << tick;
    EXPECT_EQ(log().count(expired + QStringLiteral(": 5532y stays installed")), 1) << log();
    // Not due again, a later start still tells it.
    EXPECT_EQ(recheckStep(), expired);
    publication::renew(makerWith(QStringLiteral("releaseA")));
    EXPECT_EQ(recheckStep(due), QString());
}

// The maker's computer with its clock set back a year signs what the
// workstations take as expired: made all the same, and the maker is told.
TEST_F(KeyRotation, AMakersClockSetBackIsSaid)
{
    QStringList said;
    keyrotation::Roots late = roots(QStringLiteral("root0"), -400 * 24 * 3600);
    late.say = [&said](const QString& line) { said << line; };
    keyrotation::renew(late);
    publication::Maker maker = makerWith(QStringLiteral("releaseA"), -400 * 24 * 3600);
    maker.say = late.say;
    publication::renew(maker);
    EXPECT_EQ(said.filter(QStringLiteral("Warning: this computer's clock (")).size(), 2) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said.filter(QStringLiteral("before the time atualizakvr-chaves-1.json was made")).size() == 1);
    // Right again: nothing said.
    said.clear();
    keyrotation::Roots right = roots(QStringLiteral("root0"));
    right.say = late.say;
    keyrotation::renew(right);
    EXPECT_EQ(said.filter(QStringLiteral("atualizakvr-chaves-3.json made")).size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said.filter(QStringLiteral("Warning")).isEmpty());
}

struct Damage {
    const char* name;
    std::function<void(const QString& file)> damage;
};

void replaceWith(const QString& file, const QByteArray& bytes)
{
    QFile::remove(file);
    writeFile(file, bytes);
}

const Damage kDamages[] = {
    {"Emptied", [](const QString& file) { replaceWith(file, ""); }},
    {"Cut", [](const QString& file) { replaceWith(file, readFile(file).left(readFile(file).size() / 2)); }},
    {"Junk", [](const QString& file) { replaceWith(file, "\x1b]0;9\x07\r\n\xff\xfe 7\n\0\n"); }},
    {"AFolder", [](const QString& file) {
         QFile::remove(file);
         QDir().mkpath(file);
     }},
    {"AFolderWithAFile", [](const QString& file) {
         QFile::remove(file);
         writeFile(file + QStringLiteral("/left.txt"), "someone's");
     }},
    // Where the new copy is written first: no rename could put it in place.
    {"GoneAndAFolderWithAFileBesideIt", [](const QString& file) {
         QFile::remove(file);
         writeFile(file + QStringLiteral(".new/left.txt"), "someone's");
     }},
    // A link's target is read as the file (checked as any), so the harm is a link to nothing.
    {"ALinkToNothing", [](const QString& file) {
         QFile::remove(file);
         QFile::link(file + QStringLiteral(".moved"), file);
     }},
    {"Deleted", [](const QString& file) { QFile::remove(file); }},
};

class KeysKeptDamaged : public KeyRotation, public testing::WithParamInterface<Damage> {
protected:
    // Someone's folder under the name is moved aside whole, never deleted.
    void expectFolderMovedAside(const QString& file) const
    {
        const QString name = QString::fromLatin1(GetParam().name);
        if (!name.contains(QStringLiteral("AFolderWithAFile")))
            return;
        const QString folder = name.contains(QStringLiteral("BesideIt")) ? file + QStringLiteral(".new") : file;
        EXPECT_EQ(readFile(folder + QStringLiteral(".aside/left.txt")), "someone's");
        EXPECT_TRUE(log().contains(QStringLiteral("a folder stood under the name \"%1\": moved to")
                                       .arg(QDir::toNativeSeparators(folder))))
            << log();
    }
};

// The number of the keys file accepted, kept among the workstation's
// files, damaged: the log names it, no key is trusted from what the
// package folder keeps, and the service's keys files are walked again.
TEST_P(KeysKeptDamaged, TheVersionAcceptedIsAskedOfTheServiceAgain)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const QString floor = ws.versoes(QStringLiteral("atualizakvr-chaves.txt"));
    ASSERT_EQ(readFile(floor), "1\n");
    GetParam().damage(floor);
    const qsizetype walked = asked(keysfile::fileName(2));
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    EXPECT_EQ(asked(keysfile::fileName(2)), walked + 1);
    EXPECT_TRUE(log().contains(QStringLiteral("\"%1\" is damaged (").arg(QDir::toNativeSeparators(floor)))) << log();
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server.file(kVersion)));
    if (QFileInfo(floor).isFile() && !QFileInfo(floor).isSymLink()) {
        EXPECT_EQ(readFile(floor), "1\n");
    }
    expectFolderMovedAside(floor);
}

// The same with the kept keys file itself: left aside and fetched again.
TEST_P(KeysKeptDamaged, TheKeysFileKeptIsFetchedAgain)
{
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    const QString kept = ws.locations.packageDir + keysfile::fileName(1);
    GetParam().damage(kept);
    const bool there = QFileInfo::exists(kept);
    dropPackage();
    EXPECT_EQ(runStep(), QStringLiteral("(no error)"));
    if (there) {
        EXPECT_TRUE(log().contains(QStringLiteral("atualizakvr-chaves-1.json, kept in the package folder, is left aside")))
            << log();
    }
    EXPECT_EQ(readFile(kept), readFile(onService(keysfile::fileName(1))));
    EXPECT_TRUE(QFileInfo(kept).isFile() && !QFileInfo(kept).isSymLink());
    EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server.file(kVersion)));
    expectFolderMovedAside(kept);
}

INSTANTIATE_TEST_SUITE_P(Table, KeysKeptDamaged, testing::ValuesIn(kDamages), ByName());

}  // namespace

