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
    for (const char* installed : {"AtualizaKVR.exe", "atualizakvr-estacoes.exe", "Qt6Core.dll", "platforms"})
        EXPECT_FALSE(QFileInfo::exists(kProgramDir + QString::fromLatin1(installed))) << installed;
    EXPECT_TRUE(machineValue(kRun, L"AtualizaKVR").isEmpty());
    EXPECT_TRUE(machineValue(kEntry, L"DisplayName").isEmpty());
    EXPECT_EQ(readFile(kVersoes + QStringLiteral("descompactapasta.txt")), "C:\\KVR\\\r\n");
    EXPECT_EQ(readFile(kPackageDir + QStringLiteral("AtualizaKVR.log")), "a run\n");
    EXPECT_TRUE(QFileInfo::exists(kSettings));
}

}  // namespace
