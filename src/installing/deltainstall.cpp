#include "installing/deltainstall.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "installing/layout.h"
#include "installing/patching.h"
#include "installing/record.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <new>

namespace delta {
namespace {

// A patch is never larger than its file by more than this: a larger one the
// maker would have shipped whole.
constexpr qint64 kPatchSlack = 1 << 20;

// A fresh folder of the updater's, removed with what is left in it.
class WorkFolder {
public:
    explicit WorkFolder(const QString& path) : path_(path)
    {
        QDir(path_).removeRecursively();
        if (!QDir().mkpath(path_))
            throw KvrError(QStringLiteral("Cannot create the folder \"%1\"").arg(QDir::toNativeSeparators(path_)));
    }
    ~WorkFolder() { QDir(path_).removeRecursively(); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const QString& path() const { return path_; }

private:
    QString path_;
};

QByteArray readWhole(const QString& path, qint64 limit, const QString& what)
{
    platform::ReadResult read = platform::readRegularFile(path, limit);
    if (read.notRegular)
        throw KvrError(QStringLiteral("%1 is not a plain file").arg(what));
    if (read.tooLarge)
        throw KvrError(QStringLiteral("%1 is larger than %2 bytes").arg(what).arg(limit));
    if (read.error)
        throw KvrError(QStringLiteral("%1 cannot be read: %2").arg(what, platform::describe(read.error)));
    return std::move(read.bytes);
}

QString installedFile(const QString& name)
{
    return QStringLiteral("The installed file \"%1\"").arg(name);
}

void require(filehash::Listed listed, const QString& what)
{
    switch (listed) {
    case filehash::Listed::AsListed:
        return;
    case filehash::Listed::NotAPlainFile:
        throw KvrError(QStringLiteral("%1 is missing or not a plain file").arg(what));
    case filehash::Listed::Different:
        throw KvrError(QStringLiteral("%1 is not as the delta's manifest says (changed since it was installed?)").arg(what));
    }
}

void requireAsListed(const QString& path, qint64 size, const QByteArray& sha256, const QString& what)
{
    require(filehash::compare(path, size, sha256), what);
}

// The new file's SHA-256 shows it is the release's. The old file's is taken
// on the other core as the patch reads it whole, or, where the patch is
// streamed, only when it fails, to say whether the installed file was
// changed: reading a large program once less keeps the delta's install no
// slower than the package's.
void patched(const Entry& e, const QString& deltaFolder, const QString& baseFolder, const QString& staging)
{
    const QString what = installedFile(e.name);
    const QString oldFile = joinPath(baseFolder, e.name);
    require(filehash::compareSize(oldFile, e.oldSize), what);
    const QString patchName = QStringLiteral("The delta's patch \"%1\"").arg(e.patch);
    const QByteArray patch = readWhole(joinPath(deltaFolder, e.patch), e.newSize + kPatchSlack, patchName);
    patching::Applied made;
    try {
        made = patching::applyToFile(e.method, oldFile, e.oldSize, patch, e.newSize, joinPath(staging, e.name));
    } catch (const KvrError& damage) {
        requireAsListed(oldFile, e.oldSize, e.oldSha256, what);
        throw KvrError(QStringLiteral("%1 for \"%2\": %3").arg(patchName, e.name, damage.message()));
    } catch (const std::bad_alloc&) {  // a workstation short of memory takes the full package
        try {
            requireAsListed(oldFile, e.oldSize, e.oldSha256, what);
        } catch (const std::bad_alloc&) {
        }
        throw KvrError(QStringLiteral("Not enough memory to apply %1 for \"%2\"").arg(patchName, e.name));
    }
    if (!made.oldSha256.isEmpty() && made.oldSha256 != e.oldSha256)
        require(filehash::Listed::Different, what);
    if (made.newSha256 != e.newSha256) {
        requireAsListed(oldFile, e.oldSize, e.oldSha256, what);
        throw KvrError(QStringLiteral("%1 does not give \"%2\" as the manifest says").arg(patchName, e.name));
    }
}

void whole(const Entry& e, const QString& deltaFolder, const QString& staging)
{
    const QString from = joinPath(deltaFolder, e.patch);
    requireAsListed(from, e.newSize, e.newSha256, QStringLiteral("The delta's file \"%1\"").arg(e.patch));
    if (!QFile::rename(from, joinPath(staging, e.name)))
        throw KvrError(QStringLiteral("Cannot move \"%1\" into the staging folder").arg(e.name));
}

}  // namespace

Manifest readManifest(const QString& folder)
{
    return parse(readWhole(joinPath(folder, QLatin1String(kManifestName)), kMaxManifest,
                           QStringLiteral("The delta's manifest %1").arg(QLatin1String(kManifestName))));
}

void applyInto(const Manifest& m, const QString& deltaFolder, const QString& baseFolder, const QString& staging)
{
    for (const Entry& e : m.entries) {
        switch (e.action) {
        case Action::Unchanged:
            requireAsListed(joinPath(baseFolder, e.name), e.newSize, e.newSha256, installedFile(e.name));
            break;
        case Action::Patched:
            patched(e, deltaFolder, baseFolder, staging);
            break;
        case Action::Whole:
            whole(e, deltaFolder, staging);
            break;
        case Action::Removed:  // a full package leaves it too
            break;
        }
    }
}

void install(const installation::Package& release, const installation::Target& target,
             const installation::Unpack& unpackDelta)
{
    const installation::Layout l(target.folder);
    const QString base = installation::record::release(target.folder);
    const WorkFolder work(l.delta);
    unpackDelta(joinPath(work.path(), QString()));
    const Manifest m = readManifest(work.path());
    if (m.target != release.release || base.isEmpty() || m.base != base)
        throw KvrError(QStringLiteral("The delta goes from %1 to %2; the installation holds %3 and needs %4")
                           .arg(m.base, m.target, base.isEmpty() ? QStringLiteral("an unrecorded release") : base,
                                release.release));
    installation::install(
        release, m.staged(), target,
        [&](const QString& staging) { applyInto(m, work.path(), target.folder, staging); }, m.kept());
}

}  // namespace delta
