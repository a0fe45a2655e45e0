// The transfer program is the updater's own, but it is another process: one
// that is missing, crashes, or says what no transfer program says is told as
// such, and nothing it left is taken for a package.
#include "base/kvrerror.h"
#include "fetching/download.h"
#include "testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

struct Broken {
    const char* name;
    const char* script;  // empty: no program at all
    const char* said;    // the start of what the fetch says
};

const Broken kBroken[] = {
    {"Missing", "", "The transfer program \""},
    {"EndsWithoutAWord", "#!/bin/sh\nread request\nexit 3\n", "The transfer program ended without an answer (exit code 3)"},
    {"Crashes", "#!/bin/sh\nread request\nkill -SEGV $$\n", "The transfer program ended without an answer (it crashed)"},
    {"SaysNonsense", "#!/bin/sh\nread request\necho 'HTTP/1.1 200 OK'\n", "A line between the updater and its transfer program cannot be read"},
    {"AnswersTheWrongQuestion",
     "#!/bin/sh\nread request\necho '{\"route\":{\"source\":3,\"kind\":\"\",\"entries\":[\"\"],\"user\":\"\",'"
     "'\"password\":\"\",\"noProxy\":\"\",\"lookupMicroseconds\":0}}'\n",
     "The transfer program answered a fetch with proxies"},
    {"AsksToJudgeAnotherFile", "#!/bin/sh\nread request\necho '{\"judge\":\"/etc/passwd\"}'\nread verdict\n",
     "The transfer program asked to judge another file than the transfer's"},
};

class BrokenTransferProgram : public testing::TestWithParam<Broken> {};

}  // namespace

TEST_P(BrokenTransferProgram, IsSaidAndLeavesNoPackage)
{
    const Broken& b = GetParam();
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("atualizakvr-transferir"));
    if (*b.script) {
        writeFile(program, b.script);
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QString target = dir.filePath(QStringLiteral("update_kvrv5532y.7z"));
    download::Options options;
    options.program = program;
    options.maxBytes = 1 << 20;
    bool judged = false;
    const QString said = errorOf([&] {
        download::fetch(QStringLiteral("https://localhost:1/update_kvrv5532y.7z"), target, options,
                        [&](const QString&) { judged = true; });
    });
    EXPECT_TRUE(said.startsWith(QString::fromUtf8(b.said))) << said;
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(judged);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenTransferProgram, testing::ValuesIn(kBroken), ByName());
