// Downloads through the proxy a workstation uses: Debian's squid on a
// loopback port in front of the tests' HTTPS service, chosen by the settings
// file or the environment, with and without Basic credentials.
#include "base/kvrerror.h"
#include "base/log.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kVersion = QStringLiteral("5532y");
const QString kPassword = QStringLiteral("S3cret-PROXY-9931");

struct ProxyCase {
    const char* name;
    enum Squid { Open, Basic, Ntlm, None } squid;
    // the [AtualizaKVR] section; %1: squid's address, %2: the password, %3: squid's host:port
    const char* settings;
    const char* environment;  // https_proxy; %1: squid's address
    const char* error;        // empty when the package arrives; %1: squid's name
    const char* logged;       // in the download's log line; %1: squid's name
    bool tunnelled;           // squid's log shows a tunnel to the service
};

class ProxyTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new PackageServer(); }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override
    {
        ws.locations.downloadBase = server->base();
        ws.locations.caBundle = server->caFile();
        kvrlog::install(log);
    }
    void TearDown() override
    {
        kvrlog::install(QString());
        qunsetenv("https_proxy");
    }

    static PackageServer* server;
    Workstation ws;
    QString log = ws.path(QStringLiteral("AtualizaKVR.log"));
};
PackageServer* ProxyTest::server = nullptr;

class ThroughProxy : public ProxyTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ThroughProxy, ChoosesTheProxyAndReportsItsAnswer)
{
    const ProxyCase& c = GetParam();
    std::unique_ptr<Squid> squid;
    if (c.squid != ProxyCase::None)
        squid = std::make_unique<Squid>(c.squid == ProxyCase::Basic  ? Squid::Options{QStringLiteral("kvr"), kPassword}
                                        : c.squid == ProxyCase::Ntlm ? Squid::Options{{}, {}, true}
                                                                     : Squid::Options{});
    // Nothing listens where the proxy is down.
    const QString address = squid ? squid->address() : QStringLiteral("http://127.0.0.1:%1").arg(freePort());
    const QString name = address.mid(7);
    writeFile(ws.locations.settingsFile,
              QStringLiteral("[ConexaoTorvalisk]\r\nHostname=x\r\n[AtualizaKVR]\r\n%1")
                  .arg(QString::fromUtf8(c.settings)
                           .replace(QStringLiteral("%1"), address)
                           .replace(QStringLiteral("%2"), kPassword)
                           .replace(QStringLiteral("%3"), address.mid(7)))
                  .toUtf8());
    if (*c.environment)
        qputenv("https_proxy", QString::fromUtf8(c.environment).arg(address).toUtf8());
    QFile::remove(server->file(kVersion));
    makePackage(server->file(kVersion), {{QStringLiteral("seKvr550.exe"), "through the proxy"}});

    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(kVersion);
    const auto boxes = boxesShownBy([&] { window->handle(&TF_Principal::Download_VersaoSiteTorvaliskExecute); });
    const QString expected = QString::fromUtf8(c.error).arg(name);
    if (expected.isEmpty()) {
        EXPECT_TRUE(boxes.empty()) << boxes.front().text;
        EXPECT_EQ(readFile(ws.locations.packagePath(kVersion)), readFile(server->file(kVersion)));
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(expected)) << boxes[0].text;
        EXPECT_FALSE(boxes[0].text.contains(kPassword));
        const QString tip = window->findChild<QSystemTrayIcon*>()->toolTip();
        EXPECT_TRUE(tip.contains(expected)) << tip;
        EXPECT_FALSE(tip.contains(kPassword)) << tip;
    }
    const QString written = QString::fromUtf8(readFile(log));
    QStringList lines = written.split(QLatin1Char('\n')).filter(QStringLiteral("Download_VersaoSiteTorvalisk: "));
    lines.removeIf([](const QString& line) { return line.contains(QStringLiteral(": error: ")); });  // the box's line
    if (*c.logged) {
        ASSERT_EQ(lines.size(), 1) << written;
        EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.logged).arg(name))) << lines[0];
    } else {  // refused before any transfer
        EXPECT_TRUE(lines.isEmpty()) << written;
    }
    EXPECT_FALSE(written.contains(kPassword)) << written;
    if (squid) {
        squid->stop();
        const bool tunnelled = !squid->accessLog()
                                    .filter(QStringLiteral("CONNECT localhost:%1").arg(server->port()))
                                    .filter(QStringLiteral("TCP_TUNNEL/200"))
                                    .isEmpty();
        EXPECT_EQ(tunnelled, c.tunnelled) << squid->accessLog().join(QLatin1Char('\n'));
    }
}

const ProxyCase kCases[] = {
    {"Open", ProxyCase::Open, "Proxy=%1\r\n", "", "", "through %1 (settings file)", true},
    {"BasicWithoutCredentials", ProxyCase::Basic, "Proxy=%1\r\n", "", "The proxy %1 asks for credentials (407)",
     "through %1 (settings file)", false},
    {"BasicWrongPassword", ProxyCase::Basic, "Proxy=%1\r\nProxyUser=kvr\r\nProxyPassword=wrong\r\n", "",
     "The proxy %1 refused the credentials of \"kvr\"", "through %1, Basic (settings file)", false},
    {"BasicRightPassword", ProxyCase::Basic, "Proxy=%1\r\nProxyUser=kvr\r\nProxyPassword=%2\r\n", "", "",
     "through %1, Basic (settings file)", true},
    {"NtlmFromTheSettingsFile", ProxyCase::Ntlm, "Proxy=%1\r\nProxyUser=kvr\r\nProxyPassword=%2\r\n", "", "",
     "through %1, NTLM (settings file)", true},
    {"NtlmWithoutCredentials", ProxyCase::Ntlm, "Proxy=%1\r\n", "", "The proxy %1 asks for credentials (407)",
     "through %1 (settings file)", false},
    {"ProxyDown", ProxyCase::None, "Proxy=%1\r\n", "", "The proxy %1 cannot be reached: ",
     "through %1 (settings file)", false},
    {"NoProxyNamesTheService", ProxyCase::Basic, "Proxy=%1\r\nNoProxy=localhost\r\n", "", "",
     "through %1 (settings file)", false},
    // Credentials written in the address are used as ProxyUser and ProxyPassword are.
    {"CredentialsInTheAddress", ProxyCase::Basic, "Proxy=http://kvr:%2@%3\r\n", "", "",
     "through %1, Basic (settings file)", true},
    {"CredentialsInAHostPort", ProxyCase::Basic, "Proxy=kvr:%2@%3\r\n", "", "", "through %1, Basic (settings file)",
     true},
    // A value of another form is refused naming the setting, never its credentials.
    {"MistypedSchemeWithCredentials", ProxyCase::Basic, "Proxy=htp://kvr:%2@%3\r\n", "",
     "The setting Proxy of [AtualizaKVR] must be http://host:port, host:port or DIRECT (with user:password@ before the "
     "host when the proxy asks), not \"htp://%1\"",
     "", false},
    {"BlankInThePassword", ProxyCase::Basic, "Proxy=htp://kvr:x %2@%3\r\n", "",
     "The setting Proxy of [AtualizaKVR] must be http://host:port", "", false},
    {"Socks", ProxyCase::None, "Proxy=socks5://%3\r\n", "",
     "The setting Proxy of [AtualizaKVR] must be http://host:port, host:port or DIRECT", "", false},
    {"Garbage", ProxyCase::None, "Proxy=garbage value\r\n", "",
     "The setting Proxy of [AtualizaKVR] must be http://host:port, host:port or DIRECT", "", false},
    {"PortOutOfRange", ProxyCase::None, "Proxy=http://proxy.local:99999\r\n", "",
     "The setting Proxy of [AtualizaKVR] must be http://host:port, host:port or DIRECT (with user:password@ before the "
     "host when the proxy asks), not \"http://proxy.local:99999\"",
     "", false},
    {"DirectOverTheEnvironment", ProxyCase::None, "Proxy=DIRECT\r\n", "%1", "", "direct (settings file)", false},
    {"Environment", ProxyCase::Open, "", "%1", "", "through %1 (environment)", true},
};
INSTANTIATE_TEST_SUITE_P(Table, ThroughProxy, testing::ValuesIn(kCases), ByName());

}  // namespace

namespace {

// A transfer cut mid-body goes on from its part through the proxy, with the
// credentials, and the package is then revalidated through it (304).
TEST_F(ProxyTest, ResumesAndRevalidatesThroughTheProxy)
{
    Squid squid({QStringLiteral("kvr"), kPassword});
    writeFile(ws.locations.settingsFile, QStringLiteral("[AtualizaKVR]\r\nProxy=%1\r\nProxyUser=kvr\r\nProxyPassword=%2\r\n")
                                             .arg(squid.address(), kPassword)
                                             .toUtf8());
    const QString version = QStringLiteral("cutreset7");
    QFile::remove(server->file(version));
    QByteArray content(512 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919 + i / 251) % 253);
    makePackage(server->file(version), {{QStringLiteral("seKvr550.exe"), content}});

    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(version);
    EXPECT_EQ(errorOf([&] { window->Download_VersaoSiteTorvaliskExecute(); }), QStringLiteral("(no error)"));
    EXPECT_EQ(errorOf([&] { window->Download_VersaoSiteTorvaliskExecute(); }), QStringLiteral("(no error)"));
    EXPECT_EQ(readFile(ws.locations.packagePath(version)), readFile(server->file(version)));
    squid.stop();

    const QStringList lines =
        QString::fromUtf8(readFile(log)).split(QLatin1Char('\n')).filter(QStringLiteral("Download_VersaoSiteTorvalisk: "));
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(lines[0].contains(QStringLiteral(", in 2 requests, through"))) << lines[0];
    EXPECT_TRUE(lines[0].contains(QStringLiteral("through %1, Basic (settings file)").arg(squid.name()))) << lines[0];
    EXPECT_TRUE(
        lines[1].contains(QStringLiteral(": 304 not modified, through %1, Basic (settings file)").arg(squid.name())))
        << lines[1];
    // Every request went through the tunnel: the cut one, its continuation and the revalidation.
    EXPECT_GE(squid.accessLog().filter(QStringLiteral("TCP_TUNNEL/200")).size(), 3)
        << squid.accessLog().join(QLatin1Char('\n'));
    const QStringList asked = server->requests().filter(QStringLiteral("update_kvrvcutreset7.7z "));
    ASSERT_EQ(asked.size(), 3) << asked.join(QLatin1Char('\n'));
    EXPECT_FALSE(asked[1].contains(QStringLiteral("range=-"))) << "the second request did not continue the part";
    EXPECT_TRUE(asked[2].contains(QStringLiteral(" 304 "))) << asked[2];
}

}  // namespace

namespace {

struct ListCase {
    const char* name;
    const char* entries;  // of {dead}, {dead2}, {squid} and direct, as the log lists them
    const char* error;    // empty when the package arrives
    // The two downloads' lines in the log (the second when the first worked).
    const char* first;
    const char* second;
};

// The system's answer, a list of entries, from a transfer program whose
// system answers as it is told (tests/tools/listed_proxies_transfer.cpp).
class ThroughListedProxies : public ProxyTest, public testing::WithParamInterface<ListCase> {
protected:
    void TearDown() override
    {
        qunsetenv("KVR_TEST_SYSTEM_PROXIES");
        qunsetenv("KVR_TEST_SYSTEM_ASKED");
        ProxyTest::TearDown();
    }
};

// Entries that cannot be reached give way to the next; the one that worked is
// tried first for the rest of the run, and the system is asked once.
TEST_P(ThroughListedProxies, TriesThemInOrderAndKeepsTheOneThatWorked)
{
    const ListCase& c = GetParam();
    Squid squid({});
    const int deadPort = freePort();
    int dead2Port = freePort();
    while (dead2Port == deadPort)
        dead2Port = freePort();
    const auto named = [&](const char* text) {
        return QString::fromUtf8(text)
            .replace(QStringLiteral("{dead}"), QStringLiteral("127.0.0.1:%1").arg(deadPort))
            .replace(QStringLiteral("{dead2}"), QStringLiteral("127.0.0.1:%1").arg(dead2Port))
            .replace(QStringLiteral("{squid}"), squid.name());
    };
    const QTemporaryDir answers;
    const QString asked = answers.filePath(QStringLiteral("asked"));
    qputenv("KVR_TEST_SYSTEM_PROXIES", named(c.entries).toUtf8());
    qputenv("KVR_TEST_SYSTEM_ASKED", asked.toUtf8());
    ws.locations.transferProgram = QStringLiteral(KVR_LISTED_PROXIES_TRANSFER);
    ws.locations.downloadBase = server->base(QStringLiteral("kvr.localhost"));
    writeFile(ws.locations.settingsFile, "[ConexaoTorvalisk]\r\nHostname=x\r\n");
    const QString version = QStringLiteral("listed") + QString::fromLatin1(c.name).toLower();
    makePackage(server->file(version), {{QStringLiteral("seKvr550.exe"), "through the listed proxies"}});

    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(version);
    const auto boxes = boxesShownBy([&] {
        window->handle(&TF_Principal::Download_VersaoSiteTorvaliskExecute);
        window->handle(&TF_Principal::Download_VersaoSiteTorvaliskExecute);
    });
    if (*c.error) {
        ASSERT_FALSE(boxes.empty());
        EXPECT_TRUE(boxes[0].text.contains(named(c.error))) << boxes[0].text;
    } else {
        EXPECT_TRUE(boxes.empty()) << boxes.front().text;
        EXPECT_EQ(readFile(ws.locations.packagePath(version)), readFile(server->file(version)));
    }
    EXPECT_EQ(readFile(asked), "asked\n");  // once a run
    const QString written = QString::fromUtf8(readFile(log));
    QStringList lines = written.split(QLatin1Char('\n')).filter(QStringLiteral("Download_VersaoSiteTorvalisk: "));
    lines.removeIf([](const QString& line) { return line.contains(QStringLiteral(": error: ")); });
    ASSERT_GE(lines.size(), 2) << written;
    EXPECT_TRUE(lines[0].contains(QStringLiteral(": proxies for kvr.localhost: %1 (system)").arg(named(c.entries))))
        << lines[0];
    EXPECT_TRUE(lines[1].contains(named(c.first))) << lines[1];
    if (!*c.error) {
        ASSERT_EQ(lines.size(), 3) << written;
        EXPECT_TRUE(lines[2].contains(named(c.second))) << lines[2];
    }
    squid.stop();
    const bool tunnelled =
        !squid.accessLog().filter(QStringLiteral("CONNECT kvr.localhost:%1").arg(server->port())).isEmpty();
    EXPECT_EQ(tunnelled, QString::fromUtf8(c.first).contains(QStringLiteral("through {squid}")));
}

const ListCase kListCases[] = {
    {"DeadSquidDirect", "{dead}, {squid}, direct", "", " bytes received, through {squid} (system; not reached: {dead})",
     ": 304 not modified, through {squid} (system)"},
    {"SquidFirst", "{squid}, {dead}", "", " bytes received, through {squid} (system)",
     ": 304 not modified, through {squid} (system)"},
    {"DeadThenDirect", "{dead}, direct", "", " bytes received, direct (system; not reached: {dead})",
     ": 304 not modified, direct (system)"},
    {"NoneReachable", "{dead}, {dead2}", "The proxy {dead2} cannot be reached: ",
     "failed: The proxy {dead2} cannot be reached: ", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, ThroughListedProxies, testing::ValuesIn(kListCases), ByName());

}  // namespace
