#include "publishing/deltamaking.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "base/paths.h"
#include "installing/deltainstall.h"
#include "installing/pereferences.h"
#include "platform/platform.h"
#include "publishing/packing.h"
#include "publishing/patchmaking.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <utility>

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

// Programs up to this size get two bsdiff sorts at once (8 bytes a byte
// each, beside the files and their labelled copies), well within
// patchmaking::kMemory.
constexpr qint64 kTogether = qint64(256) << 20;

// A patch made, told to the methods still at work: they give up past it.
void tellMade(std::atomic<qint64>& smallest, const std::optional<QByteArray>& patch)
{
    for (qint64 was = smallest.load(); patch && patch->size() < was && !smallest.compare_exchange_weak(was, patch->size());)
        ;
}

// The smallest patch of a changed file, and its method; on a tie the first
// of zstd's, bsdiff's and the labelled one, the quicker to apply. zstd's is
// the slowest to make and seldom the smallest on programs, so it comes last
// on its core and gives up past a patch already made. For a file the updater
// applies in memory: bsdiff's on this core, zstd's on the other; for two
// x86-64 programs, the labelled programs' bsdiff (pereferences) here, the
// plain one then zstd's on the other, or, where two sorts would not fit,
// zstd's alone there and the plain one after the labelled one here. Larger
// files get bsdiff's alone, read from the disk.
std::pair<QByteArray, delta::Method> smallerPatch(const QString& basePath, const QString& targetPath,
                                                  qint64 oldSize, qint64 newSize, const patchmaking::Tick& tick)
{
    using patchmaking::Input;
    if (oldSize > delta::kMaxZstdFile || newSize > delta::kMaxZstdFile) {
        std::optional<QByteArray> patch = patchmaking::bsdiff(Input::file(basePath), Input::file(targetPath),
                                                              patchmaking::kMemory, tick);
        return {patch.value_or(QByteArray()), patch ? delta::Method::Bsdiff : delta::Method::None};
    }
    const QByteArray old = readAll(basePath), now = readAll(targetPath);
    const bool program = pereferences::isProgram(old) && pereferences::isProgram(now);
    const bool together = !program || std::max(oldSize, newSize) <= kTogether;
    std::atomic<qint64> smallest = std::numeric_limits<qint64>::max();
    // The other core's work ends with a stop, or with this core's failure.
    const patchmaking::Tick going = [&](qint64, qint64) {
        progress::requireGoing();
        if (smallest.load() < 0)
            throw KvrError(QStringLiteral("a patch beside it failed"));
    };
    std::optional<QByteArray> plain;
    auto makePlain = [&](const patchmaking::Tick& told) {
        plain = patchmaking::bsdiff(Input::bytes(old), Input::bytes(now), patchmaking::kMemory, told);
        tellMade(smallest, plain);
    };
    std::future<std::optional<QByteArray>> zstd = std::async(std::launch::async, [&] {
        if (together && program)
            makePlain(going);
        return patchmaking::zstd(old, now, going, &smallest);
    });
    // Were a patch made here to fail, the other core's work is given up, and
    // zstd's future waits for its thread before old and now go.
    struct GiveUpOnFailure {
        std::atomic<qint64>& told;
        int failing = std::uncaught_exceptions();
        ~GiveUpOnFailure()
        {
            if (std::uncaught_exceptions() > failing)
                told = -1;
        }
    } giveUp{smallest};
    std::optional<QByteArray> labelled;
    if (program) {
        labelled = patchmaking::programBsdiff(old, now, tick);
        tellMade(smallest, labelled);
    }
    if (!(together && program))
        makePlain(tick);
    std::optional<QByteArray> byZstd = zstd.get();  // plain is written there too
    std::pair<QByteArray, delta::Method> made{QByteArray(), delta::Method::None};
    for (auto [patch, method] : {std::pair{std::move(byZstd), delta::Method::Zstd}, std::pair{std::move(plain), delta::Method::Bsdiff},
                                 std::pair{std::move(labelled), delta::Method::PeBsdiff}})
        if (patch && (made.second == delta::Method::None || patch->size() < made.first.size()))
            made = {std::move(*patch), method};
    return made;
}

// One file of the target: how the delta gives it, its patch written in patches.
delta::Entry entryFor(const QString& name, const QString& baseFolder, const QString& targetFolder,
                      const QString& patches, qsizetype number, const QString& step, const progress::Show& show)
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
    if (e.oldSize > 0) {
        const QString what = QStringLiteral("%1: %2").arg(step, name);
        auto [patch, method] = smallerPatch(basePath, targetPath, e.oldSize, e.newSize, [&](qint64 done, qint64 total) {
            progress::at(show, what, done, total);
        });
        if (method != delta::Method::None && patch.size() < e.newSize) {
            e.action = delta::Action::Patched;
            e.method = method;
            e.patch =
                patchName(number, method == delta::Method::Zstd ? QStringLiteral("zst") : delta::methodName(method));
            write(joinPath(patches, e.patch), patch);
            return e;
        }
    }
    // New, empty before, or changed past what a patch saves: whole,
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
                     const extraction::Archivers& archivers, const progress::Show& show)
{
    const QString step = QStringLiteral("delta from %1").arg(base.version);
    const QString patches = joinPath(work, QStringLiteral("delta"));
    if (!QDir().mkpath(patches))
        throw KvrError(QStringLiteral("%1 cannot be made").arg(QDir::toNativeSeparators(patches)));
    delta::Manifest m{base.version, target.version, {}};
    const QStringList targetFiles = packing::releaseFiles(target.folder);
    for (const QString& name : targetFiles)
        m.entries.append(entryFor(name, base.folder, target.folder, patches, m.entries.size() + 1, step, show));
    for (const QString& name : packing::releaseFiles(base.folder))
        if (!targetFiles.contains(name)) {
            delta::Entry removed;
            removed.name = name;
            removed.action = delta::Action::Removed;
            removed.oldSize = QFileInfo(joinPath(base.folder, name)).size();
            removed.oldSha256 = sha256(joinPath(base.folder, name));
            m.entries.append(removed);
        }
    write(joinPath(patches, QLatin1String(delta::kManifestName)), delta::serialize(m));
    progress::at(show, QStringLiteral("%1: packing").arg(step), 0, -1);
    packing::pack(patches, archive, archivers);
    progress::at(show, QStringLiteral("%1: unpacking, applying and comparing").arg(step), 0, -1);
    requireGivesTarget(archive, base, target, work, archivers);
    return m;
}

}  // namespace deltamaking
