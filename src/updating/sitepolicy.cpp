#include "updating/sitepolicy.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "base/pause.h"
#include "platform/platform.h"
#include "workstation/sitetrial.h"
#include "workstation/stationstate.h"

#include <QElapsedTimer>

namespace updating {
namespace {

const QString kStep = QStringLiteral("Confere_Liberacao");

}  // namespace

SitePolicy::SitePolicy(const Locations& locations, const Timing& timing)
    : locations_(locations), timing_(timing),
      rolledBack_(locations.workstationFile(QStringLiteral("atualizakvr-rollbacks.json")))
{
}

SitePolicy::Decision SitePolicy::decide(const Required& required, Watcher& watcher)
{
    if (required.version.isEmpty() || required.version == required.lastInstalled)
        return {};
    if (std::optional<QString> kept = keptHere(required))
        return {false, false, *kept};
    try {
        return siteAnswers(required) ? waitForTrial(required, watcher) : Decision{};
    } catch (const stationstate::TableMissing& e) {
        noTrial(e.message());
        return {};
    } catch (const KvrError& e) {
        // Never untried because the database failed once: the next cycle asks again.
        return {false, false,
                QStringLiteral("the site's trial of %1 could not be read (%2); the installed version is kept for now")
                    .arg(required.version, e.message())};
    }
}

SitePolicy::Decision SitePolicy::waitForTrial(const Required& required, Watcher& watcher)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const bool gaveUp = gaveUpLately(required.version);
        const sitetrial::Standing standing = sitetrial::claim(required.site, required.version, locations_.computer(),
                                                              required.startsProgram && !gaveUp, timing_.trialHandover);
        switch (standing.verdict) {
        case sitetrial::Verdict::Try:
            kvrlog::event(kStep, QStringLiteral("this workstation tries %1 for the site first").arg(required.version));
            return {true, true, {}};
        case sitetrial::Verdict::Install:
            return {};
        case sitetrial::Verdict::Hold:
            return {false, false,
                    QStringLiteral("%1 is held for the site: %2").arg(required.version, standing.row.reason)};
        case sitetrial::Verdict::Wait:
            // One that cannot try goes on while no trial is under way: a site
            // whose workstations never start the program still updates.
            if (!required.startsProgram && standing.row.computer.isEmpty())
                return {};
            break;
        }
        const QString why =
            !standing.row.computer.isEmpty()
                ? QStringLiteral("%1 is tried on %2 first").arg(required.version, standing.row.computer)
            : gaveUp ? QStringLiteral("%1 waits for another workstation to try it: this one could not install it")
                           .arg(required.version)
                     : QStringLiteral("%1 waits for a workstation that starts it to try it first").arg(required.version);
        const auto left = timing_.trialWait.count() - waited.elapsed();
        // Only a workstation whose user waits for the program waits here; a
        // window kept open looks again at its next cycle.
        if (!required.startsProgram || left <= 0 || platform::stopRequested())
            return {false, false, why};
        watcher.watching(why, -1);
        pausing::watchingStop(1, std::min(timing_.sharedPoll, std::chrono::milliseconds(left)), [](int) {});
    }
}

void SitePolicy::startedWell(const Required& required, bool trial)
{
    if (!trial)
        return;
    atSite(required, QStringLiteral("the site could not be told that %1 started well").arg(required.version), [&] {
        sitetrial::release(required.site, required.version, locations_.computer());
        kvrlog::event(kStep, QStringLiteral("%1 is released to the site").arg(required.version));
    });
}

void SitePolicy::rolledBack(const Required& required, const QString& reason)
{
    RolledBack::Entry entry{reason, 0, true};
    entry.siteTold = holdForSite(required, entry);
    rolledBack_.add(required.version, entry);
}

bool SitePolicy::holdForSite(const Required& required, RolledBack::Entry& entry)
{
    return atSite(required, QStringLiteral("the site could not be told that %1 is held").arg(required.version), [&] {
        if (const auto row = sitetrial::read(required.site, required.version))
            entry.releasesSeen = row->releases;
        sitetrial::hold(required.site, required.version, locations_.computer(), entry.reason);
        kvrlog::event(kStep, QStringLiteral("%1 is held for the site").arg(required.version));
    });
}

void SitePolicy::couldNotInstall(const Required& required, bool trial)
{
    if (!trial)
        return;
    // Not claimed again by this workstation for the handover time: another tries it.
    gaveUp_[required.version] =
        QDeadlineTimer(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.trialHandover));
    atSite(required, QStringLiteral("the site's trial of %1 could not be given up").arg(required.version), [&] {
        sitetrial::giveUp(required.site, required.version, locations_.computer());
        kvrlog::event(kStep, QStringLiteral("the trial of %1 is given up, so another workstation may try it")
                                 .arg(required.version));
    });
}

std::optional<QString> SitePolicy::keptHere(const Required& required)
{
    std::optional<RolledBack::Entry> entry = rolledBack_.find(required.version);
    if (!entry)
        return std::nullopt;
    // The site missed the hold at the rollback: told now, the release count
    // seen now is the one an administrator's release must pass.
    if (!entry->siteTold && holdForSite(required, *entry)) {
        entry->siteTold = true;
        rolledBack_.add(required.version, *entry);
        return QStringLiteral("rolled back %1: %2").arg(required.version, entry->reason);
    }
    bool released = false;
    atSite(required, QStringLiteral("whether %1 was released could not be read").arg(required.version), [&] {
        const auto row = sitetrial::read(required.site, required.version);
        released = row && row->releases > entry->releasesSeen;
    });
    if (!released)
        return QStringLiteral("rolled back %1: %2").arg(required.version, entry->reason);
    rolledBack_.lift(required.version);
    kvrlog::event(kStep, QStringLiteral("%1, rolled back here, was released by an administrator").arg(required.version));
    return std::nullopt;
}

bool SitePolicy::gaveUpLately(const QString& version) const
{
    const auto it = gaveUp_.find(version);
    return it != gaveUp_.end() && !it->second.hasExpired();
}

bool SitePolicy::siteAnswers(const Required& required)
{
    if (noTrialSaid_ || !required.site.isValid() || !required.site.isOpen())
        return false;
    try {
        sitetrial::ensureTable(required.site);
        return true;
    } catch (const stationstate::TableMissing& e) {
        noTrial(e.message());
        return false;
    }
}

template <typename Step> bool SitePolicy::atSite(const Required& required, const QString& failed, Step step)
{
    try {
        if (siteAnswers(required))
            step();
    } catch (const stationstate::TableMissing& e) {
        noTrial(e.message());
    } catch (const KvrError& e) {
        kvrlog::event(kStep, QStringLiteral("%1: %2").arg(failed, e.message()));
        return false;
    }
    return true;
}

void SitePolicy::noTrial(const QString& why)
{
    if (!std::exchange(noTrialSaid_, true))
        kvrlog::event(kStep, QStringLiteral("the site has no trial of new versions (%1); this workstation "
                                            "watches its own starts")
                                 .arg(why));
}

}  // namespace updating
