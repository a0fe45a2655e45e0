#include "publishing/patchmaking.h"

#include "base/kvrerror.h"
#include "installing/patching.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace patchmaking {
namespace {

// bsdiff sorts the old file's suffixes: 4 bytes a byte, and a search that
// slows on long repeated runs. Past this, zstd alone makes the patch.
constexpr qint64 kMaxBsdiffOld = qint64(64) << 20;

int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < 31 && (qint64(1) << log) < bytes)
        ++log;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::clamp(log, bounds.lowerBound, bounds.upperBound);
}

// The strongest levels are slow on large files; past a few MiB a middle
// level finds the same long matches against the old file.
int levelFor(qint64 bytes)
{
    return bytes <= (qint64(16) << 20) ? 19 : bytes <= (qint64(128) << 20) ? 12 : 6;
}

void check(size_t status, const char* what)
{
    if (ZSTD_isError(status))
        throw KvrError(QStringLiteral("zstd could not %1: %2").arg(QLatin1String(what), QLatin1String(ZSTD_getErrorName(status))));
}

qint64 matchLength(const unsigned char* a, qint64 aSize, const unsigned char* b, qint64 bSize)
{
    const qint64 n = std::min(aSize, bSize);
    qint64 i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// The longest match of now in old, by binary search over old's sorted
// suffixes (index 0 is the empty suffix).
qint64 search(const std::vector<saidx_t>& sorted, const unsigned char* old, qint64 oldSize, const unsigned char* now,
              qint64 nowSize, qint64& position)
{
    qint64 start = 0, end = oldSize;
    while (end - start >= 2) {
        const qint64 middle = start + (end - start) / 2;
        const qint64 at = sorted[std::size_t(middle)];
        if (std::memcmp(old + at, now, std::size_t(std::min(oldSize - at, nowSize))) < 0)
            start = middle;
        else
            end = middle;
    }
    const qint64 a = sorted[std::size_t(start)], b = sorted[std::size_t(end)];
    const qint64 x = matchLength(old + a, oldSize - a, now, nowSize);
    const qint64 y = matchLength(old + b, oldSize - b, now, nowSize);
    position = x > y ? a : b;
    return std::max(x, y);
}

QByteArray bzip2(const QByteArray& block)
{
    unsigned int size = unsigned(block.size() + block.size() / 100 + 600);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(block.constData()), unsigned(block.size()), 9, 0,
                                 0) != BZ_OK)
        throw KvrError(QStringLiteral("bzip2 could not compress a bsdiff block"));
    out.truncate(qsizetype(size));
    return out;
}

void appendNumber(QByteArray& to, qint64 value)
{
    unsigned char bytes[8];
    patching::offtout(value, bytes);
    to.append(reinterpret_cast<const char*>(bytes), 8);
}

}  // namespace

QByteArray zstd(QByteArrayView old, QByteArrayView now)
{
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context)
        throw KvrError(QStringLiteral("out of memory for a zstd patch"));
    ZSTD_CCtx* c = context.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, levelFor(old.size() + now.size())), "set its level");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "match over long distances");
    // The window reaches back over the whole old file from the new file's end.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLogFor(old.size() + now.size())), "set its window");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "add a checksum");
    check(ZSTD_CCtx_refPrefix(c, old.data(), size_t(old.size())), "take the old file");
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(now.size()))), Qt::Uninitialized);
    const size_t made = ZSTD_compress2(c, out.data(), size_t(out.size()), now.data(), size_t(now.size()));
    check(made, "make the patch");
    out.truncate(qsizetype(made));
    return out;
}

// Colin Percival's bsdiff 4: matches extended forwards and backwards with
// more than half their bytes equal; their byte differences, the bytes
// between them and the moves in the old file make the three blocks.
std::optional<QByteArray> bsdiff(QByteArrayView oldView, QByteArrayView nowView)
{
    const qint64 oldSize = oldView.size(), nowSize = nowView.size();
    if (oldSize == 0 || oldSize > kMaxBsdiffOld)
        return std::nullopt;
    const auto* old = reinterpret_cast<const unsigned char*>(oldView.data());
    const auto* now = reinterpret_cast<const unsigned char*>(nowView.data());
    std::vector<saidx_t> sorted(std::size_t(oldSize) + 1);
    sorted[0] = saidx_t(oldSize);
    if (oldSize > 0 && divsufsort(old, sorted.data() + 1, saidx_t(oldSize)) != 0)
        throw KvrError(QStringLiteral("libdivsufsort could not sort the old file"));

    QByteArray control, diff, extra;
    diff.reserve(qsizetype(nowSize));
    qint64 scan = 0, length = 0, position = 0, lastScan = 0, lastPosition = 0, lastOffset = 0;
    while (scan < nowSize) {
        qint64 oldScore = 0;
        qint64 scsc = scan += length;
        for (; scan < nowSize; ++scan) {
            length = search(sorted, old, oldSize, now + scan, nowSize - scan, position);
            for (; scsc < scan + length; ++scsc)
                if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == now[scsc])
                    ++oldScore;
            if ((length == oldScore && length != 0) || length > oldScore + 8)
                break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == now[scan])
                --oldScore;
        }
        if (length == oldScore && scan != nowSize)
            continue;
        qint64 s = 0, best = 0, forward = 0;
        for (qint64 i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
            if (old[lastPosition + i] == now[lastScan + i])
                ++s;
            ++i;
            if (s * 2 - i > best * 2 - forward) {
                best = s;
                forward = i;
            }
        }
        qint64 backward = 0;
        if (scan < nowSize) {
            s = 0;
            best = 0;
            for (qint64 i = 1; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == now[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - backward) {
                    best = s;
                    backward = i;
                }
            }
        }
        if (lastScan + forward > scan - backward) {
            const qint64 overlap = (lastScan + forward) - (scan - backward);
            s = 0;
            qint64 bestShift = 0, shift = 0;
            for (qint64 i = 0; i < overlap; ++i) {
                if (now[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i])
                    ++s;
                if (now[scan - backward + i] == old[position - backward + i])
                    --s;
                if (s > bestShift) {
                    bestShift = s;
                    shift = i + 1;
                }
            }
            forward += shift - overlap;
            backward -= shift;
        }
        for (qint64 i = 0; i < forward; ++i)
            diff.append(char(now[lastScan + i] - old[lastPosition + i]));
        const qint64 between = (scan - backward) - (lastScan + forward);
        extra.append(reinterpret_cast<const char*>(now + lastScan + forward), qsizetype(between));
        appendNumber(control, forward);
        appendNumber(control, between);
        appendNumber(control, (position - backward) - (lastPosition + forward));
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }

    const QByteArray packedControl = bzip2(control), packedDiff = bzip2(diff), packedExtra = bzip2(extra);
    QByteArray patch("BSDIFF40");
    appendNumber(patch, packedControl.size());
    appendNumber(patch, packedDiff.size());
    appendNumber(patch, nowSize);
    return patch + packedControl + packedDiff + packedExtra;
}

}  // namespace patchmaking
