// The installation swapped in whole or not at all: real archivers, real
// folders, a real small file system, and an updater killed mid-swap.
#include "installing/extraction.h"
#include "installing/installation.h"
#include "installing/layout.h"
#include "installing/processes.h"
#include "installing/putback.h"
#include "installing/staging.h"
#include "installing/swap.h"
#include "testsupport.h"
#include "updating/updater.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvrtest;

namespace {

using Step = void (TF_Principal::*)();

// A file renamed into place is another file: its inode tells.
ino_t inodeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}
using Manifest = std::map<QString, QByteArray>;  // path -> size and hash

const std::map<QString, QByteArray> kOld = {
    {QStringLiteral("seKvr550.exe"), "old program"},
    {QStringLiteral("a.dll"), "old a"},
    {QStringLiteral("kept.txt"), "not in the package"},
};
const std::map<QString, QByteArray> kNew = {
    {QStringLiteral("seKvr550.exe"), "new program, longer"},
    {QStringLiteral("a.dll"), "new a"},
    {QStringLiteral("b.dll"), "new b"},
    {QStringLiteral("dados/leia.txt"), "notes"},
    {QStringLiteral("zz.dll"), "new zz"},
};

class Installation : public testing::Test {
protected:
    void SetUp() override { writeFiles(ws.installDir(), kOld); }

    static void writeFiles(const QString& folder, const std::map<QString, QByteArray>& files)
    {
        for (const auto& [name, content] : files)
            writeFile(folder + name, content);
    }

    // Everything in the folder but the updater's own reserved folder.
    Manifest manifest() const
    {
        Manifest m;
        const QString root = ws.installDir();
        for (QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            const QString relative = path.mid(root.size());
            if (relative.startsWith(installation::kReservedName))
                continue;
            m[relative] = it.fileInfo().isDir()
                              ? QByteArray("folder")
                              : QByteArray::number(it.fileInfo().size()) + ' ' +
                                    QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1).toHex();
        }
        return m;
    }
    static Manifest manifestOf(const std::map<QString, QByteArray>& files)
    {
        Manifest m;
        for (const auto& [name, content] : files)
            m[name] = QByteArray::number(content.size()) + ' ' +
                      QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        return m;
    }
    // The old installation with the package's files over it, as "e" puts them.
    static Manifest updated()
    {
        std::map<QString, QByteArray> files = kOld;
        for (const auto& [name, content] : kNew)
            files[name.mid(name.lastIndexOf(QLatin1Char('/')) + 1)] = content;
        return manifestOf(files);
    }

    std::unique_ptr<TF_Principal> windowWith(const QString& winrar)
    {
        auto window = ws.window();
        widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
        widget<QLineEdit>(*window, "edcaminhowinrar").setText(winrar);
        widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
        return window;
    }
    QString package() const { return ws.locations.packagePath(QStringLiteral("5532y")); }
    QString reserved(const QString& name) const { return ws.installDir() + installation::kReservedName + '/' + name; }
    extraction::Archivers archivers() const
    {
        return {sevenZip(), std::chrono::seconds(20)};
    }

    Workstation ws;
};

// Each unpacking step, run twice: the first installs, the second finds the
// package installed and neither lists, tests, unpacks nor swaps anything.
class InstallationStep : public Installation, public testing::WithParamInterface<std::pair<const char*, Step>> {};

TEST_P(InstallationStep, InstallsOnceAndFindsItInstalledAfter)
{
    makePackage(package(), kNew);
    const QString calls = ws.path(QStringLiteral("calls"));
    writeRecordingWrapper(ws.path(QStringLiteral("7zz")), sevenZip(), calls);
    writeRecordingWrapper(ws.path(QStringLiteral("WinRAR")), winrarStandIn(), calls);
    ws.locations.sevenZip = ws.path(QStringLiteral("7zz"));
    const Step step = GetParam().second;

    ((*windowWith(ws.path(QStringLiteral("WinRAR")))).*step)();
    EXPECT_EQ(manifest(), updated());
    EXPECT_FALSE(QFile::exists(ws.locations.journalFile()));
    EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("staging"))));
    EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("backup"))));
    const QStringList first = recordedCalls(calls);
    ASSERT_EQ(first.size(), 2) << first.join(QLatin1Char('|'));
    EXPECT_TRUE(first[0].startsWith(QStringLiteral("l -slt "))) << first[0];
    EXPECT_TRUE(first[1].startsWith(QStringLiteral("-y e "))) << first[1];

    const QString program = ws.installDir() + QStringLiteral("seKvr550.exe");
    const QDateTime installedAt = QFileInfo(program).lastModified();
    const ino_t inode = inodeOf(program);
    ((*windowWith(ws.path(QStringLiteral("WinRAR")))).*step)();
    EXPECT_EQ(recordedCalls(calls), first) << "the second run called an archiver tool";
    EXPECT_EQ(manifest(), updated());
    EXPECT_EQ(QFileInfo(program).lastModified(), installedAt);
    EXPECT_EQ(inodeOf(program), inode);
    // The previous version is still the one the first run replaced.
    const QString previous = installation::previousVersionFolder(ws.installDir());
    EXPECT_EQ(readFile(previous + QStringLiteral("/seKvr550.exe")), "old program");
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallationStep,
                         testing::Values(std::pair{"Descompacta_Versao", &TF_Principal::Descompacta_VersaoExecute},
                                         std::pair{"Descompacta_Versao7zip",
                                                   &TF_Principal::Descompacta_Versao7zipExecute}),
                         [](const auto& param) { return std::string(param.param.first); });

TEST_F(Installation, ThePreviousVersionIsTheOneTheUpdateReplaced)
{
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const QString previous = installation::previousVersionFolder(ws.installDir());
    EXPECT_EQ(readFile(previous + QStringLiteral("/seKvr550.exe")), "old program");
    EXPECT_EQ(readFile(previous + QStringLiteral("/a.dll")), "old a");
    EXPECT_EQ(QDir(previous).entryList(QDir::Files).size(), 2);

    // A newer package makes the files it replaces the previous version.
    std::map<QString, QByteArray> newer = kNew;
    newer[QStringLiteral("a.dll")] = "newer a";
    QFile::remove(package());
    makePackage(package(), newer);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    EXPECT_EQ(readFile(ws.installDir() + QStringLiteral("a.dll")), "newer a");
    EXPECT_EQ(readFile(previous + QStringLiteral("/a.dll")), "new a");
    EXPECT_EQ(QDir(previous).entryList(QDir::Files), QStringList{QStringLiteral("a.dll")});
}

// A release that failed to start is taken out: what the installation held
// before its install comes back whole, the files it added set aside, the
// record of before; done again (as after a cut), it changes nothing.
TEST_F(Installation, PutBackRestoresWhatTheLastInstallReplacedAndAdded)
{
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const Manifest first = manifest();
    const installation::Before before = installation::before(ws.installDir());
    ASSERT_FALSE(before.installed.identity.isEmpty());

    std::map<QString, QByteArray> newer = kNew;
    newer[QStringLiteral("a.dll")] = "newer a";
    newer[QStringLiteral("c.dll")] = "added by the newer release";
    QFile::remove(package());
    makePackage(package(), newer);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    ASSERT_EQ(readFile(ws.installDir() + QStringLiteral("c.dll")), "added by the newer release");

    const installation::Target target{ws.installDir(), ws.locations.journalFile()};
    for (int round = 0; round < 2; ++round) {
        installation::putBack(before, target);
        EXPECT_EQ(manifest(), first) << "round " << round;
        EXPECT_EQ(installation::before(ws.installDir()).installed.identity, before.installed.identity);
        EXPECT_EQ(installation::before(ws.installDir()).names, before.names);
        EXPECT_FALSE(QFileInfo::exists(ws.locations.journalFile()));
        EXPECT_FALSE(QFileInfo::exists(reserved(QStringLiteral("staging"))));
    }
}

// A journal cut before its folder line (empty, or a piece of it) was cut
// before any rename, since every line is on the disk before the first: the
// next start removes it, and installing goes on rather than wait for ever.
TEST_F(Installation, AJournalCutBeforeItsFolderLineNeverBlocksTheInstallation)
{
    for (const QByteArray& cut : {QByteArray(), QByteArray("fol")}) {
        writeFile(ws.locations.journalFile(), cut);
        updating::recoverCutSwap(ws.locations);
        EXPECT_FALSE(QFileInfo::exists(ws.locations.journalFile()));
    }
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    EXPECT_EQ(manifest(), updated());
}

// A put back (a swap that keeps the previous version) killed once its swap
// was complete: the files it set aside are the broken release's, and the
// next put back never takes them for the previous version.
TEST_F(Installation, APutBackCutAfterItsSwapNeverMakesWhatItSetAsideThePreviousVersion)
{
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const Manifest first = manifest();
    const installation::Before before = installation::before(ws.installDir());
    std::map<QString, QByteArray> broken = kNew;
    broken[QStringLiteral("a.dll")] = "broken a";
    QFile::remove(package());
    makePackage(package(), broken);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const auto previous = [&] {
        std::map<QString, QByteArray> files;
        for (const QFileInfo& file : QDir(reserved(QStringLiteral("previous"))).entryInfoList(QDir::Files))
            files[file.fileName()] = readFile(file.filePath());
        return files;
    };
    const std::map<QString, QByteArray> kept = previous();
    ASSERT_EQ(kept.at(QStringLiteral("a.dll")), kNew.at(QStringLiteral("a.dll")));

    const installation::Target target{ws.installDir(), ws.locations.journalFile()};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const installation::Staging staging(ws.installDir());
        writeFile(staging.path() + QStringLiteral("a.dll"), kNew.at(QStringLiteral("a.dll")));
        installation::swapIn(staging, ws.installDir(), {{QStringLiteral("a.dll"), 0}}, target.journal,
                             installation::Previous::Keep, [](int done) {
                                 if (done == 3)  // complete: two renames, then the journal's end
                                     ::_exit(0);
                             });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    installation::putBack(before, target);  // the next run finishes the judgement
    EXPECT_EQ(manifest(), first);
    EXPECT_EQ(previous(), kept);
    EXPECT_FALSE(QFileInfo::exists(reserved(QStringLiteral("backup"))));
}

struct RepairCase {
    const char* name;
    enum Change { Edited, SameSizeNewTime, Removed, RecordLost } change;
};

class InstallationRepair : public Installation, public testing::WithParamInterface<RepairCase> {};

// An installation changed after its install is put back by unpacking again;
// the previous version stays the one before the update, never the damage.
TEST_P(InstallationRepair, UnpacksAgainAndKeepsThePreviousVersion)
{
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const QString dll = ws.installDir() + QStringLiteral("b.dll");
    const QString untouched = ws.installDir() + QStringLiteral("zz.dll");
    const ino_t untouchedInode = inodeOf(untouched);
    switch (GetParam().change) {
    case RepairCase::Edited:
        writeFile(dll, "changed by hand, and longer");
        break;
    case RepairCase::SameSizeNewTime: {
        writeFile(dll, "new B");
        QFile file(dll);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
        break;
    }
    case RepairCase::Removed:
        QFile::remove(dll);
        break;
    case RepairCase::RecordLost:  // nothing to repair: the swap changes nothing
        QFile::remove(reserved(QStringLiteral("installed")));
        break;
    }
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    EXPECT_EQ(manifest(), updated());
    // Only what differed was swapped in.
    EXPECT_EQ(inodeOf(untouched), untouchedInode);
    const QString previous = installation::previousVersionFolder(ws.installDir());
    EXPECT_EQ(readFile(previous + QStringLiteral("/seKvr550.exe")), "old program");
    EXPECT_EQ(readFile(previous + QStringLiteral("/a.dll")), "old a");
    EXPECT_EQ(QDir(previous).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("backup"))));
    EXPECT_TRUE(QFile::exists(reserved(QStringLiteral("installed"))));
}

const RepairCase kRepairs[] = {
    {"Edited", RepairCase::Edited},
    {"SameSizeNewTime", RepairCase::SameSizeNewTime},
    {"Removed", RepairCase::Removed},
    {"RecordLost", RepairCase::RecordLost},
};
INSTANTIATE_TEST_SUITE_P(Table, InstallationRepair, testing::ValuesIn(kRepairs), ByName());

struct FailureCase {
    const char* name;
    enum Setup { NoSpace, FolderInTheWay, ArchiverFails, ReservedName, UnpacksNothing } setup;
    const char* box;  // what the box says, in part
};

class InstallationFailure : public Installation, public testing::WithParamInterface<FailureCase> {};

// Each failure leaves the installation exactly as it was and shows one box.
TEST_P(InstallationFailure, LeavesTheInstallationAsItWas)
{
    const FailureCase& c = GetParam();
    std::unique_ptr<SmallFileSystem> disk;
    std::map<QString, QByteArray> files = kNew;
    QString winrar = winrarStandIn();
    switch (c.setup) {
    case FailureCase::NoSpace:
        disk = std::make_unique<SmallFileSystem>(ws.installDir(), 1 << 20);
        if (!disk->mounted())
            GTEST_SKIP() << disk->whyNot().toStdString();
        writeFiles(ws.installDir(), kOld);
        break;
    case FailureCase::FolderInTheWay:  // the last file to be swapped, so earlier renames are undone
        writeFile(ws.installDir() + QStringLiteral("zz.dll/inside.txt"), "a folder's file");
        break;
    case FailureCase::ArchiverFails:
        winrar = ws.path(QStringLiteral("failing-archiver"));
        writeFile(winrar, "#!/bin/sh\nmkdir -p \"$4\" && echo half > \"$4/a.dll\"\necho 'disk error' >&2\nexit 2\n");
        QFile::setPermissions(winrar, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        break;
    case FailureCase::ReservedName:
        files[installation::kReservedName] = "sneaky";
        break;
    case FailureCase::UnpacksNothing:  // 7-Zip named as WinRAR reads the folder as a name filter
        winrar = sevenZip();
        break;
    }
    makePackage(package(), files);
    const Manifest before = manifest();
    auto window = windowWith(winrar);
    const auto boxes = boxesShownBy([&] { window->handle(&TF_Principal::Descompacta_VersaoExecute); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(c.box))) << boxes[0].text;
    EXPECT_EQ(manifest(), before);
    EXPECT_FALSE(QFile::exists(ws.locations.journalFile()));
    EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("staging"))));
}

const FailureCase kFailures[] = {
    {"NoSpace", FailureCase::NoSpace, "Not enough disk space to install update_kvrv5532y.7z: 17 MiB needed, "},
    {"FolderInTheWay", FailureCase::FolderInTheWay,
     "The update was rolled back: cannot replace \"zz.dll\": a folder has that name."},
    {"ArchiverFails", FailureCase::ArchiverFails, "failing-archiver\" ended with status 2: disk error"},
    {"ReservedName", FailureCase::ReservedName,
     "The update package update_kvrv5532y.7z holds an entry named \".atualizakvr\""},
    {"UnpacksNothing", FailureCase::UnpacksNothing,
     "The archiver did not unpack the whole update; missing or incomplete: \"a.dll\", \"b.dll\""},
};
INSTANTIATE_TEST_SUITE_P(Table, InstallationFailure, testing::ValuesIn(kFailures), ByName());

// The updater killed after the k-th rename of the swap (and once after the
// archiver, before any): the next start gives back the old installation
// exactly; a swap that was complete (killed before its backup became the
// previous version, or not killed) gives the new one.
TEST_F(Installation, AKilledSwapIsUndoneAtTheNextStart)
{
    makePackage(package(), kNew);
    const QList<installation::File> files = extraction::contents(package(), archivers());
    const int renames = int(files.size()) + 2;  // each file in, two old ones out first
    const Manifest old = manifest();
    for (int k = 0; k <= renames + 2; ++k) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const installation::Staging staging(ws.installDir());
            processes::run(
                sevenZip(),
                {QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + staging.path(), package()},
                std::chrono::seconds(20));
            if (k == 0)
                ::_exit(0);  // killed after the archiver
            installation::swapIn(staging, ws.installDir(), files, ws.locations.journalFile(),
                                 installation::Previous::Replace, [k](int done) {
                if (done == k)
                    ::_exit(0);
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(WEXITSTATUS(status) == 1, k > renames + 1) << k;
        const bool completed = k > renames;

        updating::recoverCutSwap(ws.locations);  // the program's start, before its window
        EXPECT_EQ(manifest(), completed ? updated() : old) << "killed after rename " << k;
        EXPECT_FALSE(QFile::exists(ws.locations.journalFile()));
        if (completed) {  // back to the old installation for the next round
            QDir(ws.installDir()).removeRecursively();
            writeFiles(ws.installDir(), kOld);
        }
    }
}

}  // namespace
