#pragma once

#include "updating/rolledback.h"
#include "updating/updater.h"

#include <QDeadlineTimer>
#include <QString>

#include <map>
#include <optional>

// Whether this workstation installs a new version now: not one rolled back
// here (until an administrator releases it), not one held for the site, and
// not before the site's trial workstation has started it well. Without the
// site's table each workstation decides alone.
namespace updating {

class SitePolicy {
public:
    SitePolicy(const Locations& locations, const Timing& timing);

    struct Decision {
        bool install = true;
        bool trial = false;  // this workstation tries the version for the site
        QString why;         // why not, when not
    };
    Decision decide(const Required& required, Watcher& watcher);

    // The trial's program started well: the site may have the version.
    void startedWell(const Required& required, bool trial);
    // Its start failed here: never again on this workstation until released,
    // and held for the site. Throws KvrError when this workstation's record
    // cannot be written.
    void rolledBack(const Required& required, const QString& reason);
    // The trial's workstation could not bring or install it: another takes
    // the trial over rather than wait for this one.
    void couldNotInstall(const Required& required, bool trial);

private:
    // Claims the version or waits (a short while) for its trial elsewhere.
    Decision waitForTrial(const Required& required, Watcher& watcher);
    std::optional<QString> keptHere(const Required& required);
    // Whether the site has a trial for this workstation: not once a run
    // found its table missing or refused. Other failures throw KvrError.
    bool siteAnswers(const Required& required);
    // The site's part of a step. Without the table the workstation goes on
    // alone; any other failure is logged as failed (what) and the step is
    // left for a later cycle: false then.
    template <typename Step> bool atSite(const Required& required, const QString& failed, Step step);
    // Holds the version for the site, noting the release count it had; false when the site could not be told.
    bool holdForSite(const Required& required, RolledBack::Entry& entry);
    void noTrial(const QString& why);
    bool gaveUpLately(const QString& version) const;

    Locations locations_;
    Timing timing_;
    RolledBack rolledBack_;
    bool noTrialSaid_ = false;
    std::map<QString, QDeadlineTimer> gaveUp_;  // versions this process could not install as their trial
};

}  // namespace updating
