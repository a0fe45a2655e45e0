#include "publishing/publication.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "fetching/releaseindex.h"
#include "fetching/signature.h"
#include "platform/platform.h"
#include "publishing/deltamaking.h"
#include "publishing/packing.h"
#include "publishing/signing.h"
#include "workstation/locations.h"
#include "workstation/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <optional>

namespace publication {
namespace {

QString named(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString signatureOf(const QString& file)
{
    return file + QStringLiteral(".minisig");
}

QByteArray sha256(const QString& file)
{
    const std::optional<QByteArray> hash = filehash::sha256(file);
    if (!hash)
        throw KvrError(QStringLiteral("%1 cannot be read").arg(named(file)));
    return *hash;
}

void write(const QString& path, const QByteArray& bytes)
{
    if (const platform::OsError error = platform::writeNewFile(path, bytes))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(named(path), platform::describe(error)));
}

// The publication folder, made when it is not there yet.
QDir requireFolder(const QString& path)
{
    if (path.isEmpty() || !QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw KvrError(QStringLiteral("The publication folder %1 cannot be made").arg(named(path)));
    return QDir(QFileInfo(path).absoluteFilePath());
}

// One publisher at a time in a folder: two would give two indexes one serial.
std::unique_ptr<QLockFile> lockFolder(const QDir& folder)
{
    auto lock = std::make_unique<QLockFile>(folder.filePath(QStringLiteral(".atualizakvr-publicar.lock")));
    if (!lock->tryLock(0))
        throw KvrError(QStringLiteral("Another atualizakvr-publicar is working in %1: wait for it to end")
                           .arg(named(folder.path())));
    return lock;
}

std::optional<releaseindex::Index> loadIndex(const QDir& folder)
{
    const QString path = folder.filePath(releaseindex::fileName());
    if (!QFileInfo::exists(path))
        return std::nullopt;
    const platform::ReadResult read = platform::readRegularFile(path, releaseindex::kMaxIndexFile);
    if (read.error || read.notRegular || read.tooLarge)
        throw KvrError(QStringLiteral("%1 cannot be read as the release index").arg(named(path)));
    try {
        return releaseindex::parse(read.bytes);
    } catch (const KvrError& e) {
        throw KvrError(QStringLiteral("%1: %2").arg(named(path), e.message()));
    }
}

bool signedBy(const QString& file, const QString& name, const signing::SecretKey& key)
{
    return QFileInfo(signatureOf(file)).isFile() &&
           signature::verifyWithFile(file, name, signatureOf(file), {key.publicKey()}) == signature::Verdict::Good;
}

// Files made in the work folder, then renamed over their names in the
// publication folder, in the order given: the index last.
class Staged {
public:
    Staged(const QDir& folder, const QString& work) : folder_(folder), work_(work) {}
    QString path(const QString& name) const { return QDir(work_).filePath(name); }
    void add(const QString& name) { names_.append(name); }
    bool isEmpty() const { return names_.isEmpty(); }
    void sign(const QString& name, const signing::SecretKey& key, qint64 now)
    {
        write(path(signatureOf(name)), signing::sign(path(name), name, key, now));
        // Checked as a workstation checks it before anything is placed.
        const signature::Verdict verdict =
            signature::verifyWithFile(path(name), name, path(signatureOf(name)), {key.publicKey()});
        if (verdict != signature::Verdict::Good)
            throw KvrError(signature::refusal(verdict, name));
        add(signatureOf(name));
    }
    void place() const
    {
        for (const QString& name : names_)
            if (const platform::OsError error = platform::replaceFile(path(name), folder_.filePath(name)))
                throw KvrError(QStringLiteral("%1 cannot be put in place: %2")
                                   .arg(named(folder_.filePath(name)), platform::describe(error)));
    }
    const QStringList& names() const { return names_; }

private:
    QDir folder_;
    QString work_;
    QStringList names_;
};

// In the publication folder, so that placing a file is a rename on one volume.
std::unique_ptr<QTemporaryDir> workFolder(const QDir& folder)
{
    auto work = std::make_unique<QTemporaryDir>(folder.filePath(QStringLiteral(".atualizakvr-publicar-XXXXXX")));
    if (!work->isValid())
        throw KvrError(
            QStringLiteral("No work folder can be made in %1: %2").arg(named(folder.path()), work->errorString()));
    return work;
}

// The releases beyond the last keep leave the index but for withdrawn ones,
// whose mark stays so that no workstation takes them again; their packages go.
QStringList prune(releaseindex::Index& index, int keep)
{
    QStringList gone;
    const qsizetype older = std::max<qsizetype>(0, index.releases.size() - keep);
    for (qsizetype i = 0; i < older; ++i)
        gone.append(index.releases[i].package);
    QList<releaseindex::Release> kept;
    for (qsizetype i = 0; i < index.releases.size(); ++i)
        if (i >= older || !index.releases[i].withdrawn.isEmpty())
            kept.append(index.releases[i]);
    index.releases = kept;
    return gone;
}

// The deltas whose base or target left the index go, with their files.
QStringList pruneDeltas(releaseindex::Index& index)
{
    QStringList gone;
    QList<releaseindex::Delta> kept;
    for (const releaseindex::Delta& d : index.deltas) {
        if (index.find(d.base) && index.find(d.target))
            kept.append(d);
        else
            gone.append(d.package);
    }
    index.deltas = kept;
    return gone;
}

// A delta from each release the index keeps straight to the new one, made,
// applied and compared in the work folder, signed, and listed with the
// base's files it relies on. One that would not save half the package is
// not made: no workstation would take it.
void makeDeltas(const Maker& maker, releaseindex::Index& index, const releaseindex::Release& release,
                const QString& releaseFolder, Staged& staged, const QDir& folder, const QString& work,
                const signing::SecretKey& key, const QStringList& leaving)
{
    for (const releaseindex::Release& base : QList<releaseindex::Release>(index.releases)) {
        if (base.version == release.version || index.delta(base.version, release.version) ||
            leaving.contains(base.package))
            continue;
        const QString name = packageFileName(releaseindex::deltaKey(base.version, release.version));
        const QString basePackage = folder.filePath(base.package);
        if (!QFileInfo(basePackage).isFile() || sha256(basePackage) != base.sha256) {
            maker.say(QStringLiteral("%1: not made, %2 is not in the publication folder as the index lists it")
                          .arg(name, base.package));
            continue;
        }
        const QString baseFolder = QDir(work).filePath(QStringLiteral("base-") + base.version);
        const QString deltaWork = QDir(work).filePath(QStringLiteral("delta-") + base.version);
        QDir().mkpath(baseFolder);
        QDir().mkpath(deltaWork);
        extraction::with7zip(basePackage, maker.archivers)(joinPath(baseFolder, QString()));
        const delta::Manifest manifest = deltamaking::make({base.version, baseFolder}, {release.version, releaseFolder},
                                                           staged.path(name), deltaWork, maker.archivers);
        const qint64 size = QFileInfo(staged.path(name)).size();
        if (size > release.size / 2) {
            QFile::remove(staged.path(name));
            maker.say(QStringLiteral("%1: not made, its %2 bytes would not save half of the package's %3")
                          .arg(name)
                          .arg(size)
                          .arg(release.size));
            continue;
        }
        releaseindex::Delta d{base.version, release.version, name, size, sha256(staged.path(name)), {}};
        for (const delta::Entry& e : manifest.entries)
            if (e.reliesOnBase())
                d.relies.append({e.name, e.oldSize, e.oldSha256});
        staged.add(name);
        staged.sign(name, key, maker.now);
        index.deltas.append(d);
        maker.say(QStringLiteral("%1: %2 bytes, applied to %3 and every file compared with %4")
                      .arg(name)
                      .arg(size)
                      .arg(base.version, named(releaseFolder)));
    }
}

bool sameReleases(const releaseindex::Index& a, const releaseindex::Index& b)
{
    return releaseindex::serialize({1, {}, a.releases, a.deltas}) == releaseindex::serialize({1, {}, b.releases, b.deltas});
}

void signIndex(Staged& staged, releaseindex::Index& index, qint64 previousSerial, const Maker& maker,
               const signing::SecretKey& key)
{
    // Only grows, also when the folder was made anew on another computer.
    index.serial = std::max(previousSerial + 1, maker.now);
    index.made = QDateTime::fromSecsSinceEpoch(maker.now, Qt::UTC);
    write(staged.path(releaseindex::fileName()), releaseindex::serialize(index));
    staged.sign(releaseindex::fileName(), key, maker.now);
    staged.add(releaseindex::fileName());  // after its signature: the index last
}

void sayCopyOrder(const Maker& maker, const QStringList& placed, const QStringList& removed)
{
    QStringList first;
    for (const QString& name : placed)
        if (!name.startsWith(releaseindex::fileName()))
            first.append(name);
    if (!first.isEmpty())
        maker.say(QStringLiteral("Copy to the service first: %1").arg(first.join(QStringLiteral(", "))));
    maker.say(QStringLiteral("Then, last: %1, %2").arg(releaseindex::signatureName(), releaseindex::fileName()));
    if (!removed.isEmpty())
        maker.say(QStringLiteral("Then remove from the service: %1").arg(removed.join(QStringLiteral(", "))));
}

}  // namespace

void publish(const Maker& maker, const QString& version, const QString& releaseFolder)
{
    version::requireSafe(version);
    if (version.isEmpty())
        throw KvrError(QStringLiteral("No version to publish was given"));
    packing::releaseFiles(releaseFolder);  // refused before the key's password is asked
    const QDir folder = requireFolder(maker.folder);
    const std::unique_ptr<QLockFile> lock = lockFolder(folder);
    const std::optional<releaseindex::Index> before = loadIndex(folder);
    releaseindex::Index index = before.value_or(releaseindex::Index{});
    const QString name = packageFileName(version);
    if (index.listed(name) && !index.find(version))
        throw KvrError(QStringLiteral("%1 is the name of a delta the index lists: choose another version").arg(name));
    if (const releaseindex::Release* r = index.find(version); r && !r->withdrawn.isEmpty())
        throw KvrError(QStringLiteral("%1 was withdrawn (%2): publish the release under a new version")
                           .arg(version, r->withdrawn));
    const signing::SecretKey key = signing::load(maker.keyFile, maker.password);

    const std::unique_ptr<QTemporaryDir> work = workFolder(folder);
    Staged staged(folder, work->path());
    const QString packed = staged.path(name);
    packing::pack(releaseFolder, packed, maker.archivers);
    const QString check = QDir(work->path()).filePath(QStringLiteral("check"));
    QDir().mkpath(check);
    packing::requireSameFiles(packed, releaseFolder, check, maker.archivers);
    maker.say(QStringLiteral("%1: packed and unpacked again, every file as in %2").arg(name, named(releaseFolder)));

    const releaseindex::Release release{version, name, QFileInfo(packed).size(), sha256(packed), QString()};
    const QString published = folder.filePath(name);
    const bool already = QFileInfo::exists(published);
    if (already && (QFileInfo(published).size() != release.size || sha256(published) != release.sha256))
        throw KvrError(QStringLiteral("%1 is published already with other contents: publish the changed release "
                                      "under a new version")
                           .arg(named(published)));
    if (const releaseindex::Release* listed = index.find(version);
        listed && (listed->size != release.size || listed->sha256 != release.sha256))
        throw KvrError(QStringLiteral("%1 lists %2 with other contents: publish the changed release under a new version")
                           .arg(named(folder.filePath(releaseindex::fileName())), version));
    if (!already)
        staged.add(name);
    if (!already || !signedBy(published, name, key))
        staged.sign(name, key, maker.now);
    if (!index.find(version))
        index.releases.append(release);
    QStringList older = prune(index, maker.keep);
    makeDeltas(maker, index, release, releaseFolder, staged, folder, work->path(), key, older);
    older += pruneDeltas(index);
    if (!before || !sameReleases(*before, index))
        signIndex(staged, index, before ? before->serial : 0, maker, key);

    QStringList removed;
    for (const QString& old : older)
        for (const QString& file : {old, signatureOf(old)})
            if (QFileInfo::exists(folder.filePath(file)))
                removed.append(file);
    if (staged.isEmpty() && removed.isEmpty()) {
        maker.say(QStringLiteral("%1 is published already in %2: nothing changed").arg(version, named(folder.path())));
        return;
    }
    staged.place();
    for (const QString& file : removed)
        if (!QFile::remove(folder.filePath(file)))
            throw KvrError(QStringLiteral("%1 cannot be removed").arg(named(folder.filePath(file))));
    maker.say(QStringLiteral("%1 published in %2 (index serial %3, releases listed: %4)")
                  .arg(version, named(folder.path()))
                  .arg(index.serial)
                  .arg(index.releases.size()));
    for (const QString& file : removed)
        maker.say(QStringLiteral("removed %1 (older than the last %2 releases)").arg(file).arg(maker.keep));
    sayCopyOrder(maker, staged.names(), removed);
}

void withdraw(const Maker& maker, const QString& version, const QString& reason)
{
    version::requireSafe(version);
    if (!releaseindex::isReason(reason))
        throw KvrError(QStringLiteral("The reason to withdraw %1 must be one line of at most %2 characters")
                           .arg(version)
                           .arg(releaseindex::kMaxReason));
    const QDir folder = requireFolder(maker.folder);
    const std::unique_ptr<QLockFile> lock = lockFolder(folder);
    const std::optional<releaseindex::Index> before = loadIndex(folder);
    const QString indexPath = named(folder.filePath(releaseindex::fileName()));
    if (!before)
        throw KvrError(QStringLiteral("%1 does not exist: nothing is published there").arg(indexPath));
    releaseindex::Index index = *before;
    releaseindex::Release* release = index.find(version);
    if (!release)
        throw KvrError(QStringLiteral("%1 does not list %2").arg(indexPath, version));
    if (release->withdrawn == reason) {
        maker.say(QStringLiteral("%1 is withdrawn already: nothing changed").arg(version));
        return;
    }
    release->withdrawn = reason;
    const signing::SecretKey key = signing::load(maker.keyFile, maker.password);
    const std::unique_ptr<QTemporaryDir> work = workFolder(folder);
    Staged staged(folder, work->path());
    signIndex(staged, index, before->serial, maker, key);
    staged.place();
    maker.say(QStringLiteral("%1 withdrawn in %2 (index serial %3): %4")
                  .arg(version, indexPath)
                  .arg(index.serial)
                  .arg(reason));
    sayCopyOrder(maker, staged.names(), {});
}

}  // namespace publication
