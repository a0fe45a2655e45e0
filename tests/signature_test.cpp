// Only packages signed by the maker are unpacked: keys and signatures made
// by the real minisign program, served by the local HTTPS service.
#include "fetching/packagestore.h"
#include "fetching/signature.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");
const std::map<QString, QByteArray> kFiles = {{QStringLiteral("seKvr550.exe"), "signed program"}};

// ---- The signature format, on malformed input ----------------------------

class SignatureFormat : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir();
        key = new MinisignKey(dir->filePath(QStringLiteral("key")));
        writeFile(dir->filePath(QStringLiteral("file")), "content");
        key->sign(dir->filePath(QStringLiteral("file")));
        good = readFile(dir->filePath(QStringLiteral("file.minisig")));
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    static QList<QByteArray> lines() { return good.split('\n'); }
    static QByteArray joined(const QList<QByteArray>& l) { return l.join('\n'); }

    static QTemporaryDir* dir;
    static MinisignKey* key;
    static QByteArray good;
};
QTemporaryDir* SignatureFormat::dir = nullptr;
MinisignKey* SignatureFormat::key = nullptr;
QByteArray SignatureFormat::good;

TEST_F(SignatureFormat, MalformedSignaturesAreRefused)
{
    ASSERT_TRUE(signature::parse(good).has_value());
    auto with = [](int line, const QByteArray& text) {
        QList<QByteArray> l = lines();
        l[line] = text;
        return joined(l);
    };
    const QByteArray signatureBytes = QByteArray::fromBase64(lines()[1]);
    const std::pair<const char*, QByteArray> cases[] = {
        {"truncated", joined(lines().mid(0, 3))},
        {"extra line", good + "more\n"},
        {"extra bytes", with(1, (signatureBytes + "x").toBase64())},
        {"short bytes", with(1, signatureBytes.left(73).toBase64())},
        {"bad base64", with(1, "RUQ*" + lines()[1].mid(4))},
        {"wrong algorithm", with(1, ("XY" + signatureBytes.mid(2)).toBase64())},
        {"overlong line", with(2, "trusted comment: " + QByteArray(1100, 'x'))},
        {"no trusted comment", with(2, "comment: timestamp:1")},
        {"bad global signature", with(3, lines()[3].left(20))},
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(signature::parse(text).has_value()) << name;
}

TEST_F(SignatureFormat, KeysParseOnlyWhenWellFormed)
{
    const QString pub = key->publicKey();
    ASSERT_EQ(signature::parseKeys(pub + QStringLiteral(";") + pub)->size(), 2);
    EXPECT_EQ(signature::parseKeys(QString())->size(), 0);
    const QByteArray bytes = QByteArray::fromBase64(pub.toLatin1());
    for (const QString& bad : {pub.left(20), pub + QStringLiteral("AA"), QStringLiteral("RW*") + pub.mid(3),
                               QString::fromLatin1(("XY" + bytes.mid(2)).toBase64())})
        EXPECT_FALSE(signature::parseKeys(bad).has_value()) << bad;
}

// ---- The update refused or taken ------------------------------------------

struct SigningCase {
    const char* name;
    enum Kind {
        Prehashed,
        Legacy,
        UntrustedKey,
        Tampered,
        OtherVersion,
        Missing,
        Garbled,
    } kind;
    const char* error;  // empty when the update is installed
};

class SignedPackages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new PackageServer();
        keys = new QTemporaryDir();
        oldKey = new MinisignKey(keys->filePath(QStringLiteral("old")));
        newKey = new MinisignKey(keys->filePath(QStringLiteral("new")));
        strangerKey = new MinisignKey(keys->filePath(QStringLiteral("stranger")));
    }
    static void TearDownTestSuite()
    {
        delete strangerKey;
        delete newKey;
        delete oldKey;
        delete keys;
        delete server;
    }
    void SetUp() override
    {
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
        // Rotation: the workstation trusts the old and the new key; packages come signed with the new one.
        ws.locations.trustedKeys = oldKey->publicKey() + QStringLiteral(";") + newKey->publicKey();
        ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    }
    QString served() const { return server->file(kVersion); }
    QString package() const { return ws.locations.packagePath(kVersion); }

    // The cycle's steps from the download to the record.
    QString update(const std::unique_ptr<TF_Principal>& window, const QString& winrar = winrarStandIn()) const
    {
        widget<QLabel>(*window, "lbversaobancodadosatual").setText(kVersion);
        widget<QLineEdit>(*window, "edcaminhowinrar").setText(winrar);
        widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
        return errorOf([&] {
            window->Download_VersaoSiteTorvaliskExecute();
            window->Descompacta_VersaoExecute();
            window->LimpaArquivoUltimaVersaoExecute();
            window->Grava_UltimaVersaoExecute();
        });
    }

    static PackageServer* server;
    static QTemporaryDir* keys;
    static MinisignKey* oldKey;
    static MinisignKey* newKey;
    static MinisignKey* strangerKey;
    Workstation ws;
};
PackageServer* SignedPackages::server = nullptr;
QTemporaryDir* SignedPackages::keys = nullptr;
MinisignKey* SignedPackages::oldKey = nullptr;
MinisignKey* SignedPackages::newKey = nullptr;
MinisignKey* SignedPackages::strangerKey = nullptr;

class SignedUpdate : public SignedPackages, public testing::WithParamInterface<SigningCase> {};

TEST_P(SignedUpdate, OnlyAPackageSignedByATrustedKeyForItsFileIsInstalled)
{
    const SigningCase& c = GetParam();
    QFile::remove(served() + QStringLiteral(".minisig"));
    makePackage(served(), kFiles);
    switch (c.kind) {
    case SigningCase::Prehashed:
    case SigningCase::Tampered:
        newKey->sign(served());
        break;
    case SigningCase::Legacy:
        newKey->sign(served(), true);
        break;
    case SigningCase::UntrustedKey:
        strangerKey->sign(served());
        break;
    case SigningCase::OtherVersion: {  // a good signature of 5532x served for 5532y
        const QString other = server->file(QStringLiteral("5532x"));
        QFile::remove(other);
        QFile::copy(served(), other);
        newKey->sign(other);
        writeFile(served() + QStringLiteral(".minisig"), readFile(other + QStringLiteral(".minisig")));
        break;
    }
    case SigningCase::Missing:
        break;
    case SigningCase::Garbled:
        writeFile(served() + QStringLiteral(".minisig"), "untrusted comment: x\nnot a signature\n");
        break;
    }
    if (c.kind == SigningCase::Tampered) {
        QByteArray bytes = readFile(served());
        bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
        writeFile(served(), bytes);
    }

    const QString error = update(ws.window());
    if (!*c.error) {
        EXPECT_EQ(error, QStringLiteral("(no error)"));
        EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "signed program");
        EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), "5532y\r\n");
        EXPECT_TRUE(QFile::exists(packagestore::signaturePath(package())));
        return;
    }
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error;
    EXPECT_FALSE(QFile::exists(ws.installDir() + QStringLiteral("seKvr550.exe")));
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), "5531b\r\n");
    EXPECT_FALSE(QFile::exists(package()));
    // Nothing of the refused package stays but what tells it was refused
    // (beside when the service was last asked).
    EXPECT_EQ(QDir(ws.locations.packageDir).entryList(QDir::Files),
              (QStringList{QStringLiteral("atualizakvr-look.txt"), QStringLiteral("update_kvrv5532y.7z.refused")}));
}

const SigningCase kSigning[] = {
    {"PrehashedWithTheSecondKey", SigningCase::Prehashed, ""},
    {"Legacy", SigningCase::Legacy, ""},
    {"UntrustedKey", SigningCase::UntrustedKey,
     "The update package update_kvrv5532y.7z is not signed by a trusted key"},
    {"Tampered", SigningCase::Tampered, "The signature of the update package update_kvrv5532y.7z does not match it"},
    {"SignedForAnotherVersion", SigningCase::OtherVersion,
     "The signature of the update package update_kvrv5532y.7z was made for another file"},
    {"NoSignature", SigningCase::Missing, "The update package update_kvrv5532y.7z has no signature"},
    {"GarbledSignature", SigningCase::Garbled, "The signature of the update package update_kvrv5532y.7z is malformed"},
};
INSTANTIATE_TEST_SUITE_P(Table, SignedUpdate, testing::ValuesIn(kSigning), ByName());

// A package and signature kept from an earlier run are checked again before
// unpacking, and never lost because a new transfer failed.
TEST_F(SignedUpdate, AKeptPackageIsCheckedAndSurvivesAFailedTransfer)
{
    makePackage(package(), kFiles);
    newKey->sign(package());
    ws.locations.downloadBase = QStringLiteral("https://localhost:1");  // nothing answers there
    EXPECT_EQ(update(ws.window()), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "signed program");
    EXPECT_TRUE(QFile::exists(package()));

    // The same kept package under a key the workstation no longer trusts is
    // refused when it must be unpacked again (here to put back a lost file).
    QFile::remove(ws.installDir() + QStringLiteral("seKvr550.exe"));
    ws.locations.trustedKeys = oldKey->publicKey();
    EXPECT_TRUE(update(ws.window()).contains(QStringLiteral("is not signed by a trusted key")));
    EXPECT_FALSE(QFile::exists(package()));
    EXPECT_FALSE(QFile::exists(packagestore::signaturePath(package())));
}

// Two cycles of one window: the fresh package is listed and unpacked, never
// tested apart (its signature vouches for it); the second cycle finds it
// installed and calls no archiver tool.
TEST_F(SignedUpdate, ArchiverToolsReadAPackageOnlyToInstallIt)
{
    QFile::remove(served() + QStringLiteral(".minisig"));
    makePackage(served(), kFiles);
    newKey->sign(served());
    const QString calls = ws.path(QStringLiteral("calls"));
    writeRecordingWrapper(ws.path(QStringLiteral("7zz")), sevenZip(), calls);
    writeRecordingWrapper(ws.path(QStringLiteral("WinRAR")), winrarStandIn(), calls);
    ws.locations.sevenZip = ws.path(QStringLiteral("7zz"));
    const auto window = ws.window();

    ASSERT_EQ(update(window, ws.path(QStringLiteral("WinRAR"))), QStringLiteral("(no error)"));
    const QStringList first = recordedCalls(calls);
    ASSERT_EQ(first.size(), 2) << first.join(QLatin1Char('|'));
    EXPECT_EQ(first[0], QStringLiteral("l -slt ") + package());
    EXPECT_TRUE(first[1].startsWith(QStringLiteral("-y e ") + package())) << first[1];
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "signed program");

    EXPECT_EQ(update(window, ws.path(QStringLiteral("WinRAR"))), QStringLiteral("(no error)"));
    EXPECT_EQ(recordedCalls(calls), first);
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), "5532y\r\n");
}

struct RefusalCase {
    const char* name;
    enum Kind { UntrustedKey, NotAnArchive, SignedButBroken } kind;
    const char* firstError;  // of the cycle that fetched it
    const char* refusal;     // kept for it
};

class RefusedPackage : public SignedPackages, public testing::WithParamInterface<RefusalCase> {};

// A refused package is not fetched whole on every tick: while the service
// still has the same file (and signature), the next cycle repeats the refusal
// from a 304; a new file or signature is fetched and checked as usual.
TEST_P(RefusedPackage, IsNotFetchedAgainWhileTheServiceHasTheSameFile)
{
    const RefusalCase& c = GetParam();
    QFile::remove(served() + QStringLiteral(".minisig"));
    switch (c.kind) {
    case RefusalCase::UntrustedKey:
        makePackage(served(), kFiles);
        strangerKey->sign(served());
        break;
    case RefusalCase::NotAnArchive:  // a build without keys: 7-Zip's test decides
        ws.locations.trustedKeys.clear();
        writeFile(served(), QByteArray(4096, 'x'));
        break;
    case RefusalCase::SignedButBroken:
        writeFile(served(), QByteArray(4096, 'x'));
        newKey->sign(served());
        break;
    }
    const QString refusal = QString::fromUtf8(c.refusal);
    const auto window = ws.window();
    const QString first = update(window);
    EXPECT_TRUE(first.contains(QString::fromUtf8(c.firstError))) << first;
    EXPECT_FALSE(QFile::exists(package()));

    const qsizetype before = server->requests().size();
    const QString second = update(window);
    EXPECT_TRUE(second.contains(refusal + QStringLiteral("; the service still has that same file, not fetched again")))
        << second;
    const QStringList asked = server->requests().mid(before).filter(QStringLiteral("update_kvrv5532y.7z "));
    ASSERT_EQ(asked.size(), 1) << asked.join(QLatin1Char('\n'));
    EXPECT_TRUE(asked[0].contains(QStringLiteral(" 304 ")) && asked[0].endsWith(QStringLiteral(" body=0"))) << asked[0];

    // The maker publishes a good package: the next cycle fetches and installs it.
    QFile::remove(served());
    makePackage(served(), kFiles);
    if (c.kind != RefusalCase::NotAnArchive)
        newKey->sign(served());
    EXPECT_EQ(update(window), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "signed program");
    EXPECT_FALSE(QFile::exists(packagestore::refusalPath(package())));
}

const RefusalCase kRefusals[] = {
    {"UntrustedKey", RefusalCase::UntrustedKey, "is not signed by a trusted key",
     "The update package update_kvrv5532y.7z is not signed by a trusted key"},
    {"NotAnArchive", RefusalCase::NotAnArchive, "The server's answer is not an update package",
     "The server's answer is not an update package"},
    {"SignedButBroken", RefusalCase::SignedButBroken, "ended with status 2",
     "7-Zip cannot read the update package update_kvrv5532y.7z"},
};
INSTANTIATE_TEST_SUITE_P(Table, RefusedPackage, testing::ValuesIn(kRefusals), ByName());

TEST_F(SignedUpdate, MalformedBuiltInKeysStopEveryUpdate)
{
    makePackage(package(), kFiles);
    newKey->sign(package());
    ws.locations.trustedKeys = newKey->publicKey().left(30);
    EXPECT_EQ(update(ws.window()), QStringLiteral("The trusted keys built into the updater are malformed"));
    EXPECT_FALSE(QFile::exists(ws.installDir() + QStringLiteral("seKvr550.exe")));
}

TEST_F(SignedUpdate, TheSevenZipButtonChecksTheSignatureToo)
{
    makePackage(package(), kFiles);
    strangerKey->sign(package());
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(kVersion);
    widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(*window, "btn7zip").click(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("is not signed by a trusted key"))) << boxes[0].text;
    EXPECT_FALSE(QFile::exists(ws.installDir() + QStringLiteral("seKvr550.exe")));
}

}  // namespace
