// The updater as Windows runs it: real Win32 errors, the ANSI code page,
// backslash paths, command lines, started programs, the window on a desktop,
// the Windows libcurl and the database driver without its client library.
#include "app/application.h"
#include "base/log.h"
#include "fetching/download.h"
#include "installing/processes.h"
#include "platform/platform.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

using namespace kvrtest;

namespace {

using Step = void (TF_Principal::*)();

// A Linux path as a Windows program under Wine sees it.
QString fromHost(const QString& linuxPath)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(linuxPath);
}

// The Linux package service scripts/windows starts: its address and the
// folder it serves as this program sees it; empty when there is none.
struct Service {
    QString base = qEnvironmentVariable("KVR_WINDOWS_SERVICE");
    QString root = fromHost(qEnvironmentVariable("KVR_WINDOWS_SERVICE_ROOT"));
    bool running() const { return !base.isEmpty() && root != QStringLiteral("Z:"); }
};
// Bytes that repeat no short run, as a package's would not.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7919) % 251);
    return bytes;
}
constexpr const char* kNoSevenZip = "scripts/windows names 7-Zip for Windows in KVR_WINDOWS_7ZIP";
constexpr const char* kNoService = "scripts/windows starts the package service and names it in KVR_WINDOWS_SERVICE";

// A workstation whose locations are written the Windows way, with
// backslashes and blanks.
class WindowsWorkstation : public testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(ws.path(QStringLiteral("Versao Torvalisk/Versoes")));
        QDir().mkpath(ws.path(QStringLiteral("Sistema Novo")));
        ws.locations.packageDir = native(QStringLiteral("Versao Torvalisk/"));
        ws.locations.sevenZip = installRecorder(QStringLiteral("7-Zip/7z.exe"));
    }

    QString native(const QString& relative) const { return QDir::toNativeSeparators(ws.path(relative)); }
    QString installDir() const { return native(QStringLiteral("Sistema Novo/")); }
    QString package() const { return ws.locations.packagePath(QStringLiteral("5532y")); }

    // 7-Zip for Windows, which scripts/windows names: the recorder in its
    // place then runs it, so its calls are recorded and its answers real.
    static QString realSevenZip() { return qEnvironmentVariable("KVR_WINDOWS_7ZIP"); }
    void useRealSevenZip() const
    {
        writeFile(ws.locations.sevenZip + QStringLiteral(".forward"), realSevenZip().toUtf8());
    }
    // A real package made by 7-Zip for Windows.
    void makeWindowsPackage(const QString& path, const std::map<QString, QByteArray>& files) const
    {
        const QString content = native(QStringLiteral("package content"));
        for (const auto& [name, bytes] : files)
            writeFile(content + QLatin1Char('\\') + name, bytes);
        QFile::remove(path);
        const auto made = processes::run(realSevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), path,
                                                          content + QStringLiteral("\\*")},
                                         std::chrono::seconds(60));
        if (made.exitCode != 0)
            throw std::runtime_error("7-Zip for Windows could not make the package");
        QDir(content).removeRecursively();
    }

    // A copy of the recorder under the given name.
    QString installRecorder(const QString& relative) const
    {
        const QString path = native(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        if (!QFile::copy(fromHost(QStringLiteral(KVR_TEST_RECORDER)), path))
            throw std::runtime_error("cannot copy the recorder");
        return path;
    }
    static QStringList recorded(const QString& program)
    {
        return QString::fromUtf8(readFile(program + QStringLiteral(".log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::unique_ptr<TF_Principal> window()
    {
        auto w = ws.window();
        widget<QLabel>(*w, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
        return w;
    }

    Workstation ws;
};

TEST_F(WindowsWorkstation, FileErrorsComeFromWin32Errors)
{
    auto w = window();
    EXPECT_EQ(errorOf([&] { w->LerAbrirKVRExecute(); }), QStringLiteral("File not found"));
    QDir().mkpath(ws.locations.workstationFile(QStringLiteral("abrirKVR.txt")));
    EXPECT_EQ(errorOf([&] { w->LerAbrirKVRExecute(); }), QStringLiteral("File access denied"));
    ws.locations.packageDir = native(QStringLiteral("Nowhere/"));
    auto elsewhere = ws.window();
    EXPECT_EQ(errorOf([&] { elsewhere->LeUltimaVersaoExecute(); }), QStringLiteral("Invalid filename"));
    EXPECT_EQ(errorOf([&] { elsewhere->LimpaArquivoUltimaVersaoExecute(); }), QStringLiteral("Invalid filename"));
}

TEST_F(WindowsWorkstation, AnsiFilesAreReadInTheSystemCodePage)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the system code page is " << GetACP() << ", not 1252";
    writeFile(ws.locations.workstationFile(QStringLiteral("descompactapasta.txt")),
              "C:\\Sistemas\\Atualiza\xe7\xe3o\\\r\n");
    auto w = window();
    w->LeDescompactaPastaExecute();
    EXPECT_EQ(widget<QLineEdit>(*w, "eddescompactapasta").text(), QStringLiteral("C:\\Sistemas\\Atualiza\u00e7\u00e3o\\"));
}

TEST_F(WindowsWorkstation, TheVersionRecordReplacesTheFileInOneStep)
{
    const QString record = ws.locations.workstationFile(QStringLiteral("ultimaversao.txt"));
    writeFile(record, "5531b\r\n");
    auto w = window();
    w->LimpaArquivoUltimaVersaoExecute();
    EXPECT_EQ(readFile(record), "5531b\r\n");
    w->Grava_UltimaVersaoExecute();
    EXPECT_EQ(readFile(record), "5532y\r\n");
}

TEST(WindowsPaths, BuiltInDefaultsAndJoinedNamesKeepTheirBackslashes)
{
    const Locations builtIn = builtinLocations();
    EXPECT_EQ(builtIn.packageDir, QStringLiteral("C:\\Atualiza KVR - Externo\\VersaoTorvalisk\\"));
    EXPECT_EQ(builtIn.sevenZip, QStringLiteral("C:\\Program Files\\7-Zip\\7z.exe"));
    EXPECT_EQ(builtIn.skinsDir, QStringLiteral("C:\\Skins"));
    EXPECT_EQ(builtIn.packagePath(QStringLiteral("5532y")),
              QStringLiteral("C:\\Atualiza KVR - Externo\\VersaoTorvalisk\\update_kvrv5532y.7z"));
    EXPECT_EQ(builtIn.workstationFile(QStringLiteral("ultimaversao.txt")),
              QStringLiteral("C:\\Atualiza KVR - Externo\\VersaoTorvalisk\\Versoes\\ultimaversao.txt"));
    EXPECT_EQ(joinPath(QStringLiteral("C:\\Sistema"), QStringLiteral("seKvr550.exe")),
              QStringLiteral("C:\\Sistema\\seKvr550.exe"));
}

TEST(WindowsPaths, OnlyAFolderWithDriveOrShareIsAbsolute)
{
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Sistema\\", true}, {"c:/Sistema", true},       {"\\\\servidor\\kvr\\", true},
        {"C:Sistema", false},    {"\\Sistema", false},       {"Sistema\\", false},
        {"-ibck", false},        {"\"C:\\Sistema\"", false}, {"", false},
        {"\\\\", false},
    };
    for (const auto& [path, absolute] : cases)
        EXPECT_EQ(platform::isAbsolutePath(QString::fromLatin1(path)), absolute) << path;
}

// A folder that ends in a backslash and holds blanks is the classic trap of
// Windows quoting: the archiver must still get exactly four arguments. It
// unpacks into the staging folder inside the installation folder.
// The package is listed by the real 7-Zip for Windows, whose lines end with
// CR LF; the WinRAR here only records, so nothing arrives and the update is
// refused, while the "7.zip" button installs the files.
TEST_F(WindowsWorkstation, ArchiversReceiveTheirArgumentsExactly)
{
    if (realSevenZip().isEmpty())
        GTEST_SKIP() << kNoSevenZip;
    makeWindowsPackage(package(), {{QStringLiteral("seKvr550.exe"), "program"},
                                   {QStringLiteral("dados\\leia.txt"), "notes"}});
    useRealSevenZip();
    const QString winrar = installRecorder(QStringLiteral("Program Files/WinRAR/WinRAR.exe"));
    const QString staging = installDir() + QStringLiteral(".atualizakvr\\staging\\");
    auto w = window();
    widget<QLineEdit>(*w, "edcaminhowinrar").setText(winrar);
    widget<QLineEdit>(*w, "eddescompactapasta").setText(installDir());
    const QString refused = errorOf([&] { w->Descompacta_VersaoExecute(); });
    EXPECT_TRUE(refused.startsWith(QStringLiteral("The archiver did not unpack the whole update; missing or "
                                                  "incomplete: ")))
        << refused;
    EXPECT_TRUE(refused.contains(QStringLiteral("\"seKvr550.exe\"")) && refused.contains(QStringLiteral("\"leia.txt\"")))
        << refused;
    EXPECT_EQ(recorded(winrar).mid(0, 4),
              (QStringList{QStringLiteral("arg=-y"), QStringLiteral("arg=e"), QStringLiteral("arg=") + package(),
                           QStringLiteral("arg=") + staging}));
    EXPECT_EQ(recorded(winrar).size(), 5);  // and its folder
    EXPECT_FALSE(QFile::exists(installDir() + QStringLiteral("seKvr550.exe")));

    // The "7.zip" button, as the user presses it: no box, the files installed.
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(*w, "btn7zip").click(); });
    EXPECT_TRUE(boxes.empty()) << boxes.front().text;
    const QStringList sevenZip = recorded(ws.locations.sevenZip);
    EXPECT_TRUE(sevenZip.contains(QStringLiteral("arg=-o") + staging)) << sevenZip.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(sevenZip.contains(QStringLiteral("arg=-slt")));  // the package was listed first
    EXPECT_EQ(readFile(installDir() + QStringLiteral("seKvr550.exe")), "program");
    EXPECT_EQ(readFile(installDir() + QStringLiteral("leia.txt")), "notes");
}

TEST_F(WindowsWorkstation, ArchiverExitStatusIsChecked)
{
    if (realSevenZip().isEmpty())
        GTEST_SKIP() << kNoSevenZip;
    makeWindowsPackage(package(), {{QStringLiteral("seKvr550.exe"), "program"}});
    useRealSevenZip();
    const QString winrar = installRecorder(QStringLiteral("WinRAR/WinRAR.exe"));
    writeFile(winrar + QStringLiteral(".exit"), "3");
    auto w = window();
    widget<QLineEdit>(*w, "edcaminhowinrar").setText(winrar);
    widget<QLineEdit>(*w, "eddescompactapasta").setText(installDir());
    EXPECT_EQ(errorOf([&] { w->Descompacta_VersaoExecute(); }),
              QStringLiteral("\"%1\" ended with status 3").arg(winrar));
    EXPECT_TRUE(recorded(ws.locations.sevenZip).contains(QStringLiteral("arg=t")));  // the package was tested
    EXPECT_TRUE(QFile::exists(package()));                                           // and is good
    EXPECT_TRUE(errorOf([&] {
                    widget<QLineEdit>(*w, "edcaminhowinrar").setText(native(QStringLiteral("WinRAR/Missing.exe")));
                    w->Descompacta_VersaoExecute();
                }).endsWith(QStringLiteral("could not be started: the file does not exist")));
}

TEST_F(WindowsWorkstation, TheUpdatedProgramIsStartedInTheCurrentFolder)
{
    const QString program = installRecorder(QStringLiteral("Sistema Novo/seKvr550.exe"));
    writeFile(ws.locations.workstationFile(QStringLiteral("descompactapasta.txt")), installDir().toUtf8() + "\r\n");
    writeFile(ws.locations.workstationFile(QStringLiteral("abrirKVR.txt")), "sim\r\n");
    auto w = window();
    w->LerAbrirKVRExecute();
    w->AbrirKVRExecute();
    QElapsedTimer clock;
    clock.start();
    while (recorded(program).isEmpty() && clock.elapsed() < 20000)
        QTest::qWait(50);
    EXPECT_EQ(recorded(program), QStringList{QStringLiteral("cwd=") + QDir::toNativeSeparators(QDir::currentPath())});
}

TEST_F(WindowsWorkstation, WindowStartsMinimizedWithItsTrayIcon)
{
    auto w = ws.window();
    w->showMinimized();
    QTest::qWait(500);
    EXPECT_TRUE(w->isMinimized());
    EXPECT_TRUE(widget<QSystemTrayIcon>(*w, "TrayIcon1").isVisible());
    EXPECT_EQ(widget<QSystemTrayIcon>(*w, "TrayIcon1").toolTip(), ErrorBox::applicationTitle());
}

// Certificates are not checked here: Wine's TLS accepts what Windows refuses.
TEST_F(WindowsWorkstation, PackageArrivesThroughTheWindowsLibcurl)
{
    const Service service;
    if (!service.running())
        GTEST_SKIP() << kNoService;
    const QByteArray content = patternBytes(256 * 1024);
    writeFile(service.root + QStringLiteral("\\update_kvrv5532y.7z"), content);
    ws.locations.downloadBase = service.base;
    auto w = window();
    w->Download_VersaoSiteTorvaliskExecute();
    EXPECT_EQ(readFile(package()), content);
    EXPECT_TRUE(recorded(ws.locations.sevenZip).contains(QStringLiteral("arg=t")));
}

// A transfer cut at 60 % goes on from its part file (appended to), or, when
// the service ignores the range, starts the part over (emptied in place).
TEST_F(WindowsWorkstation, CutTransferResumesOrStartsOverInThePartFile)
{
    const Service service;
    if (!service.running())
        GTEST_SKIP() << kNoService;
    const QByteArray content = patternBytes(300 * 1024);
    ws.locations.downloadBase = service.base;
    for (const char* version : {"cutreset2", "cutreset-norange2"}) {
        const QString name = QStringLiteral("update_kvrv%1.7z").arg(QString::fromLatin1(version));
        writeFile(service.root + QLatin1Char('\\') + name, content);
        auto w = window();
        widget<QLabel>(*w, "lbversaobancodadosatual").setText(QString::fromLatin1(version));
        w->Download_VersaoSiteTorvaliskExecute();
        EXPECT_EQ(readFile(ws.locations.packageDir + name), content) << version;
        EXPECT_FALSE(QFileInfo::exists(ws.locations.packageDir + name + QStringLiteral(".part"))) << version;
    }
}

// The session's end sent while a pause keeps the window's thread busy ends
// the pause at once: the pause takes the messages sent to the window, and
// dispatches none posted to it.
TEST_F(WindowsWorkstation, SessionEndInAPauseEndsItAtOnce)
{
    Timing timing = fastTiming();
    timing.pauseStep = std::chrono::milliseconds(100);  // a pause of 10 s
    const auto w = std::make_unique<TF_Principal>(ws.locations, timing);
    w->show();
    // As the application does: the session's end asks the updater to stop.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, w.get(), [] { platform::requestStop(); });
    const HWND window = HWND(w->winId());
    bool answered = false;
    std::thread session([window, &answered] {
        Sleep(1000);
        DWORD_PTR result = 0;
        answered = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                                       &result) != 0;
    });
    QElapsedTimer clock;
    clock.start();
    const QString error = errorOf([&] { w->BarraProgresso(); });
    const qint64 elapsed = clock.elapsed();
    session.join();
    EXPECT_EQ(error, QStringLiteral("The cycle was stopped because the updater is ending"));
    EXPECT_LT(elapsed, 5000) << "the pause did not see the session's end";
    EXPECT_TRUE(answered);
    EXPECT_TRUE(widget<QFrame>(*w, "pnbarra").isHidden());
    // Another program refused the end: Windows says so, and the session goes on.
    SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
}

// The end of the user's session ends the updater as a close of its window
// does, and the log says why.
TEST_F(WindowsWorkstation, SessionEndEndsTheUpdaterCleanly)
{
    Timing timing = fastTiming();
    timing.tick = std::chrono::hours(1);
    bool asked = false;
    QTimer::singleShot(500, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TF_Principal*>(w)) {
                asked = true;
                SendMessageW(HWND(w->winId()), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
            }
    });
    QTimer unheard;  // the session's end did not reach the updater
    unheard.setSingleShot(true);
    QObject::connect(&unheard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    unheard.start(20000);
    EXPECT_EQ(runUpdater(ws.locations, timing), 0);
    kvrlog::install(QString());
    EXPECT_TRUE(asked);
    const QStringList lines = QString::fromUtf8(readFile(ws.locations.packageDir + QStringLiteral("AtualizaKVR.log")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(QStringLiteral(" start: AtualizaKVR "))) << lines.first();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" end: the user's session ends, exit code 0"))) << lines.last();
}

TEST_F(WindowsWorkstation, DatabaseWithoutFbclientFailsWithAClearError)
{
    writeFile(ws.locations.settingsFile, settingsText(QString(), QStringLiteral("C:\\Dados\\KVR.FDB"), "x"));
    auto w = window();
    Tfdm fdm;
    w->setDataModule(fdm);
    EXPECT_EQ(errorOf([&] { w->ConexaoTorvaliskExecute(); }),
              QStringLiteral("The Firebird database driver is not available"));
}

}  // namespace
