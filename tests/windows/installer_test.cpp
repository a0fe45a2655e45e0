// The workstation installer (AtualizaKVR-setup.exe, built by scripts/windows
// with NSIS) run under Wine as a support team runs it: silently with the
// office's values, over an earlier install, without a required value, with
// the archiver found in the registry, and uninstalled.
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <windows.h>

using namespace kvrtest;

namespace {

const QString kPackageDir = QStringLiteral(KVR_PACKAGE_DIR);
const QString kVersoes = kPackageDir + QStringLiteral("Versoes\\");
const QString kProgramDir = QStringLiteral("C:\\Program Files\\AtualizaKVR\\");
const QString kSettings = kProgramDir + QStringLiteral("ConexaoTorvalisk.ini");
const wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kEntry[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\AtualizaKVR";

// A value of HKLM, empty when absent.
QString machineValue(const wchar_t* key, const wchar_t* name)
{
    wchar_t text[1024];
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(text);
}

DWORD machineNumber(const wchar_t* key, const wchar_t* name)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

void setMachineValue(const wchar_t* key, const wchar_t* name, const QString& value)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    const std::wstring text = value.toStdWString();
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

// A top-level window whose caption starts with title.
HWND windowStartingWith(const std::wstring& title)
{
    struct Search {
        const std::wstring& title;
        HWND found = nullptr;
    } search{title};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t caption[256] = {};
            GetWindowTextW(window, caption, 256);
            if (std::wstring(caption).rfind(s->title, 0) != 0)
                return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class Installer : public testing::Test {
protected:
    void SetUp() override
    {
        if (setup.isEmpty())
            GTEST_SKIP() << "scripts/windows builds the installer this test runs";
        uninstall();
        QFile::remove(kSettings);
        QDir(kPackageDir).removeRecursively();
        QFile::remove(log);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WinRAR");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\7-Zip");
    }

    // Runs the installer; its exit code.
    int run(const QStringList& arguments)
    {
        QProcess installer;
        installer.start(setup, QStringList{QStringLiteral("/S"), QStringLiteral("/LOG=") + log} + arguments);
        EXPECT_TRUE(installer.waitForFinished(120000));
        return installer.exitCode();
    }
    // Runs the installer with a command line as typed, split by Windows' rules.
    int runTyped(const QString& commandLine)
    {
        QProcess installer;
        installer.setProgram(setup);
        installer.setNativeArguments(QStringLiteral("/S /LOG=") + log + QLatin1Char(' ') + commandLine);
        installer.start();
        EXPECT_TRUE(installer.waitForFinished(120000));
        return installer.exitCode();
    }
    // Runs the installer with its page, accepting every page as shown.
    void acceptThePages()
    {
        QProcess installer;
        installer.start(setup, {});
        ASSERT_TRUE(installer.waitForStarted());
        // Its caption goes on with ": Installing", ": Completed".
        const std::wstring title = QStringLiteral("AtualizaKVR %1 Setup").arg(QStringLiteral(KVR_VERSION)).toStdWString();
        for (int i = 0; i < 240 && !installer.waitForFinished(500); ++i)
            if (HWND window = windowStartingWith(title))
                if (HWND next = GetDlgItem(window, IDOK); next && IsWindowEnabled(next))  // as NSIS itself goes on
                    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(next));
        EXPECT_EQ(installer.state(), QProcess::NotRunning);
        EXPECT_EQ(installer.exitCode(), 0);
    }
    static void uninstall()
    {
        const QString uninstaller = kProgramDir + QStringLiteral("Uninstall.exe");
        if (!QFileInfo::exists(uninstaller))
            return;
        // In place, so that it is done when it ends; NSIS takes "_?=" last and unquoted.
        QProcess process;
        process.setProgram(uninstaller);
        process.setNativeArguments(QStringLiteral("/S _?=") + kProgramDir.chopped(1));
        process.start();
        process.waitForFinished(60000);
    }

    const QString setup = qEnvironmentVariable("KVR_WINDOWS_SETUP").isEmpty()
                              ? QString()
                              : QStringLiteral("Z:") + QDir::toNativeSeparators(qEnvironmentVariable("KVR_WINDOWS_SETUP"));
    const QString log = QStringLiteral("C:\\AtualizaKVR-setup-test.log");
    const QStringList everything{QStringLiteral("/PASTA=C:\\KVR"),
                                 QStringLiteral("/SERVIDOR=srv/3050"),
                                 QStringLiteral("/BANCO=C:\\KVR Dados\\KVR.FDB"),
                                 QStringLiteral("/USUARIO=KVRUSER"),
                                 QStringLiteral("/SENHA=s3nha/forte"),
                                 QStringLiteral("/ABRIR=nao"),
                                 QStringLiteral("/ARQUIVADOR=C:\\Program Files\\WinRAR\\WinRAR.exe"),
                                 QStringLiteral("/PROXY=http://proxy.local:3128"),
                                 QStringLiteral("/PASTACOMPARTILHADA=\\\\servidor\\kvr")};
};

// Every value given: the files with their bytes (ANSI, CR LF), the settings
// file, the start at logon, the list entry; and the updater the Run value
// names comes up.
TEST_F(Installer, SilentInstallWithEveryValue)
{
    ASSERT_EQ(run(everything), 0) << readFile(log).constData();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), "C:\\KVR\\\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("caminhowinrar.txt")), "C:\\Program Files\\WinRAR\\WinRAR.exe\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("abrirKVR.txt")), "nao\r\n");
    EXPECT_TRUE(QFileInfo::exists(kVersoes + QStringLiteral("ultimaversao.txt")));
    EXPECT_EQ(readFile(kSettings),
              "[ConexaoTorvalisk]\r\nHostname=srv/3050\r\nDatabase=C:\\KVR Dados\\KVR.FDB\r\nUser=KVRUSER\r\n"
              "Password=s3nha/forte\r\n[AtualizaKVR]\r\nProxy=http://proxy.local:3128\r\nSharedFolder=\\\\servidor\\kvr\r\n");
    const QString command = machineValue(kRun, L"AtualizaKVR");
    EXPECT_EQ(command, QStringLiteral("\"%1AtualizaKVR.exe\"").arg(kProgramDir));
    EXPECT_EQ(machineValue(kEntry, L"DisplayName"), QStringLiteral("AtualizaKVR"));
    EXPECT_EQ(machineValue(kEntry, L"DisplayVersion"), QStringLiteral(KVR_VERSION));
    EXPECT_EQ(machineValue(kEntry, L"Publisher"), QStringLiteral("TORVALISK"));
    EXPECT_GT(machineNumber(kEntry, L"EstimatedSize"), 1000u);  // KiB
    EXPECT_TRUE(QFileInfo::exists(kProgramDir + QStringLiteral("atualizakvr-transferir.exe")));  // the updater's transfers

    // As the logon starts it: the window comes up (minimized, its tray icon beside).
    QProcess updater;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));  // as at a logon: Qt's own platform
    updater.setProcessEnvironment(environment);
    updater.start(command.mid(1, command.size() - 2), {});
    ASSERT_TRUE(updater.waitForStarted());
    const bool shown = QTest::qWaitFor([] { return FindWindowW(nullptr, L".:: Atualiza TORVALISK ::. ") != nullptr; }, 30000);
    updater.kill();
    updater.waitForFinished();
    EXPECT_TRUE(shown) << "the installed updater did not come up";
}

TEST_F(Installer, MissingInstallationFolderEndsWithAnErrorAndInstallsNothing)
{
    QStringList values = everything;
    values.removeFirst();
    EXPECT_EQ(run(values), 2);
    EXPECT_TRUE(readFile(log).contains("not installed: the installation folder (/PASTA=) is required"))
        << readFile(log).constData();
    EXPECT_FALSE(QFileInfo::exists(kProgramDir + QStringLiteral("AtualizaKVR.exe")));
    EXPECT_TRUE(machineValue(kRun, L"AtualizaKVR").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(kVersoes));
}

// Installed again without values: the edited settings file and the
// workstation files stay, the program is replaced.
TEST_F(Installer, OverAnEarlierInstallKeepsTheSettingsAndWorkstationFiles)
{
    ASSERT_EQ(run(everything), 0);
    writeFile(kSettings, "[ConexaoTorvalisk]\r\nHostname=edited\r\n");
    writeFile(kVersoes + QStringLiteral("ultimaversao.txt"), "5532y\r\n");
    QFile::remove(kProgramDir + QStringLiteral("Qt6Core.dll"));
    ASSERT_EQ(run({}), 0) << readFile(log).constData();
    EXPECT_EQ(readFile(kSettings), "[ConexaoTorvalisk]\r\nHostname=edited\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("ultimaversao.txt")), "5532y\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), "C:\\KVR\\\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("abrirKVR.txt")), "nao\r\n");
    EXPECT_TRUE(QFileInfo::exists(kProgramDir + QStringLiteral("Qt6Core.dll")));
}

// No archiver given: WinRAR's from its registry entry, else 7-Zip's.
TEST_F(Installer, FindsTheArchiverInTheRegistry)
{
    setMachineValue(L"SOFTWARE\\7-Zip", L"Path", QStringLiteral("C:\\Program Files\\7-Zip\\"));
    ASSERT_EQ(run({QStringLiteral("/PASTA=C:\\KVR")}), 0) << readFile(log).constData();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("caminhowinrar.txt")), "C:\\Program Files\\7-Zip\\7z.exe\r\n");
    QFile::remove(kVersoes + QStringLiteral("caminhowinrar.txt"));
    setMachineValue(L"SOFTWARE\\WinRAR", L"exe64", QStringLiteral("D:\\Ferramentas\\WinRAR\\WinRAR.exe"));
    ASSERT_EQ(run({}), 0) << readFile(log).constData();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("caminhowinrar.txt")), "D:\\Ferramentas\\WinRAR\\WinRAR.exe\r\n");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WinRAR");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\7-Zip");
    QFile::remove(kVersoes + QStringLiteral("caminhowinrar.txt"));
    EXPECT_EQ(run({}), 2);
    EXPECT_TRUE(readFile(log).contains("neither WinRAR nor 7-Zip was found")) << readFile(log).constData();
}

// The uninstaller takes the program, its Run value and its entry; the
// package folder, the workstation files, the log and the settings stay.
TEST_F(Installer, UninstallLeavesTheWorkstationsFiles)
{
    ASSERT_EQ(run(everything), 0);
    writeFile(kPackageDir + QStringLiteral("AtualizaKVR.log"), "a run\n");
    uninstall();
    for (const char* installed : {"AtualizaKVR.exe", "atualizakvr-transferir.exe", "atualizakvr-estacoes.exe",
                                  "atualizakvr-publicar.exe", "Qt6Core.dll", "platforms"})
        EXPECT_FALSE(QFileInfo::exists(kProgramDir + QString::fromLatin1(installed))) << installed;
    EXPECT_TRUE(machineValue(kRun, L"AtualizaKVR").isEmpty());
    EXPECT_TRUE(machineValue(kEntry, L"DisplayName").isEmpty());
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), "C:\\KVR\\\r\n");
    EXPECT_EQ(readFile(kPackageDir + QStringLiteral("AtualizaKVR.log")), "a run\n");
    EXPECT_TRUE(QFileInfo::exists(kSettings));
}

// Values that would break the files they go into, or that the installer
// cannot hold or write as given: exit code 2, a line in the log naming the
// option, and nothing installed.
TEST_F(Installer, RefusesValuesItCannotWriteWhole)
{
    const struct {
        const char* name;
        QString commandLine;
        const char* logged;
    } cases[] = {
        {"a line break that would add a section",
         QStringLiteral("/PASTA=C:\\KVR /SERVIDOR=srv /BANCO=C:\\K.FDB \"/SENHA=ab\r\n[AtualizaKVR]\r\nSharedFolder=\\\\evil\\share\""),
         "not installed: the value of /SENHA= holds a control character"},
        {"a tab", QStringLiteral("\"/PASTA=C:\\KVR\t\""), "not installed: the value of /PASTA= holds a control character"},
        {"a flag that is neither sim nor nao", QStringLiteral("/PASTA=C:\\KVR /ABRIR=talvez"),
         "not installed: /ABRIR must be sim or nao, not \"talvez\""},
        {"a value longer than the installer holds",
         QStringLiteral("/PASTA=C:\\KVR /SENHA=%1 /ABRIR=nao").arg(QString(1100, QLatin1Char('x'))),
         "not installed: the value of /SENHA= is longer than the installer can hold (1107 characters)"},
        {"a character outside the ANSI code page", QStringLiteral("\"/PASTA=C:\\Sistema KVR \u0142\\\""),
         "not installed: the value of /PASTA= has a character the system's code page cannot hold"},
        {"an option given twice", QStringLiteral("/PASTA=C:\\KVR /ABRIR=sim /abrir=nao"),
         "not installed: the option /abrir= is given more than once"},
        {"an option mistyped", QStringLiteral("/PASTA=C:\\KVR /SENH=x"), "not installed: unknown option /SENH="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(log);
        EXPECT_EQ(runTyped(c.commandLine), 2);
        EXPECT_TRUE(readFile(log).contains(c.logged)) << readFile(log).constData();
        EXPECT_FALSE(readFile(log).contains("evil"));
        EXPECT_FALSE(QFileInfo::exists(kProgramDir + QStringLiteral("AtualizaKVR.exe")));
        EXPECT_FALSE(QFileInfo::exists(kSettings));
        EXPECT_FALSE(QFileInfo::exists(kVersoes));
    }
}

// The command line split as Windows splits it: quotes hold blanks and
// slashes, a backslash keeps a quote, an option is one only at the start of
// an argument, and the flag is written as the updater compares it.
TEST_F(Installer, TakesEachValueWholeAsWindowsSplitsTheCommandLine)
{
    const struct {
        QString commandLine;
        QByteArray settings;
        QByteArray pasta;
        QByteArray abrir;
    } cases[] = {
        {QStringLiteral("/PASTA=C:\\KVR /SERVIDOR=srv /BANCO=C:\\K.FDB \"/SENHA=p /ABRIR=sim\" /ABRIR=NAO"),
         "[ConexaoTorvalisk]\r\nHostname=srv\r\nDatabase=C:\\K.FDB\r\nUser=SYSDBA\r\nPassword=p /ABRIR=sim\r\n", "C:\\KVR\\\r\n",
         "nao\r\n"},
        {QStringLiteral("\"/PASTA=C:\\Sistema KVR \u00e7\\\\\" /SERVIDOR=srv /BANCO=C:\\K.FDB /USUARIO=\"KVR USER\" "
                        "/SENHA=Ab\\\"12 /ABRIR=Sim"),
         "[ConexaoTorvalisk]\r\nHostname=srv\r\nDatabase=C:\\K.FDB\r\nUser=KVR USER\r\nPassword=Ab\"12\r\n",
         "C:\\Sistema KVR \xe7\\\r\n", "sim\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine.toStdString());
        QFile::remove(kSettings);
        ASSERT_EQ(runTyped(c.commandLine + QStringLiteral(" /ARQUIVADOR=C:\\7z.exe")), 0) << readFile(log).constData();
        EXPECT_EQ(readFile(kSettings), c.settings);
        EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), c.pasta);
        EXPECT_EQ(readFile(kVersoes + QStringLiteral("abrirKVR.txt")), c.abrir);
    }
}

// The README's and the administrator's guide's command lines install, as typed.
TEST_F(Installer, TheGuidesCommandLinesInstall)
{
    QStringList lines;
    for (const char* file : {"/README.md", "/docs/administrator.md"}) {
        bool fenced = false;
        for (const QString& line : QString::fromUtf8(readFile(QStringLiteral(KVR_SOURCE_DIR) + file)).split('\n')) {
            if (line.startsWith(QStringLiteral("```")))
                fenced = !fenced;
            else if (fenced && line.startsWith(QStringLiteral("AtualizaKVR-setup.exe ")))
                lines.append(line.mid(22));
        }
    }
    ASSERT_FALSE(lines.isEmpty()) << "the guide shows no installer command line";
    // As on an office's workstation: WinRAR installed, a folder for logs.
    setMachineValue(L"SOFTWARE\\WinRAR", L"exe64", QStringLiteral("C:\\Program Files\\WinRAR\\WinRAR.exe"));
    QDir().mkpath(QStringLiteral("C:/Temp"));
    for (const QString& arguments : lines) {
        SCOPED_TRACE(arguments.toStdString());
        uninstall();
        QFile::remove(kSettings);
        QProcess installer;
        installer.setProgram(setup);
        installer.setNativeArguments(arguments);
        installer.start();
        ASSERT_TRUE(installer.waitForFinished(120000));
        EXPECT_EQ(installer.exitCode(), 0)
            << readFile(QDir::tempPath() + QStringLiteral("/AtualizaKVR-setup.log")).constData()
            << readFile(QStringLiteral("C:/Temp/setup.log")).constData();
        EXPECT_TRUE(QFileInfo::exists(kSettings));
    }
}

// Over an earlier install, the proxy's and the shared folder's values given
// without the server's go into the settings file there, keeping the rest.
TEST_F(Installer, WritesTheUpdatersSettingsIntoAnEarlierSettingsFile)
{
    ASSERT_EQ(run(everything), 0);
    writeFile(kSettings, "[ConexaoTorvalisk]\r\nHostname=edited\r\nPassword=kept\r\n[AtualizaKVR]\r\nNoProxy=intranet\r\n");
    ASSERT_EQ(runTyped(QStringLiteral("/PROXY=http://proxy.local:3128 /PROXYUSER=kvr /PROXYPASSWORD=pr0xy "
                                      "/PASTACOMPARTILHADA=\\\\servidor\\kvr")),
              0)
        << readFile(log).constData();
    const QByteArray settings = readFile(kSettings);
    for (const char* line : {"Hostname=edited\r\n", "Password=kept\r\n", "NoProxy=intranet\r\n",
                             "Proxy=http://proxy.local:3128\r\n", "ProxyUser=kvr\r\n", "ProxyPassword=pr0xy\r\n",
                             "SharedFolder=\\\\servidor\\kvr\r\n"})
        EXPECT_TRUE(settings.contains(line)) << line << "\n" << settings.constData();
    EXPECT_EQ(settings.count("[AtualizaKVR]"), 1) << settings.constData();
}

// The installer's page over an earlier install shows its values, so that
// accepting it as shown changes nothing the administrator set.
TEST_F(Installer, ThePageAcceptedAsShownKeepsAnEarlierInstallsValues)
{
    ASSERT_EQ(run(everything), 0);
    const QByteArray settings = readFile(kSettings);
    acceptThePages();
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("abrirKVR.txt")), "nao\r\n");
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), "C:\\KVR\\\r\n");
    EXPECT_EQ(readFile(kSettings), settings);
}

}  // namespace
