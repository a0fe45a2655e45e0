#include "publishing/deltamaking.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/paths.h"
#include "installing/deltainstall.h"
#include "platform/platform.h"
#include "publishing/packing.h"
#include "publishing/patchmaking.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace deltamaking {
namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KvrError(QStringLiteral("%1 cannot be read: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    return file.readAll();
}

QByteArray sha256(const QString& path)
{
    const std::optional<QByteArray> hash = filehash::sha256(path);
    if (!hash)
        throw KvrError(QStringLiteral("%1 cannot be read").arg(QDir::toNativeSeparators(path)));
    return *hash;
}

void write(const QString& path, const QByteArray& bytes)
{
    if (const platform::OsError error = platform::writeNewFile(path, bytes))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(path), platform::describe(error)));
}

QString patchName(qsizetype number, const QString& kind)
{
    return QStringLiteral("%1.%2").arg(number, 4, 10, QLatin1Char('0')).arg(kind);
}

// One file of the target: how the delta gives it, its patch written in patches.
delta::Entry entryFor(const QString& name, const QString& baseFolder, const QString& targetFolder,
                      const QString& patches, qsizetype number)
{
    delta::requirePlainName(name, QStringLiteral("a file of the release"));
    const QString targetPath = joinPath(targetFolder, name), basePath = joinPath(baseFolder, name);
    delta::Entry e;
    e.name = name;
    e.newSize = QFileInfo(targetPath).size();
    e.newSha256 = sha256(targetPath);
    if (QFileInfo(basePath).isFile()) {
        e.oldSize = QFileInfo(basePath).size();
        e.oldSha256 = sha256(basePath);
        if (e.oldSize == e.newSize && e.oldSha256 == e.newSha256)
            return e;  // unchanged
    }
    if (e.oldSize >= 0 && e.oldSize <= delta::kMaxPatchedFile && e.newSize <= delta::kMaxPatchedFile) {
        const QByteArray old = readAll(basePath), now = readAll(targetPath);
        QByteArray patch = patchmaking::zstd(old, now);
        e.method = delta::Method::Zstd;
        if (std::optional<QByteArray> other = patchmaking::bsdiff(old, now); other && other->size() < patch.size()) {
            patch = std::move(*other);
            e.method = delta::Method::Bsdiff;
        }
        if (patch.size() < now.size()) {
            e.action = delta::Action::Patched;
            e.patch = patchName(number, e.method == delta::Method::Zstd ? QStringLiteral("zst") : QStringLiteral("bsdiff"));
            write(joinPath(patches, e.patch), patch);
            return e;
        }
    }
    // New, too large to patch, or changed past what a patch saves: whole,
    // as 7-Zip packs it.
    e.action = delta::Action::Whole;
    e.method = delta::Method::None;
    e.oldSize = -1;
    e.oldSha256.clear();
    e.patch = patchName(number, QStringLiteral("whole"));
    if (!QFile::copy(targetPath, joinPath(patches, e.patch)))
        throw KvrError(QStringLiteral("%1 cannot be copied into the delta").arg(QDir::toNativeSeparators(targetPath)));
    return e;
}

// The delta unpacked as a workstation unpacks it and applied to the base's
// files must give the target's, every one of them and no other.
void requireGivesTarget(const QString& archive, const Release& base, const Release& target, const QString& work,
                        const extraction::Archivers& archivers)
{
    const QString name = QFileInfo(archive).fileName();
    const QString unpacked = joinPath(work, QStringLiteral("unpacked"));
    const QString applied = joinPath(work, QStringLiteral("applied"));
    QDir().mkpath(unpacked);
    QDir().mkpath(applied);
    extraction::with7zip(archive, archivers)(joinPath(unpacked, QString()));
    const delta::Manifest m = delta::readManifest(unpacked);
    delta::applyInto(m, unpacked, base.folder, applied);
    QStringList given;
    for (const installation::File& file : m.staged() + m.kept())
        given << file.name;
    given.sort();
    QStringList wanted = packing::releaseFiles(target.folder);
    wanted.sort();
    if (given != wanted)
        throw KvrError(QStringLiteral("The delta %1 does not give the files of %2").arg(name, target.version));
    for (const installation::File& file : m.staged())
        if (!packing::sameBytes(joinPath(applied, file.name), joinPath(target.folder, file.name)))
            throw KvrError(QStringLiteral("The delta %1 gives %2 with other bytes than %3 has").arg(name, file.name, target.version));
    for (const installation::File& file : m.kept())
        if (!packing::sameBytes(joinPath(base.folder, file.name), joinPath(target.folder, file.name)))
            throw KvrError(QStringLiteral("The delta %1 keeps %2 of %3, which %4 has with other bytes")
                               .arg(name, file.name, base.version, target.version));
}

}  // namespace

delta::Manifest make(const Release& base, const Release& target, const QString& archive, const QString& work,
                     const extraction::Archivers& archivers)
{
    const QString patches = joinPath(work, QStringLiteral("delta"));
    if (!QDir().mkpath(patches))
        throw KvrError(QStringLiteral("%1 cannot be made").arg(QDir::toNativeSeparators(patches)));
    delta::Manifest m{base.version, target.version, {}};
    const QStringList targetFiles = packing::releaseFiles(target.folder);
    for (const QString& name : targetFiles)
        m.entries.append(entryFor(name, base.folder, target.folder, patches, m.entries.size() + 1));
    for (const QString& name : packing::releaseFiles(base.folder))
        if (!targetFiles.contains(name)) {
            const QByteArray old = readAll(joinPath(base.folder, name));
            delta::Entry removed;
            removed.name = name;
            removed.action = delta::Action::Removed;
            removed.oldSize = old.size();
            removed.oldSha256 = filehash::sha256OfBytes(old);
            m.entries.append(removed);
        }
    write(joinPath(patches, QLatin1String(delta::kManifestName)), delta::serialize(m));
    packing::pack(patches, archive, archivers);
    requireGivesTarget(archive, base, target, work, archivers);
    return m;
}

}  // namespace deltamaking
