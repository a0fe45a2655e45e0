#pragma once

#include "workstation/stationstate.h"

#include <QString>

// What an update cycle shows and reports to whoever watches it; the window is one.
namespace updating {

// Where the cycle's package came from and what it took, for the
// workstation's row and for whoever watches.
struct Report {
    stationstate::Source source = stationstate::Source::None;
    qint64 bytes = 0;    // body bytes the service sent in this cycle
    bool delta = false;  // installed, or to be installed, from a delta
    QString said;        // the log's last line about the package
    QString stale;       // the installed version stays the last: the maker's index or keys file expired
};

class Watcher {
public:
    virtual ~Watcher() = default;
    // A file's transfer: received and total in bytes (total -1 while not known).
    virtual void transferred(const QString& fileName, qint64 received, qint64 total) = 0;
    // The transfer ended, however.
    virtual void transferEnded() = 0;
    // Another workstation downloads the package for the office; called at each look.
    virtual void waiting(const QString& computer, const QString& fileName) = 0;
    // The cycle's report changed.
    virtual void reported(const Report& report) = 0;
    // The cycle waits on its own: for the site's trial on another workstation,
    // or while the program started after an update is watched. done is how
    // far, 0 to 100, or -1 when not known.
    virtual void watching(const QString& text, int done) = 0;
};

}  // namespace updating
