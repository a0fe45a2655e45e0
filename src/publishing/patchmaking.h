#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

// The patch methods of a delta, made: each gives what the updater's
// patching applies to the old file to get the new one.
namespace patchmaking {

// Told how far a patch is (bytes of the new file done, of total); it may
// throw to end the making, as a stop does.
using Tick = std::function<void(qint64 done, qint64 total)>;

// The memory one file's bsdiff patch may take by default: its old file's
// sorted suffixes are 4 bytes a byte besides the byte itself.
constexpr qint64 kMemory = qint64(6) << 30;

// zstd's patch-from at its strongest level short of the ultra ones (which
// only widen the window, set here anyway): the new file compressed with the
// old one as its window's start, long-distance matching on. The updater
// applies it in memory, so the publisher offers it for files up to
// delta::kMaxZstdFile. None once what it wrote passes *smallest, the
// smallest patch of the file made so far (another thread's): at its level it
// is the slowest method, and on programs it seldom wins.
std::optional<QByteArray> zstd(QByteArrayView old, QByteArrayView now, const Tick& tick = {},
                               const std::atomic<qint64>* smallest = nullptr);

// A file to diff: in memory, or read from the disk a piece at a time.
class Input {
public:
    static Input bytes(QByteArrayView bytes);
    // KvrError when it cannot be opened.
    static Input file(const QString& path);
    qint64 size() const { return size_; }
    // length bytes from at; KvrError when they cannot be read.
    QByteArray read(qint64 at, qint64 length) const;

private:
    QString path_;
    QByteArrayView bytes_;
    qint64 size_ = 0;
};

// How bsdiff works within a memory: the whole old file sorted once, or each
// block of the new file against a window of the old one.
struct Plan {
    bool wholeOld = true;
    qint64 block = 0;   // bytes of the new file diffed at a time
    qint64 window = 0;  // bytes of the old file sorted at a time
};
Plan planFor(qint64 oldSize, qint64 newSize, qint64 memory);

// How a bsdiff patch's three blocks are compressed: bzip2, as bsdiff's
// format (BSDIFF40) has it, or zstd (patching::kZstdBlocksMagic).
enum class BlockFormat { Bzip2, Zstd };

// bsdiff's patch from libdivsufsort's suffix arrays, within memory
// (planFor). None for an empty old file.
std::optional<QByteArray> bsdiff(const Input& old, const Input& now, qint64 memory = kMemory, const Tick& tick = {},
                                 BlockFormat format = BlockFormat::Bzip2);

// bsdiff's patch, with zstd blocks, between the two x86-64 programs
// labelled (Windows' or Linux's), so that code a change moved keeps its
// references' bytes. None when either is not such a program. Applied in
// memory, so for files up to delta::kMaxPeFile.
std::optional<QByteArray> programBsdiff(QByteArrayView old, QByteArrayView now, const Tick& tick = {});

}  // namespace patchmaking
