// The updater's log file: its lines, its rotation, repeated cycles, and a
// file that cannot be written.
#include "base/log.h"
#include "base/redact.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

QStringList linesOf(const QString& file)
{
    return QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class LogFile : public testing::Test {
protected:
    void SetUp() override { kvrlog::install(log); }
    void TearDown() override { kvrlog::install(QString()); }

    QTemporaryDir dir;
    QString log = dir.filePath(QStringLiteral("AtualizaKVR.log"));
};

// Past 1 MiB the log becomes AtualizaKVR.log.1, replacing an older one: never
// much more than 2 MiB, and no line lost at the turn.
TEST_F(LogFile, RotatesPastOneMebibyteKeepingOneOlderFile)
{
    const QString filler(1000, QLatin1Char('x'));
    const int events = 2600;  // about 2.5 MiB: two turns
    for (int i = 0; i < events; ++i)
        kvrlog::event(QStringLiteral("Timer1Timer"),
                      QStringLiteral("%1 %2").arg(i, 5, 10, QLatin1Char('0')).arg(filler));
    const QString older = log + QStringLiteral(".1");
    ASSERT_TRUE(QFileInfo::exists(older));
    EXPECT_LE(QFileInfo(log).size(), kvrlog::kRotateBytes + 2048);
    EXPECT_LE(QFileInfo(older).size(), kvrlog::kRotateBytes + 2048);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    const QStringList lines = linesOf(older) + linesOf(log);
    const auto number = [](const QString& line) { return line.section(QLatin1Char(' '), 2, 2).toInt(); };
    EXPECT_EQ(number(lines.last()), events - 1);
    for (qsizetype i = 1; i < lines.size(); ++i)
        ASSERT_EQ(number(lines[i]), number(lines[i - 1]) + 1) << "a line was lost at " << i;
}

// A cycle like the one before is not written again; when the outcome
// changes, one line says how many times it repeated.
TEST_F(LogFile, RepeatedCyclesAreWrittenOnceWithACount)
{
    const auto cycle = [](const QString& outcome, const QString& measured) {
        kvrlog::beginCycle(QStringLiteral("Timer1Timer"));
        kvrlog::event(QStringLiteral("CarregaVersao_BancoDados"), QStringLiteral("required version \"e404x\""));
        kvrlog::event(QStringLiteral("Timer1Timer"), outcome, measured);
        kvrlog::endCycle();
    };
    for (int i = 0; i < 1200; ++i)
        cycle(QStringLiteral("error: The server answered with status 404."), QStringLiteral("0.%1 s").arg(i));
    cycle(QStringLiteral("error: The server answered with status 500."), QString());
    kvrlog::event(QStringLiteral("end"), QStringLiteral("SIGTERM received, exit code 0"));

    QStringList lines = linesOf(log);
    for (QString& line : lines)
        line = line.section(QLatin1Char(' '), 1);  // without the time
    ASSERT_EQ(lines.size(), 6) << lines.join(QLatin1Char('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("CarregaVersao_BancoDados: required version \"e404x\""));
    EXPECT_EQ(lines[1], QStringLiteral("Timer1Timer: error: The server answered with status 404. (0.0 s)"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Timer1Timer: the cycle above repeated 1199 more time(s)")))
        << lines[2];
    EXPECT_EQ(lines[4], QStringLiteral("Timer1Timer: error: The server answered with status 500."));
    EXPECT_EQ(lines[5], QStringLiteral("end: SIGTERM received, exit code 0"));
}

// The repeat line names the handler that ran the cycles, and a cycle of
// another handler is no repeat, even with the same events.
TEST_F(LogFile, RepeatLineNamesTheHandler)
{
    const auto cycle = [](const char* handler) {
        kvrlog::beginCycle(QString::fromLatin1(handler));
        kvrlog::event(QStringLiteral("Grava_UltimaVersao"), QStringLiteral("recorded \"5532y\""));
        kvrlog::endCycle();
    };
    for (const char* handler : {"btnbaixarClick", "btnbaixarClick", "btnbaixarClick", "Timer1Timer", "Timer1Timer"})
        cycle(handler);
    kvrlog::event(QStringLiteral("end"), QStringLiteral("the window was closed, exit code 0"));

    QStringList lines = linesOf(log);
    for (QString& line : lines)
        line = line.section(QLatin1Char(' '), 1);
    ASSERT_EQ(lines.size(), 5) << lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("btnbaixarClick: the cycle above repeated 2 more time(s)")))
        << lines[1];
    EXPECT_EQ(lines[2], QStringLiteral("Grava_UltimaVersao: recorded \"5532y\""));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Timer1Timer: the cycle above repeated 1 more time(s)")))
        << lines[3];
}

// A log that cannot be written is skipped without a word.
TEST_F(LogFile, UnwritableLogIsSkipped)
{
    const QString places[] = {dir.filePath(QStringLiteral("missing/AtualizaKVR.log")), dir.path()};
    for (const QString& place : places) {
        kvrlog::install(place);
        kvrlog::event(QStringLiteral("start"), QStringLiteral("nothing to write to"));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// A full disk loses lines, never the update; once there is room the log goes on.
TEST_F(LogFile, FullDiskLosesLinesUntilThereIsRoomAgain)
{
    const QString folder = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(folder);
    SmallFileSystem disk(folder, 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString file = folder + QStringLiteral("/AtualizaKVR.log");
    kvrlog::install(file);
    disk.fill();
    kvrlog::event(QStringLiteral("Timer1Timer"), QStringLiteral("lost to the full disk"));
    EXPECT_FALSE(readFile(file).contains("lost to the full disk"));
    QFile::remove(folder + QStringLiteral("/filler"));
    kvrlog::event(QStringLiteral("Timer1Timer"), QStringLiteral("written again"));
    EXPECT_TRUE(readFile(file).contains("written again"));
}

// No line carries the user information of an address: a library's text
// quoting a proxy written with its password loses the password, and only it.
// Nor does a text split the log's lines.
TEST_F(LogFile, NoLineCarriesCredentials)
{
    const struct {
        const char* facts;
        const char* written;
    } cases[] = {
        {"Unsupported proxy scheme for 'htp://kvr:S3cr3tPw@proxy.local:3128'",
         "Unsupported proxy scheme for 'htp://proxy.local:3128'"},
        {"Unsupported proxy scheme for 'http://kvr:S3cr3t Pw@proxy.local:3128'",
         "Unsupported proxy scheme for 'http://proxy.local:3128'"},
        {"Could not resolve proxy \"http://kvr:a/b@c'd@proxy.local\" (6)", "Could not resolve proxy \"http://proxy.local\" (6)"},
        {"through socks5h://kvr:p%40ss@10.0.0.1:1080 and https://u@kvr.localhost/x.7z",
         "through socks5h://10.0.0.1:1080 and https://kvr.localhost/x.7z"},
        {"https://kvr.localhost:47444/downloads/update_kvrv5532y.7z failed: mail admin@kvr.example",
         "https://kvr.localhost:47444/downloads/update_kvrv5532y.7z failed: mail admin@kvr.example"},
        // A text from elsewhere (a lock in a shared folder) makes no line of its own.
        {"waited 3 s for PC-07\n2026-12-17T09:00:00Z Download_VersaoSiteTorvalisk: published\r\t",
         "waited 3 s for PC-07\\n2026-12-17T09:00:00Z Download_VersaoSiteTorvalisk: published\\r\\x09"},
    };
    for (const auto& c : cases) {
        QFile::remove(log);
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"), QString::fromUtf8(c.facts));
        const QStringList lines = linesOf(log);
        ASSERT_EQ(lines.size(), 1) << c.facts;
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Download_VersaoSiteTorvalisk: ") + QString::fromUtf8(c.written)))
            << lines[0];
        if (!QString::fromUtf8(c.facts).contains(QLatin1Char('\n'))) {
            EXPECT_EQ(redact::credentials(QString::fromUtf8(c.facts)), QString::fromUtf8(c.written));
        }
    }
}

}  // namespace
