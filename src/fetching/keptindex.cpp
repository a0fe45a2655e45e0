#include "fetching/keptindex.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/log.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace fetching {
namespace {

QByteArray contentOf(const QString& file, qint64 limit)
{
    const platform::ReadResult read = platform::readRegularFile(file, limit);
    return read.error || read.notRegular || read.tooLarge ? QByteArray() : read.bytes;
}

}  // namespace

KeptIndex::KeptIndex(const QString& packageDir, trust::Trust& trust) : dir_(packageDir), trust_(trust) {}

QString KeptIndex::path() const
{
    return joinPath(dir_, releaseindex::fileName());
}

QString KeptIndex::signaturePath() const
{
    return joinPath(dir_, releaseindex::signatureName());
}

QString KeptIndex::candidatePath() const
{
    return path() + QStringLiteral(".new");
}

QString KeptIndex::candidateSignaturePath() const
{
    return signaturePath() + QStringLiteral(".new");
}

bool KeptIndex::candidateIsKept() const
{
    const QByteArray candidate = contentOf(candidateSignaturePath(), signature::kMaxSignatureFile);
    return !candidate.isEmpty() && candidate == contentOf(signaturePath(), signature::kMaxSignatureFile);
}

void KeptIndex::load()
{
    if (loaded_)
        return;
    loaded_ = true;
    index_.reset();
    if (!trust_.required() || !QFileInfo::exists(path()))
        return;
    // Checked again as it stands: a damaged or planted file counts for nothing.
    try {
        if (trust_.verdict(path(), releaseindex::fileName(), signaturePath()) == signature::Verdict::Good)
            index_ = releaseindex::parse(contentOf(path(), releaseindex::kMaxIndexFile));
    } catch (const KvrError&) {
    }
    if (!index_)
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("the release index kept in the package folder does not verify: left aside"));
}

KeptIndex::Admission KeptIndex::admit(const QString& from)
{
    const QString candidate = candidatePath();
    const QString signatureFile = candidateSignaturePath();
    struct Cleanup {
        QString a, b;
        ~Cleanup()
        {
            QFile::remove(a);
            QFile::remove(b);
        }
    } cleanup{candidate, signatureFile};
    const QString refused = QStringLiteral("The release index %1 from %2 is refused: ").arg(releaseindex::fileName(), from);
    const signature::Verdict verdict = trust_.verdict(candidate, releaseindex::fileName(), signatureFile);
    if (verdict != signature::Verdict::Good)
        throw KvrError(refused + signature::refusal(verdict, releaseindex::fileName())
                                     .replace(QStringLiteral("update package"), QStringLiteral("file")));
    releaseindex::Index next;
    try {
        next = releaseindex::parse(contentOf(candidate, releaseindex::kMaxIndexFile));
    } catch (const KvrError& e) {
        throw KvrError(refused + e.message());
    }
    load();
    if (index_ && next.serial <= index_->serial) {
        if (next.serial == index_->serial && contentOf(candidate, releaseindex::kMaxIndexFile) ==
                                                 contentOf(path(), releaseindex::kMaxIndexFile))
            return Admission::Same;
        return Admission::Older;
    }
    // Two renames: a stop between them leaves a pair that does not verify,
    // which the next run sets aside and replaces with the service's index.
    if (platform::replaceFile(signatureFile, signaturePath()) != 0 || platform::replaceFile(candidate, path()) != 0)
        throw KvrError(QStringLiteral("The release index cannot be kept in the package folder"));
    index_ = std::move(next);
    return Admission::Accepted;
}

const releaseindex::Index* KeptIndex::index()
{
    load();
    return index_ ? &*index_ : nullptr;
}

bool KeptIndex::withdrew(const QString& version)
{
    const releaseindex::Index* i = index();
    const releaseindex::Release* r = i ? i->find(version) : nullptr;
    return r && !r->withdrawn.isEmpty();
}

void KeptIndex::requireNotWithdrawn(const QString& version)
{
    if (withdrew(version))
        throw KvrError(QStringLiteral("the maker withdrew %1: %2").arg(version, index()->find(version)->withdrawn));
}

void KeptIndex::requireListed(const QString& file, const QString& name)
{
    const releaseindex::Index* i = index();
    const auto listed = i ? i->listed(name) : std::nullopt;
    if (!listed)
        return;
    const auto& [size, sha256] = *listed;
    const QFileInfo info(file);
    if (info.size() != size)
        throw KvrError(QStringLiteral("The update package %1 has %2 bytes, not the %3 the release index lists")
                           .arg(name)
                           .arg(info.size())
                           .arg(size));
    const qint64 modified = info.lastModified().toMSecsSinceEpoch();
    if (hashed_.file != file || hashed_.size != info.size() || hashed_.modified != modified) {
        const std::optional<QByteArray> hash = filehash::sha256(file);
        if (!hash)
            throw KvrError(QStringLiteral("The update package %1 cannot be read").arg(name));
        hashed_ = {file, info.size(), modified, *hash};
    }
    if (hashed_.sha256 != sha256)
        throw KvrError(QStringLiteral("The update package %1 is not the one the release index lists (its SHA-256 "
                                      "differs)")
                           .arg(name));
}

}  // namespace fetching
