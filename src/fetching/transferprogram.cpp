#include "fetching/transferprogram.h"

#include "base/kvrerror.h"

#include <QDir>

namespace {
constexpr int kWaitMs = 50;
// After its input closed, the program ends its transfer at libcurl's next
// progress call, within a second even on a stalled connection; one that has
// not ended by then (a proxy lookup that hangs) is ended, as a stop must
// end the updater within two seconds.
constexpr int kStopGraceMs = 1200;
}  // namespace

TransferProgram::TransferProgram(const QString& program) : program_(program)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, {});
    if (!process_.waitForStarted(30000))
        throw KvrError(QStringLiteral("The transfer program \"%1\" cannot be started: %2")
                           .arg(QDir::toNativeSeparators(program), process_.errorString()));
}

TransferProgram::~TransferProgram()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kStopGraceMs)) {
        process_.kill();
        process_.waitForFinished();
    }
}

void TransferProgram::send(const QByteArray& line)
{
    process_.write(line);
    process_.waitForBytesWritten();
}

transferwire::Answer TransferProgram::next(const std::function<bool()>& stopped)
{
    while (!process_.canReadLine()) {
        if (process_.state() == QProcess::NotRunning) {
            const QByteArray rest = process_.readAll();
            if (!rest.trimmed().isEmpty())
                return transferwire::answer(rest);
            if (inputClosed_)
                throw KvrError(download::stoppedMessage());
            throw KvrError(
                QStringLiteral("The transfer program ended without an answer (%1)")
                    .arg(process_.exitStatus() == QProcess::CrashExit
                             ? QStringLiteral("it crashed")
                             : QStringLiteral("exit code %1").arg(process_.exitCode())));
        }
        if (process_.bytesAvailable() > transferwire::kMaxLine)
            throw KvrError(QStringLiteral("The transfer program wrote a line longer than 1 MiB"));
        if (!inputClosed_ && stopped && stopped()) {
            process_.closeWriteChannel();
            inputClosed_ = true;
            sinceStop_.start();
        }
        if (inputClosed_ && sinceStop_.isValid() && sinceStop_.elapsed() > kStopGraceMs)
            process_.kill();
        process_.waitForReadyRead(kWaitMs);
    }
    return transferwire::answer(process_.readLine(transferwire::kMaxLine));
}
