#include "installing/processes.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

#include <QFileInfo>
#include <QProcess>

namespace processes {
namespace {

[[noreturn]] void cannotStart(const QString& program, const QString& cause)
{
    throw KvrError(QStringLiteral("\"%1\" could not be started: %2").arg(program, cause));
}

// A start that fails inside the process library can cost a descriptor, so
// what cannot be a program is refused before any start is tried.
void requireProgramFile(const QString& program)
{
    const QFileInfo file(program);
    if (!file.exists())
        cannotStart(program, QStringLiteral("the file does not exist"));
    if (!file.isFile())
        cannotStart(program, QStringLiteral("it is not a file"));
    if (!file.isExecutable())
        cannotStart(program, QStringLiteral("it is not an executable file"));
}

Finished runChecked(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
                    platform::Output output)
{
    requireProgramFile(program);
    const platform::RunResult ran = platform::runHidden(program, arguments, limit, output);
    if (!ran.startFailure.isEmpty())
        cannotStart(program, ran.startFailure);
    if (ran.timedOut)
        throw KvrError(QStringLiteral("\"%1\" ran longer than %2 s and was stopped")
                           .arg(program)
                           .arg(double(limit.count()) / 1000.0));
    if (ran.stopped)
        throw KvrError(QStringLiteral("\"%1\" was stopped because the updater is ending").arg(program));
    if (ran.crashed)
        throw KvrError(QStringLiteral("\"%1\" ended abnormally").arg(program));
    const QStringList lines = QString::fromLocal8Bit(ran.errorOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return {ran.exitCode, lines.isEmpty() ? QString() : lines.back().trimmed(), ran.output};
}

}  // namespace

Finished run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit)
{
    return runChecked(program, arguments, limit, platform::Output::Discard);
}

Finished runForOutput(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit)
{
    return runChecked(program, arguments, limit, platform::Output::Capture);
}

void startDetached(const QString& program)
{
    requireProgramFile(program);
    QProcess process;
    process.setProgram(program);
    if (!process.startDetached())
        cannotStart(program, process.errorString());
}

std::unique_ptr<platform::StartedProgram> startWatched(const QString& program)
{
    requireProgramFile(program);
    auto started = std::make_unique<platform::StartedProgram>();
    if (const QString failure = started->start(program); !failure.isEmpty())
        cannotStart(program, failure);
    return started;
}

}  // namespace processes
