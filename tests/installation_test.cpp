// The installation swapped in whole or not at all: real archivers, real
// folders, a real small file system, and an updater killed mid-swap.
#include "installing/extraction.h"
#include "installing/installation.h"
#include "installing/processes.h"
#include "testsupport.h"
#include "ui_UPrincipal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace kvrtest;

namespace {

using Step = void (TF_Principal::*)();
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
        window->ui->lbversaobancodadosatual->setText(QStringLiteral("5532y"));
        window->ui->edcaminhowinrar->setText(winrar);
        window->ui->eddescompactapasta->setText(ws.installDir());
        return window;
    }
    QString package() const { return ws.locations.packagePath(QStringLiteral("5532y")); }
    QString reserved(const QString& name) const { return ws.installDir() + installation::kReservedName + '/' + name; }
    extraction::Archivers archivers() const
    {
        return {sevenZip(), std::chrono::seconds(20), ws.locations.journalFile()};
    }

    Workstation ws;
};

TEST_F(Installation, AGoodUpdateReplacesTheFilesAndKeepsThePreviousVersion)
{
    makePackage(package(), kNew);
    for (Step step : {&TF_Principal::Descompacta_VersaoExecute, &TF_Principal::Descompacta_Versao7zipExecute}) {
        auto window = windowWith(winrarStandIn());
        ((*window).*step)();
        EXPECT_EQ(manifest(), updated());
        EXPECT_FALSE(QFile::exists(ws.locations.journalFile()));
        EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("staging"))));
        EXPECT_FALSE(QFile::exists(reserved(QStringLiteral("backup"))));
    }
    // The second update replaced the files of the first: those are the previous version now.
    const QString previous = installation::previousVersionFolder(ws.installDir());
    EXPECT_EQ(readFile(previous + QStringLiteral("/seKvr550.exe")), "new program, longer");
    EXPECT_FALSE(QFile::exists(previous + QStringLiteral("/kept.txt")));
}

TEST_F(Installation, ThePreviousVersionIsTheOneTheUpdateReplaced)
{
    makePackage(package(), kNew);
    windowWith(winrarStandIn())->Descompacta_VersaoExecute();
    const QString previous = installation::previousVersionFolder(ws.installDir());
    EXPECT_EQ(readFile(previous + QStringLiteral("/seKvr550.exe")), "old program");
    EXPECT_EQ(readFile(previous + QStringLiteral("/a.dll")), "old a");
    EXPECT_EQ(QDir(previous).entryList(QDir::Files).size(), 2);
}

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
// exactly; a swap that ran to its end gives the new one.
TEST_F(Installation, AKilledSwapIsUndoneAtTheNextStart)
{
    makePackage(package(), kNew);
    const QList<installation::File> files = extraction::contents(package(), archivers());
    const int renames = int(files.size()) + 2;  // each file in, two old ones out first
    const Manifest old = manifest();
    for (int k = 0; k <= renames + 1; ++k) {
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
            installation::swapIn(staging, ws.installDir(), files, ws.locations.journalFile(), [k](int done) {
                if (done == k)
                    ::_exit(0);
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool completed = WEXITSTATUS(status) == 1;
        ASSERT_EQ(completed, k > renames) << k;

        ws.window();  // a normal start
        EXPECT_EQ(manifest(), completed ? updated() : old) << "killed after rename " << k;
        EXPECT_FALSE(QFile::exists(ws.locations.journalFile()));
        if (completed) {  // back to the old installation for the next round
            QDir(ws.installDir()).removeRecursively();
            writeFiles(ws.installDir(), kOld);
        }
    }
}

}  // namespace
