#pragma once

#include <QLoggingCategory>
#include <QString>

class QElapsedTimer;

Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

// The updater's log, AtualizaKVR.log in the package folder: one line an event,
// with the local time and its offset, the step as the window names it, and
// the facts. It never stops an update: a log that cannot be written is
// skipped. Events go through Qt's logging, category "atualizakvr".
namespace kvrlog {

constexpr qint64 kRotateBytes = 1 << 20;  // past this the log becomes AtualizaKVR.log.1

// Sends the category's messages to file; other messages go where they went.
void install(const QString& file);

// An event. measured (times, byte counts) is written but left out when
// cycles are compared.
void event(const QString& step, const QString& facts, const QString& measured = QString());
// A time measured, as events write it: "1.5 s".
QString seconds(double value);
// The seconds a clock has run.
double secondsSince(const QElapsedTimer& clock);

// The events between these make one cycle, run by the named handler. A cycle
// whose events are those of the cycle before is not written; the next
// different one first says how many times the earlier repeated.
void beginCycle(const QString& handler);
void endCycle();

}  // namespace kvrlog
