#pragma once

#include "updating/watcher.h"
#include "workstation/locations.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>

#include <memory>
#include <optional>

// An update cycle's decisions, with no window: the required version brought
// (a delta from the installed release, or the package; from the office's
// shared folder or the maker's service), installed (the delta first, the
// full package in the same cycle when the delta fails), the program started.
namespace updating {

// What the cycle is asked for, as the window holds it.
struct Required {
    QString version;        // the site's database's
    QString lastInstalled;  // the workstation's record of the last install
    QString folder;         // the installation folder; empty before the window read it
    QDateTime siteClock;    // the site's database server's clock when read; invalid otherwise
    bool startsProgram = false;  // the flag says the updater starts the program after the update
    QSqlDatabase site;           // the site's database, for its trial of a new version; invalid when none
};

// The program started at a cycle's end, and how its start was judged.
struct Started {
    QString program;  // its path, for the log
    QString judged;   // after an update: "5532y started well" or "rolled back 5532y: <reason>"; empty when not judged
};

// How a step unpacks: with WinRAR at the path the workstation names, or with the built-in 7-Zip.
struct Unpacking {
    QString step;  // the log's name for the step
    std::optional<QString> winrar;
};

class Updater {
public:
    Updater(const Locations& locations, const Timing& timing);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // A new cycle: signatures are checked afresh, and a delta is applied only
    // in the cycle that brought it.
    void beginCycle();
    // Why this workstation keeps its installed version in this cycle: the
    // required version was rolled back here, is held for the site, or is
    // tried on another workstation first (waited for at most a short while);
    // none when it goes on. A rollback a killed updater cut short is
    // finished first.
    std::optional<QString> holdBack(const Required& required, Watcher& watcher);
    // Brings the required version's package or a delta to it; an installed
    // version only has the maker's index looked at now and then. KvrError
    // when there is nothing to go on with; KeptBack when the maker's index
    // or keys file expired (the installed version stays and still runs).
    void bring(const Required& required, Watcher& watcher);
    // Nothing when the installation holds the version already; else the
    // cycle's delta is applied, or, without one or when it fails, the full
    // package is installed (brought again in this cycle when the delta took
    // its place): it must be signed, and one the archiver could not read is
    // dropped. KvrError when it is not installed.
    void install(const Required& required, const Unpacking& unpacking, Watcher& watcher);
    // One transfer of url to path, accepted only when it is a package the
    // updater may take; KvrError says why not.
    void transfer(const QString& url, const QString& path, Watcher& watcher);
    // Starts the installation's program, never delaying it. When the
    // version was installed here and not judged yet, its start is watched
    // for the probation time: a start that fails puts back the version
    // before it, which is started instead. A stop ends the watch at once,
    // leaving the judgement to the next run.
    Started startProgram(const Required& required, Watcher& watcher);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A swap cut short by a killed updater or a power loss, undone before
// anything else; while that fails, installing is refused (and said in the log).
void recoverCutSwap(const Locations& locations);

}  // namespace updating
