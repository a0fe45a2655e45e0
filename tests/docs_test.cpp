// The guides stay true: every message the administrator's troubleshooting
// table lists is one the code can produce, and every command line the guides
// show for this system's console programs is one the program accepts.
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

const QString kSource = QStringLiteral(KVR_TEST_SOURCE_DIR);

QString guide(const QString& name)
{
    return QString::fromUtf8(readFile(kSource + QStringLiteral("/docs/") + name));
}

// Every string literal of the sources, adjacent ones joined as the compiler
// joins them, escapes undone; a placeholder (%1) becomes '*'.
QStringList messagesInTheCode()
{
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression charLiteral(QStringLiteral(R"re('(?:[^'\\\n]|\\.)')re"));
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    QStringList messages;
    QDirIterator files(kSource + QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QString text = QString::fromUtf8(readFile(files.next()));
        text.replace(charLiteral, QStringLiteral("' '"));
        QString joined;
        qsizetype end = -1;
        for (QRegularExpressionMatchIterator it = literal.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            QString value = m.captured(1);
            value.replace(QStringLiteral("\\\""), QStringLiteral("\"")).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
            value.replace(placeholder, QStringLiteral("*"));
            if (end >= 0 && text.mid(end, m.capturedStart() - end).trimmed().isEmpty()) {
                joined += value;
            } else {
                messages.append(joined);
                joined = value;
            }
            end = m.capturedEnd();
        }
        messages.append(joined);
    }
    return messages;
}

// Whether one text can be both a (the guide's) and b (the code's), '*'
// standing for any text in a and for a word in b.
bool canBeBoth(const QString& a, const QString& b)
{
    // reach[i][j]: a's first i and b's first j characters can give the same text.
    std::vector<std::vector<char>> reach(size_t(a.size()) + 1, std::vector<char>(size_t(b.size()) + 1, 0));
    reach[0][0] = 1;
    for (qsizetype i = 0; i <= a.size(); ++i)
        for (qsizetype j = 0; j <= b.size(); ++j) {
            if (!reach[size_t(i)][size_t(j)])
                continue;
            const bool starA = i < a.size() && a[i] == '*', starB = j < b.size() && b[j] == '*';
            if (starA) {
                reach[size_t(i) + 1][size_t(j)] = 1;  // it stands for nothing more
                if (j < b.size())
                    reach[size_t(i)][size_t(j) + 1] = 1;  // it takes b's next character
            }
            // b's placeholder takes one word of a at most (a value shown as an
            // example), never a sentence a's own text puts there.
            if (starB) {
                reach[size_t(i)][size_t(j) + 1] = 1;
                if (i < a.size() && a[i] != ' ')
                    reach[size_t(i) + 1][size_t(j)] = 1;
            }
            if (i < a.size() && j < b.size() && !starA && !starB && a[i] == b[j])
                reach[size_t(i) + 1][size_t(j) + 1] = 1;
        }
    return reach[size_t(a.size())][size_t(b.size())];
}

// The first cell's message of each row of the table under the heading.
QStringList tableMessages(const QString& text, const QString& heading)
{
    const qsizetype start = text.indexOf(QStringLiteral("\n## ") + heading + QLatin1Char('\n'));
    if (start < 0)
        return {};
    static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\|"), QRegularExpression::MultilineOption);
    QStringList messages;
    const qsizetype next = text.indexOf(QStringLiteral("\n## "), start + 1);
    for (QRegularExpressionMatchIterator it = row.globalMatch(text.mid(start, next < 0 ? -1 : next - start)); it.hasNext();)
        messages.append(it.next().captured(1));
    return messages;
}

// A command line as a POSIX shell splits it: words, "quoted" parts.
QStringList words(const QString& line)
{
    QStringList out;
    QString word;
    bool quoted = false, any = false;
    for (const QChar c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c.isSpace() && !quoted) {
            if (any)
                out.append(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        out.append(word);
    return out;
}

// The lines of the README's and the guides' fenced blocks that run the
// program, with any VAR=value before it.
QStringList commandLines(const QString& program)
{
    QStringList lines;
    QStringList files{kSource + QStringLiteral("/README.md")};
    for (const QString& name : QDir(kSource + QStringLiteral("/docs")).entryList({QStringLiteral("*.md")}))
        files.append(kSource + QStringLiteral("/docs/") + name);
    for (const QString& file : files) {
        bool fenced = false;
        for (const QString& line : QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("```")))
                fenced = !fenced;
            else if (fenced && QRegularExpression(QStringLiteral("^([A-Z_]+=\\S+ )*") + QRegularExpression::escape(program) + QStringLiteral("( |$)"))
                                   .match(line)
                                   .hasMatch())
                lines.append(line);
        }
    }
    return lines;
}

TEST(Guides, EveryTroubleshootingMessageIsOneTheCodeCanProduce)
{
    const QStringList listed = tableMessages(guide(QStringLiteral("administrator.md")), QStringLiteral("Troubleshooting"));
    ASSERT_FALSE(listed.isEmpty()) << "docs/administrator.md has no troubleshooting table";
    const QStringList code = messagesInTheCode();
    for (const QString& message : listed) {
        // The table's "..." is a placeholder; what it lists may be part of a longer message.
        const QString pattern = QLatin1Char('*') + QString(message).replace(QStringLiteral("..."), QStringLiteral("*")) +
                                QLatin1Char('*');
        EXPECT_TRUE(std::any_of(code.begin(), code.end(), [&](const QString& m) { return canBeBoth(pattern, m); }))
            << "no message of the code reads \"" << message.toStdString() << '"';
    }
    // The matching itself: the code's placeholder stands for a word the guide shows, not for a sentence.
    EXPECT_TRUE(canBeBoth(QStringLiteral("*Cannot open file *"), QStringLiteral("Cannot * file \"*\". *")));
    EXPECT_FALSE(canBeBoth(QStringLiteral("*Cannot open folder*"), QStringLiteral("Cannot * file \"*\". *")));
}

TEST(Guides, EveryCommandLineShownIsAcceptedByItsProgram)
{
    QTemporaryDir dir;
    const struct {
        QString name;
        QString path;
    } programs[] = {{QStringLiteral("atualizakvr-publicar"), QStringLiteral(KVR_PUBLICAR)},
                    {QStringLiteral("atualizakvr-estacoes"), QStringLiteral(KVR_ESTACOES)}};
    for (const auto& program : programs) {
        const QStringList lines = commandLines(program.name);
        EXPECT_FALSE(lines.isEmpty()) << "the guides show no command line of " << program.name.toStdString();
        for (const QString& line : lines) {
            SCOPED_TRACE(line.toStdString());
            QStringList arguments = words(line);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ATUALIZAKVR_SENHA_CHAVE"), QStringLiteral("x"));
            while (!arguments.isEmpty() && arguments.front() != program.name) {
                const QString assignment = arguments.takeFirst();
                environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
            }
            ASSERT_FALSE(arguments.isEmpty());
            arguments.removeFirst();
            // In an empty folder: a command that is accepted then fails on what is not there.
            QProcess run;
            run.setWorkingDirectory(dir.path());
            run.setProcessEnvironment(environment);
            run.setStandardInputFile(QProcess::nullDevice());
            run.start(program.path, arguments);
            ASSERT_TRUE(run.waitForFinished(30000));
            const QString said = QString::fromUtf8(run.readAllStandardError());
            EXPECT_FALSE(said.contains(QStringLiteral("Usage:"))) << said.toStdString();
        }
    }
    // A command line the program does not accept is seen as such.
    QProcess wrong;
    wrong.start(QStringLiteral(KVR_PUBLICAR), {QStringLiteral("--versao=1"), QStringLiteral("--origin=x")});
    ASSERT_TRUE(wrong.waitForFinished(30000));
    EXPECT_TRUE(wrong.readAllStandardError().contains("Usage:"));
}

}  // namespace
