#include "base/log.h"

#include "base/redact.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <vector>

// Off until installed: a test's window leaves no lines on its output.
Q_LOGGING_CATEGORY(lcUpdate, "atualizakvr", QtWarningMsg)

namespace kvrlog {
namespace {

QString logFile;
QtMessageHandler earlierHandler = nullptr;

struct Entry {
    QString line;
    QString key;  // what a repeated cycle has in common with the one before
};

struct Cycles {
    bool inCycle = false;
    QString handler;      // that runs the cycle under way
    QString lastHandler;  // that ran the cycle written last
    std::vector<Entry> pending;
    QStringList lastKeys;
    int repeats = 0;
    QString lastEnd;
};
Cycles cycles;

// Local time with its offset, e.g. 2026-12-16T15:31:07.250-03:00.
QString now()
{
    const QDateTime local = QDateTime::currentDateTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void append(const QString& line)
{
    if (logFile.isEmpty())
        return;
    if (QFileInfo(logFile).size() > kRotateBytes)
        platform::replaceFile(logFile, logFile + QStringLiteral(".1"));
    QFile file(logFile);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line.toUtf8() + '\n');  // a full disk loses the line, never the update
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, lcUpdate().categoryName()) == 0)
        append(message);
    else if (earlierHandler)
        earlierHandler(type, context, message);
}

void emitLine(const QString& line)
{
    qCInfo(lcUpdate).noquote() << line;
}

// One event, one line: a control character in a text from elsewhere (a
// lock in a shared folder, a server's answer) is shown, never obeyed.
QString oneLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            line += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            line += QStringLiteral("\\r");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}

void flushRepeats()
{
    if (cycles.repeats > 0)
        emitLine(QStringLiteral("%1 %2: the cycle above repeated %3 more time(s), the last ending at %4")
                     .arg(now(), cycles.lastHandler)
                     .arg(cycles.repeats)
                     .arg(cycles.lastEnd));
    cycles.repeats = 0;
}

}  // namespace

void install(const QString& file)
{
    logFile = file;
    QLoggingCategory::setFilterRules(QStringLiteral("atualizakvr.info=true"));
    if (!earlierHandler)
        earlierHandler = qInstallMessageHandler(handler);
}

void event(const QString& step, const QString& facts, const QString& measured)
{
    const QString key = step + QStringLiteral(": ") + oneLine(redact::credentials(facts));
    const QString line =
        now() + QLatin1Char(' ') + key + (measured.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(measured));
    if (cycles.inCycle) {
        cycles.pending.push_back({line, key});
        return;
    }
    flushRepeats();
    cycles.lastKeys.clear();
    emitLine(line);
}

void beginCycle(const QString& handler)
{
    cycles.inCycle = true;
    cycles.handler = handler;
    cycles.pending.clear();
}

void endCycle()
{
    cycles.inCycle = false;
    QStringList keys;
    for (const Entry& e : cycles.pending)
        keys << e.key;
    if (!keys.isEmpty() && keys == cycles.lastKeys && cycles.handler == cycles.lastHandler) {
        ++cycles.repeats;
        cycles.lastEnd = now();
    } else {
        flushRepeats();
        for (const Entry& e : cycles.pending)
            emitLine(e.line);
        cycles.lastKeys = keys;
        cycles.lastHandler = cycles.handler;
    }
    cycles.pending.clear();
}

QString seconds(double value)
{
    return QStringLiteral("%1 s").arg(value, 0, 'f', 1);
}

double secondsSince(const QElapsedTimer& clock)
{
    return double(clock.elapsed()) / 1000.0;
}

}  // namespace kvrlog
