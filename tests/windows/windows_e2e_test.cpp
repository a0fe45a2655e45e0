// The Windows AtualizaKVR.exe run whole under Wine, as a workstation runs it:
// the Firebird server and the HTTPS package service on Linux (reached by the
// name localhost, its authority checked by Schannel), packages signed with
// the key it trusts, the WinRAR stand-in unpacking with 7-Zip for Windows,
// and the tests' recorder as seKvr550.exe.
#include "publishing/publication.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"
#include "workstation/sitetrial.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

#include <windows.h>

using namespace kvrtest;

namespace {

// A Linux path as a Windows program under Wine sees it.
QString fromHost(const QString& linuxPath)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(linuxPath);
}

const QString kDir = QStringLiteral(KVR_E2E_DIR);

QString at(const QString& relative)
{
    return kDir + QLatin1Char('\\') + relative;
}

const QString kVersoes = at(QStringLiteral("VersaoTorvalisk\\Versoes\\"));
const QString kLog = at(QStringLiteral("VersaoTorvalisk\\AtualizaKVR.log"));
const QString kSistema = at(QStringLiteral("Sistema\\"));
const QString kProgram = kSistema + QStringLiteral("seKvr550.exe");

// The database of scripts/windows that requires the version.
QString databaseFor(const QString& version)
{
    return qEnvironmentVariable("KVR_FB_DATA") + QStringLiteral("/e2e-") + version + QStringLiteral(".fdb");
}

bool ready()
{
    return !qEnvironmentVariable("KVR_FB_HOST").isEmpty() && !qEnvironmentVariable("KVR_FB_DATA").isEmpty();
}

class WindowsUpdater : public testing::Test {
protected:
    void SetUp() override
    {
        if (!ready())
            GTEST_SKIP() << "scripts/windows starts the Firebird server and the package service this test uses";
        for (const char* folder : {"VersaoTorvalisk", "Sistema", "run"})
            QDir(at(QString::fromLatin1(folder))).removeRecursively();
        QDir().mkpath(kVersoes);
        QDir().mkpath(kSistema);
        QDir().mkpath(at(QStringLiteral("run")));
        useDatabase(QStringLiteral("5532y"));
        writeFile(kVersoes + QStringLiteral("descompactapasta.txt"), kSistema.toLatin1() + "\r\n");
        writeFile(kVersoes + QStringLiteral("caminhowinrar.txt"),
                  fromHost(QStringLiteral(KVR_E2E_WINRAR)).toLatin1() + "\r\n");
        writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "sim\r\n");
        writeFile(kVersoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    }
    void TearDown() override
    {
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished();
        }
    }

    void useDatabase(const QString& version, const QString& host = qEnvironmentVariable("KVR_FB_HOST"),
                     const QString& password = qEnvironmentVariable("KVR_FB_PASSWORD")) const
    {
        writeFile(settingsFile(), settingsText(host, databaseFor(version), password));
    }

    // Adds lines to the settings file useDatabase wrote.
    void addSettings(const QByteArray& lines) const
    {
        QFile settings(settingsFile());
        ASSERT_TRUE(settings.open(QIODevice::Append));
        settings.write(lines);
    }
    QString settingsFile() const { return QFileInfo(exe).absolutePath() + QStringLiteral("/ConexaoTorvalisk.ini"); }

    // The maker's publishing command for Windows publishes the version (the
    // recorder as its program) in the folder with the key; what it said.
    static QString publishWithWindowsBuild(const QString& version, const QString& folder, const QString& key)
    {
        const QString release = at(QStringLiteral("release-%1\\").arg(version));
        QDir(release).removeRecursively();
        QDir().mkpath(release);
        EXPECT_TRUE(QFile::copy(fromHost(QStringLiteral(KVR_E2E_RECORDER)), release + QStringLiteral("seKvr550.exe")));
        writeFile(release + QStringLiteral("leia.txt"), "KVR " + version.toUtf8());
        const QString said = publicar({QStringLiteral("--versao=") + version, QStringLiteral("--origem=") + release,
                                       QStringLiteral("--destino=") + folder, QStringLiteral("--chave=") + key,
                                       QStringLiteral("--7zip=C:\\Program Files\\7-Zip\\7z.exe")});
        EXPECT_TRUE(said.contains(version + QStringLiteral(" published in"))) << said;
        return said;
    }
    // The publishing command run with the arguments; what it said, after it ended with 0.
    static QString publicar(const QStringList& arguments)
    {
        QProcess publisher;
        publisher.setProcessChannelMode(QProcess::MergedChannels);
        publisher.start(fromHost(QStringLiteral(KVR_E2E_PUBLICAR)), arguments);
        publisher.closeWriteChannel();
        EXPECT_TRUE(publisher.waitForFinished(120000));
        const QString said = QString::fromLocal8Bit(publisher.readAll());
        EXPECT_EQ(publisher.exitCode(), 0) << arguments.join(QLatin1Char(' ')) << ": " << said;
        return said;
    }

    void start()
    {
        updater.setProgram(exe);
        updater.setArguments({QStringLiteral("-platform"), QStringLiteral("windows")});
        updater.setWorkingDirectory(at(QStringLiteral("run")));
        updater.start();
        ASSERT_TRUE(updater.waitForStarted());
    }
    // Waits for the updater to end; false when it is still running.
    bool ended(int ms = 90000) { return updater.waitForFinished(ms); }

    static QString log() { return QString::fromUtf8(readFile(kLog)); }
    static QStringList logLines() { return log().split(QStringLiteral("\n"), Qt::SkipEmptyParts); }
    static bool logHas(const QString& text) { return log().contains(text); }
    static bool waitForLog(const QString& text, int ms = 60000)
    {
        return QTest::qWaitFor([&] { return logHas(text); }, ms);
    }

    QProcess updater;
    QString exe = fromHost(QStringLiteral(KVR_E2E_EXE));  // the build that runs
};

// Flag "sim": the package is fetched, checked, unpacked by WinRAR's stand-in
// with 7-Zip for Windows (CR LF listing), the version recorded with CR LF and
// the program started from the installation folder.
TEST_F(WindowsUpdater, FlagSimInstallsRecordsAndStartsTheProgram)
{
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532y");
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(kProgram + QStringLiteral(".log")); }, 10000))
        << "the updated program was not started";
    QTest::qWait(3500);  // a tick that came due during the cycle would start it again
    EXPECT_EQ(QString::fromUtf8(readFile(kProgram + QStringLiteral(".log"))).count(QStringLiteral("cwd=")), 1)
        << "the program was started more than once";
    const QStringList lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(logHas(QStringLiteral("Download_VersaoSiteTorvalisk: update_kvrv5532y.7z: "))) << log();
    EXPECT_TRUE(logHas(QStringLiteral("Descompacta_Versao: \"%1\" unpacked update_kvrv5532y.7z")
                           .arg(fromHost(QStringLiteral(KVR_E2E_WINRAR)))))
        << log();
    EXPECT_TRUE(logHas(QStringLiteral("AbrirKVR: started \"%1\"").arg(kProgram))) << log();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("end: the window was closed, exit code 0"))) << lines.last();
}

TEST_F(WindowsUpdater, FlagNaoInstallsAndEndsWithoutTheProgram)
{
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_TRUE(QFile::exists(kProgram));
    QTest::qWait(1000);
    EXPECT_FALSE(QFile::exists(kProgram + QStringLiteral(".log"))) << "the program was started";
    EXPECT_TRUE(logHas(QStringLiteral("AbrirKVR: the flag \"nao\" closes the window"))) << log();
}

// A release whose program ends with a code other than 0 at its first start is
// taken out again: the version before is put back whole, recorded and
// started, and the site holds the release (released again at the end, so the
// database stays as the other tests expect it).
TEST_F(WindowsUpdater, AReleaseWhoseProgramFailsAtStartIsRolledBack)
{
    start();
    ASSERT_TRUE(ended()) << log();
    ASSERT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n") << log();
    const QByteArray before = readFile(kProgram);
    ASSERT_TRUE(logHas(QStringLiteral("5532y started well"))) << log();

    useDatabase(QStringLiteral("5532w"));
    writeFile(kProgram + QStringLiteral(".exit"), "3");  // every start of the recorder from now on fails
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("rolled back 5532w: the program ended with exit code 3"))) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_EQ(readFile(kProgram), before) << "the program of 5532y is not back";
    // Started twice more: the release watched, then the version put back.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return QString::fromUtf8(readFile(kProgram + QStringLiteral(".log"))).count(QStringLiteral("cwd=")) == 3; },
        10000))
        << readFile(kProgram + QStringLiteral(".log")).toStdString();

    Tfdm site;
    site.connectTo({qEnvironmentVariable("KVR_FB_HOST"), databaseFor(QStringLiteral("5532w")), QStringLiteral("SYSDBA"),
                    qEnvironmentVariable("KVR_FB_PASSWORD")});
    const std::optional<sitetrial::Version> row = sitetrial::read(site.database(), QStringLiteral("5532w"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, sitetrial::State::Held);
    sitetrial::releaseByAdministrator(site.database(), QStringLiteral("5532w"));
}

// The database down at the first tick: one error, then the next tick updates.
TEST_F(WindowsUpdater, DatabaseDownThenUpFailsOnceThenUpdates)
{
    useDatabase(QStringLiteral("5532y"), QStringLiteral("127.0.0.1/1"));
    start();
    ASSERT_TRUE(waitForLog(QStringLiteral("Timer1Timer: error: "))) << log();
    useDatabase(QStringLiteral("5532y"));
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    const QStringList errors = logLines().filter(QStringLiteral(": error: "));
    ASSERT_EQ(errors.size(), 1) << log();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Unable to complete network request to host \"127.0.0.1\"")))
        << errors[0];
}

// A package signed by a key the build does not trust is refused before any
// archiver sees it; nothing is unpacked, the version stays.
TEST_F(WindowsUpdater, PackageOfAnotherKeyIsRefused)
{
    useDatabase(QStringLiteral("5532z"));
    start();
    ASSERT_TRUE(waitForLog(QStringLiteral("The update package update_kvrv5532z.7z is not signed by a trusted key")))
        << log();
    updater.kill();
    updater.waitForFinished();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5531b\r\n");
    EXPECT_FALSE(QFile::exists(kProgram));
    EXPECT_FALSE(QFile::exists(at(QStringLiteral("VersaoTorvalisk\\update_kvrv5532z.7z"))));
}

// The installed program still running when the next version comes: the swap
// renames it away or rolls back naming it, never leaving a mix.
TEST_F(WindowsUpdater, AFileOfARunningProgramIsSwappedWholeOrNotAtAll)
{
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    start();
    ASSERT_TRUE(ended()) << log();
    ASSERT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    writeFile(kProgram + QStringLiteral(".sleep"), "30000");
    QProcess running;
    running.start(kProgram, {});
    ASSERT_TRUE(running.waitForStarted());

    useDatabase(QStringLiteral("5532w"));
    start();
    const bool done = ended(60000);
    const QString text = log();
    running.kill();
    running.waitForFinished();
    if (!done) {  // a failed cycle keeps its box open
        updater.kill();
        updater.waitForFinished();
    }
    // 5532w's program is another file (it ends with its version).
    const QByteArray notes = readFile(kSistema + QStringLiteral("leia.txt"));
    const bool newProgram = readFile(kProgram).endsWith("5532w");
    std::printf("the running program's file was %s\n", notes == "KVR 5532w" ? "renamed away" : "kept: rolled back");
    if (notes == "KVR 5532w") {
        EXPECT_TRUE(newProgram) << "a mix of two versions";
        EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532w\r\n");
    } else {
        EXPECT_EQ(notes, "KVR 5532y");
        EXPECT_FALSE(newProgram) << "a mix of two versions";
        EXPECT_TRUE(text.contains(QStringLiteral("The update was rolled back: cannot replace \"seKvr550.exe\"")))
            << text;
        EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    }
}

// The end of the user's session while a long transfer runs: the transfer
// stops keeping what arrived, and the updater ends at once.
TEST_F(WindowsUpdater, SessionEndDuringATransferEndsItCleanly)
{
    useDatabase(QStringLiteral("slow1"));
    start();
    const QString part = at(QStringLiteral("VersaoTorvalisk\\update_kvrvslow1.7z.part"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > (1 << 20); }, 60000)) << log();
    const HWND window = FindWindowW(nullptr, L".:: Atualiza TORVALISK ::. ");
    ASSERT_NE(window, nullptr);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(ended(10000)) << "the session's end did not end the updater";
    EXPECT_EQ(updater.exitCode(), 0);
    const qint64 kept = QFileInfo(part).size();
    EXPECT_GT(kept, 1 << 20);
    EXPECT_LT(kept, 40 << 20);
    EXPECT_TRUE(logHas(QStringLiteral("The transfer was stopped because the updater is ending"))) << log();
    EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("end: the user's session ends, exit code 0")))
        << logLines().last();
}

// ---- Behind the office's proxy -----------------------------------------------

// The user's Internet settings as Windows keeps them and Wine's resolver reads
// them: DefaultConnectionSettings holds 0x46, a counter, the flags (1 direct,
// 2 manual proxy, 4 PAC URL, 8 detection), then the proxy, its bypass list
// and the PAC URL, each after its length.
const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void setInternetSettings(DWORD flags, const QByteArray& proxy, const QByteArray& pac)
{
    QByteArray value;
    const auto number = [&](quint32 n) { value.append(reinterpret_cast<const char*>(&n), sizeof n); };
    const auto text = [&](const QByteArray& t) {
        number(quint32(t.size()));
        value.append(t);
    };
    number(0x46);
    number(1);
    number(flags);
    text(proxy);
    text("<local>");
    text(pac);
    value.append(QByteArray(32, '\0'));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.constData()),
                   DWORD(value.size()));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD enable = proxy.isEmpty() ? 0 : 1;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    const std::wstring server = QString::fromLatin1(proxy).toStdWString();
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   DWORD((server.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void clearInternetSettings()
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer");
}

struct ProxySetting {
    const char* name;
    DWORD flags;
    bool manual;       // the proxy itself, else the PAC URL that names it
    const char* kind;  // as the log says where the answer came from
};

// scripts/windows starts squid on Linux asking for Basic credentials, and
// serves a PAC naming it; the settings file holds the credentials.
class BehindTheOfficeProxy : public WindowsUpdater, public testing::WithParamInterface<ProxySetting> {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("KVR_WINDOWS_SQUID").isEmpty())
            GTEST_SKIP() << "scripts/windows starts the proxy this test goes through";
        WindowsUpdater::SetUp();
    }
    void TearDown() override
    {
        clearInternetSettings();
        WindowsUpdater::TearDown();
    }
};

TEST_P(BehindTheOfficeProxy, TheUsersInternetSettingsChooseTheProxy)
{
    const ProxySetting& c = GetParam();
    const QString squid = qEnvironmentVariable("KVR_WINDOWS_SQUID");
    const QString password = qEnvironmentVariable("KVR_WINDOWS_SQUID_PASSWORD");
    const QString accessLog = fromHost(qEnvironmentVariable("KVR_WINDOWS_SQUID_LOG"));
    const qsizetype tunnelsBefore = QString::fromUtf8(readFile(accessLog)).count(QStringLiteral("CONNECT kvr.localhost"));
    setInternetSettings(c.flags, c.manual ? squid.toLatin1() : QByteArray(),
                        c.manual ? QByteArray() : qEnvironmentVariable("KVR_WINDOWS_PAC").toLatin1());
    addSettings("[AtualizaKVR]\r\nProxyUser=kvr\r\nProxyPassword=" + password.toUtf8() + "\r\n");

    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    const QString origin = QStringLiteral("(system: %1)").arg(QString::fromLatin1(c.kind));
    // Qt's answer from the Windows settings ends in a direct entry of its own.
    EXPECT_TRUE(
        logHas(QStringLiteral("Download_VersaoSiteTorvalisk: proxies for kvr.localhost: %1, direct %2").arg(squid, origin)))
        << log();
    EXPECT_TRUE(logHas(QStringLiteral("update_kvrv5532y.7z: ")) &&
                logHas(QStringLiteral("bytes received, through %1, Basic %2").arg(squid, origin)))
        << log();
    EXPECT_FALSE(logHas(password));
    // The signature and the package, each through a tunnel to the service.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QString::fromUtf8(readFile(accessLog)).count(QStringLiteral("CONNECT kvr.localhost")) >=
                   tunnelsBefore + 2;
        },
        10000))
        << readFile(accessLog).constData();
}

const ProxySetting kProxySettings[] = {
    {"ManualProxy", 3, true, "manual"},
    {"PacUrl", 5, false, "PAC"},
};
INSTANTIATE_TEST_SUITE_P(Table, BehindTheOfficeProxy, testing::ValuesIn(kProxySettings), ByName());

// ---- An office's shared folder ---------------------------------------------------

// The shared folder given as a drive path: a lock of another computer that
// does not change while watched (5 s in this test's build) taken over (CreateFileW's CREATE_NEW, MoveFileExW), the package published
// (flushed, renamed with write-through), then taken from there by the next
// workstation without asking the service.
TEST_F(WindowsUpdater, SharedFolderLockTakeOverPublishAndTake)
{
    const QString share = at(QStringLiteral("share\\"));
    QDir(share).removeRecursively();
    QDir().mkpath(share);
    const QString shared = share + QStringLiteral("update_kvrv5532y.7z");
    writeFile(shared + QStringLiteral(".lock"),
              "computer=PC-07\npid=4242\ntime=" +
                  QDateTime::currentDateTimeUtc().addSecs(-600).toString(Qt::ISODateWithMs).toUtf8() + '\n');
    const QByteArray setting = "[AtualizaKVR]\r\nSharedFolder=" + share.toUtf8() + "\r\n";
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    addSettings(setting);
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_TRUE(logHas(QStringLiteral("took over the shared folder's lock of PC-07"))) << log();
    EXPECT_TRUE(logHas(QStringLiteral("published update_kvrv5532y.7z to the shared folder"))) << log();
    EXPECT_EQ(QDir(share).entryList(QDir::Files),
              QStringList({QStringLiteral("update_kvrv5532y.7z"), QStringLiteral("update_kvrv5532y.7z.minisig")}));
    EXPECT_EQ(readFile(shared), readFile(at(QStringLiteral("VersaoTorvalisk\\update_kvrv5532y.7z"))));

    // The next workstation: folders anew, the same share.
    SetUp();
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    addSettings(setting);
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532y");
    EXPECT_TRUE(logHas(QStringLiteral("bytes from the shared folder %1").arg(QDir::toNativeSeparators(share.chopped(1)))))
        << log();
    EXPECT_FALSE(logHas(QStringLiteral("bytes received"))) << log();
}

// The maker's publishing command for Windows, with 7-Zip for Windows,
// publishes a release on the service: the Windows updater takes the index,
// checks the package against it and installs the release.
// The publisher's Windows build publishes two releases with 7-Zip for
// Windows; the Windows updater installs the first through the index, then
// the second as the delta the publisher made from the first.
TEST_F(WindowsUpdater, ThePublishersWindowsBuildPublishesReleasesTheUpdaterInstallsWholeThenAsADelta)
{
    const QString root = fromHost(qEnvironmentVariable("KVR_WINDOWS_E2E_ROOT"));
    const auto publish = [&](const QString& version) {
        return publishWithWindowsBuild(version, root, fromHost(qEnvironmentVariable("KVR_WINDOWS_E2E_SECRET")));
    };
    // The other cases run against a service without an index.
    struct NoIndexAfter {
        QString root;
        ~NoIndexAfter()
        {
            for (const char* name : {"atualizakvr-index.json", "atualizakvr-index.json.minisig"})
                QFile::remove(root + QLatin1Char('\\') + QString::fromLatin1(name));
        }
    } noIndexAfter{root};
    publish(QStringLiteral("5532v"));
    useDatabase(QStringLiteral("5532v"));
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532v\r\n");
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532v");
    EXPECT_TRUE(logHas(QStringLiteral("accepted from the service"))) << log();

    const QString said = publish(QStringLiteral("5532t"));
    EXPECT_TRUE(said.contains(QStringLiteral("update_kvrv5532v_5532t.7z: "))) << said;
    useDatabase(QStringLiteral("5532t"));
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532t");
    EXPECT_TRUE(logHas(QStringLiteral("unpacked update_kvrv5532v_5532t.7z into"))) << log();
}

// A build with a root in place of a key, on a service of its own, follows
// the maker's keys file: the publisher's Windows build makes the first keys
// version (release key 1) and publishes; the updater installs through it.
// Key 1 revoked for key 2 by one command: the updater walks to the new keys
// version and installs the next release, which key 2 signed. Then the index
// renewed by the publishing code of this Windows build as if 15 days ago:
// past its expiry, nothing is installed from it, said in the log, and the
// program installed still starts.
TEST_F(WindowsUpdater, ARootBuildFollowsARotationAndRefusesAnExpiredIndex)
{
#ifndef KVR_E2E_ROOT_EXE
    GTEST_SKIP() << "scripts/windows builds the updater with a root";
#else
    exe = fromHost(QStringLiteral(KVR_E2E_ROOT_EXE));
    const QString service = fromHost(qEnvironmentVariable("KVR_WINDOWS_E2E_ROOTS_DIR"));
    const auto key = [](const char* name) {
        return fromHost(qEnvironmentVariable("KVR_WINDOWS_E2E_KEYS")) + QLatin1Char('\\') + QString::fromLatin1(name);
    };
    publicar({QStringLiteral("--nova-chave=") + key("release1.pub"), QStringLiteral("--raiz=") + key("root.key"),
              QStringLiteral("--proxima-raiz=") + key("next-root.pub"), QStringLiteral("--destino=") + service});
    publishWithWindowsBuild(QStringLiteral("5532v"), service, key("release1.key"));
    useDatabase(QStringLiteral("5532v"));
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "nao\r\n");
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532v\r\n") << log();

    publicar({QStringLiteral("--revogar-chave=") + key("release1.pub"), QStringLiteral("--chave=") + key("release2.key"),
              QStringLiteral("--raiz=") + key("root.key"), QStringLiteral("--destino=") + service});
    publishWithWindowsBuild(QStringLiteral("5532t"), service, key("release2.key"));
    useDatabase(QStringLiteral("5532t"));
    start();
    ASSERT_TRUE(ended()) << log();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532t\r\n") << log();
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532t");
    EXPECT_TRUE(logHas(QStringLiteral("a release key was revoked"))) << log();

    publication::Maker late;
    late.folder = service;
    late.keyFile = key("release2.key");
    late.password = [] { return QByteArray(); };
    late.say = [](const QString&) {};
    late.now = QDateTime::currentSecsSinceEpoch() - 15 * 24 * 3600;
    publication::renew(late);
    useDatabase(QStringLiteral("5532v"));
    writeFile(kVersoes + QStringLiteral("abrirKVR.txt"), "sim\r\n");
    QFile::remove(kProgram + QStringLiteral(".log"));
    start();
    EXPECT_TRUE(waitForLog(QStringLiteral("the release index expired on "))) << log();
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(kProgram + QStringLiteral(".log")); }, 30000))
        << "the installed program was not started";
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532t\r\n");
    EXPECT_EQ(readFile(kSistema + QStringLiteral("leia.txt")), "KVR 5532t");
#endif
}

// The database step of the Windows build, in this process: the settings
// file's Hostname "host/port" and database reach the Linux server through
// fbclient.dll; a wrong password gives the client's own message.
TEST(WindowsDatabase, ConnectsWithHostPortAndReportsTheClientsMessages)
{
    if (!ready())
        GTEST_SKIP() << "scripts/windows starts the Firebird server this test uses";
    const QString host = qEnvironmentVariable("KVR_FB_HOST");
    const Tfdm::Login login{host, databaseFor(QStringLiteral("5532y")), QStringLiteral("SYSDBA"),
                            qEnvironmentVariable("KVR_FB_PASSWORD")};
    // What the driver hands the Firebird client: "host/port:database", and the login.
    std::printf("connection string %s:%s, user %s\n", qPrintable(login.hostname), qPrintable(login.database),
                qPrintable(login.user));
    {
        Tfdm fdm;
        fdm.connectTo(login);
        EXPECT_TRUE(fdm.connected());
        EXPECT_EQ(fdm.versaoKvr(), QStringLiteral("5532y"));
    }
    Tfdm wrong;
    Tfdm::Login badLogin = login;
    badLogin.password = QStringLiteral("Wr0ngSecret77");
    EXPECT_EQ(errorOf([&] { wrong.connectTo(badLogin); }),
              QStringLiteral("Your user name and password are not defined. Ask your database administrator to set up "
                             "a Firebird login."));
    EXPECT_FALSE(wrong.connected());
}

}  // namespace
