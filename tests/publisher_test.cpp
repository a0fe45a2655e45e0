// The maker's publishing command, run as a process against the real 7-Zip,
// with keys made by the real minisign and its output checked by "minisign -V".
#include "fetching/releaseindex.h"
#include "installing/deltamanifest.h"
#include "publishing/keyrotation.h"
#include "publishing/publication.h"
#include "publishing/signing.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

using namespace kvrtest;

namespace {

const QByteArray kPassword = "s3nha do fabricante";

struct Ran {
    int exitCode = -1;
    QString out;
    QString err;
};

class Publisher : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new QTemporaryDir();
        maker = new MinisignKey(keys->filePath(QStringLiteral("maker")), kPassword);
    }
    static void TearDownTestSuite()
    {
        delete maker;
        delete keys;
    }

    QString path(const QString& relative) const { return dir.filePath(relative); }
    QString release(const QString& name) const { return path(QStringLiteral("releases/") + name); }
    QString published(const QString& name) const { return path(QStringLiteral("pub/") + name); }

    // A release folder as the maker tested it.
    QString makeRelease(const QString& name, const QByteArray& program) const
    {
        writeFile(release(name) + QStringLiteral("/seKvr550.exe"), program);
        writeFile(release(name) + QStringLiteral("/dados.dat"), QByteArray(300000, 'd') + program);
        writeFile(release(name) + QStringLiteral("/.config"), "hidden, and part of the release");
        return release(name);
    }

    // A release a delta saves most of: much the same bytes in each version.
    QString makeBulky(const QString& name, const QByteArray& program) const
    {
        writeFile(release(name) + QStringLiteral("/seKvr550.exe"), program);
        writeFile(release(name) + QStringLiteral("/dados.dat"), noise(400000, 5) + program);
        return release(name);
    }

    // The command as a maker runs it; the password through the environment
    // or typed on the standard input.
    Ran publicar(const QStringList& arguments, const QByteArray& password = kPassword, bool typed = false) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("ATUALIZAKVR_SENHA_CHAVE"));
        if (!typed)
            env.insert(QStringLiteral("ATUALIZAKVR_SENHA_CHAVE"), QString::fromUtf8(password));
        p.setProcessEnvironment(env);
        QStringList all = arguments;
        if (!arguments.join(QLatin1Char(' ')).contains(QStringLiteral("--chave=")))
            all << QStringLiteral("--chave=") + maker->secretKeyFile();
        if (!arguments.join(QLatin1Char(' ')).contains(QStringLiteral("--7zip=")))
            all << QStringLiteral("--7zip=") + sevenZip();
        p.start(QStringLiteral(KVR_PUBLICAR), all);
        p.write(typed ? password + '\n' : QByteArray());
        p.closeWriteChannel();
        p.waitForFinished(600000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    Ran publish(const QString& version, const QString& folder, const QStringList& more = {}) const
    {
        return publicar(QStringList{QStringLiteral("--versao=") + version, QStringLiteral("--origem=") + folder,
                                    QStringLiteral("--destino=") + path(QStringLiteral("pub"))} +
                        more);
    }

    // "minisign -V" on a published file.
    static bool verifies(const QString& file, const QString& publicKey = maker->publicKeyFile())
    {
        QProcess v;
        v.start(QStringLiteral("minisign"),
                {QStringLiteral("-V"), QStringLiteral("-p"), publicKey, QStringLiteral("-m"), file});
        return v.waitForFinished(30000) && v.exitStatus() == QProcess::NormalExit && v.exitCode() == 0;
    }
    releaseindex::Index index() const
    {
        return releaseindex::parse(readFile(published(releaseindex::fileName())));
    }
    // A copy of the publication folder, for runs stopped at each moment to start from.
    QString savePublication() const
    {
        const QString saved = path(QStringLiteral("saved"));
        QDir().mkpath(saved);
        for (const QString& name : publication())
            EXPECT_TRUE(QFile::copy(published(name), saved + QLatin1Char('/') + name)) << name.toStdString();
        return saved;
    }
    void restorePublication(const QString& saved) const
    {
        QDir(path(QStringLiteral("pub"))).removeRecursively();
        QDir().mkpath(path(QStringLiteral("pub")));
        for (const QString& name : QDir(saved).entryList(QDir::Files | QDir::Hidden))
            EXPECT_TRUE(QFile::copy(saved + QLatin1Char('/') + name, published(name))) << name.toStdString();
    }
    QStringList publication() const
    {
        return QDir(path(QStringLiteral("pub"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Each published file's bytes and time: what a second run must leave alone.
    QStringList snapshot() const
    {
        QStringList facts;
        for (const QString& name : publication())
            facts << name + QLatin1Char(' ') +
                         QString::fromLatin1(QCryptographicHash::hash(readFile(published(name)),
                                                                      QCryptographicHash::Sha256).toHex()) +
                         QLatin1Char(' ') + QString::number(QFileInfo(published(name)).lastModified().toMSecsSinceEpoch());
        return facts;
    }

    static QTemporaryDir* keys;
    static MinisignKey* maker;
    QTemporaryDir dir;
};

QTemporaryDir* Publisher::keys = nullptr;
MinisignKey* Publisher::maker = nullptr;

TEST_F(Publisher, PublishesASignedPackageThatUnpacksToTheReleaseAndListsItInTheSignedIndex)
{
    const QString folder = makeRelease(QStringLiteral("5532y"), "program 5532y");
    const Ran run = publish(QStringLiteral("5532y"), folder);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(publication(), (QStringList{QStringLiteral(".atualizakvr-publicar-history"),
                                          QStringLiteral("atualizakvr-index.json"),
                                          QStringLiteral("atualizakvr-index.json.minisig"),
                                          QStringLiteral("update_kvrv5532y.7z"),
                                          QStringLiteral("update_kvrv5532y.7z.minisig")}));
    EXPECT_TRUE(verifies(published(QStringLiteral("update_kvrv5532y.7z"))));
    EXPECT_TRUE(verifies(published(QStringLiteral("atualizakvr-index.json"))));
    // The trusted comments name the files, as the updater requires.
    EXPECT_TRUE(readFile(published(QStringLiteral("update_kvrv5532y.7z.minisig"))).contains("\tfile:update_kvrv5532y.7z\t"));
    const releaseindex::Index listed = index();
    ASSERT_EQ(listed.releases.size(), 1);
    const releaseindex::Release& r = listed.releases[0];
    EXPECT_EQ(r.version, QStringLiteral("5532y"));
    EXPECT_EQ(r.size, QFileInfo(published(QStringLiteral("update_kvrv5532y.7z"))).size());
    EXPECT_EQ(r.sha256, QCryptographicHash::hash(readFile(published(QStringLiteral("update_kvrv5532y.7z"))),
                                                 QCryptographicHash::Sha256)
                            .toHex());
    EXPECT_TRUE(r.withdrawn.isEmpty());
    // What the workstation's 7-Zip gives back is the release, hidden file included.
    QTemporaryDir out;
    QProcess x;
    x.start(sevenZip(), {QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + out.path(),
                         published(QStringLiteral("update_kvrv5532y.7z"))});
    ASSERT_TRUE(x.waitForFinished(60000));
    for (const char* name : {"seKvr550.exe", "dados.dat", ".config"})
        EXPECT_EQ(readFile(out.filePath(QString::fromLatin1(name))),
                  readFile(folder + QLatin1Char('/') + QString::fromLatin1(name)))
            << name;
    // The order to copy the folder to the service: the index last.
    EXPECT_LT(run.out.indexOf(QStringLiteral("update_kvrv5532y.7z.minisig")),
              run.out.indexOf(QStringLiteral("last: atualizakvr-index.json.minisig, atualizakvr-index.json")))
        << run.out;
}

TEST_F(Publisher, RunTwiceChangesNothingAndTheSameFolderPacksToTheSameBytes)
{
    const QString folder = makeRelease(QStringLiteral("5532y"), "program 5532y");
    ASSERT_EQ(publish(QStringLiteral("5532y"), folder).exitCode, 0);
    const QStringList before = snapshot();
    // The password typed, as at a console.
    const Ran again = publicar({QStringLiteral("--versao"), QStringLiteral("5532y"), QStringLiteral("--origem"), folder,
                                QStringLiteral("--destino"), path(QStringLiteral("pub"))},
                               kPassword, true);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(again.out.contains(QStringLiteral("nothing changed"))) << again.out;
    EXPECT_EQ(snapshot(), before);
    // The same files in another publication folder give the same package.
    ASSERT_EQ(publicar({QStringLiteral("--versao=5532y"), QStringLiteral("--origem=") + folder,
                        QStringLiteral("--destino=") + path(QStringLiteral("other"))})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(path(QStringLiteral("other/update_kvrv5532y.7z"))), readFile(published(QStringLiteral("update_kvrv5532y.7z"))));
}

TEST_F(Publisher, KeepsTheLastReleasesWithAGrowingSerialAndWithdrawsOne)
{
    qint64 serial = 0;
    for (const char* v : {"5530a", "5531b", "5532y"}) {
        const QString version = QString::fromLatin1(v);
        const Ran run = publish(version, makeRelease(version, "program " + QByteArray(v)),
                                {QStringLiteral("--manter=2")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_GT(index().serial, serial);
        serial = index().serial;
    }
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("update_kvrv5530a.7z"))));
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("update_kvrv5530a.7z.minisig"))));
    QStringList listed;
    for (const releaseindex::Release& r : index().releases)
        listed << r.version;
    EXPECT_EQ(listed, (QStringList{QStringLiteral("5531b"), QStringLiteral("5532y")}));

    const QString reason = QStringLiteral("relatórios de ICMS errados; use 5532z");
    const Ran withdrawn = publicar({QStringLiteral("--retirar"), QStringLiteral("5532y"), QStringLiteral("--motivo"),
                                    reason, QStringLiteral("--destino"), path(QStringLiteral("pub"))});
    ASSERT_EQ(withdrawn.exitCode, 0) << withdrawn.err;
    EXPECT_TRUE(verifies(published(QStringLiteral("atualizakvr-index.json"))));
    EXPECT_GT(index().serial, serial);
    EXPECT_EQ(index().find(QStringLiteral("5532y"))->withdrawn, reason);
    EXPECT_TRUE(index().find(QStringLiteral("5531b"))->withdrawn.isEmpty());
    // A withdrawn version is not published again under its name.
    const Ran republished = publish(QStringLiteral("5532y"), release(QStringLiteral("5532y")));
    EXPECT_EQ(republished.exitCode, 1);
    EXPECT_TRUE(republished.err.contains(QStringLiteral("5532y was withdrawn"))) << republished.err;

    // Pruned out later, the withdrawn release stays marked in the index.
    for (const char* v : {"5533a", "5534a"})
        ASSERT_EQ(publish(QString::fromLatin1(v), makeRelease(QString::fromLatin1(v), v), {QStringLiteral("--manter=2")})
                      .exitCode,
                  0);
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("update_kvrv5532y.7z"))));
    ASSERT_NE(index().find(QStringLiteral("5532y")), nullptr);
    EXPECT_EQ(index().find(QStringLiteral("5532y"))->withdrawn, reason);
    EXPECT_EQ(index().find(QStringLiteral("5531b")), nullptr);
}

struct Failure {
    const char* name;
    std::function<QStringList(const QString& root)> arguments;  // besides --chave and --7zip
    QByteArray password;
    int exitCode;
    const char* says;
    const char* absent = nullptr;  // under the root: what the refusal must not have made
};

class PublisherFailures : public Publisher, public testing::WithParamInterface<Failure> {};

// Each failure names the file and the reason, and leaves the publication as it was.
TEST_P(PublisherFailures, NameTheFileAndPublishNothing)
{
    const Failure& c = GetParam();
    ASSERT_EQ(publish(QStringLiteral("5531b"), makeRelease(QStringLiteral("5531b"), "program 5531b")).exitCode, 0);
    const QStringList before = snapshot();
    makeRelease(QStringLiteral("5532y"), "program 5532y");
    const Ran run = publicar(c.arguments(dir.path()), c.password.isNull() ? kPassword : c.password);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says).replace(QStringLiteral("{root}"), dir.path())))
        << run.err;
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(run.err.contains(QString::fromUtf8(kPassword)));
    if (c.absent) {
        EXPECT_FALSE(QFileInfo::exists(path(QString::fromUtf8(c.absent))));
    }
}

QStringList publishing(const QString& root, const QString& version, const QString& folder)
{
    return {QStringLiteral("--versao=") + version, QStringLiteral("--origem=") + root + QStringLiteral("/releases/") + folder,
            QStringLiteral("--destino=") + root + QStringLiteral("/pub")};
}

// Release 5532y with more files beside its own.
QStringList releaseWith(const QString& root, const QStringList& files)
{
    for (const QString& file : files)
        writeFile(root + QStringLiteral("/releases/5532y/") + file, "a file");
    return publishing(root, QStringLiteral("5532y"), QStringLiteral("5532y"));
}

const Failure kFailures[] = {
    {"WrongPassword", [](const QString& r) { return publishing(r, "5532y", "5532y"); }, "senha errada", 1,
     "The password of the secret key"},
    {"ReleaseWithAFolder",
     [](const QString& r) {
         QDir().mkpath(r + QStringLiteral("/releases/5532y/relatorios"));
         return publishing(r, "5532y", "5532y");
     },
     {}, 1, "{root}/releases/5532y/relatorios is a folder"},
    {"ReleaseWithALink",
     [](const QString& r) {
         QFile::link(QStringLiteral("/etc/hostname"), r + QStringLiteral("/releases/5532y/hostname"));
         return publishing(r, "5532y", "5532y");
     },
     {}, 1, "{root}/releases/5532y/hostname is a link"},
    {"ReleaseWithAFifo",
     [](const QString& r) {
         const QByteArray fifo = QFile::encodeName(r + QStringLiteral("/releases/5532y/pipe"));
         ::mkfifo(fifo.constData(), 0600);
         return publishing(r, "5532y", "5532y");
     },
     {}, 1, "{root}/releases/5532y/pipe is not a plain file"},
    {"MissingRelease", [](const QString& r) { return publishing(r, "5532y", "none"); }, {}, 1,
     "The release folder {root}/releases/none is not a folder"},
    {"ChangedUnderThePublishedVersion",
     [](const QString& r) { return publishing(r, "5531b", "5532y"); }, {}, 1,
     "5531b was published before with other contents"},
    {"ArchiverMissing",
     [](const QString& r) {
         return publishing(r, "5532y", "5532y") << QStringLiteral("--7zip=") + r + QStringLiteral("/no-7zz");
     },
     {}, 1, "{root}/no-7zz"},
    {"UnsafeVersion", [](const QString& r) { return publishing(r, "../x", "5532y"); }, {}, 1, "../x"},
    {"VersionDot", [](const QString& r) { return publishing(r, ".", "5532y"); }, {}, 1, "Invalid version \".\""},
    {"VersionEndingInADot", [](const QString& r) { return publishing(r, "5532y.", "5532y"); }, {}, 1,
     "Invalid version \"5532y.\""},
    // Names a Windows workstation cannot hold.
    {"NamesDifferingInCase", [](const QString& r) { return releaseWith(r, {"README", "Readme"}); }, {}, 1,
     "are one file on a Windows workstation, which does not tell upper from lower case"},
    {"NameWithAColon", [](const QString& r) { return releaseWith(r, {"a:b"}); }, {}, 1,
     "{root}/releases/5532y/a:b cannot be a file on a Windows workstation: Windows does not allow ':'"},
    {"NameWithAStar", [](const QString& r) { return releaseWith(r, {"x*y"}); }, {}, 1,
     "{root}/releases/5532y/x*y cannot be a file on a Windows workstation: Windows does not allow '*'"},
    {"NameEndingInADot", [](const QString& r) { return releaseWith(r, {"leia-me."}); }, {}, 1,
     "{root}/releases/5532y/leia-me. cannot be a file on a Windows workstation: Windows drops"},
    {"NameEndingInABlank", [](const QString& r) { return releaseWith(r, {"leia-me "}); }, {}, 1,
     "{root}/releases/5532y/leia-me  cannot be a file on a Windows workstation: Windows drops"},
    {"DeviceWithAnExtension", [](const QString& r) { return releaseWith(r, {"con.txt"}); }, {}, 1,
     "{root}/releases/5532y/con.txt cannot be a file on a Windows workstation: it is the name of a Windows device"},
    {"DeviceInAnotherCase", [](const QString& r) { return releaseWith(r, {"Lpt1"}); }, {}, 1,
     "{root}/releases/5532y/Lpt1 cannot be a file on a Windows workstation: it is the name of a Windows device"},
    {"ControlCharacter", [](const QString& r) { return releaseWith(r, {"linha\nnova"}); }, {}, 1,
     "cannot be a file on a Windows workstation: it holds a control character"},
    {"NameThatIsNoText",
     [](const QString& r) {
         QStringList arguments = releaseWith(r, {"leia-me.txt"});
         const QByteArray path = QFile::encodeName(r + QStringLiteral("/releases/5532y/")) + "nome\xff\xfe";
         if (FILE* made = ::fopen(path.constData(), "w"))
             ::fclose(made);
         return arguments;
     },
     {}, 1, "{root}/releases/5532y/nome\\xff\\xfe: its name is not valid text"},
    {"PublicationInsideTheRelease",
     [](const QString& r) {
         return QStringList{QStringLiteral("--versao=5532y"), QStringLiteral("--origem=") + r + QStringLiteral("/releases/5532y"),
                            QStringLiteral("--destino=") + r + QStringLiteral("/releases/5532y/pub")};
     },
     {}, 1, "The publication folder {root}/releases/5532y/pub is inside the release folder {root}/releases/5532y",
     "releases/5532y/pub"},
    {"PublicationIsTheRelease",
     [](const QString& r) {
         return QStringList{QStringLiteral("--versao=5532y"), QStringLiteral("--origem=") + r + QStringLiteral("/releases/5532y"),
                            QStringLiteral("--destino=") + r + QStringLiteral("/releases/./5532y")};
     },
     {}, 1, "is inside the release folder {root}/releases/5532y"},
    {"FormerKeyNotAPublicKey",
     [](const QString& r) {
         return publishing(r, "5532y", "5532y") << QStringLiteral("--chave-anterior=") + r + QStringLiteral("/releases/5532y/dados.dat");
     },
     {}, 1, "{root}/releases/5532y/dados.dat is not a minisign public key"},
    {"WithdrawUnlisted",
     [](const QString& r) {
         return QStringList{QStringLiteral("--retirar=5599"), QStringLiteral("--motivo=ruim"),
                            QStringLiteral("--destino=") + r + QStringLiteral("/pub")};
     },
     {}, 1, "atualizakvr-index.json does not list 5599"},
    {"WithdrawWithALineBreak",
     [](const QString& r) {
         return QStringList{QStringLiteral("--retirar=5531b"), QStringLiteral("--motivo=ruim\r\nserial: 1"),
                            QStringLiteral("--destino=") + r + QStringLiteral("/pub")};
     },
     {}, 1, "must be one line"},
    {"UnknownOption", [](const QString& r) { return publishing(r, "5532y", "5532y") << QStringLiteral("--force"); },
     {}, 2, "unknown option \"--force\""},
};

INSTANTIATE_TEST_SUITE_P(Table, PublisherFailures, testing::ValuesIn(kFailures), ByName());


// Signs a file as the maker does by hand, typing the key's password.
void signAsMaker(const QString& file, const QString& secretKey, const QByteArray& password)
{
    QProcess m;
    m.start(QStringLiteral("minisign"), {QStringLiteral("-S"), QStringLiteral("-s"), secretKey, QStringLiteral("-m"), file});
    m.write(password + '\n');
    m.closeWriteChannel();
    ASSERT_TRUE(m.waitForFinished(60000) && m.exitCode() == 0) << m.readAllStandardError().toStdString();
}

// What one of the publisher's state files may have become.
struct StateCase {
    const char* name;
    std::function<void(const QString& pub)> change;  // after 5531b and 5532y were published
    int exitCode;
    const char* says;  // {pub}: the publication folder
};

class PublisherState : public Publisher, public testing::WithParamInterface<StateCase> {};

// The index, its signature, the history, the work folder and the lock, each
// emptied, cut, stale, deleted or in another's hands: the next publication
// refuses what would lower a guarantee, naming the file, and changes nothing;
// what is only left over is cleaned.
TEST_P(PublisherState, RefusesWhatWouldLowerAGuaranteeAndCleansWhatIsLeftOver)
{
    const StateCase& c = GetParam();
    ASSERT_EQ(publish(QStringLiteral("5531b"), makeRelease(QStringLiteral("5531b"), "program 5531b")).exitCode, 0);
    writeFile(path(QStringLiteral("old/index")), readFile(published(releaseindex::fileName())));
    writeFile(path(QStringLiteral("old/signature")), readFile(published(releaseindex::signatureName())));
    ASSERT_EQ(publish(QStringLiteral("5532y"), makeRelease(QStringLiteral("5532y"), "program 5532y")).exitCode, 0);
    c.change(path(QStringLiteral("pub")));
    const QStringList before = snapshot();
    const Ran run = publish(QStringLiteral("5533a"), makeRelease(QStringLiteral("5533a"), "program 5533a"));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE((run.exitCode == 0 ? run.out : run.err)
                    .contains(QString::fromUtf8(c.says).replace(QStringLiteral("{pub}"), path(QStringLiteral("pub")))))
        << run.out << run.err;
    if (run.exitCode != 0) {
        EXPECT_EQ(snapshot(), before);
    } else {
        EXPECT_TRUE(verifies(published(releaseindex::fileName())));
        EXPECT_NE(index().find(QStringLiteral("5533a")), nullptr);
        EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral(".atualizakvr-publicar-work"))));
    }
}

const char kHistory[] = "/.atualizakvr-publicar-history";

const StateCase kStates[] = {
    {"IndexEditedWithoutTheKey",
     [](const QString& pub) {
         QByteArray text = readFile(pub + QStringLiteral("/atualizakvr-index.json"));
         writeFile(pub + QStringLiteral("/atualizakvr-index.json"), text.replace("5531b", "5531c"));
     },
     1, "{pub}/atualizakvr-index.json is not an index this key signed: its signature does not match it"},
    {"IndexSignatureDeleted",
     [](const QString& pub) { QFile::remove(pub + QStringLiteral("/atualizakvr-index.json.minisig")); }, 1,
     "{pub}/atualizakvr-index.json is not an index this key signed: its signature atualizakvr-index.json.minisig is missing"},
    {"IndexEmptied", [](const QString& pub) { writeFile(pub + QStringLiteral("/atualizakvr-index.json"), ""); }, 1,
     "{pub}/atualizakvr-index.json is not an index this key signed"},
    {"IndexDeleted", [](const QString& pub) { QFile::remove(pub + QStringLiteral("/atualizakvr-index.json")); }, 1,
     "{pub}/atualizakvr-index.json is missing, but the index of serial"},
    {"IndexOfAnEarlierPublicationPutBack",
     [](const QString& pub) {
         const QString root = QFileInfo(pub).path();
         writeFile(pub + QStringLiteral("/atualizakvr-index.json"), readFile(root + QStringLiteral("/old/index")));
         writeFile(pub + QStringLiteral("/atualizakvr-index.json.minisig"), readFile(root + QStringLiteral("/old/signature")));
     },
     1, "older than the index of serial"},
    {"HistoryEmptied", [](const QString& pub) { writeFile(pub + QString::fromLatin1(kHistory), ""); }, 1,
     "{pub}/.atualizakvr-publicar-history is not the publisher's history"},
    {"HistoryCut",
     [](const QString& pub) {
         const QByteArray text = readFile(pub + QString::fromLatin1(kHistory));
         writeFile(pub + QString::fromLatin1(kHistory), text.left(text.size() - 9));
     },
     1, "{pub}/.atualizakvr-publicar-history is not the publisher's history"},
    {"HistoryDeletedIsBegunFromTheIndex", [](const QString& pub) { QFile::remove(pub + QString::fromLatin1(kHistory)); },
     0, "5533a published in"},
    {"WorkFolderOfARunStoppedBeforeItsPlan",
     [](const QString& pub) { writeFile(pub + QStringLiteral("/.atualizakvr-publicar-work/unpacked/dados.dat"), "half"); },
     0, "5533a published in"},
    {"WorkFolderIsALink",
     [](const QString& pub) {
         QFile::link(QFileInfo(pub).path() + QStringLiteral("/old"), pub + QStringLiteral("/.atualizakvr-publicar-work"));
     },
     1, "{pub}/.atualizakvr-publicar-work is not the publisher's work folder"},
    {"LockLeftEmptyByAStoppedRun",
     [](const QString& pub) {
         writeFile(pub + QStringLiteral("/.atualizakvr-publicar.lock"), "");
         QFile lock(pub + QStringLiteral("/.atualizakvr-publicar.lock"));
         lock.open(QIODevice::ReadWrite);
         lock.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime);
     },
     0, "5533a published in"},
    {"LockIsAFolder", [](const QString& pub) { QDir().mkpath(pub + QStringLiteral("/.atualizakvr-publicar.lock")); }, 1,
     "{pub}/.atualizakvr-publicar.lock is not the publisher's lock file"},
};
INSTANTIATE_TEST_SUITE_P(Table, PublisherState, testing::ValuesIn(kStates), ByName());

// A move to a new key: the index the former key signed is taken only when
// its public key is given, and the index is then signed with the new one.
TEST_F(Publisher, AnIndexOfTheFormerKeyIsTakenOnlyWhenThatKeyIsGiven)
{
    ASSERT_EQ(publish(QStringLiteral("5531b"), makeRelease(QStringLiteral("5531b"), "program 5531b")).exitCode, 0);
    const MinisignKey next(path(QStringLiteral("next")));
    const QStringList withNext{QStringLiteral("--chave=") + next.secretKeyFile()};
    const QString folder = makeRelease(QStringLiteral("5532y"), "program 5532y");
    const Ran refused = publish(QStringLiteral("5532y"), folder, withNext);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(published(releaseindex::fileName()) +
                                     QStringLiteral(" is not an index this key signed: another key signed it")))
        << refused.err;
    const Ran moved =
        publish(QStringLiteral("5532y"), folder, withNext + QStringList{QStringLiteral("--chave-anterior=") + maker->publicKeyFile()});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_TRUE(verifies(published(releaseindex::fileName()), next.publicKeyFile()));
    EXPECT_TRUE(verifies(published(QStringLiteral("update_kvrv5532y.7z")), next.publicKeyFile()));
    // From then on the new key alone.
    const Ran after = publish(QStringLiteral("5533a"), makeRelease(QStringLiteral("5533a"), "program 5533a"), withNext);
    EXPECT_EQ(after.exitCode, 0) << after.err;
}

// A version may be named as a delta is: its package and a delta never share
// a name, whichever comes first, nor do two versions differing only in case.
TEST_F(Publisher, APackageNameIsNeverGivenToTwoFiles)
{
    ASSERT_EQ(publish(QStringLiteral("5532x"), makeBulky(QStringLiteral("5532x"), "program x")).exitCode, 0);
    ASSERT_EQ(publish(QStringLiteral("5532x_5532y"), makeBulky(QStringLiteral("5532x_5532y"), "program x_y")).exitCode, 0);
    const QByteArray package = readFile(published(QStringLiteral("update_kvrv5532x_5532y.7z")));
    const Ran last = publish(QStringLiteral("5532y"), makeBulky(QStringLiteral("5532y"), "program y"));
    ASSERT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(last.out.contains(QStringLiteral("update_kvrv5532x_5532y.7z: not made"))) << last.out;
    EXPECT_EQ(readFile(published(QStringLiteral("update_kvrv5532x_5532y.7z"))), package);
    EXPECT_TRUE(verifies(published(QStringLiteral("update_kvrv5532x_5532y.7z"))));
    const releaseindex::Index listed = index();
    EXPECT_EQ(listed.delta(QStringLiteral("5532x"), QStringLiteral("5532y")), nullptr);
    EXPECT_NE(listed.delta(QStringLiteral("5532x_5532y"), QStringLiteral("5532y")), nullptr);

    // The other way round: a version named as a listed delta, or as a
    // published version in another case.
    const struct {
        QString version;
        QString says;
    } refused[] = {
        {QStringLiteral("5532x_5532y_5532y"), QStringLiteral("is the name of a delta the index lists")},
        {QStringLiteral("5532X_5532Y_5532y"), QStringLiteral("is the name of a delta the index lists")},
        {QStringLiteral("5532Y"), QStringLiteral("5532Y differs only in case from 5532y, published before")},
    };
    for (const auto& r : refused) {
        const QStringList before = snapshot();
        const Ran run = publish(r.version, release(QStringLiteral("5532y")));
        EXPECT_EQ(run.exitCode, 1) << r.version.toStdString();
        EXPECT_TRUE(run.err.contains(r.says)) << run.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// A file of the release changed while it is published: the deltas give
// what the checked package gives, never the changed folder.
TEST_F(Publisher, DeltasAreMadeFromThePackagesOwnFiles)
{
    ASSERT_EQ(publish(QStringLiteral("5532x"), makeBulky(QStringLiteral("5532x"), "program x")).exitCode, 0);
    const QString folder = makeBulky(QStringLiteral("5532y"), "program y");
    publication::Maker m = publishingWith(*maker, path(QStringLiteral("pub")), QDateTime::currentSecsSinceEpoch() + 10);
    m.password = [] { return kPassword; };
    m.reached = [&folder](const QString& moment) {
        if (moment == QStringLiteral("checked"))
            writeFile(folder + QStringLiteral("/dados.dat"), "changed after the package was checked");
    };
    publication::publish(m, QStringLiteral("5532y"), folder);
    ASSERT_NE(index().delta(QStringLiteral("5532x"), QStringLiteral("5532y")), nullptr);
    const QString out = path(QStringLiteral("out"));
    for (const QString& archive : {QStringLiteral("update_kvrv5532y.7z"), QStringLiteral("update_kvrv5532x_5532y.7z")}) {
        QProcess x;
        x.start(sevenZip(), {QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + out + QLatin1Char('/') + archive,
                             published(archive)});
        ASSERT_TRUE(x.waitForFinished(60000) && x.exitCode() == 0);
    }
    const delta::Manifest manifest =
        delta::parse(readFile(out + QStringLiteral("/update_kvrv5532x_5532y.7z/atualizakvr-delta.json")));
    const QByteArray packaged = readFile(out + QStringLiteral("/update_kvrv5532y.7z/dados.dat"));
    EXPECT_EQ(packaged, noise(400000, 5) + "program y");
    bool seen = false;
    for (const delta::Entry& e : manifest.entries)
        if (e.name == QStringLiteral("dados.dat")) {
            EXPECT_EQ(e.newSha256, QCryptographicHash::hash(packaged, QCryptographicHash::Sha256).toHex());
            seen = true;
        }
    EXPECT_TRUE(seen);
}

// Stopped at each moment of a publication, from its package checked to its
// last rename: the next run finishes it or starts it over, the final names
// hold an index and signature that verify, every file the index lists is
// there as it lists it, the copy list names every file the service lacks,
// and no work folder stays.
TEST_F(Publisher, AStoppedPublicationIsFinishedByTheNextRun)
{
    // A key without a password: many runs, none waiting for its derivation.
    const MinisignKey quick(path(QStringLiteral("quick")));
    const QStringList withQuick{QStringLiteral("--chave=") + quick.secretKeyFile()};
    ASSERT_EQ(publish(QStringLiteral("5532x"), makeBulky(QStringLiteral("5532x"), "program x"), withQuick).exitCode, 0);
    const releaseindex::Index first = index();
    const QString folder = makeBulky(QStringLiteral("5532y"), "program y");
    const QString pub = path(QStringLiteral("pub"));
    const QString saved = savePublication();
    bool completed = false;
    for (int k = 0; !completed; ++k) {
        SCOPED_TRACE(k);
        ASSERT_LT(k, 40);
        restorePublication(saved);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            publication::Maker m = publishingWith(quick, pub, QDateTime::currentSecsSinceEpoch() + 10);
            int moments = 0;
            m.reached = [&moments, k](const QString&) {
                if (moments++ == k)
                    ::_exit(0);  // stopped here
            };
            try {
                publication::publish(m, QStringLiteral("5532y"), folder);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
        completed = WEXITSTATUS(status) == 1;
        if (!verifies(published(releaseindex::fileName()), quick.publicKeyFile())) {  // a pair placed half: the next run finishes it
            EXPECT_TRUE(QFileInfo::exists(published(QStringLiteral(".atualizakvr-publicar-work/plan"))));
        }

        const Ran next = publish(QStringLiteral("5532y"), folder, withQuick);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        EXPECT_TRUE(verifies(published(releaseindex::fileName()), quick.publicKeyFile()));
        const releaseindex::Index now = index();
        ASSERT_NE(now.find(QStringLiteral("5532y")), nullptr);
        QStringList listed;
        for (const releaseindex::Release& r : now.releases)
            listed << r.package;
        for (const releaseindex::Delta& d : now.deltas)
            listed << d.package;
        for (const QString& name : listed) {
            EXPECT_EQ(QCryptographicHash::hash(readFile(published(name)), QCryptographicHash::Sha256).toHex(),
                      now.listed(name)->second)
                << name.toStdString();
            EXPECT_TRUE(verifies(published(name), quick.publicKeyFile())) << name.toStdString();
            if (!completed && first.listed(name) != now.listed(name)) {  // the stopped run's output was never seen
                for (const QString& file : {name, name + QStringLiteral(".minisig")}) {
                    EXPECT_TRUE(next.out.contains(QRegularExpression(QStringLiteral("Copy to the service first: [^\\n]*\\b") +
                                                                     QRegularExpression::escape(file) +
                                                                     QStringLiteral("(,|\\n)"))))
                        << file.toStdString() << '\n'
                        << next.out.toStdString();
                }
            }
        }
        EXPECT_FALSE(publication().contains(QStringLiteral(".atualizakvr-publicar-work")));
        for (const QString& name : publication())
            EXPECT_FALSE(name.startsWith(QStringLiteral(".atualizakvr-publicar-"))  && name != QStringLiteral(".atualizakvr-publicar-history"))
                << name.toStdString();
    }
}

// Ctrl-C typed at the maker's terminal (a real pseudo-terminal, through
// script(1)) during each long step, once the progress line names that step:
// the command ends saying so, every process with it, and the publication
// folder is as it was, no work folder left. Through a pipe the same command
// writes plain lines only, and publishes.
TEST_F(Publisher, CtrlCAtEachStepLeavesThePublicationAsItWas)
{
    const MinisignKey quick(path(QStringLiteral("quick")));
    const QStringList withQuick{QStringLiteral("--chave=") + quick.secretKeyFile()};
    // Large enough that each step lasts a while: a program patched, and a
    // data file that goes whole into the delta.
    auto large = [this](const QString& version, const QByteArray& program, quint32 data) {
        writeFile(release(version) + QStringLiteral("/seKvr550.exe"), program);
        writeFile(release(version) + QStringLiteral("/dados.dat"), noise(3 << 20, data));
        return release(version);
    };
    QByteArray program = noise(8 << 20, 31);
    ASSERT_EQ(publish(QStringLiteral("5532x"), large(QStringLiteral("5532x"), program, 33), withQuick).exitCode, 0);
    program.insert(program.size() / 2, noise(5000, 32));
    const QString folder = large(QStringLiteral("5532y"), program, 34);
    const QStringList before = snapshot();

    struct Step {
        const char* shown;  // the progress line shows what this pattern matches: Ctrl-C then
    };
    const Step steps[] = {
        {"update_kvrv5532y\\.7z: packing: "},
        {"update_kvrv5532y\\.7z: unpacking again and comparing: "},
        {"delta from 5532x: unpacking update_kvrv5532x\\.7z: "},
        {"delta from 5532x: seKvr550\\.exe: "},
        // The patch under way; or over, on a machine that patches the
        // program between two paintings of the line.
        {"delta from 5532x: seKvr550\\.exe: [1-9]|delta from 5532x: packing: "},
        {"delta from 5532x: packing: "},
        // The delta's check and its signature are over too soon after it to
        // be sure of stopping in them: a later Ctrl-C may find the renames
        // begun, which then finish.
    };
    QString command = QStringLiteral("exec");
    for (const QString& argument :
         {QStringLiteral(KVR_PUBLICAR), QStringLiteral("--versao=5532y"), QStringLiteral("--origem=") + folder,
          QStringLiteral("--destino=") + path(QStringLiteral("pub")), QStringLiteral("--chave=") + quick.secretKeyFile(),
          QStringLiteral("--7zip=") + sevenZip()})
        command += QStringLiteral(" '") + argument + QLatin1Char('\'');
    for (const Step& step : steps) {
        SCOPED_TRACE(step.shown);
        QProcess terminal;
        terminal.start(QStringLiteral("script"), {QStringLiteral("-qfec"), command, QStringLiteral("/dev/null")});
        ASSERT_TRUE(terminal.waitForStarted());
        QByteArray shown;
        QElapsedTimer clock;
        clock.start();
        const QRegularExpression pattern(QString::fromLatin1(step.shown));
        const auto reached = [&] { return pattern.match(QString::fromUtf8(shown)).hasMatch(); };
        while (!reached() && terminal.state() == QProcess::Running && clock.elapsed() < 300000) {
            terminal.waitForReadyRead(100);
            shown += terminal.readAll();
        }
        ASSERT_TRUE(reached()) << shown.toStdString();
        terminal.write("\x03");  // Ctrl-C, as the terminal's keyboard sends it
        ASSERT_TRUE(terminal.waitForFinished(30000)) << "still running after Ctrl-C";
        shown += terminal.readAll();
        EXPECT_EQ(terminal.exitCode(), 1);
        EXPECT_TRUE(shown.contains("stopped as asked; nothing was published")) << shown.toStdString();
        EXPECT_TRUE(shown.contains("\r")) << "the line is written over in place";
        EXPECT_EQ(snapshot(), before);
        QProcess left;  // no 7-Zip still working in the publication folder
        left.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), path(QStringLiteral("pub/"))});
        ASSERT_TRUE(left.waitForFinished());
        EXPECT_EQ(left.exitCode(), 1) << left.readAllStandardOutput().toStdString();
    }
    const Ran piped = publish(QStringLiteral("5532y"), folder, withQuick);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_FALSE(piped.out.contains(QLatin1Char('\r')) || piped.out.contains(QLatin1Char('%'))) << piped.out.toStdString();
    EXPECT_NE(index().delta(QStringLiteral("5532x"), QStringLiteral("5532y")), nullptr);
}

// With --manter=1: a version published before comes back only with the same
// contents, and only when it would stay; "older" is the order in which
// versions were first published.
TEST_F(Publisher, AVersionThatLeftTheIndexKeepsItsContentsAndItsPlace)
{
    const QStringList keepOne{QStringLiteral("--manter=1")};
    ASSERT_EQ(publish(QStringLiteral("5532a"), makeRelease(QStringLiteral("5532a"), "program a"), keepOne).exitCode, 0);
    ASSERT_EQ(publish(QStringLiteral("5532b"), makeRelease(QStringLiteral("5532b"), "program b"), keepOne).exitCode, 0);
    const QStringList before = snapshot();
    const Ran changed = publish(QStringLiteral("5532a"), makeRelease(QStringLiteral("5532a-other"), "other a"), keepOne);
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(changed.err.contains(QStringLiteral("5532a was published before with other contents"))) << changed.err;
    const Ran same = publish(QStringLiteral("5532a"), release(QStringLiteral("5532a")), keepOne);
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_TRUE(same.err.contains(QStringLiteral("5532a was first published before the last 1 releases"))) << same.err;
    EXPECT_EQ(snapshot(), before);
    const Ran back = publish(QStringLiteral("5532a"), release(QStringLiteral("5532a")), {QStringLiteral("--manter=2")});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    QStringList listed;
    for (const releaseindex::Release& r : index().releases)
        listed << r.version;
    EXPECT_EQ(listed, (QStringList{QStringLiteral("5532a"), QStringLiteral("5532b")}));
    EXPECT_TRUE(QFileInfo::exists(published(QStringLiteral("update_kvrv5532b.7z"))));
}

// The serial is written exactly, up to the highest a workstation reads, and
// a publication that cannot raise it is refused.
TEST_F(Publisher, TheSerialGrowsExactlyOrThePublicationIsRefused)
{
    releaseindex::Index last;
    last.serial = releaseindex::kMaxSerial - 1;
    last.made = QDateTime::currentDateTimeUtc();
    writeFile(published(releaseindex::fileName()), releaseindex::serialize(last));
    signAsMaker(published(releaseindex::fileName()), maker->secretKeyFile(), kPassword);
    const Ran highest = publish(QStringLiteral("5532a"), makeRelease(QStringLiteral("5532a"), "program a"));
    ASSERT_EQ(highest.exitCode, 0) << highest.err;
    EXPECT_TRUE(readFile(published(releaseindex::fileName())).contains("\"serial\": 9007199254740992\n"));
    EXPECT_TRUE(highest.out.contains(QStringLiteral("(index serial 9007199254740992,"))) << highest.out;
    const QStringList before = snapshot();
    const Ran beyond = publish(QStringLiteral("5532b"), makeRelease(QStringLiteral("5532b"), "program b"));
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_TRUE(beyond.err.contains(QStringLiteral("The index's serial 9007199254740992 is the highest a workstation reads")))
        << beyond.err;
    EXPECT_EQ(snapshot(), before);
}

// A publication folder the maker may not write, as a read-only mount shows
// it even to root: said so, not taken for another publisher at work.
TEST_F(Publisher, AFolderThatCannotBeWrittenIsSaidSo)
{
    ASSERT_EQ(publish(QStringLiteral("5531b"), makeRelease(QStringLiteral("5531b"), "program 5531b")).exitCode, 0);
    const QString pub = path(QStringLiteral("pub"));
    auto mount = [](const QStringList& arguments) {
        QProcess m;
        m.setProcessChannelMode(QProcess::MergedChannels);
        m.start(QStringLiteral("mount"), arguments);
        const bool ok = m.waitForFinished(10000) && m.exitStatus() == QProcess::NormalExit && m.exitCode() == 0;
        return ok ? QString() : QString::fromLocal8Bit(m.readAll()).trimmed() + QStringLiteral(" ");
    };
    const QString bound = mount({QStringLiteral("--bind"), pub, pub});
    if (!bound.isEmpty())
        GTEST_SKIP() << "a read-only mount cannot be made here (needs Linux and root): " << bound.toStdString();
    struct Unmount {
        QString at;
        ~Unmount() { QProcess::execute(QStringLiteral("umount"), {at}); }
    } unmount{pub};
    const QString readOnly = mount({QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), pub});
    ASSERT_TRUE(readOnly.isEmpty()) << readOnly.toStdString();
    const Ran run = publish(QStringLiteral("5532y"), makeRelease(QStringLiteral("5532y"), "program 5532y"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("The publication folder %1 cannot be written").arg(pub))) << run.err;
}

}  // namespace

namespace {

// The root's commands as the maker runs them on the offline computer.
Ran rootCommand(const QStringList& arguments, const QByteArray& password = kPassword)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ATUALIZAKVR_SENHA_CHAVE"), QString::fromUtf8(password));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KVR_PUBLICAR), arguments);
    p.closeWriteChannel();
    p.waitForFinished(600000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

bool verifiesWith(const QString& file, const QString& publicKey, const QString& signatureFile)
{
    QProcess v;
    v.start(QStringLiteral("minisign"), {QStringLiteral("-V"), QStringLiteral("-p"), publicKey, QStringLiteral("-m"), file,
                                         QStringLiteral("-x"), signatureFile});
    return v.waitForFinished(30000) && v.exitStatus() == QProcess::NormalExit && v.exitCode() == 0;
}

}  // namespace

// The keys file made, a leaked release key revoked with one command (every
// listed package and the index signed anew), the index renewed with
// another span, and the root moved to the one committed to: each file as
// "minisign -V" checks it with the root's or the new key's public key.
TEST_F(Publisher, TheKeysFileItsRotationsAndTheIndexsRenewal)
{
    const MinisignKey root(path(QStringLiteral("keys/root"))), next(path(QStringLiteral("keys/next"))),
        after(path(QStringLiteral("keys/after"))), fresh(path(QStringLiteral("keys/fresh")));
    const QString pub = path(QStringLiteral("pub"));
    ASSERT_EQ(publish(QStringLiteral("5532y"), makeRelease(QStringLiteral("y"), "program y")).exitCode, 0);
    const Ran first = rootCommand({QStringLiteral("--nova-chave=") + maker->publicKeyFile(),
                                   QStringLiteral("--raiz=") + root.secretKeyFile(),
                                   QStringLiteral("--proxima-raiz=") + next.publicKeyFile(), QStringLiteral("--destino=") + pub});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(verifies(published(QStringLiteral("atualizakvr-chaves-1.json")), root.publicKeyFile()));
    ASSERT_EQ(publish(QStringLiteral("5532z"), makeRelease(QStringLiteral("z"), "program z")).exitCode, 0);
    const releaseindex::Index listed = index();
    EXPECT_EQ(listed.keys, 1);
    EXPECT_EQ(listed.made.secsTo(listed.expires), 14 * 24 * 3600);

    const QStringList revoking{QStringLiteral("--revogar-chave=") + maker->publicKeyFile(),
                               QStringLiteral("--chave=") + fresh.secretKeyFile(),
                               QStringLiteral("--raiz=") + root.secretKeyFile(), QStringLiteral("--destino=") + pub};
    // The thief's index (the leaked key's, serial 10^15) copied back from the
    // service, or the history lost: the serial workstations keep is never
    // taken from the index, and that index is never signed anew.
    const QString saved = savePublication();
    QByteArray thief = readFile(published(releaseindex::fileName()));
    thief.replace(QByteArray::number(listed.serial), "1000000000000000");
    writeFile(published(releaseindex::fileName()), thief);
    writeFile(published(releaseindex::signatureName()),
              signing::sign(published(releaseindex::fileName()), releaseindex::fileName(),
                            signing::load(maker->secretKeyFile(), [] { return kPassword; }), listed.serial));
    const Ran refused = rootCommand(revoking);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("has the serial 1000000000000000, above the index of serial %1 "
                                                    "published here last")
                                         .arg(listed.serial)))
        << refused.err;
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-2.json"))));
    // ...and one at the very serial published last, a release withdrawn in it.
    restorePublication(saved);
    QByteArray same = readFile(published(releaseindex::fileName()));
    const qsizetype at = same.indexOf("\"version\"");
    ASSERT_GE(at, 0);
    same.insert(at, "\"withdrawn\": \"pulled\", ");
    writeFile(published(releaseindex::fileName()), same);
    writeFile(published(releaseindex::signatureName()),
              signing::sign(published(releaseindex::fileName()), releaseindex::fileName(),
                            signing::load(maker->secretKeyFile(), [] { return kPassword; }), listed.serial));
    ASSERT_EQ(releaseindex::parse(same).serial, listed.serial);
    ASSERT_EQ(releaseindex::parse(same).releases.first().withdrawn, QStringLiteral("pulled"));
    for (const Ran& run : {rootCommand(revoking), publish(QStringLiteral("5533a"), makeRelease(QStringLiteral("a"), "program a"))}) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("is not the index published here last"))) << run.err;
    }
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-2.json"))));
    const Ran overThief = publish(QStringLiteral("5533a"), makeRelease(QStringLiteral("a"), "program a"));
    EXPECT_EQ(overThief.exitCode, 1);
    EXPECT_TRUE(overThief.err.contains(QStringLiteral("it was not published from this folder"))) << overThief.err;
    restorePublication(saved);
    QFile::remove(published(QStringLiteral(".atualizakvr-publicar-history")));
    const Ran noHistory = rootCommand(revoking);
    EXPECT_EQ(noHistory.exitCode, 1);
    EXPECT_TRUE(noHistory.err.contains(QStringLiteral("the serial published last cannot be taken from the index")))
        << noHistory.err;
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-2.json"))));
    restorePublication(saved);

    // A publication stopped between placing its index and its history: the
    // revocation hands workstations that index's serial, the stopped run's.
    const QString w = makeRelease(QStringLiteral("w"), "program w");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        publication::Maker m = publishingWith(*maker, pub, QDateTime::currentSecsSinceEpoch() + 10);
        m.password = [] { return kPassword; };
        m.reached = [](const QString& moment) {
            if (moment == QStringLiteral("placed ") + releaseindex::fileName())
                ::_exit(0);
        };
        try {
            publication::publish(m, QStringLiteral("5532w"), w);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const qint64 stopped = index().serial;
    ASSERT_GT(stopped, listed.serial);
    ASSERT_TRUE(QFileInfo::exists(published(QStringLiteral(".atualizakvr-publicar-work/plan"))));

    const Ran revoked = rootCommand(revoking);
    ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
    EXPECT_TRUE(revoked.out.contains(QStringLiteral("Copy to the service first: atualizakvr-chaves-2.json.minisig, "
                                                    "atualizakvr-chaves-2.json")))
        << revoked.out;
    EXPECT_TRUE(verifies(published(QStringLiteral("atualizakvr-chaves-2.json")), root.publicKeyFile()));
    const QJsonObject second = QJsonDocument::fromJson(readFile(published(QStringLiteral("atualizakvr-chaves-2.json")))).object();
    EXPECT_EQ(second.value(QStringLiteral("revoked")).toArray().first().toString(), maker->publicKey());
    EXPECT_EQ(second.value(QStringLiteral("serial")).toInteger(), stopped);
    for (const QString& file : {QStringLiteral("update_kvrv5532y.7z"), QStringLiteral("update_kvrv5532z.7z"),
                                QStringLiteral("update_kvrv5532w.7z"),
                                releaseindex::fileName()}) {
        EXPECT_TRUE(verifies(published(file), fresh.publicKeyFile())) << file;
        EXPECT_FALSE(verifies(published(file))) << file;
    }
    EXPECT_GT(index().serial, stopped);
    EXPECT_EQ(index().keys, 2);
    // Run again (after a stop, say): no second version, everything signed anew.
    const qint64 resigned = index().serial;
    const Ran again = rootCommand(revoking);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(again.out.contains(QStringLiteral("atualizakvr-chaves-2.json revokes that key already"))) << again.out;
    EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-3.json"))));
    EXPECT_GT(index().serial, resigned);
    const Ran old = publish(QStringLiteral("5533a"), makeRelease(QStringLiteral("a"), "program a"));
    EXPECT_EQ(old.exitCode, 1);
    EXPECT_TRUE(old.err.contains(QStringLiteral("is not a release key of atualizakvr-chaves-2.json"))) << old.err;

    const qint64 before = index().serial;
    const Ran renewed = rootCommand({QStringLiteral("--renovar"), QStringLiteral("--validade=30"),
                                     QStringLiteral("--chave=") + fresh.secretKeyFile(), QStringLiteral("--destino=") + pub});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
    EXPECT_GT(index().serial, before);
    EXPECT_EQ(index().made.secsTo(index().expires), 30 * 24 * 3600);
    EXPECT_EQ(index().releases.size(), 3);

    // Only the root committed to takes over, signed by both.
    const Ran wrong = rootCommand({QStringLiteral("--nova-raiz=") + after.secretKeyFile(),
                                   QStringLiteral("--proxima-raiz=") + next.publicKeyFile(),
                                   QStringLiteral("--raiz=") + root.secretKeyFile(), QStringLiteral("--destino=") + pub});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.contains(QStringLiteral("is not the next root atualizakvr-chaves-2.json committed to"))) << wrong.err;
    const Ran moved = rootCommand({QStringLiteral("--nova-raiz=") + next.secretKeyFile(),
                                   QStringLiteral("--proxima-raiz=") + after.publicKeyFile(),
                                   QStringLiteral("--raiz=") + root.secretKeyFile(), QStringLiteral("--destino=") + pub});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    const QString third = published(QStringLiteral("atualizakvr-chaves-3.json"));
    EXPECT_TRUE(verifiesWith(third, root.publicKeyFile(), third + QStringLiteral(".minisig")));
    EXPECT_TRUE(verifiesWith(third, next.publicKeyFile(), third + QStringLiteral(".nova-raiz.minisig")));
    // The old root signs no further version.
    const Ran stale = rootCommand({QStringLiteral("--renovar-chaves"), QStringLiteral("--raiz=") + root.secretKeyFile(),
                                   QStringLiteral("--destino=") + pub});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_TRUE(stale.err.contains(QStringLiteral("is not the root atualizakvr-chaves-3.json names"))) << stale.err;
}

// The root's commands change the publication folder as a publication does:
// never two at once, and a run stopped at any moment is undone by the next,
// which makes the version whole.
TEST_F(Publisher, TheRootsCommandsHoldTheFolderAndUndoAStoppedRun)
{
    const MinisignKey root(path(QStringLiteral("keys/root"))), next(path(QStringLiteral("keys/next"))),
        second(path(QStringLiteral("keys/second")));
    const QString pub = path(QStringLiteral("pub"));
    const QStringList addSecond{QStringLiteral("--nova-chave=") + second.publicKeyFile(),
                                QStringLiteral("--raiz=") + root.secretKeyFile(), QStringLiteral("--destino=") + pub};
    ASSERT_EQ(rootCommand({QStringLiteral("--nova-chave=") + maker->publicKeyFile(),
                           QStringLiteral("--raiz=") + root.secretKeyFile(),
                           QStringLiteral("--proxima-raiz=") + next.publicKeyFile(), QStringLiteral("--destino=") + pub})
                  .exitCode,
              0);
    {
        QLockFile publishing(published(QStringLiteral(".atualizakvr-publicar.lock")));
        ASSERT_TRUE(publishing.tryLock(0));
        for (const QStringList& command :
             {addSecond, QStringList{QStringLiteral("--renovar-chaves"), QStringLiteral("--raiz=") + root.secretKeyFile(),
                                     QStringLiteral("--destino=") + pub}}) {
            const Ran refused = rootCommand(command);
            EXPECT_EQ(refused.exitCode, 1);
            EXPECT_TRUE(refused.err.contains(QStringLiteral("Another atualizakvr-publicar is working in"))) << refused.err;
        }
        EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-2.json"))));
    }

    const QString saved = savePublication();
    bool completed = false;
    for (int k = 0; !completed; ++k) {
        SCOPED_TRACE(k);
        ASSERT_LT(k, 20);
        restorePublication(saved);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            keyrotation::Roots roots;
            roots.folder = pub;
            roots.rootFile = root.secretKeyFile();
            roots.rootPassword = [] { return QByteArray(); };
            roots.now = QDateTime::currentSecsSinceEpoch();
            roots.say = [](const QString&) {};
            int moments = 0;
            roots.reached = [&moments, k](const QString&) {
                if (moments++ == k)
                    ::_exit(0);  // stopped here
            };
            try {
                keyrotation::addKey(roots, second.publicKeyFile(), QString());
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
        completed = WEXITSTATUS(status) == 1;
        const QString made = published(QStringLiteral("atualizakvr-chaves-2.json"));
        // Stopped after its file was in place, the version is whole: run again, the command says so.
        const bool whole = QFileInfo::exists(made);
        const Ran again = rootCommand(addSecond);
        if (whole) {
            EXPECT_EQ(again.exitCode, 1);
            EXPECT_TRUE(again.err.contains(QStringLiteral("is a release key already"))) << again.err;
        } else {
            ASSERT_EQ(again.exitCode, 0) << again.err;
            EXPECT_TRUE(again.out.contains(QStringLiteral("Copy to the service first: atualizakvr-chaves-2.json.minisig, "
                                                          "atualizakvr-chaves-2.json")))
                << again.out;
        }
        EXPECT_TRUE(verifies(made, root.publicKeyFile()));
        EXPECT_TRUE(QJsonDocument::fromJson(readFile(made)).object().value(QStringLiteral("keys")).toArray().contains(
            second.publicKey()));
        for (const QString& name : publication())
            EXPECT_TRUE(name.startsWith(QStringLiteral("atualizakvr-chaves-1.json")) ||
                        name.startsWith(QStringLiteral("atualizakvr-chaves-2.json")) ||
                        name == QStringLiteral(".atualizakvr-publicar-history"))
                << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(made + QStringLiteral(".tmp")) || QFileInfo::exists(made + QStringLiteral(".draft")) ||
                     QFileInfo::exists(made + QStringLiteral(".minisig.tmp")));
        EXPECT_FALSE(QFileInfo::exists(published(QStringLiteral("atualizakvr-chaves-3.json"))));
    }
}

