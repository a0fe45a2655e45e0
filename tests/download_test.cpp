// The package fetched from a real HTTPS service on loopback, with its own
// certificate authority, and every way that can fail.
#include "base/kvrerror.h"
#include "fetching/download.h"
#include "fetching/packagestore.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
        widget<QLabel>(*window, "lbversaobancodadosatual").setText(version);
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
    enum Setup { Normal, ClosedPort, NoExtraAuthority, WrongHostName, NoTransferProgram } setup;
    bool keepsPart = false;  // the transfer broke with a part the next one can continue
};

class PackageFailure : public PackageDownload, public testing::WithParamInterface<Failure> {};

// Each failure is reported when no package is there, and leaves an earlier
// package byte for byte, and no part file unless a later transfer can continue it.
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
    if (f.setup == Failure::NoTransferProgram)  // quarantined by an antivirus, say
        ws.locations.transferProgram = ws.path(QStringLiteral("gone/atualizakvr-transferir"));
    auto window = windowFor(version);

    const QString url = download::packageUrl(ws.locations.downloadBase, version);
    const QString message = downloadError(*window);
    EXPECT_TRUE(message.startsWith(QStringLiteral("The update package could not be downloaded from ") + url))
        << message;
    // The cause is what broke the transfer, not the refusal of a continuation after it.
    EXPECT_FALSE(message.endsWith(QStringLiteral("status 416"))) << message;
    EXPECT_FALSE(QFile::exists(package(version)));
    const QStringList part = f.keepsPart ? QStringList{QFileInfo(packagestore::partPath(package(version))).fileName(),
                                                       QStringLiteral("update_kvrv%1.7z.part.validators").arg(version)}
                                         : QStringList{};
    EXPECT_EQ(leftovers(), part);

    const QByteArray earlier = "package of an earlier run";
    writeFile(package(version), earlier);
    EXPECT_FALSE(window->BaixarArquivo(url, package(version)));
    EXPECT_EQ(downloadError(*window), QString());  // the cycle goes on with the earlier package
    EXPECT_EQ(readFile(package(version)), earlier);
    EXPECT_EQ(leftovers(), part);
}

const Failure kFailures[] = {
    {"NotFound", "e404x", Failure::Normal},
    {"ServerError", "e500x", Failure::Normal},
    {"ConnectionRefused", "5532y", Failure::ClosedPort},
    {"ResetMidBody", "reset1", Failure::Normal, true},
    {"BodyShorterThanAnnounced", "short1", Failure::Normal},
    {"Stalled", "stall1", Failure::Normal, true},
    {"UnknownAuthority", "5532y", Failure::NoExtraAuthority},
    {"WrongHostName", "5532y", Failure::WrongHostName},
    {"RedirectToPlainHttp", "redirhttp1", Failure::Normal},
    {"NoTransferProgram", "5532y", Failure::NoTransferProgram},
};
INSTANTIATE_TEST_SUITE_P(Table, PackageFailure, testing::ValuesIn(kFailures), ByName());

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

// The updater gone while its verdict on a body is awaited (its check throws
// what no refusal throws), or stopped while it checks (the check says it was
// stopped): nothing is kept as a refusal, and the next fetch brings the body
// again rather than refusing it unseen.
TEST_F(PackageDownload, ABodyLeftWithoutAVerdictIsNoRefusal)
{
    const QString version = QStringLiteral("verdict1");
    servePackage(version, "judged at the next run");
    const QString url = download::packageUrl(ws.locations.downloadBase, version);
    download::Options options;
    options.program = ws.locations.transferProgram;
    options.caBundle = ws.locations.caBundle;
    options.maxBytes = 1 << 20;
    EXPECT_THROW(download::fetch(url, package(version), options,
                                 [](const QString&) { throw std::runtime_error("the updater is gone"); }),
                 std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(packagestore::refusalPath(package(version))));
    bool stopping = false;
    options.stopped = [&] { return stopping; };
    const QString said = errorOf([&] {
        download::fetch(url, package(version), options, [&](const QString&) {
            stopping = true;
            throw KvrError(QStringLiteral("The archiver's test was stopped because the updater is ending"));
        });
    });
    EXPECT_EQ(said, download::stoppedMessage());
    EXPECT_FALSE(QFileInfo::exists(packagestore::refusalPath(package(version))));
    options.stopped = {};
    int judged = 0;
    const download::Result again = download::fetch(url, package(version), options, [&](const QString&) { ++judged; });
    EXPECT_EQ(judged, 1);
    EXPECT_FALSE(again.notModified);
    EXPECT_EQ(readFile(package(version)), readFile(server->file(version)));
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
        widget<QLineEdit>(*window, "edcaminhowinrar").setText(winrarStandIn());
        widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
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

// ---- Transfers that end early ------------------------------------------------

// One line of the service's request log.
struct Logged {
    int status = 0;
    QString range;
    QString ifRange;
    qint64 body = 0;
};

std::vector<Logged> requestsFor(const PackageServer& server, const QString& version)
{
    static const QRegularExpression form(
        QStringLiteral("^GET \\S+/update_kvrv(\\S+)\\.7z (\\d+) .* range=(.*) if-range=(.*) body=(\\d+)$"));
    std::vector<Logged> found;
    for (const QString& line : server.requests()) {
        const QRegularExpressionMatch m = form.match(line);
        if (m.hasMatch() && m.captured(1) == version)
            found.push_back({m.captured(2).toInt(), m.captured(3), m.captured(4), m.captured(5).toLongLong()});
    }
    return found;
}

struct Resumption {
    const char* version;        // the service's ways of answering
    const char* ifRange;        // what the request after the cut continues on: "etag", "date", or "-" for no range
    std::vector<int> statuses;  // of every request
    bool fileChanges = false;   // the service's file is replaced right after the cut
};

class PackageResumption : public PackageDownload, public testing::WithParamInterface<Resumption> {};

// The first transfer is cut at 60 %; within the same download the next request
// continues it when it can and starts over when it must, and the package is
// the service's file byte for byte.
TEST_P(PackageResumption, NextRequestContinuesOrStartsOverAndThePackageIsExact)
{
    const Resumption& r = GetParam();
    const QString version = QString::fromLatin1(r.version);
    const QByteArray original = servePackage(version, randomBytes(400 * 1024));
    const qint64 size = original.size(), cut = size * 60 / 100;
    QByteArray expected = original;
    if (r.fileChanges) {
        makePackage(server->file(version) + QStringLiteral(".next"),
                    {{QStringLiteral("seKvr550.exe"), randomBytes(300 * 1024)}});
        expected = readFile(server->file(version) + QStringLiteral(".next"));
    }
    auto window = windowFor(version);
    EXPECT_EQ(downloadError(*window), QString());
    EXPECT_EQ(readFile(package(version)), expected);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' '));

    const std::vector<Logged> sent = requestsFor(*server, version);
    ASSERT_EQ(sent.size(), r.statuses.size());
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(sent[0].body, cut);
    const QString continuation = sent[1].range;
    if (QByteArray(r.ifRange) == "-") {
        EXPECT_EQ(continuation, QStringLiteral("-"));
    } else {
        EXPECT_EQ(continuation, QStringLiteral("bytes=%1-").arg(cut));
        EXPECT_TRUE(
            sent[1].ifRange.contains(QByteArray(r.ifRange) == "etag" ? QStringLiteral("\"") : QStringLiteral("GMT")))
            << sent[1].ifRange;
    }
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].status, r.statuses[i]) << i;
        if (sent[i].status == 200) {
            EXPECT_EQ(sent[i].body, expected.size()) << i;  // the whole file, never appended to the part
            EXPECT_EQ(sent[i].range, i == 1 ? continuation : QStringLiteral("-"));
        }
        if (sent[i].status == 206 && i + 1 == sent.size()) {
            EXPECT_EQ(sent[i].body, size - cut);  // only the rest
        }
    }
}

const Resumption kResumptions[] = {
    {"cutreset", "etag", {200, 206}},
    {"cutstall", "etag", {200, 206}},
    {"noetag-cutreset", "date", {200, 206}},
    {"changing", "etag", {200, 200}, true},
    {"cutreset-norange", "etag", {200, 200}},
    {"cutreset-badrange", "etag", {200, 206, 200}},
    {"cutreset-range416", "etag", {200, 416, 200}},
    {"weak-cutreset", "-", {200, 200}},
    {"novalidator-cutreset", "-", {200, 200}},
};
INSTANTIATE_TEST_SUITE_P(Table, PackageResumption, testing::ValuesIn(kResumptions),
                         [](const testing::TestParamInfo<Resumption>& param) {
                             std::string name = param.param.version;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A link that breaks every time still delivers: each download takes what it
// can in four requests, keeps it, and the next cycle's download goes on from there.
TEST_F(PackageDownload, LinkThatBreaksEveryTimeDeliversOverCycles)
{
    const QString version = QStringLiteral("flaky20");
    const QByteArray served = servePackage(version, randomBytes(500 * 1024));
    auto window = windowFor(version);
    const QString first = downloadError(*window);
    EXPECT_TRUE(first.startsWith(QStringLiteral("The update package could not be downloaded from "))) << first;
    const qint64 kept = QFileInfo(packagestore::partPath(package(version))).size();
    EXPECT_EQ(kept, 4 * ((served.size() * 20 + 99) / 100));

    EXPECT_EQ(downloadError(*window), QString());
    EXPECT_EQ(readFile(package(version)), served);
    const std::vector<Logged> sent = requestsFor(*server, version);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4].range, QStringLiteral("bytes=%1-").arg(kept));
    qint64 total = 0;
    for (const Logged& request : sent)
        total += request.body;
    EXPECT_EQ(total, served.size());  // not a byte twice
}

// A part that cannot belong to the body it names is not continued.
TEST_F(PackageDownload, PartLongerThanItsBodyIsStartedOver)
{
    const QString version = QStringLiteral("5533a");
    const QByteArray served = servePackage(version, randomBytes(64 * 1024));
    const QString part = packagestore::partPath(package(version));
    writeFile(part, randomBytes(served.size() + 4096));
    writeFile(packagestore::validatorsPath(part),
              "ETag: \"anything\"\nContent-Length: " + QByteArray::number(served.size()) + "\n");
    auto window = windowFor(version);
    EXPECT_EQ(downloadError(*window), QString());
    EXPECT_EQ(readFile(package(version)), served);
    EXPECT_EQ(requestsFor(*server, version).back().range, QStringLiteral("-"));
}

// Only the required version's part is worth keeping, and what was refused
// of other versions goes with them.
TEST_F(PackageDownload, PartsOfOtherVersionsAreRemovedWhenTheDownloadStarts)
{
    const QString version = QStringLiteral("5534a");
    servePackage(version, "required");
    for (const char* name : {"update_kvrv5500.7z.part", "update_kvrv5500.7z.part.validators",
                             "update_kvrv5500.7z.minisig.new.part", "update_kvrv5500.7z.part3kq9x",
                             "update_kvrv5500.7z.refused"})
        writeFile(ws.locations.packageDir + QString::fromLatin1(name), "old");
    const QStringList unrelated = {QStringLiteral("notes.part"), QStringLiteral("update_kvrv5500.7z")};
    for (const QString& name : unrelated)
        writeFile(ws.locations.packageDir + name, "kept");
    auto window = windowFor(version);
    EXPECT_EQ(downloadError(*window), QString());
    QStringList left = QDir(ws.locations.packageDir).entryList(QDir::Files);
    left.removeAll(QStringLiteral("update_kvrv5534a.7z"));
    left.removeAll(QStringLiteral("update_kvrv5534a.7z.validators"));
    left.removeAll(QStringLiteral("atualizakvr-look.txt"));  // when the service was last asked
    EXPECT_EQ(left, unrelated);
}

// ---- Progress ----------------------------------------------------------------

// What the progress panel showed each time it was painted.
class PaintRecorder : public QObject {
public:
    struct Frame {
        int value, maximum;
        QString toolTip;
    };
    PaintRecorder(TF_Principal& window) : window_(window) { widget<QFrame>(window, "pnbarra").installEventFilter(this); }
    std::vector<Frame> frames;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            frames.push_back({widget<QProgressBar>(window_, "barra").value(), widget<QProgressBar>(window_, "barra").maximum(), widget<QSystemTrayIcon>(window_, "TrayIcon1").toolTip()});
        return false;
    }

private:
    TF_Principal& window_;
};

// A slow transfer moves the bar and the tooltip, painted without the event
// loop and not more than about ten times a second; afterwards both are back.
TEST_F(PackageDownload, SlowTransferShowsItsProgressInThePanelAndTheTooltip)
{
    struct Case {
        const char* version;
        const char* toolTipForm;  // what every tooltip during the transfer looks like
        int maximum;              // of the bar: 0 is the busy indicator
    };
    const Case cases[] = {
        {"slow1", "^%1 - baixando update_kvrvslow1\\.7z: (\\d+)% \\(\\d,\\d de 1,\\d MiB\\)$", 100},
        {"slow-endless1", "^%1 - baixando update_kvrvslow-endless1\\.7z: \\d+,\\d MiB$", 0},
    };
    Timing limited = fastTiming();
    limited.maxPackageBytes = 2 << 20;  // ends the endless body after about two seconds
    for (const Case& c : cases) {
        const QString version = QString::fromLatin1(c.version);
        writeFile(server->file(version), randomBytes(1200 * 1024));
        auto window = windowFor(version, limited);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        const QString title = widget<QSystemTrayIcon>(*window, "TrayIcon1").toolTip();
        PaintRecorder recorder(*window);
        QElapsedTimer clock;
        clock.start();
        window->BaixarArquivo(download::packageUrl(ws.locations.downloadBase, version), package(version));
        const double seconds = double(clock.elapsed()) / 1000.0;

        ASSERT_GE(recorder.frames.size(), 3u) << c.version;
        EXPECT_LE(double(recorder.frames.size()), 10.0 * seconds + 2) << c.version;
        const QRegularExpression form(QString::fromLatin1(c.toolTipForm).arg(QRegularExpression::escape(title)));
        int lastPercent = -1;
        for (const PaintRecorder::Frame& frame : recorder.frames) {
            const QRegularExpressionMatch m = form.match(frame.toolTip);
            EXPECT_TRUE(m.hasMatch()) << frame.toolTip;
            EXPECT_EQ(frame.maximum, c.maximum);
            if (c.maximum == 100) {
                EXPECT_EQ(frame.value, m.captured(1).toInt());
                EXPECT_GE(frame.value, lastPercent);
                lastPercent = frame.value;
            }
        }
        if (c.maximum == 100) {
            EXPECT_GT(lastPercent, recorder.frames.front().value);
        }
        EXPECT_TRUE(widget<QFrame>(*window, "pnbarra").isHidden());
        EXPECT_EQ(widget<QSystemTrayIcon>(*window, "TrayIcon1").toolTip(), title);
        EXPECT_EQ(title, ErrorBox::applicationTitle());
    }
}

}  // namespace
