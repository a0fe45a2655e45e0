#pragma once

#include "updating/sitepolicy.h"
#include "updating/updater.h"

#include <QString>

// Judges a version this workstation installed by its program's first start:
// still running after the probation time, or ended with code 0, is a good
// start; any other end, or a program that cannot be started, puts back what
// the installation held before and starts that instead. What is to be
// judged is kept on disk (probation), so a killed updater leaves it to the
// next run.
namespace updating {

class Judgement {
public:
    Judgement(const Locations& locations, const Timing& timing, SitePolicy& policy);

    // Before an install: what the installation holds now. Only a version
    // whose program the updater starts is judged.
    void installing(const Required& required, bool trial);
    // After it: the next start of its program is watched.
    void installed(const Required& required);
    // A rollback a killed updater cut short is finished; the version now
    // installed when it was.
    std::optional<QString> finishCut(const Required& required);
    Started start(const Required& required, Watcher& watcher);

private:
    // Why the start failed; none for a good start; empty when a stop ended the watch.
    std::optional<QString> watch(const QString& program, const QString& version, Watcher& watcher);
    // Whether an earlier version was put back.
    bool rollBack(struct Probation& probation, const Required& required);

    Locations locations_;
    Timing timing_;
    SitePolicy& policy_;
    QString path_;
};

}  // namespace updating
