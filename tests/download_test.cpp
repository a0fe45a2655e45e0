// The package fetched from a real HTTPS service on loopback, with its own
// certificate authority, and every way that can fail.
#include "download.h"
#include "packagestore.h"
#include "kvrerror.h"
#include "testsupport.h"
#include "ui_UPrincipal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

class PackageDownload : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new PackageServer(); }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override
    {
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
    }

    std::unique_ptr<TF_Principal> windowFor(const QString& version, const Timing& timing = fastTiming())
    {
        auto window = ws.window(timing);
        window->ui->lbversaobancodadosatual->setText(version);
        return window;
    }

    QString package(const QString& version) const { return ws.locations.packagePath(version); }

    QStringList leftovers() const
    {
        return QDir(ws.locations.packageDir).entryList({QStringLiteral("*.part*")}, QDir::Files);
    }

    // Serves a real package holding one file; returns the package's bytes.
    static QByteArray servePackage(const QString& version, const QByteArray& content)
    {
        QFile::remove(server->file(version));
        makePackage(server->file(version), {{QStringLiteral("seKvr550.exe"), content}});
        return readFile(server->file(version));
    }

    static QString downloadError(TF_Principal& window)
    {
        try {
            window.Download_VersaoSiteTorvaliskExecute();
        } catch (const KvrError& e) {
            return e.message();
        }
        return QString();
    }

    static PackageServer* server;
    Workstation ws;
};

PackageServer* PackageDownload::server = nullptr;

TEST_F(PackageDownload, FetchesThePackageOfTheRequiredVersion)
{
    const QByteArray content = servePackage(QStringLiteral("5532y"), randomBytes(300 * 1024));
    auto window = windowFor(QStringLiteral("5532y"));
    window->Download_VersaoSiteTorvaliskExecute();
    EXPECT_EQ(readFile(package(QStringLiteral("5532y"))), content);
    EXPECT_TRUE(package(QStringLiteral("5532y")).endsWith(QStringLiteral("/VersaoTorvalisk/update_kvrv5532y.7z")));
    EXPECT_TRUE(server->requests().last().startsWith(
        QStringLiteral("GET /downloads/Kvr550/Atualizacao/update_kvrv5532y.7z 200")));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(PackageDownload, EmptyVersionFetchesUpdateKvrv7z)
{
    const QByteArray content = servePackage(QString(), "empty version package");
    auto window = windowFor(QString());
    window->Download_VersaoSiteTorvaliskExecute();
    EXPECT_EQ(readFile(ws.locations.packageDir + QStringLiteral("update_kvrv.7z")), content);
    EXPECT_TRUE(
        server->requests().last().startsWith(QStringLiteral("GET /downloads/Kvr550/Atualizacao/update_kvrv.7z")));
}

struct Revalidation {
    const char* version;
    const char* condition;  // the request header the second request carries
};

class PackageRevalidation : public PackageDownload, public testing::WithParamInterface<Revalidation> {};

TEST_P(PackageRevalidation, UnchangedPackageIsAnsweredNotModifiedAndAChangedOneIsFetched)
{
    const QString version = QString::fromLatin1(GetParam().version);
    const QByteArray first = servePackage(version, "first build");
    auto window = windowFor(version);
    window->Download_VersaoSiteTorvaliskExecute();
    window->Download_VersaoSiteTorvaliskExecute();

    const QString revalidation = server->requests().last();
    EXPECT_TRUE(revalidation.contains(QStringLiteral(" 304 "))) << revalidation;
    EXPECT_TRUE(revalidation.contains(QString::fromLatin1(GetParam().condition))) << revalidation;
    EXPECT_EQ(readFile(package(version)), first);

    const QByteArray second = servePackage(version, "second build, longer");
    QFile rebuilt(server->file(version));
    ASSERT_TRUE(rebuilt.open(QIODevice::ReadWrite));
    ASSERT_TRUE(rebuilt.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    rebuilt.close();
    window->Download_VersaoSiteTorvaliskExecute();
    EXPECT_TRUE(server->requests().last().contains(QStringLiteral(" 200 ")));
    EXPECT_EQ(readFile(package(version)), second);
}

INSTANTIATE_TEST_SUITE_P(Validators, PackageRevalidation,
                         testing::Values(Revalidation{"5532y", "\""}, Revalidation{"noetag1", "GMT"}));

struct Failure {
    const char* name;
    const char* version;
    enum Setup { Normal, ClosedPort, NoExtraAuthority, WrongHostName } setup;
};

class PackageFailure : public PackageDownload, public testing::WithParamInterface<Failure> {};

// Each failure is reported when no package is there, and leaves an earlier
// package byte for byte and no part file when there is one.
TEST_P(PackageFailure, ReportsOrKeepsTheEarlierPackageAndLeavesNoPartFile)
{
    const Failure& f = GetParam();
    const QString version = QString::fromLatin1(f.version);
    writeFile(server->file(version), randomBytes(512 * 1024));
    if (f.setup == Failure::ClosedPort)
        ws.locations.downloadBase = QStringLiteral("https://localhost:1");
    if (f.setup == Failure::NoExtraAuthority)
        ws.locations.caBundle.clear();
    if (f.setup == Failure::WrongHostName)
        ws.locations.downloadBase = QStringLiteral("https://127.0.0.1:%1").arg(server->port());
    auto window = windowFor(version);

    const QString url = download::packageUrl(ws.locations.downloadBase, version);
    const QString message = downloadError(*window);
    EXPECT_TRUE(message.startsWith(QStringLiteral("The update package could not be downloaded from ") + url))
        << message;
    EXPECT_FALSE(QFile::exists(package(version)));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' '));

    const QByteArray earlier = "package of an earlier run";
    writeFile(package(version), earlier);
    EXPECT_FALSE(window->BaixarArquivo(url, package(version)));
    EXPECT_EQ(downloadError(*window), QString());  // the cycle goes on with the earlier package
    EXPECT_EQ(readFile(package(version)), earlier);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' '));
}

const Failure kFailures[] = {
    {"NotFound", "e404x", Failure::Normal},
    {"ServerError", "e500x", Failure::Normal},
    {"ConnectionRefused", "5532y", Failure::ClosedPort},
    {"ResetMidBody", "reset1", Failure::Normal},
    {"BodyShorterThanAnnounced", "short1", Failure::Normal},
    {"Stalled", "stall1", Failure::Normal},
    {"UnknownAuthority", "5532y", Failure::NoExtraAuthority},
    {"WrongHostName", "5532y", Failure::WrongHostName},
    {"RedirectToPlainHttp", "redirhttp1", Failure::Normal},
};
INSTANTIATE_TEST_SUITE_P(Table, PackageFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& param) { return std::string(param.param.name); });

// A 200 whose body is a proxy's or a captive portal's page is not a package:
// it is an error without an earlier package, and leaves one untouched.
TEST_F(PackageDownload, AnswerThatIsNotAPackageNeverReplacesTheEarlierOne)
{
    const QString version = QStringLiteral("html1");
    auto window = windowFor(version);
    EXPECT_TRUE(downloadError(*window).endsWith(QStringLiteral(": The server's answer is not an update package")))
        << downloadError(*window);
    EXPECT_FALSE(QFile::exists(package(version)));

    makePackage(package(version), {{QStringLiteral("seKvr550.exe"), "good earlier program"}});
    const QByteArray earlier = readFile(package(version));
    writeFile(packagestore::validatorsPath(package(version)), "ETag: \"earlier\"\n");
    EXPECT_EQ(downloadError(*window), QString());
    EXPECT_TRUE(server->requests().last().contains(QStringLiteral(" 200 ")));
    EXPECT_EQ(readFile(package(version)), earlier);
    EXPECT_EQ(readFile(packagestore::validatorsPath(package(version))), "ETag: \"earlier\"\n");
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' '));
}

// libcurl stops at the announced length; the bytes after it are not kept.
TEST_F(PackageDownload, BytesBeyondTheAnnouncedLengthAreNotKept)
{
    const QByteArray served = servePackage(QStringLiteral("excess1"), randomBytes(64 * 1024));
    auto window = windowFor(QStringLiteral("excess1"));
    EXPECT_EQ(downloadError(*window), QString());
    EXPECT_EQ(readFile(package(QStringLiteral("excess1"))), served);
}

TEST_F(PackageDownload, TransferPastThePackageLimitIsCutAndRemoved)
{
    Timing timing = fastTiming();
    timing.maxPackageBytes = 1 << 20;
    // No length and a body that never ends, and a length over the limit.
    const std::pair<const char*, qsizetype> served[] = {{"endless1", 600 * 1024}, {"big1", 2 << 20}};
    for (const auto& [version, size] : served) {
        writeFile(server->file(QString::fromLatin1(version)), randomBytes(size));
        auto window = windowFor(QString::fromLatin1(version), timing);
        const QString message = downloadError(*window);
        EXPECT_TRUE(message.endsWith(QStringLiteral(": The package is larger than the limit of 1 MiB; the transfer "
                                                    "was stopped")))
            << version << message;
        EXPECT_FALSE(QFile::exists(package(QString::fromLatin1(version))));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' '));
    }
}

TEST_F(PackageDownload, UnsetOrPlainAddressIsAnErrorOnEveryCycle)
{
    writeFile(package(QStringLiteral("5532y")), "earlier");
    ws.locations.downloadBase.clear();
    auto unset = windowFor(QStringLiteral("5532y"));
    EXPECT_EQ(downloadError(*unset), QStringLiteral("No address is set for the download service"));
    EXPECT_EQ(downloadError(*unset), QStringLiteral("No address is set for the download service"));
    ws.locations.downloadBase = QStringLiteral("http://localhost:%1").arg(server->port());
    auto plain = windowFor(QStringLiteral("5532y"));
    EXPECT_TRUE(downloadError(*plain).contains(QStringLiteral("is not https")));
}

// A version from the database that could change the URL, a path or an
// archiver's arguments stops the step before anything is fetched or started.
TEST_F(PackageDownload, UnsafeVersionsStopTheStepsBeforeAnythingHappens)
{
    const char* unsafe[] = {"55 32",      "a/b", "a\\b", "..",      "5.5..3",
                            "$(touch x)", "\"x", "x'",   "5532y\n", "VERSAO BANCO DADOS ATUAL "};
    const qsizetype before = server->requests().size();
    for (const char* text : unsafe) {
        const QString version = QString::fromLatin1(text);
        auto window = windowFor(version);
        window->ui->edcaminhowinrar->setText(winrarStandIn());
        window->ui->eddescompactapasta->setText(ws.installDir());
        const QString expected = QStringLiteral("Invalid version \"%1\"").arg(version);
        EXPECT_TRUE(downloadError(*window).startsWith(expected)) << text;
        for (auto step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute}) {
            try {
                ((*window).*step)();
                ADD_FAILURE() << "no error for " << text;
            } catch (const KvrError& e) {
                EXPECT_TRUE(e.message().startsWith(expected)) << e.message();
            }
        }
    }
    EXPECT_EQ(server->requests().size(), before);
    EXPECT_TRUE(QDir(ws.installDir()).isEmpty());
}

}  // namespace
