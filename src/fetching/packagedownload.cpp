#include "fetching/packagedownload.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/packagestore.h"
#include "fetching/releaseindex.h"
#include "fetching/sharedfolder.h"
#include "fetching/signature.h"
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace fetching {
namespace {

// Tells the sink the package's transfer ended, however it ends.
class TransferShown {
public:
    explicit TransferShown(DownloadSink& sink) : sink_(sink) {}
    ~TransferShown() { sink_.transferEnded(); }
    TransferShown(const TransferShown&) = delete;
    TransferShown& operator=(const TransferShown&) = delete;

private:
    DownloadSink& sink_;
};

}  // namespace

PackageDownload::PackageDownload(const Locations& locations, const Timing& timing, trust::Trust& trust,
                                 std::function<bool(const QString&)> isArchive, QString logStep)
    : locations_(locations), timing_(timing), trust_(trust), isArchive_(std::move(isArchive)), step_(std::move(logStep)),
      service_(locations, timing, step_), index_(locations, timing, trust, service_, step_),
      shared_(locations, timing, trust, index_.kept(), step_,
              [this](const QString& body, const QString& package) { accept(body, package); })
{
}

PackageDownload::~PackageDownload() = default;

// The whole passage, read top to bottom.
Outcome PackageDownload::run(const QString& version, const QString& installed, Need need, DownloadSink& sink,
                             const Base& base)
{
    index_.beginRun();
    if (need == Need::Recheck) {
        return {Source::NotAsked, 0, {}, index_.recheck(version, shared_.setting())};
    }
    // A withdrawn release is asked about again only when a look is due.
    if (index_.kept().withdrew(version) && !index_.due())
        index_.kept().requireNotWithdrawn(version);
    if (std::optional<Outcome> delta = viaDelta(version, installed, base, sink))
        return *delta;
    return bring(version, version, installed, sink);
}

Outcome PackageDownload::bring(const QString& key, const QString& version, const QString& installed,
                               DownloadSink& sink)
{
    const QString package = locations_.packagePath(key);
    const QString url = download::packageUrl(locations_.downloadBase, key);
    service_.chooseRoute(url);
    packagestore::removeOtherParts(package);
    const std::unique_ptr<sharedfolder::Exchange> shared = shared_.open(key, package, sink);
    // A neighbour's index may spare the service's; the service still says
    // whether it is the latest before anything is taken.
    if (shared)
        index_.takeShared(shared->folder());
    index_.look();
    if (shared)
        index_.publishShared(shared->folder());
    index_.requireConfirmed(version);
    index_.kept().requireNotWithdrawn(version);
    if (shared && shared->take())
        return {Source::SharedFolder, 0, {}, {}};
    shared_.noteTrouble(shared.get());
    const Outcome outcome = fromService(url, package, sink, shared.get());
    requireListed(package);
    if (shared) {
        shared->publish(package, packagestore::signaturePath(package), {key, version, installed});
        index_.publishShared(shared->folder());
    }
    return outcome;
}

// ---- A delta in place of the package ------------------------------------------

std::optional<Outcome> PackageDownload::viaDelta(const QString& version, const QString& installed, const Base& base,
                                                 DownloadSink& sink)
{
    // Only the maker's index can vouch for a delta; a package here already is used as it is.
    if (base.release.isEmpty() || base.release == version || !trust_.required() ||
        QFileInfo(locations_.packagePath(version)).isFile())
        return std::nullopt;
    // The index must know the release before a delta of it is looked for.
    if (const QString folder = shared_.setting(); platform::isAbsolutePath(folder))
        index_.takeShared(sharedfolder::Folder(folder));
    if (!index_.kept().index() || !index_.kept().index()->find(version))
        index_.look();
    index_.kept().requireNotWithdrawn(version);
    const releaseindex::Index* index = index_.kept().index();
    const releaseindex::Delta* delta = index ? index->delta(base.release, version) : nullptr;
    const releaseindex::Release* release = index ? index->find(version) : nullptr;
    if (!delta || !release)
        return std::nullopt;
    try {
        if (delta->size > release->size / 2)
            throw KvrError(QStringLiteral("its %1 bytes do not save half of the package's %2")
                               .arg(delta->size)
                               .arg(release->size));
        for (const releaseindex::Relied& file : delta->relies)
            if (filehash::compare(joinPath(base.folder, file.name), file.size, file.sha256) != filehash::Listed::AsListed)
                throw KvrError(QStringLiteral("the installed \"%1\" is not as %2 has it (changed by hand?)")
                                   .arg(file.name, delta->base));
        Outcome outcome = bring(releaseindex::deltaKey(base.release, version), version, installed, sink);
        outcome.delta = locations_.packagePath(releaseindex::deltaKey(base.release, version));
        deltaSaid_.clear();
        return outcome;
    } catch (const KvrError& e) {
        deltaSaid_.say(step_, QStringLiteral("%1 not used: %2; the full package follows").arg(delta->package, e.message()));
        return std::nullopt;
    }
}

QString PackageDownload::identity(const QString& version)
{
    const QString package = locations_.packagePath(version);
    if (QFileInfo(package).isFile())
        return packagestore::identity(package);
    const releaseindex::Index* index = index_.kept().index();
    const releaseindex::Release* release = index ? index->find(version) : nullptr;
    return release ? QStringLiteral("release %1 sha256 %2").arg(version, QString::fromLatin1(release->sha256))
                   : QString();
}

void PackageDownload::requireListed(const QString& package)
{
    try {
        index_.kept().requireListed(package, QFileInfo(package).fileName());
    } catch (const KvrError&) {
        packagestore::remove(package);  // fetched anew next time
        throw;
    }
}

// ---- From the service ---------------------------------------------------------

Outcome PackageDownload::fromService(const QString& url, const QString& package, DownloadSink& sink,
                                     sharedfolder::Exchange* shared)
{
    if (trust_.required()) {  // the signature first: it decides whether a new body is taken
        try {
            service_.fetch(url + QStringLiteral(".minisig"), packagestore::pendingSignaturePath(package),
                           signature::kMaxSignatureTransfer, [](const QString&) {});
        } catch (const KvrError&) {  // what it is, the package's check says
        }
    }
    QElapsedTimer clock;
    clock.start();
    std::optional<QString> failure;
    try {
        transfer(url, package, sink, shared);
    } catch (const KvrError& e) {  // a package from an earlier run is good enough when the service fails
        failure = e.message();
    }
    trust_.settlePendingSignature(package);
    logTransfer(package, url, failure, kvrlog::secondsSince(clock));
    if (failure && !QFileInfo(package).isFile())
        throw KvrError(QStringLiteral("The update package could not be downloaded from %1: %2").arg(url, *failure));
    return {Source::Service, failure ? 0 : service_.last().received, {}, {}};
}

void PackageDownload::transfer(const QString& url, const QString& path, DownloadSink& sink,
                               sharedfolder::Exchange* shared)
{
    const TransferShown shown(sink);
    const QString name = QFileInfo(path).fileName();
    // A body past the size the index lists is not the file it lists: cut there.
    std::optional<qint64> listed = index_.kept().listedSize(name);
    if (listed && *listed > timing_.maxPackageBytes)
        listed.reset();
    const QString tooLarge = listed ? QStringLiteral("The file is larger than the %1 bytes the release index lists; "
                                                     "the transfer was stopped")
                                          .arg(*listed)
                                    : QString();
    service_.fetch(
        url, path, listed.value_or(timing_.maxPackageBytes),
        [this, &path](const QString& received) { accept(received, path); },
        [&](qint64 received, qint64 total) {
            sink.transferred(name, received, total);
            if (shared)
                shared->touchIfDue();
        },
        trust_.basis(path), tooLarge);
}

// Before any archiver sees it: a signed body is what the maker made; an
// unsigned one must at least be an archive 7-Zip reads whole.
void PackageDownload::accept(const QString& body, const QString& package)
{
    if (trust_.required())
        trust_.requireSignedBody(body, package);
    else if (!isArchive_(body))
        throw KvrError(QStringLiteral("The server's answer is not an update package"));
    index_.kept().requireListed(body, QFileInfo(package).fileName());
}

void PackageDownload::logTransfer(const QString& package, const QString& url, const std::optional<QString>& failure,
                                  double taken) const
{
    const QString way = service_.way();
    const QString measured = kvrlog::seconds(taken);
    if (failure) {
        const bool earlier = QFileInfo(package).isFile();
        kvrlog::event(step_,
                      QStringLiteral("%1 failed: %2%3; %4")
                          .arg(url, *failure,
                               earlier ? QStringLiteral("; the package of an earlier run is used") : QString(), way),
                      measured);
        return;
    }
    const download::Result& last = service_.last();
    const QString name = QFileInfo(package).fileName();
    if (last.notModified) {
        kvrlog::event(step_, name + QStringLiteral(": 304 not modified, ") + way, measured);
        return;
    }
    QString facts = QStringLiteral("%1: %2 bytes received").arg(name).arg(last.received);
    if (last.resumedFrom > 0)
        facts += QStringLiteral(", resumed from %1").arg(last.resumedFrom);
    if (last.requests > 1)
        facts += QStringLiteral(", in %1 requests").arg(last.requests);
    kvrlog::event(step_, facts + QStringLiteral(", ") + way, measured);
}

}  // namespace fetching
