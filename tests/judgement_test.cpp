// What the judgement of a new version keeps on disk: the probation's record
// of what the installation held before, and the small state files it is
// written in. No server.
#include "installing/layout.h"
#include "testsupport.h"
#include "updating/judgement.h"
#include "updating/probation.h"
#include "updating/statefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

// A link planted where a state file goes: the file takes its place, and
// what the link pointed to is never written.
TEST(StateFile, ALinkInItsPlaceIsReplacedNotFollowed)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("another-users-file.txt"));
    const QString path = dir.filePath(QStringLiteral("atualizakvr-rollbacks.json"));
    writeFile(target, "not the updater's");
    ASSERT_TRUE(QFile::link(target, path));
    updating::statefile::write(path, QJsonObject{{QStringLiteral("5532y"), 1}});
    EXPECT_EQ(readFile(target), "not the updater's");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(updating::statefile::read(path).value_or(QJsonObject()).value(QStringLiteral("5532y")).toInt(), 1);
}

// An install cut short after its swap, before its record, is tried again:
// the folder then holds the new version's files and a previous version made
// of the old one's, and a rollback must still put back what was there
// before the first try.
TEST(Judgement, AnInstallTriedAgainKeepsWhatTheFolderHeldBeforeItsFirstTry)
{
    Workstation ws;
    const QString previous = installation::Layout(ws.installDir()).previous;
    ASSERT_TRUE(QDir().mkpath(previous));
    writeFile(previous + QStringLiteral("/a.dll"), "the version before the old one");
    updating::SitePolicy policy(ws.locations, fastTiming());
    updating::Judgement judgement(ws.locations, fastTiming(), policy);
    const updating::Required required{QStringLiteral("5532y"), QStringLiteral("5531b"), ws.installDir(), {}, true, {}};
    judgement.installing(required, false);
    const QByteArray first = updating::probation::read(ws.versoes(QStringLiteral("atualizakvr-probation.json")))
                                 .value_or(updating::Probation())
                                 .before.previousMark;
    ASSERT_FALSE(first.isEmpty());

    writeFile(previous + QStringLiteral("/a.dll"), "the old version, set aside by the cut install");
    judgement.installing(required, true);
    const std::optional<updating::Probation> again =
        updating::probation::read(ws.versoes(QStringLiteral("atualizakvr-probation.json")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->before.previousMark, first);
    EXPECT_TRUE(again->trial);
}

}  // namespace
