#include "fetching/packagedownload.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/log.h"
#include "base/pause.h"
#include "fetching/packagestore.h"
#include "fetching/releaseindex.h"
#include "fetching/sharedfolder.h"
#include "fetching/signature.h"
#include "platform/platform.h"
#include "workstation/profile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace fetching {
namespace {

QString seconds(double value)
{
    return QStringLiteral("%1 s").arg(value, 0, 'f', 1);
}

double secondsSince(const QElapsedTimer& clock)
{
    return double(clock.elapsed()) / 1000.0;
}

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo x(a);
    const QFileInfo y(b);
    return x.isFile() && y.isFile() && x.size() == y.size() && x.lastModified() == y.lastModified();
}

QByteArray contentOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(signature::kMaxSignatureTransfer) : QByteArray();
}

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
      index_(locations.packageDir, locations.workstationFile(QStringLiteral("atualizakvr-serial.txt")), trust),
      schedule_(joinPath(locations.packageDir, QStringLiteral("atualizakvr-look.txt")), timing.serviceLook,
                timing.serviceLookSpread.count() >= 0 ? timing.serviceLookSpread
                                                      : LookSchedule::randomSpread(timing.serviceLook))
{
}

PackageDownload::~PackageDownload() = default;

// The whole passage, read top to bottom.
Outcome PackageDownload::run(const QString& version, const QString& installed, Need need, DownloadSink& sink,
                             const Base& base)
{
    indexLooked_ = false;
    indexConfirmed_ = false;
    if (need == Need::Recheck)
        return recheck(version);
    // A withdrawn release is asked about again only when a look is due.
    if (index_.withdrew(version) && !schedule_.due())
        index_.requireNotWithdrawn(version);
    if (std::optional<Outcome> delta = viaDelta(version, installed, base, sink))
        return *delta;
    return bring(version, version, installed, sink);
}

Outcome PackageDownload::bring(const QString& key, const QString& version, const QString& installed,
                               DownloadSink& sink)
{
    const QString package = locations_.packagePath(key);
    const QString url = download::packageUrl(locations_.downloadBase, key);
    chooseRoute(url);
    packagestore::removeOtherParts(package);
    const std::unique_ptr<sharedfolder::Exchange> shared = sharedFolder(key, package, sink);
    // A neighbour's index may spare the service's; the service still says
    // whether it is the latest before anything is taken.
    if (shared)
        takeSharedIndex(shared->folder());
    refreshIndex();
    schedule_.looked();
    if (shared)
        publishSharedIndex(shared->folder());
    requireIndexConfirmed(version);
    index_.requireNotWithdrawn(version);
    if (shared && shared->take())
        return {Source::SharedFolder, 0, {}};
    noteSharedTrouble(shared.get());
    const Outcome outcome = fromService(url, package, sink, shared.get());
    requireListed(package);
    if (shared) {
        shared->publish(package, packagestore::signaturePath(package), {key, version, installed});
        publishSharedIndex(shared->folder());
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
    if (const QString folder = sharedFolderSetting(); platform::isAbsolutePath(folder))
        takeSharedIndex(sharedfolder::Folder(folder));
    if (!index_.index() || !index_.index()->find(version)) {
        refreshIndex();
        schedule_.looked();
    }
    index_.requireNotWithdrawn(version);
    const releaseindex::Index* index = index_.index();
    const releaseindex::Delta* delta = index ? index->delta(base.release, version) : nullptr;
    const releaseindex::Release* release = index ? index->find(version) : nullptr;
    if (!delta || !release)
        return std::nullopt;
    try {
        if (delta->size > release->size / 2)
            throw KvrError(QStringLiteral("its %1 bytes do not save half of the package's %2")
                               .arg(delta->size)
                               .arg(release->size));
        requireBaseAsListed(*delta, base.folder);
        Outcome outcome = bring(releaseindex::deltaKey(base.release, version), version, installed, sink);
        outcome.delta = locations_.packagePath(releaseindex::deltaKey(base.release, version));
        deltaSaid_.clear();
        return outcome;
    } catch (const KvrError& e) {
        sayOnce(deltaSaid_, QStringLiteral("%1 not used: %2; the full package follows").arg(delta->package, e.message()));
        return std::nullopt;
    }
}

void PackageDownload::requireBaseAsListed(const releaseindex::Delta& delta, const QString& folder) const
{
    for (const releaseindex::Relied& file : delta.relies) {
        const QString path = joinPath(folder, file.name);
        const QFileInfo info(path);
        if (!info.isFile() || info.isSymLink() || info.size() != file.size || filehash::sha256(path) != file.sha256)
            throw KvrError(QStringLiteral("the installed \"%1\" is not as %2 has it (changed by hand?)")
                               .arg(file.name, delta.base));
    }
}

QString PackageDownload::identity(const QString& version)
{
    const QString package = locations_.packagePath(version);
    if (QFileInfo(package).isFile())
        return packagestore::identity(package);
    const releaseindex::Index* index = index_.index();
    const releaseindex::Release* release = index ? index->find(version) : nullptr;
    return release ? QStringLiteral("release %1 sha256 %2").arg(version, QString::fromLatin1(release->sha256))
                   : QString();
}

// ---- The release index ----------------------------------------------------------

Outcome PackageDownload::recheck(const QString& version)
{
    if (!schedule_.due()) {
        sayOnce(quietSaid_, QStringLiteral("%1 is installed; the service is asked again at %2")
                                .arg(version, schedule_.next().toLocalTime().toString(QStringLiteral("HH:mm"))));
        return {Source::NotAsked, 0, {}};
    }
    chooseRoute(download::serviceUrl(locations_.downloadBase, releaseindex::signatureName()));
    refreshIndex();
    schedule_.looked();
    quietSaid_.clear();
    // The office's neighbours learn of a withdrawal from the folder too.
    if (const QString folder = sharedFolderSetting(); trust_.required() && platform::isAbsolutePath(folder))
        publishSharedIndex(sharedfolder::Folder(folder));
    if (index_.withdrew(version))
        sayOnce(withdrawnSaid_, QStringLiteral("the maker withdrew %1, installed here: %2; the installation stays")
                                    .arg(version, index_.index()->find(version)->withdrawn));
    return {Source::NotAsked, 0, {}};
}

void PackageDownload::refreshIndex()
{
    // A build without keys cannot tell the maker's index; once a run is enough.
    if (!trust_.required() || std::exchange(indexLooked_, true))
        return;
    const QString signatureFile = index_.candidateSignaturePath();
    const QString indexFile = index_.candidatePath();
    // Nothing of a candidate outlives the look, however it ends.
    struct Candidates {
        QStringList files;
        void remove() const
        {
            for (const QString& file : files) {
                QFile::remove(file);
                QFile::remove(packagestore::validatorsPath(file));
            }
        }
        ~Candidates() { remove(); }
    } candidates{{signatureFile, indexFile}};
    candidates.remove();
    const auto nothing = [](const QString&) {};
    const QString base = locations_.downloadBase;
    if (!fetch(download::serviceUrl(base, releaseindex::signatureName()), signatureFile,
               signature::kMaxSignatureTransfer, nothing, {}, {})) {
        if (notFound_) {  // a service without an index works as before
            sayOnce(noIndexSaid_, QStringLiteral("the service has no release index"));
            // ...but for a workstation that met one, its withdrawals may be what is hidden
            indexConfirmed_ = index_.floor() == 0;
            unconfirmed_ = QStringLiteral("the service has no release index, though this workstation accepted one "
                                          "before");
            return;
        }
        unconfirmed_ = QStringLiteral("its signature could not be fetched: ") + error_;
        kvrlog::event(step_, QStringLiteral("the release index's signature could not be fetched: %1; the index "
                                            "kept stands")
                                 .arg(error_));
        return;
    }
    noIndexSaid_.clear();
    if (index_.candidateIsKept()) {
        indexConfirmed_ = true;
        return;
    }
    if (!fetch(download::serviceUrl(base, releaseindex::fileName()), indexFile, releaseindex::kMaxIndexFile, nothing,
               {}, {})) {
        unconfirmed_ = QStringLiteral("it could not be fetched: ") + error_;
        kvrlog::event(step_,
                      QStringLiteral("the release index could not be fetched: %1; the index kept stands").arg(error_));
        return;
    }
    const KeptIndex::Admission admission = index_.admit(QStringLiteral("the service"));
    if (admission == KeptIndex::Admission::Older)
        throw KvrError(QStringLiteral("The release index %1 from the service is older than the one this workstation "
                                      "accepted before (serial %2): it is not taken")
                           .arg(releaseindex::fileName())
                           .arg(index_.floor()));
    indexConfirmed_ = true;
    if (admission == KeptIndex::Admission::Accepted)
        kvrlog::event(step_, QStringLiteral("%1: serial %2 accepted from the service (releases listed: %3)")
                                 .arg(releaseindex::fileName())
                                 .arg(index_.index()->serial)
                                 .arg(index_.index()->releases.size()));
}

void PackageDownload::requireIndexConfirmed(const QString& version)
{
    // A workstation that never met an index has no withdrawal to miss.
    if (!trust_.required() || indexConfirmed_ || index_.floor() == 0)
        return;
    throw KvrError(QStringLiteral("The maker's release index could not be checked with the service (%1): %2 is not "
                                  "installed before it is")
                       .arg(unconfirmed_, version));
}

void PackageDownload::requireListed(const QString& package)
{
    try {
        index_.requireListed(package, QFileInfo(package).fileName());
    } catch (const KvrError&) {
        packagestore::remove(package);  // fetched anew next time
        throw;
    }
}

void PackageDownload::sayOnce(QString& said, const QString& text)
{
    if (said == text)
        return;
    said = text;
    kvrlog::event(step_, text);
}

// ---- From the service ---------------------------------------------------------

Outcome PackageDownload::fromService(const QString& url, const QString& package, DownloadSink& sink,
                                     sharedfolder::Exchange* shared)
{
    if (trust_.required())  // the signature first: it decides whether a new body is taken
        fetch(url + QStringLiteral(".minisig"), packagestore::pendingSignaturePath(package),
              signature::kMaxSignatureTransfer, [](const QString&) {}, {}, {});  // what it is, the package's check says
    QElapsedTimer clock;
    clock.start();
    const bool fetched = transfer(url, package, sink, shared);
    trust_.settlePendingSignature(package);
    logTransfer(package, url, fetched, secondsSince(clock));
    // A package from an earlier run is good enough when the service fails.
    if (!fetched && !QFileInfo(package).isFile())
        throw KvrError(QStringLiteral("The update package could not be downloaded from %1: %2").arg(url, error_));
    return {Source::Service, fetched ? last_.received : 0, {}};
}

bool PackageDownload::transfer(const QString& url, const QString& path, DownloadSink& sink,
                               sharedfolder::Exchange* shared)
{
    const TransferShown shown(sink);
    const QString name = QFileInfo(path).fileName();
    // A body past the size the index lists is not the file it lists: cut there.
    std::optional<qint64> listed = index_.listedSize(name);
    if (listed && *listed > timing_.maxPackageBytes)
        listed.reset();
    const QString tooLarge = listed ? QStringLiteral("The file is larger than the %1 bytes the release index lists; "
                                                     "the transfer was stopped")
                                          .arg(*listed)
                                    : QString();
    return fetch(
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
    index_.requireListed(body, QFileInfo(package).fileName());
}

bool PackageDownload::fetch(const QString& url, const QString& path, qint64 maxBytes,
                            const download::Acceptance& accept, const download::ProgressReport& progress,
                            const QByteArray& refusalBasis, const QString& tooLarge)
{
    bool fetched = true;
    notFound_ = false;
    try {
        last_ = download::fetch(url, path,
                                {.caBundle = locations_.caBundle,
                                 .connectTimeout = timing_.downloadConnect,
                                 .stallBytesPerSecond = timing_.stallBytesPerSecond,
                                 .stallTime = timing_.stallTime,
                                 .maxBytes = maxBytes,
                                 .tooLarge = tooLarge,
                                 .progress = progress,
                                 .stopped = &platform::stopRequested,
                                 .refusalBasis = refusalBasis,
                                 .proxy = route_,
                                 .passed = [this](const proxy::Passage& p) { passage_ = p; }},
                                accept);
        error_.clear();
    } catch (const download::NotFound& e) {
        error_ = e.message();
        notFound_ = true;
        fetched = false;
    } catch (const KvrError& e) {
        error_ = e.message();
        fetched = false;
    }
    // A proxy that let a request through is tried first from then on.
    if (passage_.reached) {
        route_.prefer(passage_.entry);
        passage_.entry = 0;
        chooser_.worked(route_.entries.first());
    }
    return fetched;
}

void PackageDownload::chooseRoute(const QString& url)
{
    route_ = chooser_.choose(locations_.settingsFile, url);
    passage_ = {};
    // The system is asked once a run: what it said, or that it was slow to say nothing.
    if (route_.lookupSeconds >= 0 && (route_.source == proxy::Route::Source::System || route_.lookupSeconds >= 0.5))
        kvrlog::event(step_, QStringLiteral("proxies for %1: %2").arg(QUrl(url).host(), proxy::listing(route_)),
                      seconds(route_.lookupSeconds));
}

void PackageDownload::logTransfer(const QString& package, const QString& url, bool fetched, double taken) const
{
    const QString way = proxy::describe(route_, passage_);
    if (!fetched) {
        const bool earlier = QFileInfo(package).isFile();
        kvrlog::event(step_,
                      QStringLiteral("%1 failed: %2%3; %4")
                          .arg(url, error_,
                               earlier ? QStringLiteral("; the package of an earlier run is used") : QString(), way),
                      seconds(taken));
        return;
    }
    const QString name = QFileInfo(package).fileName();
    if (last_.notModified) {
        kvrlog::event(step_, name + QStringLiteral(": 304 not modified, ") + way, seconds(taken));
        return;
    }
    QString facts = QStringLiteral("%1: %2 bytes received").arg(name).arg(last_.received);
    if (last_.resumedFrom > 0)
        facts += QStringLiteral(", resumed from %1").arg(last_.resumedFrom);
    if (last_.requests > 1)
        facts += QStringLiteral(", in %1 requests").arg(last_.requests);
    kvrlog::event(step_, facts + QStringLiteral(", ") + way, seconds(taken));
}

// ---- Through the office's shared folder ----------------------------------------

std::unique_ptr<sharedfolder::Exchange> PackageDownload::sharedFolder(const QString& version, const QString& package,
                                                                      DownloadSink& sink)
{
    const QString folder = sharedFolderSetting();
    if (folder.isEmpty())
        return nullptr;
    // Anyone on the network may write there: only what the maker signed is taken.
    if (!trust_.required())
        throw KvrError(QStringLiteral("The setting SharedFolder of [AtualizaKVR] needs a build that trusts the "
                                      "maker's keys: an unsigned package from a shared folder is not taken"));
    if (!platform::isAbsolutePath(folder))
        throw KvrError(
            QStringLiteral("The setting SharedFolder of [AtualizaKVR] is not an absolute path: \"%1\"").arg(folder));
    return std::make_unique<sharedfolder::Exchange>(
        sharedfolder::Folder(folder), version,
        sharedfolder::Exchange::Rules{timing_.sharedStale, timing_.sharedTouch, timing_.sharedWait},
        sharedfolder::Exchange::Hooks{
            [this, folder, version, package] { takeShared(folder, version, package); },
            [this, package, &sink](const sharedfolder::Holder& holder) { waitForHolder(holder.name(), package, sink); },
            [this](const QString& text) { kvrlog::event(step_, text); }});
}

QString PackageDownload::sharedFolderSetting() const
{
    return profile::readString(locations_.settingsFile, QStringLiteral("AtualizaKVR"), QStringLiteral("SharedFolder"),
                               QString());
}

void PackageDownload::takeShared(const QString& path, const QString& version, const QString& package)
{
    QElapsedTimer clock;
    clock.start();
    const sharedfolder::Folder folder(path);
    const QString name = QFileInfo(package).fileName();
    const QString from = QDir::toNativeSeparators(path);
    // Taken in an earlier cycle, and checked then.
    if (sameFile(folder.package(version), package) &&
        sharedfolder::Folder::peek(folder.signature(version), signature::kMaxSignatureTransfer) ==
            contentOf(packagestore::signaturePath(package))) {
        kvrlog::event(step_, QStringLiteral("%1: as in the shared folder %2, nothing to take").arg(name, from),
                      seconds(secondsSince(clock)));
        return;
    }
    // As a body from the service: the signature pending, the body in the
    // part file, accepted, put in place, the signature settled.
    const QString part = packagestore::partPath(package);
    const QString pending = packagestore::pendingSignaturePath(package);
    try {
        sharedfolder::Folder::copyOut(folder.signature(version), pending, signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.package(version), part,
                                      index_.listedSize(name).value_or(timing_.maxPackageBytes));
        accept(part, package);
    } catch (const KvrError&) {
        QFile::remove(part);
        QFile::remove(pending);
        throw;
    }
    // The service's validators describe no package taken from the folder.
    QFile::remove(packagestore::validatorsPath(package));
    QFile::remove(packagestore::validatorsPath(part));
    if (platform::replaceFile(part, package) != 0) {
        QFile::remove(part);
        throw KvrError(QStringLiteral("cannot put \"%1\" in place").arg(QDir::toNativeSeparators(package)));
    }
    trust_.settlePendingSignature(package);
    kvrlog::event(step_,
                  QStringLiteral("%1: %2 bytes from the shared folder %3").arg(name).arg(QFileInfo(package).size()).arg(from),
                  seconds(secondsSince(clock)));
}

// Anyone may write in the folder: an index there is taken only when the
// maker signed it and it is newer than the kept one.
void PackageDownload::takeSharedIndex(const sharedfolder::Folder& folder)
{
    if (!QFileInfo::exists(folder.index()))
        return;
    try {
        sharedfolder::Folder::copyOut(folder.indexSignature(), index_.candidateSignaturePath(),
                                      signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.index(), index_.candidatePath(), releaseindex::kMaxIndexFile);
        if (index_.admit(QStringLiteral("the shared folder")) == KeptIndex::Admission::Accepted)
            kvrlog::event(step_, QStringLiteral("%1: serial %2 accepted from the shared folder")
                                     .arg(releaseindex::fileName())
                                     .arg(index_.index()->serial));
        sharedIndexSaid_.clear();
    } catch (const KvrError& e) {
        QFile::remove(index_.candidatePath());
        QFile::remove(index_.candidateSignaturePath());
        sayOnce(sharedIndexSaid_, QStringLiteral("the shared folder's release index is not taken: %1").arg(e.message()));
    }
}

void PackageDownload::publishSharedIndex(const sharedfolder::Folder& shared)
{
    const releaseindex::Index* kept = index_.index();
    if (!kept)
        return;
    sharedfolder::Folder folder = shared;  // placing the index changes nothing the exchange keeps
    // Its serial counts only once the maker's signature is checked: a forged
    // index claiming a high serial is replaced like a missing one.
    std::optional<qint64> there;
    try {
        sharedfolder::Folder::copyOut(folder.indexSignature(), index_.candidateSignaturePath(),
                                      signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.index(), index_.candidatePath(), releaseindex::kMaxIndexFile);
        there = index_.candidateSerial();
    } catch (const KvrError&) {  // none there, or not a plain file
    }
    QFile::remove(index_.candidatePath());
    QFile::remove(index_.candidateSignaturePath());
    if (there && *there >= kept->serial)
        return;
    try {
        folder.placeIndex(index_.path(), index_.signaturePath());
    } catch (const KvrError& e) {
        kvrlog::event(step_, QStringLiteral("the release index cannot be published in the shared folder: %1")
                                 .arg(e.message()));
    }
}

void PackageDownload::waitForHolder(const QString& computer, const QString& package, DownloadSink& sink) const
{
    sink.waiting(computer, QFileInfo(package).fileName());
    const auto step = std::max(timing_.pauseStep, std::chrono::milliseconds(1));
    pausing::watchingStop(int(std::max<qint64>(1, timing_.sharedPoll / step)), step);
}

void PackageDownload::noteSharedTrouble(const sharedfolder::Exchange* shared)
{
    if (!shared || shared->trouble().isEmpty() || sharedTroubleSaid_)
        return;
    sharedTroubleSaid_ = true;
    kvrlog::event(step_, QStringLiteral("the shared folder cannot be used (%1): this workstation downloads by itself")
                             .arg(shared->trouble()));
}

}  // namespace fetching
