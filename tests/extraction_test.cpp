// The package unpacked by real archivers: the WinRAR stand-in and 7-Zip.
#include "base/kvrerror.h"
#include "installing/extraction.h"
#include "installing/processes.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

using Step = void (TF_Principal::*)();

const std::map<QString, QByteArray> kFiles = {
    {QStringLiteral("seKvr550.exe"), "new program"},
    {QStringLiteral("dados/leia.txt"), "notes"},
};

class Extraction : public testing::Test {
protected:
    std::unique_ptr<TF_Principal> windowWith(const QString& winrar, const QString& folder,
                                             const Timing& timing = fastTiming())
    {
        auto window = ws.window(timing);
        widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
        widget<QLineEdit>(*window, "edcaminhowinrar").setText(winrar);
        widget<QLineEdit>(*window, "eddescompactapasta").setText(folder);
        return window;
    }

    QString package() const { return ws.locations.packagePath(QStringLiteral("5532y")); }

    static QString errorOf(TF_Principal& window, Step step)
    {
        try {
            (window.*step)();
        } catch (const KvrError& e) {
            return e.message();
        }
        return QString();
    }

    Workstation ws;
};

class GoodPackage : public Extraction, public testing::WithParamInterface<Step> {};

TEST_P(GoodPackage, IsUnpackedWithoutItsFoldersOverwritingTheInstalledFiles)
{
    makePackage(package(), kFiles);
    writeFile(ws.installDir() + QStringLiteral("seKvr550.exe"), "old program");
    auto window = windowWith(winrarStandIn(), ws.installDir());
    ((*window).*GetParam())();
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "new program");
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("leia.txt")), "notes");
    EXPECT_TRUE(QFile::exists(package()));
}

INSTANTIATE_TEST_SUITE_P(Archivers, GoodPackage,
                         testing::Values(&TF_Principal::Descompacta_VersaoExecute,
                                         &TF_Principal::Descompacta_Versao7zipExecute));

struct ListingCase {
    const char* name;
    const char* capture;  // 7-Zip's "l -slt" output, captured on that system, in tests/data
};

class Listing : public Extraction, public testing::WithParamInterface<ListingCase> {};

// The package's files are read from 7-Zip's listing line by line, whatever
// ends the lines: the Linux 7zz ends them with LF, 7-Zip for Windows with CR LF.
TEST_P(Listing, GivesThePackagesFilesWhateverEndsTheLines)
{
    const QString sevenZip = ws.path(QStringLiteral("7zz"));
    writeFile(sevenZip, QStringLiteral("#!/bin/sh\ncat '%1/tests/data/%2'\n")
                            .arg(sourceDir(), QString::fromLatin1(GetParam().capture))
                            .toUtf8());
    QFile::setPermissions(sevenZip, QFile::ReadOwner | QFile::ExeOwner);
    const QList<installation::File> files = extraction::contents(package(), {sevenZip, std::chrono::seconds(20)});
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].name, QStringLiteral("leia.txt"));
    EXPECT_EQ(files[0].size, 5);
    EXPECT_EQ(files[1].name, QStringLiteral("seKvr550.exe"));
    EXPECT_EQ(files[1].size, 11);
}

INSTANTIATE_TEST_SUITE_P(Captures, Listing,
                         testing::Values(ListingCase{"Linux", "7zz-l-slt-linux.txt"},
                                         ListingCase{"Windows", "7zz-l-slt-windows.txt"}),
                         ByName());

// A package that lists no file (here only a folder) is never taken as
// installed: the unpack stops with the error naming it.
TEST_F(Extraction, APackageListingNoFileIsRefused)
{
    QDir().mkpath(ws.path(QStringLiteral("empty/dados")));
    ASSERT_EQ(processes::run(sevenZip(),
                             {QStringLiteral("a"), QStringLiteral("-bd"), package(), ws.path(QStringLiteral("empty/dados"))},
                             std::chrono::seconds(20))
                  .exitCode,
              0);
    auto window = windowWith(winrarStandIn(), ws.installDir());
    for (const Step step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute})
        EXPECT_EQ(errorOf(*window, step),
                  QStringLiteral("The update package update_kvrv5532y.7z holds no file to install"));
    EXPECT_TRUE(QDir(ws.installDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(Extraction, ButtonRunsThe7ZipExtraction)
{
    makePackage(package(), kFiles);
    auto window = windowWith(QStringLiteral("/no/winrar"), ws.installDir());
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(*window, "btn7zip").click(); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("seKvr550.exe")), "new program");
}

// A version rolled back on this workstation is not unpacked by the button
// either, though its package is still in the package folder.
TEST_F(Extraction, ButtonNeverUnpacksAVersionRolledBackHere)
{
    makePackage(package(), kFiles);
    ws.writeVersoes(QStringLiteral("atualizakvr-rollbacks.json"),
                    R"({"5532y": {"reason": "the program ended with exit code 3", "releasesSeen": 0}})");
    auto window = windowWith(QStringLiteral("/no/winrar"), ws.installDir());
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(*window, "btn7zip").click(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("rolled back 5532y: the program ended with exit code 3")))
        << boxes[0].text.toStdString();
    EXPECT_FALSE(QFile::exists(ws.installDir() + QStringLiteral("seKvr550.exe")));
}

TEST_F(Extraction, CorruptPackageIsAnErrorAndIsRemoved)
{
    for (Step step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute}) {
        writeFile(package(), "this is not a 7z archive");
        writeFile(package() + QStringLiteral(".validators"), "ETag: \"x\"\n");
        auto window = windowWith(winrarStandIn(), ws.installDir());
        const QString message = errorOf(*window, step);
        EXPECT_TRUE(message.contains(QStringLiteral("ended with status"))) << message;
        EXPECT_FALSE(QFile::exists(package()));
        EXPECT_FALSE(QFile::exists(package() + QStringLiteral(".validators")));
    }
}

TEST_F(Extraction, DestinationThatRefusesTheFilesKeepsTheGoodPackage)
{
    makePackage(package(), kFiles);
    writeFile(ws.path(QStringLiteral("plain-file")), "not a folder");
    const QString refusing = ws.path(QStringLiteral("plain-file/Sistema/"));
    for (Step step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute}) {
        auto window = windowWith(winrarStandIn(), refusing);
        const QString message = errorOf(*window, step);
        // The staging folder inside the installation cannot be made there.
        EXPECT_EQ(message, QStringLiteral("Cannot create the staging folder \"%1.atualizakvr/staging\"").arg(refusing));
        EXPECT_TRUE(QFile::exists(package()));
    }
}

TEST_F(Extraction, WrongArchiverPathIsAnErrorNamingIt)
{
    makePackage(package(), kFiles);
    auto window = windowWith(ws.path(QStringLiteral("WinRAR/WinRAR.exe")), ws.installDir());
    const QString message = errorOf(*window, &TF_Principal::Descompacta_VersaoExecute);
    EXPECT_TRUE(message.startsWith(QStringLiteral("\"%1\" could not be started").arg(ws.path("WinRAR/WinRAR.exe"))))
        << message;
    EXPECT_TRUE(QFile::exists(package()));
}

TEST_F(Extraction, ArchiverStatusOtherThanZeroIsAnError)
{
    makePackage(package(), kFiles);
    const QString archiver = ws.path(QStringLiteral("failing-archiver"));
    writeFile(archiver, "#!/bin/sh\necho 'no licence' >&2\nexit 3\n");
    QFile::setPermissions(archiver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto window = windowWith(archiver, ws.installDir());
    EXPECT_EQ(errorOf(*window, &TF_Principal::Descompacta_VersaoExecute),
              QStringLiteral("\"%1\" ended with status 3: no licence").arg(archiver));
    EXPECT_TRUE(QFile::exists(package()));
}

TEST_F(Extraction, ArchiverThatRunsTooLongIsStopped)
{
    makePackage(package(), kFiles);
    const QString archiver = ws.path(QStringLiteral("slow-archiver"));
    writeFile(archiver, "#!/bin/sh\nexec sleep 30\n");
    QFile::setPermissions(archiver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Timing timing = fastTiming();
    timing.archiverLimit = std::chrono::milliseconds(500);
    auto window = windowWith(archiver, ws.installDir(), timing);
    EXPECT_TRUE(errorOf(*window, &TF_Principal::Descompacta_VersaoExecute).contains(QStringLiteral("ran longer")));
}

// Names no shell may see: if one did, "$(touch x)" would create a file x.
TEST_F(Extraction, NamesWithQuotesBlanksAndDollarsArePlainNames)
{
    const QString odd = QStringLiteral("a \"q\" 'b' $(touch x) ");
    makePackage(package(), kFiles);
    const QString winrar = ws.path(odd + QStringLiteral("/WinRAR ") + odd);
    QDir().mkpath(ws.path(odd));
    ASSERT_TRUE(QFile::copy(winrarStandIn(), winrar));
    const QString folder = ws.path(QStringLiteral("install ") + odd) + QLatin1Char('/');
    QDir().mkpath(folder);
    QDir().mkpath(ws.path(QStringLiteral("cwd")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(ws.path(QStringLiteral("cwd")));

    auto window = windowWith(winrar, folder);
    window->Descompacta_VersaoExecute();
    EXPECT_EQ(readFile(folder + QStringLiteral("leia.txt")), "notes");
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    window->Descompacta_Versao7zipExecute();
    QDir::setCurrent(previous);

    EXPECT_EQ(readFile(folder + QStringLiteral("seKvr550.exe")), "new program");
    QStringList strays;
    for (QDirIterator it(ws.path(QString()), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        if (QFileInfo(it.next()).fileName() == QStringLiteral("x"))
            strays << it.filePath();
    EXPECT_TRUE(strays.isEmpty()) << strays.join(QLatin1Char(' '));
}

int openDescriptors()
{
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Every way a WinRAR path can fail to start, cycle after cycle: the error
// names it, and nothing stays open (a leak would end in "Too many open files").
TEST_F(Extraction, ArchiverThatCannotStartLeavesNoDescriptorOpen)
{
    makePackage(package(), kFiles);
    const QString notExecutable = ws.path(QStringLiteral("not-executable"));
    writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
    const QString badFormat = ws.path(QStringLiteral("bad-format.exe"));
    writeFile(badFormat, QByteArray("MZ\x90\0not a program here", 24));
    QFile::setPermissions(badFormat, QFile::ReadOwner | QFile::ExeOwner);
    const std::pair<QString, const char*> programs[] = {
        {ws.path(QStringLiteral("WinRAR/WinRAR.exe")), "the file does not exist"},
        {ws.path(QStringLiteral("Sistema")), "it is not a file"},
        {notExecutable, "it is not an executable file"},
        {badFormat, "Exec format error"},
    };
    auto window = windowWith(QString(), ws.installDir());
    const int before = openDescriptors();
    for (int round = 0; round < 50; ++round) {
        for (const auto& [program, cause] : programs) {
            widget<QLineEdit>(*window, "edcaminhowinrar").setText(program);
            EXPECT_EQ(errorOf(*window, &TF_Principal::Descompacta_VersaoExecute),
                      QStringLiteral("\"%1\" could not be started: %2").arg(program, QString::fromLatin1(cause)));
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(QFile::exists(package()));
}

// A folder the archiver would take from the updater's current folder, or
// read as a switch, stops the step before any archiver runs.
TEST_F(Extraction, InstallationFolderThatIsNotAnAbsolutePathIsRefused)
{
    makePackage(package(), kFiles);
    const QString marker = ws.path(QStringLiteral("archiver-ran"));
    const QString archiver = ws.path(QStringLiteral("marking-archiver"));
    writeFile(archiver, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    QFile::setPermissions(archiver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(ws.path(QStringLiteral("cwd")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(ws.path(QStringLiteral("cwd")));
    for (const char* folder : {"-ibck", "\"/opt/kvr/\"", "Sistema/", ""}) {
        for (Step step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute}) {
            auto window = windowWith(archiver, QString::fromLatin1(folder));
            EXPECT_EQ(errorOf(*window, step),
                      QStringLiteral("The installation folder \"%1\" is not an absolute path").arg(folder));
        }
    }
    QDir::setCurrent(previous);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(QDir(ws.path(QStringLiteral("cwd"))).isEmpty());
}

TEST_F(Extraction, SevenZipButtonBeforeAnyCycleStartsNothing)
{
    auto window = ws.window();
    const auto boxes = boxesShownBy([&] { widget<QPushButton>(*window, "btn7zip").click(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Invalid version \"VERSAO BANCO DADOS ATUAL \"")))
        << boxes[0].text;
}

}  // namespace
