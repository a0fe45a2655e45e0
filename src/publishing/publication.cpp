#include "publishing/publication.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/paths.h"
#include "base/version.h"
#include "fetching/releaseindex.h"
#include "fetching/signature.h"
#include "platform/platform.h"
#include "publishing/deltamaking.h"
#include "fetching/keysfile.h"
#include "publishing/history.h"
#include "publishing/keyrotation.h"
#include "publishing/packing.h"
#include "publishing/signing.h"
#include "publishing/windowsnames.h"
#include "publishing/workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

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

void reach(const Maker& maker, const QString& moment)
{
    if (maker.reached)
        maker.reached(moment);
}

// A publication folder in the release folder would be packed into the
// release: refused before anything is made. Each folder of its path that
// exists is compared as the file system knows it, links and case resolved.
void requireApart(const QString& publicationFolder, const QString& releaseFolder)
{
    const QFileInfo release(releaseFolder);
    for (QString at = QDir::cleanPath(QFileInfo(publicationFolder).absoluteFilePath());;) {
        if (QFileInfo(at).exists() && QFileInfo(at) == release)
            throw KvrError(QStringLiteral("The publication folder %1 is inside the release folder %2: choose one "
                                          "outside it")
                               .arg(named(publicationFolder), named(releaseFolder)));
        const QString up = QFileInfo(at).path();
        if (up == at)
            return;
        at = up;
    }
}

// The publication folder, made when it is not there yet.
QDir requireFolder(const QString& path)
{
    if (path.isEmpty() || !QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw KvrError(QStringLiteral("The publication folder %1 cannot be made").arg(named(path)));
    return QDir(QFileInfo(path).absoluteFilePath());
}

}  // namespace

// One publisher at a time in a folder: two would give two indexes one
// serial, or two keys files one version.
std::unique_ptr<QLockFile> lockFolder(const QDir& folder)
{
    const QString path = folder.filePath(QStringLiteral(".atualizakvr-publicar.lock"));
    if (QFileInfo(path).isSymLink() || (QFileInfo::exists(path) && !QFileInfo(path).isFile()))
        throw KvrError(QStringLiteral("%1 is not the publisher's lock file: remove it").arg(named(path)));
    auto lock = std::make_unique<QLockFile>(path);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError)
        throw KvrError(QStringLiteral("Another atualizakvr-publicar is working in %1: wait for it to end")
                           .arg(named(folder.path())));
    throw KvrError(QStringLiteral("The publication folder %1 cannot be written (its lock file cannot be made)")
                       .arg(named(folder.path())));
}

std::unique_ptr<QLockFile> lockFolder(const QString& folder)
{
    return lockFolder(requireFolder(folder));
}

namespace {

// The maker's key, and the public keys an index this key publishes over may
// be signed with: its own, and the former one after a move to a new key.
struct Keys {
    signing::SecretKey secret;
    QList<signature::PublicKey> accepted;
};

// With a keys file in the folder, the key must be one of its release keys;
// an index signed by any key it ever listed is the maker's.
Keys loadKeys(const Maker& maker)
{
    Keys keys{signing::load(maker.keyFile, maker.password), {}};
    keys.accepted.append(keys.secret.publicKey());
    if (!maker.formerKeyFile.isEmpty())
        keys.accepted.append(signing::loadPublic(maker.formerKeyFile));
    if (const std::optional<keysfile::Keys> listed = keyrotation::latest(maker.folder)) {
        if (!listed->keys.contains(keysfile::lineOf(keys.secret.publicKey())))
            throw KvrError(QStringLiteral("%1 is not a release key of %2 in %3 (add it with --nova-chave)")
                               .arg(named(maker.keyFile), keysfile::fileName(listed->version), named(maker.folder)));
        for (const QString& line : listed->keys + listed->revoked)
            keys.accepted.append(*signature::parseKeys(line)->begin());
    }
    return keys;
}

QString whyNotSigned(signature::Verdict verdict)
{
    switch (verdict) {
    case signature::Verdict::Missing:
        return QStringLiteral("its signature %1 is missing").arg(releaseindex::signatureName());
    case signature::Verdict::UnknownKey:
        return QStringLiteral("another key signed it");
    case signature::Verdict::Unreadable:
        return QStringLiteral("it or its signature cannot be read");
    default:
        return QStringLiteral("its signature does not match it (changed without the key?)");
    }
}

// The index and its signature at those paths must verify with the keys.
void requireSigned(const QString& index, const QString& signatureFile, const Keys& keys)
{
    const signature::Verdict verdict = signature::verifyWithFile(index, releaseindex::fileName(), signatureFile,
                                                                 keys.accepted);
    if (verdict != signature::Verdict::Good)
        throw KvrError(QStringLiteral("%1 is not an index this key signed: %2. Put back the index the service has "
                                      "(after a move to a new key, give the former one with --chave-anterior)")
                           .arg(named(index), whyNotSigned(verdict)));
}

// The index in place, checked before any of its fields is used.
std::optional<releaseindex::Index> loadIndex(const QDir& folder, const Keys& keys)
{
    const QString path = folder.filePath(releaseindex::fileName());
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return std::nullopt;
    const platform::ReadResult read = platform::readRegularFile(path, releaseindex::kMaxIndexFile);
    if (read.error || read.notRegular || read.tooLarge)
        throw KvrError(QStringLiteral("%1 cannot be read as the release index").arg(named(path)));
    requireSigned(path, folder.filePath(releaseindex::signatureName()), keys);
    try {
        return releaseindex::parse(read.bytes);
    } catch (const KvrError& e) {
        throw KvrError(QStringLiteral("%1: %2").arg(named(path), e.message()));
    }
}

// The index in place must be the one the history says was placed last: one
// signed elsewhere (a leaked key's, copied back from the service) is never
// signed anew, nor its serial handed to workstations. An older history keeps
// no SHA-256 of it: then only its serial is checked.
void requirePublishedHere(const QString& indexPath, qint64 serial, const history::History& past,
                          const QString& historyPath)
{
    const QString ours = QStringLiteral("put back the index published here (serial %1); if it is lost, remove %2 too, "
                                        "to begin it again from the index in place once you know that index is yours")
                             .arg(past.serial)
                             .arg(named(historyPath));
    if (serial > past.serial)
        throw KvrError(QStringLiteral("%1 has the serial %2, above the index of serial %3 published here last (%4 says "
                                      "so): it was not published from this folder; %5")
                           .arg(named(indexPath))
                           .arg(serial)
                           .arg(past.serial)
                           .arg(named(historyPath), ours));
    if (serial == past.serial && !past.index.isEmpty() && filehash::sha256(indexPath) != past.index)
        throw KvrError(QStringLiteral("%1 is not the index published here last (%2 keeps its SHA-256): it was not "
                                      "published from this folder; %3")
                           .arg(named(indexPath), named(historyPath), ours));
}

// The history, begun from the index when there is none. An index older than
// the last one placed here, or none where one was, is refused: it would
// lower the serial or drop withdrawals.
history::History loadHistory(const QDir& folder, const std::optional<releaseindex::Index>& index)
{
    const QString file = named(folder.filePath(history::fileName()));
    const QString indexFile = named(folder.filePath(releaseindex::fileName()));
    std::optional<history::History> past = history::load(folder.filePath(history::fileName()));
    if (past && past->serial > 0 && !index)
        throw KvrError(QStringLiteral("%1 is missing, but the index of serial %2 was published here (%3 says so): put "
                                      "back the index the service has")
                           .arg(indexFile)
                           .arg(past->serial)
                           .arg(file));
    if (past && index && index->serial < past->serial)
        throw KvrError(QStringLiteral("%1 has the serial %2, older than the index of serial %3 published here last (%4 "
                                      "says so): put back the index the service has")
                           .arg(indexFile)
                           .arg(index->serial)
                           .arg(past->serial)
                           .arg(file));
    if (past && index)
        requirePublishedHere(folder.filePath(releaseindex::fileName()), index->serial, *past,
                             folder.filePath(history::fileName()));
    history::History h = past.value_or(history::History{});
    if (index) {
        if (!past)
            h.serial = index->serial;
        for (const releaseindex::Release& r : index->releases)
            h.add(r.version, r.sha256);
    }
    return h;
}

// A run stopped among its renames is finished before anything else, once
// its index is known to be the maker's.
void finishStopped(const Maker& maker, const QDir& folder, const Keys& keys)
{
    const std::optional<workfolder::Plan> plan = workfolder::stopped(folder);
    if (!plan)
        return;
    for (const QString& file : plan->place)
        if (!QFileInfo::exists(workfolder::whereIs(folder, file)))
            throw KvrError(QStringLiteral("%1, which a stopped publication was placing, is neither in %2 nor in place: "
                                          "remove that work folder, and publish again")
                               .arg(file, named(folder.filePath(workfolder::name()))));
    if (plan->place.contains(releaseindex::fileName()))
        requireSigned(workfolder::whereIs(folder, releaseindex::fileName()),
                      workfolder::whereIs(folder, releaseindex::signatureName()), keys);
    workfolder::finish(folder, *plan, maker.reached);
    maker.say(QStringLiteral("A publication stopped before its end is finished now in %1").arg(named(folder.path())));
    if (!plan->copy.isEmpty())
        maker.say(QStringLiteral("Copy to the service first: %1").arg(plan->copy.join(QStringLiteral(", "))));
    maker.say(QStringLiteral("Then, last: %1, %2").arg(releaseindex::signatureName(), releaseindex::fileName()));
    if (!plan->remove.isEmpty())
        maker.say(QStringLiteral("Then remove from the service: %1").arg(plan->remove.join(QStringLiteral(", "))));
}

bool signedBy(const QString& file, const QString& name, const signing::SecretKey& key)
{
    return QFileInfo(signatureOf(file)).isFile() &&
           signature::verifyWithFile(file, name, signatureOf(file), {key.publicKey()}) == signature::Verdict::Good;
}

// Files made in the work folder and listed to be placed, in order.
class Staged {
public:
    explicit Staged(workfolder::Work& work) : work_(work) {}
    QString path(const QString& name) const { return work_.path(name); }
    void add(const QString& name) { names_.append(name); }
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
    // Placed already: its signature made anew, by the key in force.
    void signPlaced(const QDir& folder, const QString& name, const signing::SecretKey& key, qint64 now)
    {
        write(path(signatureOf(name)), signing::sign(folder.filePath(name), name, key, now));
        add(signatureOf(name));
    }
    const QStringList& names() const { return names_; }

private:
    workfolder::Work& work_;
    QStringList names_;
};

// The releases first published before the last keep leave the index but for
// withdrawn ones, whose mark stays so that no workstation takes them again;
// their packages go.
QStringList prune(releaseindex::Index& index, int keep, const history::History& past)
{
    std::stable_sort(index.releases.begin(), index.releases.end(),
                     [&past](const releaseindex::Release& a, const releaseindex::Release& b) {
                         return past.rank(a.version) < past.rank(b.version);
                     });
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

// What a file of that name already is to a workstation: a package the index
// lists, or one of a version published before. Empty when none.
QString takenName(const releaseindex::Index& index, const history::History& past, const QString& name)
{
    if (index.listed(name))
        return name;
    for (const releaseindex::Release& r : index.releases)
        if (releaseindex::sameFileName(r.package, name))
            return r.package;
    for (const releaseindex::Delta& d : index.deltas)
        if (releaseindex::sameFileName(d.package, name))
            return d.package;
    for (const auto& [version, sha] : past.versions)
        if (releaseindex::sameFileName(packageFileName(version), name))
            return packageFileName(version);
    return {};
}

// A delta from each release the index keeps straight to the new one, made
// from the new package's own files as unpacked to check it, applied and
// compared in the work folder, signed, and listed with the base's files it
// relies on. One that would not save half the package is not made: no
// workstation would take it; nor one whose name is a release's package.
void makeDeltas(const Maker& maker, releaseindex::Index& index, const releaseindex::Release& release,
                const QString& unpacked, Staged& staged, const QDir& folder, const history::History& past,
                const signing::SecretKey& key, const QStringList& leaving)
{
    for (const releaseindex::Release& base : QList<releaseindex::Release>(index.releases)) {
        if (base.version == release.version || index.delta(base.version, release.version) ||
            leaving.contains(base.package))
            continue;
        const QString name = packageFileName(releaseindex::deltaKey(base.version, release.version));
        if (const QString why = windowsnames::whyNot(name); !why.isEmpty()) {
            maker.say(QStringLiteral("%1: not made, %2").arg(name, why));
            continue;
        }
        if (const QString taken = takenName(index, past, name); !taken.isEmpty()) {
            maker.say(QStringLiteral("%1: not made, a Windows workstation would take it for %2, published here")
                          .arg(name, taken));
            continue;
        }
        const QString basePackage = folder.filePath(base.package);
        if (!QFileInfo(basePackage).isFile() || sha256(basePackage) != base.sha256) {
            maker.say(QStringLiteral("%1: not made, %2 is not in the publication folder as the index lists it")
                          .arg(name, base.package));
            continue;
        }
        const QString baseFolder = staged.path(QStringLiteral("base-") + base.version);
        const QString deltaWork = staged.path(QStringLiteral("delta-") + base.version);
        QDir().mkpath(baseFolder);
        QDir().mkpath(deltaWork);
        progress::at(maker.progress, QStringLiteral("delta from %1: unpacking %2").arg(base.version, base.package), 0, -1);
        extraction::with7zip(basePackage, maker.archivers)(joinPath(baseFolder, QString()));
        const delta::Manifest manifest = deltamaking::make({base.version, baseFolder}, {release.version, unpacked},
                                                           staged.path(name), deltaWork, maker.archivers, maker.progress);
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
        maker.say(QStringLiteral("%1: %2 bytes, applied to %3 and every file compared with what %4 unpacks to")
                      .arg(name)
                      .arg(size)
                      .arg(base.version, release.package));
    }
}

bool sameReleases(const releaseindex::Index& a, const releaseindex::Index& b)
{
    return releaseindex::serialize({1, {}, a.releases, a.deltas, {}, 0}) ==
           releaseindex::serialize({1, {}, b.releases, b.deltas, {}, 0});
}

// The index signed anew, its serial above every one placed here before.
void signIndex(Staged& staged, releaseindex::Index& index, history::History& past, const Maker& maker,
               const signing::SecretKey& key)
{
    if (past.serial >= releaseindex::kMaxSerial)
        throw KvrError(QStringLiteral("The index's serial %1 is the highest a workstation reads: no later index can "
                                      "be published")
                           .arg(past.serial));
    // Only grows, also when the folder was made anew on another computer.
    index.serial = std::min(releaseindex::kMaxSerial, std::max(past.serial + 1, maker.now));
    const QDateTime before = index.made;
    index.made = QDateTime::fromSecsSinceEpoch(maker.now, Qt::UTC);
    index.expires = index.made.addDays(maker.validityDays);
    // A clock set back signs an index the workstations may take as expired.
    if (before.isValid() && index.made < before)
        maker.say(QStringLiteral("Warning: this computer's clock (%1) is before the time the index in place was made "
                                 "(%2): the new one expires on %3; if the clock is wrong, set it right and run "
                                 "--renovar")
                      .arg(index.made.toString(Qt::ISODate), before.toString(Qt::ISODate),
                           index.expires.toString(Qt::ISODate)));
    const std::optional<keysfile::Keys> listed = keyrotation::latest(maker.folder);
    index.keys = listed ? listed->version : 0;
    write(staged.path(releaseindex::fileName()), releaseindex::serialize(index));
    staged.add(releaseindex::fileName());
    staged.sign(releaseindex::fileName(), key, maker.now);
    past.serial = index.serial;
    past.index = sha256(staged.path(releaseindex::fileName()));
}

// The plan: the packages and their signatures, then the index's signature,
// the index, and the history last, which so never runs ahead of the index.
workfolder::Plan planOf(const Staged& staged, const history::History& past, const QString& historyPath,
                        const QStringList& copy, const QStringList& removed)
{
    history::save(past, historyPath);
    workfolder::Plan plan;
    for (const QString& name : staged.names())
        if (!name.startsWith(releaseindex::fileName()))
            plan.place.append(name);
    if (staged.names().contains(releaseindex::fileName()))
        plan.place << releaseindex::signatureName() << releaseindex::fileName();
    plan.place.append(history::fileName());
    plan.remove = removed;
    plan.copy = copy;
    return plan;
}

// What the service must get: every file the new index lists that the index
// before did not list as it is now, with its signature, and every signature
// made anew. A file already in the publication folder is no file the
// service is known to have.
QStringList copyList(const std::optional<releaseindex::Index>& before, const releaseindex::Index& after,
                     const QStringList& staged)
{
    QStringList listed;
    for (const releaseindex::Release& r : after.releases)
        listed.append(r.package);
    for (const releaseindex::Delta& d : after.deltas)
        listed.append(d.package);
    QStringList copy;
    for (const QString& name : listed)
        if (!before || before->listed(name) != after.listed(name))
            copy << name << signatureOf(name);
    for (const QString& name : staged)
        if (!name.startsWith(releaseindex::fileName()) && !copy.contains(name))
            copy.append(name);
    return copy;
}

void sayCopyOrder(const Maker& maker, const QStringList& copy, const QStringList& removed)
{
    if (!copy.isEmpty())
        maker.say(QStringLiteral("Copy to the service first: %1").arg(copy.join(QStringLiteral(", "))));
    maker.say(QStringLiteral("Then, last: %1, %2").arg(releaseindex::signatureName(), releaseindex::fileName()));
    if (!removed.isEmpty())
        maker.say(QStringLiteral("Then remove from the service: %1").arg(removed.join(QStringLiteral(", "))));
}

// A version whose package a workstation would take for another file: a
// delta's, or another version's differing only in case.
void requireOwnName(const releaseindex::Index& index, const history::History& past, const QString& version)
{
    const QString name = packageFileName(version);
    if (const QString why = windowsnames::whyNot(name); !why.isEmpty())
        throw KvrError(QStringLiteral("%1 cannot be a file on a Windows workstation: %2").arg(name, why));
    for (const releaseindex::Delta& d : index.deltas)
        if (releaseindex::sameFileName(d.package, name))
            throw KvrError(QStringLiteral("%1 is the name of a delta the index lists (%2): choose another version")
                               .arg(name, d.package));
    for (const auto& [other, sha] : past.versions)
        if (other != version && releaseindex::sameFileName(packageFileName(other), name))
            throw KvrError(QStringLiteral("%1 differs only in case from %2, published before, and a Windows "
                                          "workstation takes them for one file: choose another version")
                               .arg(version, other));
}

}  // namespace

void publish(const Maker& maker, const QString& version, const QString& releaseFolder)
{
    version::requireSafe(version);
    if (version.isEmpty())
        throw KvrError(QStringLiteral("No version to publish was given"));
    requireApart(maker.folder, releaseFolder);
    packing::releaseFiles(releaseFolder);  // refused before the key's password is asked
    const QDir folder = requireFolder(maker.folder);
    const std::unique_ptr<QLockFile> lock = lockFolder(folder);
    const Keys keys = loadKeys(maker);
    finishStopped(maker, folder, keys);
    const std::optional<releaseindex::Index> before = loadIndex(folder, keys);
    history::History past = loadHistory(folder, before);
    releaseindex::Index index = before.value_or(releaseindex::Index{});
    const QString name = packageFileName(version);
    requireOwnName(index, past, version);
    if (const releaseindex::Release* r = index.find(version); r && !r->withdrawn.isEmpty())
        throw KvrError(QStringLiteral("%1 was withdrawn (%2): publish the release under a new version")
                           .arg(version, r->withdrawn));

    workfolder::Work work(folder);
    Staged staged(work);
    const QString packed = staged.path(name);
    progress::at(maker.progress, QStringLiteral("%1: packing").arg(name), 0, -1);
    packing::pack(releaseFolder, packed, maker.archivers);
    const QString unpacked = staged.path(QStringLiteral("unpacked"));
    QDir().mkpath(unpacked);
    progress::at(maker.progress, QStringLiteral("%1: unpacking again and comparing").arg(name), 0, -1);
    packing::requireSameFiles(packed, releaseFolder, unpacked, maker.archivers);
    maker.say(QStringLiteral("%1: packed and unpacked again, every file as in %2").arg(name, named(releaseFolder)));
    reach(maker, QStringLiteral("checked"));

    const releaseindex::Release release{version, name, QFileInfo(packed).size(), sha256(packed), QString()};
    if (const QByteArray* first = past.sha256(version); first && *first != release.sha256)
        throw KvrError(QStringLiteral("%1 was published before with other contents (%2 says so): publish the changed "
                                      "release under a new version")
                           .arg(version, named(folder.filePath(history::fileName()))));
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
    if (!already || !signedBy(published, name, keys.secret))
        staged.sign(name, keys.secret, maker.now);
    past.add(version, release.sha256);
    if (!index.find(version))
        index.releases.append(release);
    QStringList older = prune(index, maker.keep, past);
    if (!index.find(version))
        throw KvrError(QStringLiteral("%1 was first published before the last %2 releases the index keeps, and would "
                                      "leave it at once: to list it again, keep more with --manter")
                           .arg(version)
                           .arg(maker.keep));
    makeDeltas(maker, index, release, unpacked, staged, folder, past, keys.secret, older);
    older += pruneDeltas(index);
    if (!before || !sameReleases(*before, index))
        signIndex(staged, index, past, maker, keys.secret);

    QStringList removed;
    for (const QString& old : older)
        for (const QString& file : {old, signatureOf(old)})
            if (QFileInfo::exists(folder.filePath(file)))
                removed.append(file);
    if (staged.names().isEmpty() && removed.isEmpty()) {
        maker.say(QStringLiteral("%1 is published already in %2: nothing changed").arg(version, named(folder.path())));
        return;
    }
    const QStringList copy = copyList(before, index, staged.names());
    progress::passLastStop();  // the last moment a stop leaves the folder as it was; the renames then finish
    work.carryOut(planOf(staged, past, work.path(history::fileName()), copy, removed), maker.reached);
    maker.say(QStringLiteral("%1 published in %2 (index serial %3, releases listed: %4)")
                  .arg(version, named(folder.path()))
                  .arg(index.serial)
                  .arg(index.releases.size()));
    for (const QString& file : removed)
        maker.say(QStringLiteral("removed %1 (first published before the last %2 releases)").arg(file).arg(maker.keep));
    sayCopyOrder(maker, copy, removed);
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
    const Keys keys = loadKeys(maker);
    finishStopped(maker, folder, keys);
    const std::optional<releaseindex::Index> before = loadIndex(folder, keys);
    history::History past = loadHistory(folder, before);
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
    workfolder::Work work(folder);
    Staged staged(work);
    signIndex(staged, index, past, maker, keys.secret);
    work.carryOut(planOf(staged, past, work.path(history::fileName()), {}, {}), maker.reached);
    maker.say(QStringLiteral("%1 withdrawn in %2 (index serial %3): %4")
                  .arg(version, indexPath)
                  .arg(index.serial)
                  .arg(reason));
    sayCopyOrder(maker, {}, {});
}

namespace {

// The index in place, for a command that signs it anew as it is.
struct Signed {
    QDir folder;
    std::unique_ptr<QLockFile> lock;
    Keys keys;
    releaseindex::Index index;
    history::History past;
};

Signed indexToSign(const Maker& maker)
{
    const QDir folder = requireFolder(maker.folder);
    std::unique_ptr<QLockFile> lock = lockFolder(folder);
    Keys keys = loadKeys(maker);
    finishStopped(maker, folder, keys);
    const std::optional<releaseindex::Index> before = loadIndex(folder, keys);
    if (!before)
        throw KvrError(QStringLiteral("%1 does not exist: nothing is published there")
                           .arg(named(folder.filePath(releaseindex::fileName()))));
    history::History past = loadHistory(folder, before);
    return {folder, std::move(lock), std::move(keys), *before, std::move(past)};
}

}  // namespace

qint64 lastSerial(const QString& folder)
{
    const QDir dir(folder);
    // A stopped run's history is the one its index goes with.
    const bool stopped = workfolder::stopped(dir).has_value();
    const auto at = [&](const QString& name) { return stopped ? workfolder::whereIs(dir, name) : dir.filePath(name); };
    const std::optional<history::History> past = history::load(at(history::fileName()));
    if (!past && QFileInfo::exists(dir.filePath(releaseindex::fileName())))
        throw KvrError(QStringLiteral("%1 is missing: the serial published last cannot be taken from the index, which "
                                      "the revoked key may have signed. Sign the index anew with --renovar first, "
                                      "once you know it is yours (compare it with your copy)")
                           .arg(named(dir.filePath(history::fileName()))));
    if (!past)
        return 0;
    // Refused before the keys file names the serial, not only when signing.
    const platform::ReadResult read = platform::readRegularFile(at(releaseindex::fileName()), releaseindex::kMaxIndexFile);
    if (!read.error && !read.notRegular && !read.tooLarge) {
        std::optional<qint64> serial;
        try {
            serial = releaseindex::parse(read.bytes).serial;
        } catch (const KvrError&) {  // signing the index anew says what is wrong with it
        }
        if (serial)
            requirePublishedHere(at(releaseindex::fileName()), *serial, *past, at(history::fileName()));
    }
    return past->serial;
}

void renew(const Maker& maker)
{
    Signed s = indexToSign(maker);
    workfolder::Work work(s.folder);
    Staged staged(work);
    signIndex(staged, s.index, s.past, maker, s.keys.secret);
    work.carryOut(planOf(staged, s.past, work.path(history::fileName()), {}, {}), maker.reached);
    maker.say(QStringLiteral("%1 signed anew (index serial %2, expires %3)")
                  .arg(named(s.folder.filePath(releaseindex::fileName())))
                  .arg(s.index.serial)
                  .arg(s.index.expires.toString(Qt::ISODate)));
    sayCopyOrder(maker, {}, {});
}

void resignAll(const Maker& maker)
{
    Signed s = indexToSign(maker);
    workfolder::Work work(s.folder);
    Staged staged(work);
    QStringList listed;
    for (const releaseindex::Release& r : s.index.releases)
        listed.append(r.package);
    for (const releaseindex::Delta& d : s.index.deltas)
        listed.append(d.package);
    for (const QString& name : listed) {
        const QString file = s.folder.filePath(name);
        if (!QFileInfo(file).isFile())
            continue;  // a withdrawn release's package may be gone: nothing to sign
        // Only what the index lists is signed again: a file changed since is not.
        if (s.index.listed(name)->second != sha256(file))
            throw KvrError(QStringLiteral("%1 is not the file the index lists: put back the published one").arg(named(file)));
        staged.signPlaced(s.folder, name, s.keys.secret, maker.now);
    }
    signIndex(staged, s.index, s.past, maker, s.keys.secret);
    QStringList copy;
    for (const QString& name : staged.names())
        if (!name.startsWith(releaseindex::fileName()))
            copy.append(name);
    work.carryOut(planOf(staged, s.past, work.path(history::fileName()), copy, {}), maker.reached);
    maker.say(QStringLiteral("every package the index lists is signed anew with %1 (index serial %2)")
                  .arg(named(maker.keyFile))
                  .arg(s.index.serial));
    sayCopyOrder(maker, copy, {});
}

}  // namespace publication
