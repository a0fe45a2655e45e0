// The updated program started, or not, by the flag file.
#include "base/kvrerror.h"
#include "platform/platform.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

struct LaunchCase {
    const char* name;
    QByteArray flagFile;
    bool trailingSeparator;
    bool started;
    bool closed;
};

class Launch : public testing::TestWithParam<LaunchCase> {
protected:
    // The program leaves a marker holding the folder it was started in.
    void installProgram()
    {
        const QString program = ws.installDir() + QStringLiteral("seKvr550.exe");
        writeFile(program, QStringLiteral("#!/bin/sh\npwd > '%1'\n").arg(marker()).toUtf8());
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString marker() const { return ws.path(QStringLiteral("started")); }

    static bool waitFor(const QString& file)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            if (QFile(file).size() > 0)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    Workstation ws;
};

TEST_P(Launch, FlagDecidesWhetherTheProgramStartsAndTheUpdaterEnds)
{
    const LaunchCase& c = GetParam();
    installProgram();
    QString folder = ws.installDir();
    if (!c.trailingSeparator)
        folder.chop(1);
    ws.writeVersoes(QStringLiteral("descompactapasta.txt"), folder.toUtf8() + "\r\n");
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), c.flagFile);
    QDir().mkpath(ws.path(QStringLiteral("cwd")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(ws.path(QStringLiteral("cwd")));

    auto window = ws.window();
    window->show();
    window->LerAbrirKVRExecute();
    window->AbrirKVRExecute();
    QDir::setCurrent(previous);

    EXPECT_EQ(widget<QLineEdit>(*window, "eddescompactapasta").text(), folder);
    EXPECT_EQ(window->isHidden(), c.closed);
    if (c.started) {
        ASSERT_TRUE(waitFor(marker()));
        EXPECT_EQ(readFile(marker()).trimmed(), ws.path(QStringLiteral("cwd")).toUtf8());
    } else {
        QThread::msleep(200);
        EXPECT_FALSE(QFile::exists(marker()));
    }
}

const LaunchCase kCases[] = {
    {"SimStartsAndEnds", "sim\r\n", true, true, true},
    {"SimWithoutSeparatorStillStarts", "sim\r\n", false, true, true},
    {"NaoEndsWithoutStarting", "nao\r\n", true, false, true},
    {"NaoWithoutSeparator", "nao", false, false, true},
    {"CapitalSimDoesNeither", "Sim\r\n", true, false, false},
    {"SimWithBlankDoesNeither", "sim \r\n", true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Launch, testing::ValuesIn(kCases), ByName());

TEST_F(Launch, ProgramThatCannotStartIsAnErrorAndTheWindowStays)
{
    ws.writeVersoes(QStringLiteral("descompactapasta.txt"), ws.installDir().toUtf8() + "\r\n");
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), "sim\r\n");
    auto window = ws.window();
    window->show();
    window->LerAbrirKVRExecute();
    for (const QByteArray& content : {QByteArray(), QByteArray("not executable")}) {
        if (!content.isNull())
            writeFile(ws.installDir() + QStringLiteral("seKvr550.exe"), content);
        try {
            window->AbrirKVRExecute();
            ADD_FAILURE() << "no error";
        } catch (const KvrError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("seKvr550.exe\" could not be started"))) << e.message();
        }
        EXPECT_FALSE(window->isHidden());
    }
}

TEST_F(Launch, MissingFolderFileEndsTheStepBeforeAnythingStarts)
{
    installProgram();
    auto window = ws.window();
    window->show();
    widget<QLineEdit>(*window, "edabrirKVR").setText(QStringLiteral("sim"));
    widget<QLineEdit>(*window, "eddescompactapasta").setText(ws.installDir());
    EXPECT_THROW(window->AbrirKVRExecute(), KvrError);
    EXPECT_FALSE(window->isHidden());
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(marker()));
}

}  // namespace

struct EndCase {
    const char* name;
    const char* script;
    bool reapedElsewhere;  // the system reaps children itself (SIGCHLD ignored)
    bool ok;
    const char* said;
};

class ProgramEnd : public testing::TestWithParam<EndCase> {};

// How a started program ended decides its judgement; an end the updater
// could not learn is never taken for a good one.
TEST_P(ProgramEnd, IsReadAsTheSystemTellsIt)
{
    const EndCase& c = GetParam();
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("program"));
    writeFile(program, QByteArray("#!/bin/sh\n") + c.script + '\n');
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto previous = ::signal(SIGCHLD, c.reapedElsewhere ? SIG_IGN : SIG_DFL);
    platform::StartedProgram started;
    ASSERT_EQ(started.start(program), QString());
    std::optional<platform::ProgramEnd> end;
    QElapsedTimer clock;
    clock.start();
    while (!(end = started.ended()) && clock.elapsed() < 10000)
        QThread::msleep(10);
    ::signal(SIGCHLD, previous);
    ASSERT_TRUE(end) << "the program's end was not seen";
    EXPECT_EQ(end->clean, c.ok);
    EXPECT_TRUE(end->how.startsWith(QString::fromUtf8(c.said))) << end->how.toStdString();
}

const EndCase kEnds[] = {
    {"ExitZero", "exit 0", false, true, "exit code 0"},
    {"ExitThree", "exit 3", false, false, "exit code 3"},
    {"Killed", "kill -SEGV $$", false, false, "signal 11"},
    {"ReapedElsewhere", "exit 0", true, false, "a status that could not be learned"},
};
INSTANTIATE_TEST_SUITE_P(Table, ProgramEnd, testing::ValuesIn(kEnds), ByName());
