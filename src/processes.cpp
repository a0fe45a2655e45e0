#include "processes.h"

#include "kvrerror.h"

#include <QProcess>

namespace processes {
namespace {

void hideWindow([[maybe_unused]] QProcess& process)
{
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
}

}  // namespace

Finished run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit)
{
    QProcess process;
    hideWindow(process);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted())
        throw KvrError(QStringLiteral("\"%1\" could not be started: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(int(limit.count()))) {
        process.kill();
        process.waitForFinished();
        throw KvrError(QStringLiteral("\"%1\" ran longer than %2 s and was stopped")
                           .arg(program)
                           .arg(double(limit.count()) / 1000.0));
    }
    if (process.exitStatus() == QProcess::CrashExit)
        throw KvrError(QStringLiteral("\"%1\" ended abnormally").arg(program));
    const QStringList lines =
        QString::fromLocal8Bit(process.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return {process.exitCode(), lines.isEmpty() ? QString() : lines.back().trimmed()};
}

void startDetached(const QString& program)
{
    QProcess process;
    process.setProgram(program);
    if (!process.startDetached())
        throw KvrError(QStringLiteral("\"%1\" could not be started: %2").arg(program, process.errorString()));
}

}  // namespace processes
