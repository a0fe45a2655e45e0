#pragma once

#include "base/saidonce.h"
#include "fetching/downloadsink.h"
#include "fetching/indexlook.h"
#include "fetching/servicetransfer.h"
#include "fetching/sharedpackage.h"
#include "fetching/trust.h"
#include "workstation/locations.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// A version's package brought into the package folder: from the office's
// shared folder when another workstation published it, else from the
// maker's service (through the proxies the settings say, continuing an
// earlier part, revalidating a package kept), then published for the office.
namespace fetching {

// Where this cycle's package came from; NotAsked when the version is
// installed and nothing was fetched.
enum class Source { Service, SharedFolder, NotAsked };

// Whether the required version still has to be installed, or is installed
// and only looked after now and then.
enum class Need { Install, Recheck };

// What a run did, for the window and the workstation's row.
struct Outcome {
    Source source = Source::Service;
    qint64 bytes = 0;  // body bytes the service sent in this run
    QString delta;     // the delta brought in place of the package, when one was
    QString stale;     // an installed version's: why no later release could be installed now
};

// The release the installation holds, as its record says, and where it is:
// what a delta starts from.
struct Base {
    QString release;
    QString folder;
};

class PackageDownload {
public:
    // isArchive tells, in a build without keys, whether a body is an update
    // package an archiver reads whole; logStep names the step in the log.
    PackageDownload(const Locations& locations, const Timing& timing, trust::Trust& trust,
                    std::function<bool(const QString&)> isArchive, QString logStep);
    ~PackageDownload();
    PackageDownload(const PackageDownload&) = delete;
    PackageDownload& operator=(const PackageDownload&) = delete;

    // Brings the version's package: taken from the shared folder, or waited
    // for there, or fetched from the service and published there; a package
    // of an earlier run stands when the service fails. The maker's release
    // index, when there is one, comes first: a release it withdrew is refused,
    // and the package must be what it lists. installed is the version the
    // workstation runs (kept in the shared folder). An installed version
    // (Need::Recheck) only has the index looked at, when a look is due.
    // When the index lists a delta from the installed base that is worth it
    // and the base's files are as it relies on, the delta comes in place of
    // the package; any trouble with it is logged once and the package comes.
    // Throws KvrError when there is no package to go on with.
    Outcome run(const QString& version, const QString& installed, Need need, DownloadSink& sink,
                const Base& base = {});

    // The site's database server's clock as this cycle read it (invalid when
    // it could not): an expiry is judged by the later of it and this computer's.
    void siteClockIs(const QDateTime& site) { index_.siteClockIs(site); }

    // What tells the version's package from another for the install record:
    // the package's own identity when it is here, else the index's SHA-256
    // of it (a release installed from a delta); empty when neither is known.
    QString identity(const QString& version);

    // One transfer of url to path, accepted only when it is a package the
    // updater may take; KvrError says why not.
    void transfer(const QString& url, const QString& path, DownloadSink& sink,
                  sharedfolder::Exchange* shared = nullptr);

private:
    // The package of key (a version, or a delta's base_target) brought:
    // from the shared folder, or the service, published for the office.
    Outcome bring(const QString& key, const QString& version, const QString& installed, DownloadSink& sink);
    // The delta from base to version, brought when the index lists it, it
    // saves at least half the package and the base's files are as it relies
    // on; none otherwise, the reason logged once.
    std::optional<Outcome> viaDelta(const QString& version, const QString& installed, const Base& base,
                                    DownloadSink& sink);
    // From the service; the shared folder's lock, when this workstation holds
    // it, is touched as bytes arrive.
    Outcome fromService(const QString& url, const QString& package, DownloadSink& sink,
                        sharedfolder::Exchange* shared);
    void logTransfer(const QString& package, const QString& url, const std::optional<QString>& failure,
                     double seconds) const;
    // What a new body must be before it replaces the package: signed by the
    // maker, or, in a build without keys, an archive 7-Zip reads whole.
    void accept(const QString& body, const QString& package);
    // The package on disk is what the index lists, else it goes.
    void requireListed(const QString& package);

    Locations locations_;
    Timing timing_;
    trust::Trust& trust_;
    std::function<bool(const QString&)> isArchive_;
    QString step_;  // the log's name for the step
    ServiceTransfer service_;
    IndexLook index_;
    SharedPackage shared_;
    kvrlog::SaidOnce deltaSaid_;
};

}  // namespace fetching
