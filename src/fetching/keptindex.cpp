#include "fetching/keptindex.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/log.h"
#include "base/wholefile.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace fetching {
namespace {

QByteArray contentOf(const QString& file, qint64 limit)
{
    const platform::ReadResult read = platform::readRegularFile(file, limit);
    return read.error || read.notRegular || read.tooLarge ? QByteArray() : read.bytes;
}

}  // namespace

KeptIndex::KeptIndex(const QString& packageDir, QString serialFile, trust::Trust& trust)
    : dir_(packageDir), serialFile_(std::move(serialFile)), trust_(trust)
{
}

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

QString KeptIndex::placingPath() const
{
    return path() + QStringLiteral(".placing");
}

bool KeptIndex::candidateIsKept()
{
    load();
    const QByteArray candidate = contentOf(candidateSignaturePath(), signature::kMaxSignatureFile);
    return index_ && !candidate.isEmpty() && candidate == contentOf(signaturePath(), signature::kMaxSignatureFile);
}

std::optional<qint64> KeptIndex::candidateSerial()
{
    try {
        const QByteArray content = contentOf(candidatePath(), releaseindex::kMaxIndexFile);
        if (trust_.contentVerdict(content, releaseindex::fileName(), candidateSignaturePath()) == signature::Verdict::Good)
            return releaseindex::parse(content).serial;
    } catch (const KvrError&) {
    }
    return std::nullopt;
}

qint64 KeptIndex::floor()
{
    load();
    // Read as 0 it would let any older index back in; read as too high, none.
    if (!floorDamage_.isEmpty())
        throw KvrError(floorDamage_);
    return floor_;
}

// Written whole by a rename, the file is one serial and a line's end: a file
// cut short, emptied or replaced by anything else is damaged, not missing.
void KeptIndex::readFloor()
{
    floor_ = 0;
    floorDamage_.clear();
    const QFileInfo info(serialFile_);
    if (!info.exists() && !info.isSymLink())
        return;
    const platform::ReadResult read = platform::readRegularFile(serialFile_, 64);
    static const QRegularExpression serial(QStringLiteral("^[0-9]{1,16}\n$"));
    bool whole = !read.error && !read.notRegular && !read.tooLarge && serial.match(QString::fromLatin1(read.bytes)).hasMatch();
    const qint64 value = whole ? read.bytes.trimmed().toLongLong(&whole) : 0;
    if (whole && value <= releaseindex::kMaxSerial) {
        floor_ = value;
        return;
    }
    floorDamage_ = QStringLiteral("\"%1\" is damaged: it must hold the serial of the last release index this workstation "
                                  "accepted; nothing is installed before it is mended")
                       .arg(QDir::toNativeSeparators(serialFile_));
}

void KeptIndex::load()
{
    if (loaded_)
        return;
    loaded_ = true;
    index_.reset();
    if (!trust_.required())
        return;
    readFloor();
    finishPlacing();
    if (!QFileInfo::exists(path()))
        return;
    // Checked again as it stands: a damaged or planted file counts for nothing.
    try {
        const QByteArray content = contentOf(path(), releaseindex::kMaxIndexFile);
        if (trust_.contentVerdict(content, releaseindex::fileName(), signaturePath()) == signature::Verdict::Good)
            index_ = releaseindex::parse(content);
    } catch (const KvrError&) {
    }
    if (!index_) {
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("the release index kept in the package folder does not verify: left aside"));
        return;
    }
    if (index_->serial < floor_) {
        index_.reset();  // put back by hand: what it withdrew may be less than what came since
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("the release index kept in the package folder is older than serial %1, accepted "
                                     "before: left aside")
                          .arg(floor_));
    } else if (index_->serial > floor_ && floorDamage_.isEmpty()) {
        keepFloor(index_->serial);
    }
}

// A new pair goes in by three renames: the index aside, its signature in
// place, the index in place. A stop after the second leaves the new
// signature beside the old index, and the new index aside: put in place here.
void KeptIndex::finishPlacing()
{
    const QString placing = placingPath();
    if (!QFileInfo::exists(placing))
        return;
    try {
        if (QFileInfo(placing).isFile() && !QFileInfo(placing).isSymLink() &&
            trust_.verdict(placing, releaseindex::fileName(), signaturePath()) == signature::Verdict::Good &&
            platform::replaceFile(placing, path()) == 0)
            return;
    } catch (const KvrError&) {
    }
    // The stop came before the signature moved: the old pair stands. What
    // else stands under the name (a folder) goes too, or nothing is kept again.
    if (QFileInfo(placing).isDir() && !QFileInfo(placing).isSymLink())
        QDir(placing).removeRecursively();
    else
        QFile::remove(placing);
}

bool KeptIndex::keepFloor(qint64 serial)
{
    floor_ = serial;
    if (wholefile::replace(serialFile_, QByteArray::number(serial) + '\n') != 0) {
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("the release index's serial cannot be kept in \"%1\"")
                          .arg(QDir::toNativeSeparators(serialFile_)));
        return false;
    }
    return true;
}

void KeptIndex::resetFloor(qint64 serial)
{
    // Not kept, the reset would be lost with the keys version recorded after
    // it: the walk stops, and the next look takes the revocation again.
    if (!keepFloor(serial))
        throw KvrError(QStringLiteral("A release key was revoked, but the release index's serial cannot be kept in "
                                      "\"%1\"; the next look tries again")
                           .arg(QDir::toNativeSeparators(serialFile_)));
    kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                  QStringLiteral("a release key was revoked: the release index's serial kept is now %1").arg(serial));
    loaded_ = false;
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
    // Read once: the bytes checked are the bytes taken.
    const QByteArray content = contentOf(candidate, releaseindex::kMaxIndexFile);
    const signature::Verdict verdict = trust_.contentVerdict(content, releaseindex::fileName(), signatureFile);
    if (verdict != signature::Verdict::Good)
        throw KvrError(refused + signature::refusal(verdict, releaseindex::fileName())
                                     .replace(QStringLiteral("update package"), QStringLiteral("file")));
    releaseindex::Index next;
    try {
        next = releaseindex::parse(content);
    } catch (const KvrError& e) {
        throw KvrError(refused + e.message());
    }
    load();
    floor();  // a damaged record of it takes nothing
    // The serial accepted last, met again without its index (the package
    // folder cleaned), is that index: taken again. Below it, never.
    if (index_ && next.serial == index_->serial && content == contentOf(path(), releaseindex::kMaxIndexFile))
        return Admission::Same;
    if (next.serial < floor_ || (index_ && next.serial == floor_))
        return Admission::Older;
    // See finishPlacing: whenever a stop comes, the names hold a pair that verifies.
    const std::pair<QString, QString> renames[] = {
        {candidate, placingPath()}, {signatureFile, signaturePath()}, {placingPath(), path()}};
    for (const auto& [source, to] : renames)
        if (const platform::OsError error = platform::replaceFile(source, to))
            throw KvrError(QStringLiteral("The release index cannot be kept in the package folder: \"%1\" cannot be "
                                          "replaced (%2)")
                               .arg(QDir::toNativeSeparators(to), platform::describe(error)));
    index_ = std::move(next);
    keepFloor(index_->serial);
    return Admission::Accepted;
}

const releaseindex::Index* KeptIndex::index()
{
    load();
    return index_ ? &*index_ : nullptr;
}

std::optional<qint64> KeptIndex::listedSize(const QString& name)
{
    const releaseindex::Index* i = index();
    const auto listed = i ? i->listed(name) : std::nullopt;
    return listed ? std::optional<qint64>(listed->first) : std::nullopt;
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
