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
      service_(locations, timing, step_), index_(locations, timing, trust, service_, step_)
{
}

PackageDownload::~PackageDownload() = default;

// The whole passage, read top to bottom.
Outcome PackageDownload::run(const QString& version, const QString& installed, Need need, DownloadSink& sink,
                             const Base& base)
{
    index_.beginRun();
    if (need == Need::Recheck) {
        index_.recheck(version, sharedFolderSetting());
        return {Source::NotAsked, 0, {}};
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
    const std::unique_ptr<sharedfolder::Exchange> shared = sharedFolder(key, package, sink);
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
        return {Source::SharedFolder, 0, {}};
    noteSharedTrouble(shared.get());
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
    if (const QString folder = sharedFolderSetting(); platform::isAbsolutePath(folder))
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
    return {Source::Service, failure ? 0 : service_.last().received, {}};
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
                      kvrlog::seconds(kvrlog::secondsSince(clock)));
        return;
    }
    // As a body from the service: the signature pending, the body in the
    // part file, accepted, put in place, the signature settled.
    const QString part = packagestore::partPath(package);
    const QString pending = packagestore::pendingSignaturePath(package);
    try {
        sharedfolder::Folder::copyOut(folder.signature(version), pending, signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.package(version), part,
                                      index_.kept().listedSize(name).value_or(timing_.maxPackageBytes));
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
                  kvrlog::seconds(kvrlog::secondsSince(clock)));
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
