#pragma once

#include "platform/platform.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

// Starting programs with an argument vector; never through a shell.
namespace processes {

struct Finished {
    int exitCode = 0;
    QString lastErrorLine;  // the last line the program wrote to its error output
    QByteArray output;      // what it wrote to its output, when asked for
};

// Runs the program hidden and waits for it at most limit, dispatching no
// window message meanwhile. Throws KvrError when it cannot be started, runs
// too long (it is then killed) or crashes.
Finished run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit);
// The same, keeping what the program writes to its output.
Finished runForOutput(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit);

// Starts the program on its own, with no arguments, in this process's current
// folder, and does not wait for it. Throws KvrError when it cannot be started.
void startDetached(const QString& program);
// The same, with the program kept in sight: how it ends can be asked later.
std::unique_ptr<platform::StartedProgram> startWatched(const QString& program);

}  // namespace processes
