// The four workstation files read into the window's fields, and the
// last-version file written back.
#include "testsupport.h"
#include "workstation/textfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

using Step = void (TF_Principal::*)();
// A field or label of the window, by the name the form gives it.
using Field = const char*;
QString textOf(const QWidget& window, Field name)
{
    if (const auto* field = window.findChild<QLineEdit*>(QString::fromLatin1(name)))
        return field->text();
    return widget<QLabel>(window, name).text();
}

struct ReadCase {
    const char* name;
    const char* file;
    QByteArray bytes;
    Step step;
    Field field;
    Field copy;  // nullptr when the step keeps no copy
    QString expected;
    QString expectedCopy;
};

const QString kAtualizacao = QStringLiteral("C:\\Sistemas\\Atualiza\u00e7\u00e3o\\");

const ReadCase kReadCases[] = {
    {"CrLf", "ultimaversao.txt", "5532y\r\n", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao", "lbultimaversao",
     "5532y", "5532y"},
    {"LfAlone", "ultimaversao.txt", "5532y\n", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao", "lbultimaversao",
     "5532y", "5532y"},
    {"NoLineEnd", "ultimaversao.txt", "5532y", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao", "lbultimaversao",
     "5532y", "5532y"},
    {"LastOfThreeLines", "ultimaversao.txt", "5530a\r\n5531b\r\n5532y\r\n", &TF_Principal::LeUltimaVersaoExecute,
     "edultimaversao", "lbultimaversao", "5532y", "5532y"},
    {"BlankLineAfterValue", "ultimaversao.txt", "5532y\r\n\r\n", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao",
     "lbultimaversao", "", ""},
    {"LoneCrDropped", "ultimaversao.txt", "55\r32y\r\n", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao",
     "lbultimaversao", "5532y", "5532y"},
    {"CtrlZEndsFile", "ultimaversao.txt",
     "5532y\r\n\x1a"
     "6000z\r\n",
     &TF_Principal::LeUltimaVersaoExecute, "edultimaversao", "lbultimaversao", "5532y", "5532y"},
    {"VersionNotTrimmed", "ultimaversao.txt", " 5532y \r\n", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao",
     "lbultimaversao", " 5532y ", " 5532y "},
    {"EmptyFileLeavesField", "ultimaversao.txt", "", &TF_Principal::LeUltimaVersaoExecute, "edultimaversao",
     "lbultimaversao", "", "ULTIMAVERSAO"},
    {"OnlyCtrlZLeavesField", "ultimaversao.txt",
     "\x1a"
     "5532y\r\n",
     &TF_Principal::LeUltimaVersaoExecute, "edultimaversao", "lbultimaversao", "", "ULTIMAVERSAO"},
    {"FolderTrimmed", "descompactapasta.txt", "  C:\\Sistema\\  \r\n", &TF_Principal::LeDescompactaPastaExecute,
     "eddescompactapasta", "lbcaminhosistema", "C:\\Sistema\\", "C:\\Sistema\\"},
    {"FolderTrimsControls", "descompactapasta.txt", "\t/opt/kvr/\x01 \n", &TF_Principal::LeDescompactaPastaExecute,
     "eddescompactapasta", "lbcaminhosistema", "/opt/kvr/", "/opt/kvr/"},
    {"FolderUtf8", "descompactapasta.txt", kAtualizacao.toUtf8() + "\r\n", &TF_Principal::LeDescompactaPastaExecute,
     "eddescompactapasta", "lbcaminhosistema", kAtualizacao, kAtualizacao},
    {"FolderWindows1252", "descompactapasta.txt", "C:\\Sistemas\\Atualiza\xe7\xe3o\\\r\n",
     &TF_Principal::LeDescompactaPastaExecute, "eddescompactapasta", "lbcaminhosistema", kAtualizacao, kAtualizacao},
    {"WinrarTrimmed", "caminhowinrar.txt", " C:\\Program Files\\WinRAR\\WinRAR.exe \r\n",
     &TF_Principal::LeCaminhoWinrarExecute, "edcaminhowinrar", nullptr, "C:\\Program Files\\WinRAR\\WinRAR.exe", ""},
    {"FlagSim", "abrirKVR.txt", "sim\r\n", &TF_Principal::LerAbrirKVRExecute, "edabrirKVR", nullptr, "sim", ""},
    {"FlagKeepsBlank", "abrirKVR.txt", "sim \r\n", &TF_Principal::LerAbrirKVRExecute, "edabrirKVR", nullptr, "sim ", ""},
};

class ReadingRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadingRules, FieldHoldsTheFilesLastLine)
{
    const ReadCase& c = GetParam();
    Workstation ws;
    ws.writeVersoes(QString::fromLatin1(c.file), c.bytes);
    auto window = ws.window();
    ((*window).*c.step)();
    EXPECT_EQ(textOf(*window, c.field), c.expected);
    if (c.copy) {
        EXPECT_EQ(textOf(*window, c.copy), c.expectedCopy);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadingRules, testing::ValuesIn(kReadCases), ByName());

TEST(ReadingErrors, CarryTheIoErrorTextAndKeepTheField)
{
    Workstation ws;
    auto window = ws.window();
    widget<QLineEdit>(*window, "edabrirKVR").setText(QStringLiteral("nao"));

    EXPECT_EQ(errorOf([&] { window->LerAbrirKVRExecute(); }), QStringLiteral("File not found"));

    QDir(ws.versoes(QStringLiteral("abrirKVR.txt"))).mkpath(QStringLiteral("."));
    EXPECT_EQ(errorOf([&] { window->LerAbrirKVRExecute(); }), QStringLiteral("File access denied"));

    const QString loop = ws.versoes(QStringLiteral("caminhowinrar.txt"));
    ASSERT_TRUE(QFile::link(loop, loop));  // a link to itself: the OS answers ELOOP
    EXPECT_EQ(errorOf([&] { window->LeCaminhoWinrarExecute(); }), QStringLiteral("I/O error %1").arg(ELOOP));

    EXPECT_EQ(widget<QLineEdit>(*window, "edabrirKVR").text(), QStringLiteral("nao"));
}

TEST(ReadingErrors, MissingFolderIsAnInvalidFilename)
{
    Workstation ws;
    QDir(ws.locations.workstationDir()).removeRecursively();
    auto window = ws.window();
    EXPECT_EQ(errorOf([&] { window->LeDescompactaPastaExecute(); }), QStringLiteral("Invalid filename"));
    EXPECT_EQ(errorOf([&] { window->LimpaArquivoUltimaVersaoExecute(); }), QStringLiteral("Invalid filename"));
    EXPECT_EQ(widget<QLineEdit>(*window, "eddescompactapasta").text(), QString());
}

// The earlier version stays in the file until the new record is complete.
TEST(LastVersionFile, HoldsExactlyTheRequiredVersionAfterAnUpdate)
{
    Workstation ws;
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5530a\r\n5531b\n");
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));

    window->LimpaArquivoUltimaVersaoExecute();
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), QByteArray("5530a\r\n5531b\n"));
    window->Grava_UltimaVersaoExecute();
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), QByteArray("5532y\r\n"));
    EXPECT_EQ(QDir(ws.locations.workstationDir()).entryList(QDir::Files), QStringList{"ultimaversao.txt"});
}

TEST(LastVersionFile, AMissingFileIsCreated)
{
    Workstation ws;
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
    window->LimpaArquivoUltimaVersaoExecute();
    window->Grava_UltimaVersaoExecute();
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), QByteArray("5532y\r\n"));
}

TEST(LastVersionFile, ALinkNamedLikeTheFileIsReplacedNotFollowed)
{
    Workstation ws;
    const QString elsewhere = ws.path(QStringLiteral("elsewhere.txt"));
    writeFile(elsewhere, "not the updater's\r\n");
    ASSERT_TRUE(QFile::link(elsewhere, ws.versoes(QStringLiteral("ultimaversao.txt"))));
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
    window->LimpaArquivoUltimaVersaoExecute();
    window->Grava_UltimaVersaoExecute();
    EXPECT_EQ(readFile(elsewhere), "not the updater's\r\n");
    EXPECT_FALSE(QFileInfo(ws.versoes(QStringLiteral("ultimaversao.txt"))).isSymLink());
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), QByteArray("5532y\r\n"));
}

TEST(LastVersionFile, ADiskFullWriteKeepsTheEarlierVersion)
{
    Workstation ws;
    SmallFileSystem disk(ws.locations.workstationDir(), 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n");
    disk.fill();
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
    window->LimpaArquivoUltimaVersaoExecute();
    EXPECT_EQ(errorOf([&] { window->Grava_UltimaVersaoExecute(); }),
              QStringLiteral("Cannot create file \"%1\". No space left on device")
                  .arg(ws.versoes(QStringLiteral("ultimaversao.txt"))));
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), "5531b\r\n");
}

TEST(LastVersionFile, WritingPutsTheVersionAboveTheLinesThere)
{
    Workstation ws;
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "5531b\r\n5530a");
    auto window = ws.window();
    widget<QLabel>(*window, "lbversaobancodadosatual").setText(QStringLiteral("5532y"));
    window->Grava_UltimaVersaoExecute();
    EXPECT_EQ(readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))), QByteArray("5532y\r\n5531b\r\n5530a\r\n"));
}

// Files that are not what they should be: each is refused at once with an
// error that names it, instead of blocking the window or filling memory.
struct SpecialCase {
    const char* name;
    enum Kind { Fifo, LinkToDevZero, OverOneMiB, ExactlyOneMiB } kind;
    const char* file;  // in Versoes, or the settings file when empty
    Step step;
    const char* error;  // after the quoted path; empty when it is read
};

const SpecialCase kSpecialCases[] = {
    {"LastVersionFifo", SpecialCase::Fifo, "ultimaversao.txt", &TF_Principal::LeUltimaVersaoExecute,
     "is not a regular file"},
    {"FlagLinkedToDevZero", SpecialCase::LinkToDevZero, "abrirKVR.txt", &TF_Principal::LerAbrirKVRExecute,
     "is not a regular file"},
    {"FolderOverOneMiB", SpecialCase::OverOneMiB, "descompactapasta.txt", &TF_Principal::LeDescompactaPastaExecute,
     "is larger than 1 MiB"},
    {"WinrarExactlyOneMiB", SpecialCase::ExactlyOneMiB, "caminhowinrar.txt", &TF_Principal::LeCaminhoWinrarExecute, ""},
    {"RecordLoadFifo", SpecialCase::Fifo, "ultimaversao.txt", &TF_Principal::Grava_UltimaVersaoExecute,
     "is not a regular file"},
    {"SettingsFifo", SpecialCase::Fifo, "", &TF_Principal::ConexaoTorvaliskExecute, "is not a regular file"},
    {"SettingsOverOneMiB", SpecialCase::OverOneMiB, "", &TF_Principal::ConexaoTorvaliskExecute, "is larger than 1 MiB"},
};

class SpecialFiles : public testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFiles, AreRefusedWithAnErrorNamingThem)
{
    const SpecialCase& c = GetParam();
    Workstation ws;
    const QString file = *c.file ? ws.versoes(QString::fromLatin1(c.file)) : ws.locations.settingsFile;
    switch (c.kind) {
    case SpecialCase::Fifo:
        ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        break;
    case SpecialCase::LinkToDevZero:
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), file));
        break;
    case SpecialCase::OverOneMiB:
    case SpecialCase::ExactlyOneMiB:
        writeFile(file, QByteArray((1 << 20) - 3 + (c.kind == SpecialCase::OverOneMiB), ' ') + "x\r\n");
        break;
    }
    auto window = ws.window();
    const QString error = errorOf([&] { ((*window).*c.step)(); });
    if (*c.error)
        EXPECT_EQ(error, QStringLiteral("\"%1\" %2").arg(file, QString::fromLatin1(c.error)));
    else
        EXPECT_EQ(error, QStringLiteral("(no error)"));
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialFiles, testing::ValuesIn(kSpecialCases), ByName());

TEST(LastVersionFile, StreamErrorsNameTheFileAndTheCause)
{
    Workstation ws;
    QDir(ws.locations.workstationDir()).removeRecursively();
    auto window = ws.window();
    const QString file = ws.versoes(QStringLiteral("ultimaversao.txt"));
    EXPECT_EQ(errorOf([&] { window->Grava_UltimaVersaoExecute(); }),
              QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(file));
    EXPECT_EQ(errorOf([&] { textfile::saveLines(file, {QStringLiteral("5532y")}); }),
              QStringLiteral("Cannot create file \"%1\". No such file or directory").arg(file));
}

}  // namespace
