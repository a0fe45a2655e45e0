// The maker's publishing command, run as a process against the real 7-Zip,
// with keys made by the real minisign and its output checked by "minisign -V".
#include "fetching/releaseindex.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
        QStringList all = arguments + QStringList{QStringLiteral("--chave=") + maker->secretKeyFile()};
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
    static bool verifies(const QString& file)
    {
        QProcess v;
        v.start(QStringLiteral("minisign"),
                {QStringLiteral("-V"), QStringLiteral("-p"), maker->publicKeyFile(), QStringLiteral("-m"), file});
        return v.waitForFinished(30000) && v.exitStatus() == QProcess::NormalExit && v.exitCode() == 0;
    }
    releaseindex::Index index() const
    {
        return releaseindex::parse(readFile(published(releaseindex::fileName())));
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
    EXPECT_EQ(publication(), (QStringList{QStringLiteral("atualizakvr-index.json"),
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
}

QStringList publishing(const QString& root, const QString& version, const QString& folder)
{
    return {QStringLiteral("--versao=") + version, QStringLiteral("--origem=") + root + QStringLiteral("/releases/") + folder,
            QStringLiteral("--destino=") + root + QStringLiteral("/pub")};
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
     "update_kvrv5531b.7z is published already with other contents"},
    {"ArchiverMissing",
     [](const QString& r) {
         return publishing(r, "5532y", "5532y") << QStringLiteral("--7zip=") + r + QStringLiteral("/no-7zz");
     },
     {}, 1, "{root}/no-7zz"},
    {"UnsafeVersion", [](const QString& r) { return publishing(r, "../x", "5532y"); }, {}, 1, "../x"},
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

}  // namespace
