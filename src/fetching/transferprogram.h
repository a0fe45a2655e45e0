#pragma once

#include "fetching/download.h"
#include "fetching/transferwire.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <functional>

// The transfer program, started for one request: the service's transfers
// and the system's proxy settings are asked for in a process of their own,
// so that libcurl, TLS and Qt's network module never load into the updater
// kept open all day, and their memory goes when the request ends.
class TransferProgram {
public:
    // Starts program; KvrError when it cannot be started.
    explicit TransferProgram(const QString& program);
    ~TransferProgram();
    TransferProgram(const TransferProgram&) = delete;
    TransferProgram& operator=(const TransferProgram&) = delete;

    void send(const QByteArray& line);
    // The program's next line, waiting for it. Once stopped() holds, the
    // program's input is closed, which ends its transfer. KvrError when it
    // ends without a further line.
    transferwire::Answer next(const std::function<bool()>& stopped);
    // Its input was closed: it no longer reads a verdict.
    bool stopping() const { return inputClosed_; }

private:
    QString program_;
    QProcess process_;
    bool inputClosed_ = false;
    QElapsedTimer sinceStop_;  // from the close of its input, over every wait for a line
};
