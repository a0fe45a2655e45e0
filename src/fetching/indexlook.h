#pragma once

#include "base/saidonce.h"
#include "fetching/keychain.h"
#include "fetching/keptindex.h"
#include "fetching/lookschedule.h"
#include "fetching/servicetransfer.h"
#include "fetching/trust.h"
#include "workstation/locations.h"

#include <QDateTime>
#include <QString>

namespace sharedfolder {
class Folder;
}

// The maker's release index as this workstation looks at it: the index it
// kept, when the service is asked again, what the service and the office's
// shared folder hold, and the lines about it said once while they hold.
namespace fetching {

class IndexLook {
public:
    IndexLook(const Locations& locations, const Timing& timing, trust::Trust& trust, ServiceTransfer& service,
              QString logStep);

    // A run begins: the service has not been asked in it.
    void beginRun();
    KeptIndex& kept() { return index_; }
    // Whether the service is due to be asked again.
    bool due() { return schedule_.due(); }
    // The service's index taken, when newer than the kept one; its signature
    // is asked for first and the index only when that changed. Once a run.
    // KvrError when the service's index is older than the kept one.
    void look();
    // The installed version's look, when one is due; a withdrawal is said,
    // and passed on to the office through its shared folder (sharedFolder,
    // when it is an absolute path). Returns why no later release could be
    // installed (the index or the keys file expired), empty when it could.
    QString recheck(const QString& version, const QString& sharedFolder);
    // Before a version is installed, the index this workstation holds must
    // be the service's of this run (once it has ever met an index), so a
    // withdrawal is never missed; KvrError otherwise. Neither it nor the
    // keys file may have expired: KeptBack then.
    void requireConfirmed(const QString& version);
    // The site's database server's clock, read in this cycle; invalid when
    // it was not.
    void siteClockIs(const QDateTime& site);
    // Anyone may write in the shared folder: an index there is taken only
    // when the maker signed it and it is newer than the kept one.
    void takeShared(const sharedfolder::Folder& folder);
    // The kept index put in the shared folder, unless one as new is there.
    void publishShared(const sharedfolder::Folder& folder);

private:
    void refresh();
    // Whether this workstation met the maker's index, or its keys file.
    bool metTheMaker();
    void lookAgain(const QString& version, const QString& sharedFolder);
    // Why nothing may be installed from the index or keys file in force:
    // which expired, and when; empty when neither did.
    QString expiry();
    // The time an expiry is judged by: the later of this computer's clock
    // and the site's database server's less a day (another time zone, a
    // clock that drifts), so a workstation's clock set back revives nothing.
    QDateTime now() const;
    // KeptBack when the index or the keys file in force expired.
    void requireCurrent();
    // In a build with a root: the keys file's next versions, taken from
    // source when the candidate index is signed by a key not known yet or
    // names a newer version of the keys file. KvrError when one does not
    // follow.
    void walkKeys(const KeyChain::Source& source, const QString& from);
    KeyChain::Source fromService();

    trust::Trust& trust_;
    ServiceTransfer& service_;
    QString base_;  // the service's address
    std::chrono::seconds clockShift_;
    std::optional<qint64> siteOffsetMs_;  // the site's clock less this computer's
    QString step_;
    KeptIndex index_;
    LookSchedule schedule_;
    bool looked_ = false;     // in this run
    bool confirmed_ = false;  // the service said, in this run, that the kept index is its latest
    QString unconfirmed_;     // why not
    kvrlog::SaidOnce quiet_;
    kvrlog::SaidOnce noIndex_;
    kvrlog::SaidOnce withdrawn_;
    kvrlog::SaidOnce sharedIndex_;
    kvrlog::SaidOnce expired_;
};

}  // namespace fetching
