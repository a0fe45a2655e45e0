#pragma once

#include <QString>

namespace fetching {

// Where the download shows itself; updating passes it on to whoever watches.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // The package's transfer: received and total in bytes (total -1 while not known).
    virtual void transferred(const QString& fileName, qint64 received, qint64 total) = 0;
    // The package's transfer ended, however.
    virtual void transferEnded() = 0;
    // Another workstation downloads the package for the office; called at each look.
    virtual void waiting(const QString& computer, const QString& fileName) = 0;
};

}  // namespace fetching
