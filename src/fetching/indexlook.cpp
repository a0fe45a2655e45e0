#include "fetching/indexlook.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/packagestore.h"
#include "fetching/releaseindex.h"
#include "fetching/sharedfolder.h"
#include "fetching/signature.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>

namespace fetching {

IndexLook::IndexLook(const Locations& locations, const Timing& timing, trust::Trust& trust, ServiceTransfer& service,
                     QString logStep)
    : trust_(trust), service_(service), base_(locations.downloadBase), clockShift_(timing.clockShift),
      step_(std::move(logStep)),
      index_(locations.packageDir, locations.workstationFile(QStringLiteral("atualizakvr-serial.txt")), trust),
      schedule_(joinPath(locations.packageDir, QStringLiteral("atualizakvr-look.txt")), timing.serviceLook,
                timing.serviceLookSpread.count() >= 0 ? timing.serviceLookSpread
                                                      : LookSchedule::randomSpread(timing.serviceLook))
{
}

void IndexLook::beginRun()
{
    looked_ = false;
    confirmed_ = false;
}

void IndexLook::look()
{
    refresh();
    schedule_.looked();
}

QString IndexLook::recheck(const QString& version, const QString& sharedFolder)
{
    if (schedule_.due())
        lookAgain(version, sharedFolder);
    else
        quiet_.say(step_, QStringLiteral("%1 is installed; the service is asked again at %2")
                              .arg(version, schedule_.next().toLocalTime().toString(QStringLiteral("HH:mm"))));
    // Nothing to install now, but the next release could not be: said once
    // in the log, and in the workstation's row at every cycle.
    const QString stale = trust_.required() ? expiry() : QString();
    if (stale.isEmpty())
        expired_.clear();
    else
        expired_.say(step_, QStringLiteral("%1: %2 stays installed, and no later release is installed before the "
                                           "maker signs the index anew")
                                .arg(stale, version));
    return stale;
}

void IndexLook::lookAgain(const QString& version, const QString& sharedFolder)
{
    service_.chooseRoute(download::serviceUrl(base_, releaseindex::signatureName()));
    look();
    quiet_.clear();
    // The office's neighbours learn of a withdrawal from the folder too.
    if (trust_.required() && platform::isAbsolutePath(sharedFolder))
        publishShared(sharedfolder::Folder(sharedFolder));
    if (index_.withdrew(version))
        withdrawn_.say(step_, QStringLiteral("the maker withdrew %1, installed here: %2; the installation stays")
                                  .arg(version, index_.index()->find(version)->withdrawn));
}

void IndexLook::refresh()
{
    // A build without keys cannot tell the maker's index; once a run is enough.
    if (!trust_.required() || std::exchange(looked_, true))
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
    try {
        service_.fetch(download::serviceUrl(base_, releaseindex::signatureName()), signatureFile,
                       signature::kMaxSignatureTransfer, nothing);
    } catch (const download::NotFound&) {  // a service without an index works as before
        noIndex_.say(step_, QStringLiteral("the service has no release index"));
        // ...but for a workstation that met one, its withdrawals may be what is hidden
        confirmed_ = !metTheMaker();
        unconfirmed_ = index_.floor() != 0
                           ? QStringLiteral("the service has no release index, though this workstation accepted one "
                                            "before")
                           : QStringLiteral("the service has no release index, though this workstation follows the "
                                            "maker's keys file");
        return;
    } catch (const KvrError& e) {
        unconfirmed_ = QStringLiteral("its signature could not be fetched: ") + e.message();
        kvrlog::event(step_, QStringLiteral("the release index's signature could not be fetched: %1; the index "
                                            "kept stands")
                                 .arg(e.message()));
        return;
    }
    noIndex_.clear();
    if (index_.candidateIsKept()) {
        confirmed_ = true;
        return;
    }
    try {
        service_.fetch(download::serviceUrl(base_, releaseindex::fileName()), indexFile, releaseindex::kMaxIndexFile,
                       nothing);
    } catch (const KvrError& e) {
        unconfirmed_ = QStringLiteral("it could not be fetched: ") + e.message();
        kvrlog::event(step_, QStringLiteral("the release index could not be fetched: %1; the index kept stands")
                                 .arg(e.message()));
        return;
    }
    walkKeys(fromService(), QStringLiteral("the service"));
    const KeptIndex::Admission admission = index_.admit(QStringLiteral("the service"));
    if (admission == KeptIndex::Admission::Older)
        throw KvrError(QStringLiteral("The release index %1 from the service is older than the one this workstation "
                                      "accepted before (serial %2): it is not taken")
                           .arg(releaseindex::fileName())
                           .arg(index_.floor()));
    confirmed_ = true;
    if (admission == KeptIndex::Admission::Accepted)
        kvrlog::event(step_, QStringLiteral("%1: serial %2 accepted from the service (releases listed: %3)")
                                 .arg(releaseindex::fileName())
                                 .arg(index_.index()->serial)
                                 .arg(index_.index()->releases.size()));
}

void IndexLook::requireConfirmed(const QString& version)
{
    // A workstation that never met an index has no withdrawal to miss.
    if (!trust_.required() || !metTheMaker())
        return;
    if (!confirmed_)
        throw KvrError(QStringLiteral("The maker's release index could not be checked with the service (%1): %2 is "
                                      "not installed before it is")
                           .arg(unconfirmed_, version));
    requireCurrent();
}

bool IndexLook::metTheMaker()
{
    // A maker with a keys file publishes an index: with the serial kept
    // here lost, a service hiding it must not pass for one that never had it.
    if (index_.floor() != 0)
        return true;
    KeyChain* chain = trust_.chain();
    return chain && chain->current().version > 0;
}

void IndexLook::siteClockIs(const QDateTime& site)
{
    siteOffsetMs_.reset();
    if (site.isValid())
        siteOffsetMs_ = QDateTime::currentDateTimeUtc().addSecs(clockShift_.count()).msecsTo(site);
}

QDateTime IndexLook::now() const
{
    const QDateTime here = QDateTime::currentDateTimeUtc().addSecs(clockShift_.count());
    if (!siteOffsetMs_)
        return here;
    return std::max(here, here.addMSecs(*siteOffsetMs_).addDays(-1));
}

namespace {
QString when(const QDateTime& moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}
}  // namespace

QString IndexLook::expiry()
{
    const QDateTime at = now();
    if (KeyChain* chain = trust_.chain(); chain && chain->current().version > 0 && at > chain->current().expires)
        return QStringLiteral("the maker's keys file %1 expired on %2")
            .arg(keysfile::fileName(chain->current().version), when(chain->current().expires));
    const releaseindex::Index* kept = index_.index();
    if (kept && kept->expires.isValid() && at > kept->expires)
        return QStringLiteral("the release index expired on %1").arg(when(kept->expires));
    return QString();
}

void IndexLook::requireCurrent()
{
    if (const QString stale = expiry(); !stale.isEmpty())
        throw KeptBack(stale);
}

KeyChain::Source IndexLook::fromService()
{
    return [this](const QString& name, const QString& to) {
        QFile::remove(to);
        try {
            service_.fetch(download::serviceUrl(base_, name), to, signature::kMaxSignatureTransfer, [](const QString&) {});
        } catch (const download::NotFound&) {
            QFile::remove(packagestore::validatorsPath(to));
            return false;
        }
        QFile::remove(packagestore::validatorsPath(to));
        return true;
    };
}

void IndexLook::walkKeys(const KeyChain::Source& source, const QString& from)
{
    KeyChain* chain = trust_.chain();
    if (!chain)
        return;
    bool due = chain->behind();
    const signature::Verdict verdict =
        trust_.verdict(index_.candidatePath(), releaseindex::fileName(), index_.candidateSignaturePath());
    if (verdict == signature::Verdict::UnknownKey) {
        due = true;
    } else if (verdict == signature::Verdict::Good) {
        try {  // read only once its signature is checked
            const platform::ReadResult read = platform::readRegularFile(index_.candidatePath(), releaseindex::kMaxIndexFile);
            due = due || releaseindex::parse(read.bytes).keys > chain->current().version;
        } catch (const KvrError&) {  // admitting it says what is wrong
        }
    }
    if (!due)
        return;
    const auto revoked = [this](qint64 serial) { index_.resetFloor(serial); };
    try {
        chain->walk(source, revoked);
    } catch (const KvrError& e) {
        trust_.forgetChecks();
        index_.reload();
        throw KvrError(QStringLiteral("The maker's keys file from %1 is refused: %2").arg(from, e.message()));
    }
    trust_.forgetChecks();
    index_.reload();
}

void IndexLook::takeShared(const sharedfolder::Folder& folder)
{
    if (!QFileInfo::exists(folder.index()))
        return;
    try {
        sharedfolder::Folder::copyOut(folder.indexSignature(), index_.candidateSignaturePath(),
                                      signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.index(), index_.candidatePath(), releaseindex::kMaxIndexFile);
        walkKeys(
            [&folder](const QString& name, const QString& to) {
                const QString there = joinPath(folder.path(), name);
                if (!QFileInfo::exists(there) && !QFileInfo(there).isSymLink())
                    return false;
                sharedfolder::Folder::copyOut(there, to, signature::kMaxSignatureTransfer);
                return true;
            },
            QStringLiteral("the shared folder"));
        if (index_.admit(QStringLiteral("the shared folder")) == KeptIndex::Admission::Accepted)
            kvrlog::event(step_, QStringLiteral("%1: serial %2 accepted from the shared folder")
                                     .arg(releaseindex::fileName())
                                     .arg(index_.index()->serial));
        sharedIndex_.clear();
    } catch (const KvrError& e) {
        QFile::remove(index_.candidatePath());
        QFile::remove(index_.candidateSignaturePath());
        sharedIndex_.say(step_, QStringLiteral("the shared folder's release index is not taken: %1").arg(e.message()));
    }
}

void IndexLook::publishShared(const sharedfolder::Folder& shared)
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
        // The keys file's versions first: a neighbour walks them to the index's key.
        if (KeyChain* chain = trust_.chain())
            for (const QString& name : chain->keptFiles())
                folder.placeIfMissing(chain->keptPath(name), name);
        folder.placeIndex(index_.path(), index_.signaturePath());
    } catch (const KvrError& e) {
        kvrlog::event(step_, QStringLiteral("the release index cannot be published in the shared folder: %1")
                                 .arg(e.message()));
    }
}

}  // namespace fetching
