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

#include <optional>
#include <utility>

namespace fetching {

IndexLook::IndexLook(const Locations& locations, const Timing& timing, trust::Trust& trust, ServiceTransfer& service,
                     QString logStep)
    : trust_(trust), service_(service), base_(locations.downloadBase), step_(std::move(logStep)),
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

void IndexLook::recheck(const QString& version, const QString& sharedFolder)
{
    if (!schedule_.due()) {
        quiet_.say(step_, QStringLiteral("%1 is installed; the service is asked again at %2")
                              .arg(version, schedule_.next().toLocalTime().toString(QStringLiteral("HH:mm"))));
        return;
    }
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
        confirmed_ = index_.floor() == 0;
        unconfirmed_ = QStringLiteral("the service has no release index, though this workstation accepted one "
                                      "before");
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
    if (!trust_.required() || confirmed_ || index_.floor() == 0)
        return;
    throw KvrError(QStringLiteral("The maker's release index could not be checked with the service (%1): %2 is not "
                                  "installed before it is")
                       .arg(unconfirmed_, version));
}

void IndexLook::takeShared(const sharedfolder::Folder& folder)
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
        folder.placeIndex(index_.path(), index_.signaturePath());
    } catch (const KvrError& e) {
        kvrlog::event(step_, QStringLiteral("the release index cannot be published in the shared folder: %1")
                                 .arg(e.message()));
    }
}

}  // namespace fetching
