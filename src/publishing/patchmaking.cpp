#include "publishing/patchmaking.h"

#include "base/kvrerror.h"
#include "installing/patching.h"
#include "installing/pereferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <bzlib.h>
#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace patchmaking {
namespace {

// The new file is diffed this much at a time when the whole old file is
// sorted: its block, its differences and its new bytes are in memory at once.
constexpr qint64 kMaxBlock = qint64(256) << 20;
constexpr qint64 kMinBlock = qint64(64) << 10;
constexpr qint64 kTickEvery = qint64(1) << 20;
// libdivsufsort's 32-bit indexes sort at most this much at once (its 64-bit
// ones would take 9 bytes a byte: past this a window is cheaper).
constexpr qint64 kMaxSorted = (qint64(1) << 31) - 2;

int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < 31 && (qint64(1) << log) < bytes)
        ++log;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::clamp(log, bounds.lowerBound, bounds.upperBound);
}

void check(size_t status, const char* what)
{
    if (ZSTD_isError(status))
        throw KvrError(QStringLiteral("zstd could not %1: %2").arg(QLatin1String(what), QLatin1String(ZSTD_getErrorName(status))));
}

void tell(const Tick& tick, qint64 done, qint64 total)
{
    if (tick)
        tick(done, total);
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

// A block of a patch written a piece at a time, kept compressed.
class Compressed {
public:
    virtual ~Compressed() = default;
    virtual void add(const QByteArray& bytes) = 0;
    virtual QByteArray finish() = 0;
    virtual qint64 size() const = 0;  // compressed so far
};

// bzip2's, as bsdiff's format has it.
class Bzip2 : public Compressed {
public:
    Bzip2()
    {
        std::memset(&stream_, 0, sizeof stream_);
        if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK)
            throw KvrError(QStringLiteral("out of memory for a bsdiff patch"));
    }
    ~Bzip2() override { BZ2_bzCompressEnd(&stream_); }
    Bzip2(const Bzip2&) = delete;
    Bzip2& operator=(const Bzip2&) = delete;

    void add(const QByteArray& bytes) override
    {
        if (!bytes.isEmpty())  // bzip2 takes a call with nothing to add for a fault
            run(bytes.constData(), bytes.size(), BZ_RUN);
    }
    QByteArray finish() override
    {
        run(nullptr, 0, BZ_FINISH);
        return std::move(out_);
    }
    qint64 size() const override { return out_.size(); }

private:
    void run(const char* data, qint64 size, int action)
    {
        for (qint64 done = 0;;) {
            const unsigned piece = unsigned(std::min<qint64>(size - done, 1 << 30));
            stream_.next_in = const_cast<char*>(data ? data + done : nullptr);
            stream_.avail_in = piece;
            int status = BZ_RUN_OK;
            do {
                char buffer[1 << 16];
                stream_.next_out = buffer;
                stream_.avail_out = sizeof buffer;
                status = BZ2_bzCompress(&stream_, action == BZ_FINISH && done + piece == size ? BZ_FINISH : BZ_RUN);
                if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END)
                    throw KvrError(QStringLiteral("bzip2 could not compress a bsdiff block (%1)").arg(status));
                out_.append(buffer, qsizetype(sizeof buffer - stream_.avail_out));
            } while (stream_.avail_in > 0 || (action == BZ_FINISH && status != BZ_STREAM_END));
            done += piece;
            if (done >= size)
                return;
        }
    }

    bz_stream stream_;
    QByteArray out_;
};

// zstd's, for the labelled programs' patch: undone several times faster
// than bzip2's, which the workstation's apply time feels.
class Zstd : public Compressed {
public:
    Zstd()
    {
        if (!context_)
            throw KvrError(QStringLiteral("out of memory for a patch"));
        check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, 19), "set its level");
    }
    void add(const QByteArray& bytes) override { run(bytes, ZSTD_e_continue); }
    QByteArray finish() override
    {
        run(QByteArray(), ZSTD_e_end);
        return std::move(out_);
    }
    qint64 size() const override { return out_.size(); }

private:
    void run(const QByteArray& bytes, ZSTD_EndDirective directive)
    {
        ZSTD_inBuffer from{bytes.constData(), size_t(bytes.size()), 0};
        for (;;) {
            char buffer[1 << 16];
            ZSTD_outBuffer to{buffer, sizeof buffer, 0};
            const size_t left = ZSTD_compressStream2(context_.get(), &to, &from, directive);
            check(left, "make a patch's block");
            out_.append(buffer, qsizetype(to.pos));
            if (directive == ZSTD_e_end ? left == 0 : from.pos == from.size)
                return;
        }
    }

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_{ZSTD_createCCtx(), &ZSTD_freeCCtx};
    QByteArray out_;
};

void appendNumber(QByteArray& to, qint64 value)
{
    unsigned char bytes[8];
    patching::offtout(value, bytes);
    to.append(reinterpret_cast<const char*>(bytes), 8);
}

// The three streams of a patch, and where the old file's position stands
// after the controls written so far.
struct Streams {
    explicit Streams(BlockFormat format)
    {
        for (std::unique_ptr<Compressed>* block : {&control, &diff, &extra})
            *block = format == BlockFormat::Zstd ? std::unique_ptr<Compressed>(std::make_unique<Zstd>())
                                                  : std::make_unique<Bzip2>();
    }
    std::unique_ptr<Compressed> control, diff, extra;
    qint64 oldPosition = 0;
};

std::vector<saidx_t> sortSuffixes(const QByteArray& bytes)
{
    std::vector<saidx_t> sorted(std::size_t(bytes.size()) + 1);
    sorted[0] = saidx_t(bytes.size());
    if (!bytes.isEmpty() &&
        divsufsort(reinterpret_cast<const sauchar_t*>(bytes.constData()), sorted.data() + 1, saidx_t(bytes.size())) != 0)
        throw KvrError(QStringLiteral("libdivsufsort could not sort the old file"));
    return sorted;
}

// Colin Percival's bsdiff 4 over one block of the new file against a piece
// of the old one (from oldStart on): matches extended forwards and backwards
// with more than half their bytes equal; their byte differences, the bytes
// between them and the moves in the old file make the three streams.
void diffBlock(const QByteArray& oldBytes, qint64 oldStart, const std::vector<saidx_t>& sorted, const QByteArray& nowBytes,
               Streams& out, const std::function<void(qint64)>& tick)
{
    const qint64 oldSize = oldBytes.size(), nowSize = nowBytes.size();
    const auto* old = reinterpret_cast<const unsigned char*>(oldBytes.constData());
    const auto* now = reinterpret_cast<const unsigned char*>(nowBytes.constData());
    QByteArray control, diff, extra;
    // The old position carried from the block before, moved into this piece.
    qint64 lastPosition = std::clamp(out.oldPosition - oldStart, qint64(0), oldSize);
    if (oldStart + lastPosition != out.oldPosition) {
        appendNumber(control, 0);
        appendNumber(control, 0);
        appendNumber(control, oldStart + lastPosition - out.oldPosition);
    }
    qint64 scan = 0, length = 0, position = lastPosition, lastScan = 0, lastOffset = lastPosition, ticked = 0;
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
        if (scan - ticked >= kTickEvery) {
            tick(scan);
            ticked = scan;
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
    out.oldPosition = oldStart + lastPosition;
    out.control->add(control);
    out.diff->add(diff);
    out.extra->add(extra);
}

}  // namespace

std::optional<QByteArray> zstd(QByteArrayView old, QByteArrayView now, const Tick& tick,
                               const std::atomic<qint64>* smallest)
{
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context)
        throw KvrError(QStringLiteral("out of memory for a zstd patch"));
    ZSTD_CCtx* c = context.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19), "set its level");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "match over long distances");
    // The window reaches back over the whole old file from the new file's end.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLogFor(old.size() + now.size())), "set its window");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "add a checksum");
    check(ZSTD_CCtx_setPledgedSrcSize(c, (unsigned long long)now.size()), "take the new file's size");
    check(ZSTD_CCtx_refPrefix(c, old.data(), size_t(old.size())), "take the old file");
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(now.size()))), Qt::Uninitialized);
    ZSTD_outBuffer to{out.data(), size_t(out.size()), 0};
    ZSTD_inBuffer from{now.data(), 0, 0};
    // A piece at a time, so that a stop is seen while a large file is made.
    for (;;) {
        from.size = std::min<size_t>(size_t(now.size()), from.pos + size_t(kTickEvery) * 4);
        const bool last = from.size == size_t(now.size());
        const size_t left = ZSTD_compressStream2(c, &to, &from, last ? ZSTD_e_end : ZSTD_e_continue);
        check(left, "make the patch");
        tell(tick, qint64(from.pos), now.size());
        if (smallest && qint64(to.pos) > smallest->load())  // what it wrote stays in it
            return std::nullopt;
        if (last && left == 0)
            break;
        if (to.pos == to.size)
            throw KvrError(QStringLiteral("zstd could not make the patch: it outgrew its bound"));
    }
    out.truncate(qsizetype(to.pos));
    return out;
}

Input Input::bytes(QByteArrayView bytes)
{
    Input in;
    in.bytes_ = bytes;
    in.size_ = bytes.size();
    return in;
}

Input Input::file(const QString& path)
{
    Input in;
    in.path_ = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KvrError(QStringLiteral("%1 cannot be read: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    in.size_ = file.size();
    return in;
}

QByteArray Input::read(qint64 at, qint64 length) const
{
    if (path_.isEmpty())  // no copy: the bytes outlive every use of the input
        return QByteArray::fromRawData(bytes_.data() + at, qsizetype(length));
    QFile file(path_);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly) && file.seek(at)) {
        bytes.resize(qsizetype(length));
        if (file.read(bytes.data(), length) == length)
            return bytes;
    }
    throw KvrError(QStringLiteral("%1 cannot be read: %2").arg(QDir::toNativeSeparators(path_), file.errorString()));
}

Plan planFor(qint64 oldSize, qint64 newSize, qint64 memory)
{
    // Whole: the old file and its suffixes (5 bytes a byte), and a block of
    // the new file with its differences and new bytes (3 bytes a byte).
    const qint64 block = std::clamp(newSize, qint64(1), kMaxBlock);
    if (oldSize * 5 + block * 3 <= memory && oldSize <= kMaxSorted)
        return {true, block, oldSize};
    // Windowed: a window of twice the block, sorted, beside the block: 13
    // bytes a byte of the block.
    const qint64 windowed = std::clamp(memory / 13, kMinBlock, kMaxSorted / 2);
    return {false, windowed, std::min(oldSize, windowed * 2)};
}

std::optional<QByteArray> bsdiff(const Input& old, const Input& now, qint64 memory, const Tick& tick, BlockFormat format)
{
    const qint64 oldSize = old.size(), newSize = now.size();
    if (oldSize == 0)
        return std::nullopt;
    const Plan plan = planFor(oldSize, newSize, memory);
    Streams out(format);
    QByteArray oldBytes;
    std::vector<saidx_t> sorted;
    qint64 oldStart = 0;
    if (plan.wholeOld) {
        tell(tick, 0, newSize);
        oldBytes = old.read(0, oldSize);
        sorted = sortSuffixes(oldBytes);
    }
    for (qint64 start = 0; start < newSize; start += plan.block) {
        tell(tick, start, newSize);
        const QByteArray block = now.read(start, std::min(plan.block, newSize - start));
        if (!plan.wholeOld) {
            // The window where the block's bytes would be had they kept their
            // place in proportion to the file.
            const qint64 centre = qint64(double(start) * double(oldSize) / double(newSize));
            oldStart = std::clamp(centre - (plan.window - plan.block) / 2, qint64(0), oldSize - plan.window);
            oldBytes = QByteArray();
            sorted = {};
            oldBytes = old.read(oldStart, plan.window);
            sorted = sortSuffixes(oldBytes);
        }
        diffBlock(oldBytes, oldStart, sorted, block, out, [&](qint64 done) { tell(tick, start + done, newSize); });
        // A patch as large as the file is never taken, and one past a
        // quarter of the memory would not fit beside the sort: the file goes whole.
        if (out.control->size() + out.diff->size() + out.extra->size() > std::min(newSize, memory / 4))
            return std::nullopt;
    }
    oldBytes = QByteArray();
    sorted = {};
    tell(tick, newSize, newSize);
    const QByteArray control = out.control->finish(), diff = out.diff->finish(), extra = out.extra->finish();
    QByteArray patch(format == BlockFormat::Zstd ? patching::kZstdBlocksMagic : patching::kBsdiffMagic);
    appendNumber(patch, control.size());
    appendNumber(patch, diff.size());
    appendNumber(patch, newSize);
    return patch + control + diff + extra;
}

std::optional<QByteArray> programBsdiff(QByteArrayView old, QByteArrayView now, const Tick& tick)
{
    const std::optional<QByteArray> labelledOld = pereferences::labelled(old);
    if (!labelledOld)
        return std::nullopt;
    const std::optional<QByteArray> labelledNew = pereferences::labelled(now, old);
    if (!labelledNew)
        return std::nullopt;
    // The labelled copies take their share of the memory.
    return bsdiff(Input::bytes(*labelledOld), Input::bytes(*labelledNew),
                  kMemory - labelledOld->size() - labelledNew->size(), tick, BlockFormat::Zstd);
}

}  // namespace patchmaking
