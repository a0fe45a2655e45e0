#include "installing/patching.h"

#include "base/filehash.h"
#include "base/kvrerror.h"
#include "installing/pereferences.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>

#include <bzlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

namespace patching {
namespace {

[[noreturn]] void damaged(const QString& why)
{
    throw KvrError(QStringLiteral("the patch is damaged: %1").arg(why));
}

QByteArray zstdPatched(QByteArrayView old, QByteArrayView patch, qint64 newSize)
{
    if (ZSTD_findFrameCompressedSize(patch.data(), size_t(patch.size())) != size_t(patch.size()))
        damaged(QStringLiteral("it is not one whole zstd frame"));
    const unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), size_t(patch.size()));
    if (declared != (unsigned long long)newSize)
        damaged(QStringLiteral("it does not give a file of %1 bytes").arg(newSize));
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context)
        throw KvrError(QStringLiteral("out of memory for a zstd patch"));
    // The whole output is in memory: the frame's window costs nothing more.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), old.data(), size_t(old.size()))))
        damaged(QStringLiteral("the old file cannot be its prefix"));
    QByteArray out(newSize, Qt::Uninitialized);
    const size_t made =
        ZSTD_decompressDCtx(context.get(), out.data(), size_t(out.size()), patch.data(), size_t(patch.size()));
    if (ZSTD_isError(made))
        damaged(QString::fromLatin1(ZSTD_getErrorName(made)));
    if (made != size_t(newSize))
        damaged(QStringLiteral("it gives %1 bytes, not %2").arg(qulonglong(made)).arg(newSize));
    return out;
}

// One of the patch's three blocks, read in exact amounts.
class Block {
public:
    virtual ~Block() = default;
    virtual void read(char* into, qint64 count) = 0;
    // A block must end where the new file does: a cut or padded one is damaged.
    virtual void requireEnd() = 0;
};

// bzip2's, as bsdiff's format has it.
class Bzip2Block : public Block {
public:
    explicit Bzip2Block(QByteArrayView bytes)
    {
        std::memset(&stream_, 0, sizeof stream_);
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK)
            throw KvrError(QStringLiteral("out of memory for a bsdiff patch"));
        left_ = bytes;
        refill();
    }
    ~Bzip2Block() override { BZ2_bzDecompressEnd(&stream_); }
    Bzip2Block(const Bzip2Block&) = delete;
    Bzip2Block& operator=(const Bzip2Block&) = delete;

    void read(char* into, qint64 count) override
    {
        while (count > 0) {
            if (ended_)
                damaged(QStringLiteral("a block ends early"));
            const unsigned step = unsigned(std::min<qint64>(count, std::numeric_limits<int>::max()));
            stream_.next_out = into;
            stream_.avail_out = step;
            refill();
            const int status = BZ2_bzDecompress(&stream_);
            if (status != BZ_OK && status != BZ_STREAM_END)
                damaged(QStringLiteral("a bzip2 stream does not decode (%1)").arg(status));
            const unsigned got = step - stream_.avail_out;
            if (got == 0 && status == BZ_OK && stream_.avail_in == 0 && left_.isEmpty())
                damaged(QStringLiteral("a block is cut short"));
            ended_ = status == BZ_STREAM_END;
            into += got;
            count -= got;
        }
    }

    void requireEnd() override
    {
        char spare = 0;
        stream_.next_out = &spare;
        stream_.avail_out = 1;
        refill();
        if (!ended_ && BZ2_bzDecompress(&stream_) != BZ_STREAM_END)
            damaged(QStringLiteral("a block does not end where the file does"));
        if (stream_.avail_out != 1 || stream_.avail_in != 0 || !left_.isEmpty())
            damaged(QStringLiteral("a block holds more than the file takes"));
    }

private:
    // bzip2 takes at most 4 GiB at a time: a block past it is given in pieces.
    void refill()
    {
        if (stream_.avail_in > 0 || left_.isEmpty())
            return;
        const qint64 piece = std::min<qint64>(left_.size(), std::numeric_limits<unsigned>::max());
        stream_.next_in = const_cast<char*>(left_.data());
        stream_.avail_in = unsigned(piece);
        left_ = left_.sliced(piece);
    }

    bz_stream stream_;
    QByteArrayView left_;
    bool ended_ = false;
};

// One zstd frame, for the labelled programs' patch.
class ZstdBlock : public Block {
public:
    explicit ZstdBlock(QByteArrayView bytes) : in_{bytes.data(), size_t(bytes.size()), 0}
    {
        if (!context_)
            throw KvrError(QStringLiteral("out of memory for a patch"));
        // The frames' windows are the maker's choice: bounded as zstd's own tool does.
        ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, 27);
    }

    void read(char* into, qint64 count) override
    {
        ZSTD_outBuffer out{into, size_t(count), 0};
        while (out.pos < out.size) {
            if (ended_)
                damaged(QStringLiteral("a block ends early"));
            const size_t before = out.pos, consumed = in_.pos;
            const size_t left = ZSTD_decompressStream(context_.get(), &out, &in_);
            if (ZSTD_isError(left))
                damaged(QStringLiteral("a zstd frame does not decode (%1)").arg(QLatin1String(ZSTD_getErrorName(left))));
            ended_ = left == 0;
            if (out.pos == before && in_.pos == consumed && !ended_)
                damaged(QStringLiteral("a block is cut short"));
        }
    }

    void requireEnd() override
    {
        char spare = 0;
        ZSTD_outBuffer out{&spare, 1, 0};
        while (!ended_) {
            const size_t consumed = in_.pos;
            const size_t left = ZSTD_decompressStream(context_.get(), &out, &in_);
            if (ZSTD_isError(left) || out.pos != 0 || (left != 0 && in_.pos == consumed))
                damaged(QStringLiteral("a block does not end where the file does"));
            ended_ = left == 0;
        }
        if (in_.pos != in_.size)
            damaged(QStringLiteral("a block holds more than the file takes"));
    }

private:
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_{ZSTD_createDCtx(), &ZSTD_freeDCtx};
    ZSTD_inBuffer in_;
    bool ended_ = false;
};

std::unique_ptr<Block> blockOf(const char* magic, QByteArrayView bytes)
{
    if (std::memcmp(magic, kZstdBlocksMagic, 8) == 0)
        return std::make_unique<ZstdBlock>(bytes);
    return std::make_unique<Bzip2Block>(bytes);
}

// Where a bsdiff patch reads the old file from and writes the new one to.
class OldSource {
public:
    virtual ~OldSource() = default;
    virtual qint64 size() const = 0;
    // count bytes from at, which the caller keeps inside the file.
    virtual void read(qint64 at, char* into, qint64 count) = 0;
};
class NewSink {
public:
    virtual ~NewSink() = default;
    virtual void write(const char* bytes, qint64 count) = 0;
};

// A piece of the new file at a time, so that a file of any size takes the
// same memory.
constexpr qint64 kPiece = qint64(1) << 20;

// magic: kBsdiffMagic or kZstdBlocksMagic, which its blocks follow.
void bsdiffPatched(OldSource& old, QByteArrayView patch, qint64 newSize, NewSink& sink,
                   const char* magic = kBsdiffMagic)
{
    constexpr qint64 kHeader = 32;
    if (patch.size() < kHeader || std::memcmp(patch.data(), magic, 8) != 0)
        damaged(QStringLiteral("it has no %1 header").arg(QLatin1String(magic)));
    const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
    const qint64 controlLength = offtin(header + 8);
    const qint64 diffLength = offtin(header + 16);
    if (offtin(header + 24) != newSize)
        damaged(QStringLiteral("it does not give a file of %1 bytes").arg(newSize));
    if (controlLength < 0 || diffLength < 0 || controlLength > patch.size() - kHeader ||
        diffLength > patch.size() - kHeader - controlLength)
        damaged(QStringLiteral("its block lengths go past its end"));
    const std::unique_ptr<Block> controlBlock = blockOf(magic, patch.sliced(kHeader, controlLength));
    const std::unique_ptr<Block> diffBlock = blockOf(magic, patch.sliced(kHeader + controlLength, diffLength));
    const std::unique_ptr<Block> extraBlock = blockOf(magic, patch.sliced(kHeader + controlLength + diffLength));
    Block &control = *controlBlock, &diff = *diffBlock, &extra = *extraBlock;

    const qint64 oldSize = old.size();
    QByteArray piece(qsizetype(std::min(kPiece, std::max<qint64>(newSize, 1))), Qt::Uninitialized);
    QByteArray oldPiece(piece.size(), Qt::Uninitialized);
    qint64 oldPos = 0, newPos = 0;
    // bsdiff writes a control each time its scan of the new file moves on,
    // and two more at each of the maker's blocks (of 64 KiB at the least):
    // controls that write nothing past that make a patch run for hours on a
    // few bytes.
    qint64 idle = 0;
    const qint64 mostIdle = newSize + 2 * (newSize / (qint64(64) << 10) + 2);
    while (newPos < newSize) {
        unsigned char triple[24];
        control.read(reinterpret_cast<char*>(triple), 24);
        const qint64 add = offtin(triple), copy = offtin(triple + 8), seek = offtin(triple + 16);
        if (add < 0 || copy < 0 || add > newSize - newPos)
            damaged(QStringLiteral("it writes past the new file"));
        if (add == 0 && copy == 0 && ++idle > mostIdle)
            damaged(QStringLiteral("its controls move nothing, again and again"));
        if (add > oldSize - oldPos)
            damaged(QStringLiteral("it reads outside the old file"));
        for (qint64 done = 0; done < add;) {
            const qint64 n = std::min<qint64>(add - done, piece.size());
            diff.read(piece.data(), n);
            old.read(oldPos + done, oldPiece.data(), n);
            // Through plain pointers: QByteArray's operator[] would check for sharing at every byte.
            auto* to = reinterpret_cast<unsigned char*>(piece.data());
            const auto* from = reinterpret_cast<const unsigned char*>(oldPiece.constData());
            for (qint64 i = 0; i < n; ++i)
                to[i] = static_cast<unsigned char>(to[i] + from[i]);
            sink.write(piece.constData(), n);
            done += n;
        }
        newPos += add;
        oldPos += add;
        if (copy > newSize - newPos)
            damaged(QStringLiteral("it writes past the new file"));
        for (qint64 done = 0; done < copy;) {
            const qint64 n = std::min<qint64>(copy - done, piece.size());
            extra.read(piece.data(), n);
            sink.write(piece.constData(), n);
            done += n;
        }
        newPos += copy;
        // bsdiff moves to a match's start, always in the old file.
        if (seek > oldSize - oldPos || seek < -oldPos)
            damaged(QStringLiteral("it seeks outside the old file"));
        oldPos += seek;
    }
    control.requireEnd();
    diff.requireEnd();
    extra.requireEnd();
}

class OldInMemory : public OldSource {
public:
    explicit OldInMemory(QByteArrayView bytes) : bytes_(bytes) {}
    qint64 size() const override { return bytes_.size(); }
    void read(qint64 at, char* into, qint64 count) override { std::memcpy(into, bytes_.data() + at, size_t(count)); }

private:
    QByteArrayView bytes_;
};

class NewInMemory : public NewSink {
public:
    explicit NewInMemory(qint64 size) { bytes.reserve(qsizetype(size)); }
    void write(const char* data, qint64 count) override { bytes.append(data, qsizetype(count)); }
    QByteArray bytes;
};

// A file the patch reads from must still be the plain file of the size the
// manifest lists.
[[noreturn]] void notAsListed(const QString& path, qint64 size)
{
    throw KvrError(QStringLiteral("\"%1\" is not a plain file of %2 bytes").arg(QDir::toNativeSeparators(path)).arg(size));
}

QByteArray readOld(const QString& path, qint64 size)
{
    platform::ReadResult read = platform::readRegularFile(path, size);
    if (read.error)
        throw KvrError(QStringLiteral("\"%1\" cannot be read: %2").arg(QDir::toNativeSeparators(path), platform::describe(read.error)));
    if (read.notRegular || read.tooLarge || read.bytes.size() != size)
        notAsListed(path, size);
    return std::move(read.bytes);
}

// The old file read through a window of it: the patch mostly reads forwards.
// Opened as a plain QFile: the caller found a plain file, and Windows marks
// compressed and deduplicated files as reparse points too; anything put in
// its place shows in the new file's SHA-256.
class OldOnDisk : public OldSource {
public:
    OldOnDisk(const QString& path, qint64 size) : file_(path), size_(size)
    {
        if (!file_.open(QIODevice::ReadOnly))
            throw KvrError(QStringLiteral("\"%1\" cannot be read: %2").arg(QDir::toNativeSeparators(path), file_.errorString()));
        if (file_.size() != size)
            notAsListed(path, size);
    }
    qint64 size() const override { return size_; }
    void read(qint64 at, char* into, qint64 count) override
    {
        // Read ahead a little: a patch reads on from where it jumps to, but
        // may jump often. (Not mapped: a file cut while mapped would kill the
        // updater where a read only fails.)
        if (at < start_ || at + count > start_ + buffer_.size()) {
            buffer_.resize(qsizetype(std::min(std::max(count, kReadAhead), size_ - at)));
            if (!file_.seek(at) || file_.read(buffer_.data(), buffer_.size()) != buffer_.size())
                throw KvrError(QStringLiteral("\"%1\" cannot be read whole: %2")
                                   .arg(QDir::toNativeSeparators(file_.fileName()), file_.errorString()));
            start_ = at;
        }
        std::memcpy(into, buffer_.constData() + (at - start_), size_t(count));
    }

private:
    QFile file_;
    static constexpr qint64 kReadAhead = qint64(64) << 10;
    qint64 size_ = 0;
    qint64 start_ = 0;
    QByteArray buffer_;
};

// The new file written as it comes, hashed on the way.
class NewOnDisk : public NewSink {
public:
    explicit NewOnDisk(const QString& path) : file_(path)
    {
        QFile::remove(path);
        if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            fail();
    }
    void write(const char* data, qint64 count) override
    {
        if (file_.write(data, count) != count)
            fail();
        hash_.add(QByteArrayView(data, qsizetype(count)));
    }
    QByteArray finish()
    {
        if (!file_.flush())
            fail();
        file_.close();
        return hash_.result().toHex();
    }

private:
    [[noreturn]] void fail()
    {
        throw KvrError(QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(file_.fileName()), file_.errorString()));
    }
    QFile file_;
    platform::Sha256 hash_;
};

// bsdiff's patch between the two programs labelled: the new one's labelled
// bytes, whose size the patch gives, restored in place.
QByteArray programPatched(QByteArray old, QByteArrayView patch, qint64 newSize)
{
    const std::optional<QByteArray> labelledOld = pereferences::labelled(old);
    if (!labelledOld)
        damaged(QStringLiteral("the old file is not a program it applies to"));
    const qint64 oldSize = old.size();
    old = QByteArray();  // its labelled copy is all the patch reads
    if (patch.size() < 32)
        damaged(QStringLiteral("it has no %1 header").arg(QLatin1String(kZstdBlocksMagic)));
    // References are 4 bytes apart at the least, each with its offset and at
    // most one target, and the old file's targets are listed too.
    const qint64 labelledSize = offtin(reinterpret_cast<const unsigned char*>(patch.data()) + 24);
    if (labelledSize < newSize || labelledSize > newSize * 3 + oldSize + 64)
        damaged(QStringLiteral("it does not give a file of %1 bytes").arg(newSize));
    OldInMemory from(*labelledOld);
    // Grown as written past what a program's labels take, not taken at once
    // for the most a patch may declare.
    NewInMemory to(std::min(labelledSize, newSize + newSize / 4 + 4096));
    bsdiffPatched(from, patch, labelledSize, to, kZstdBlocksMagic);
    try {
        return pereferences::restored(std::move(to.bytes), newSize);
    } catch (const KvrError& e) {
        damaged(e.message());
    }
}

}  // namespace

qint64 offtin(const unsigned char* b)
{
    quint64 magnitude = b[7] & 0x7f;
    for (int i = 6; i >= 0; --i)
        magnitude = magnitude * 256 + b[i];
    const qint64 value = qint64(magnitude);
    return (b[7] & 0x80) ? -value : value;
}

void offtout(qint64 value, unsigned char* b)
{
    quint64 magnitude = value < 0 ? quint64(-value) : quint64(value);
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(magnitude & 0xff);
        magnitude >>= 8;
    }
    if (value < 0)
        b[7] |= 0x80;
}

QByteArray apply(delta::Method method, QByteArrayView old, QByteArrayView patch, qint64 newSize)
{
    if (newSize < 0)
        damaged(QStringLiteral("the new size is negative"));
    switch (method) {
    case delta::Method::Zstd:
        return zstdPatched(old, patch, newSize);
    case delta::Method::Bsdiff: {
        OldInMemory from(old);
        NewInMemory to(newSize);
        bsdiffPatched(from, patch, newSize, to);
        return std::move(to.bytes);
    }
    case delta::Method::PeBsdiff:
        return programPatched(QByteArray::fromRawData(old.data(), old.size()), patch, newSize);
    case delta::Method::None:
        break;
    }
    damaged(QStringLiteral("its method is not known"));
}

Applied applyToFile(delta::Method method, const QString& oldFile, qint64 oldSize, QByteArrayView patch, qint64 newSize,
                    const QString& newFile)
{
    if (newSize < 0)
        damaged(QStringLiteral("the new size is negative"));
    if (method != delta::Method::Bsdiff) {
        QByteArray old = readOld(oldFile, oldSize);
        // Hashed on the other core while the patch is applied. The copy it
        // is given goes as soon as it is hashed (nothing else keeps one), so
        // the old file is held no longer. Where no thread can start, it is
        // hashed at the end.
        const auto hash = [](QByteArray bytes) { return filehash::sha256OfBytes(bytes); };
        std::future<QByteArray> oldSha256;
        try {
            oldSha256 = std::async(std::launch::async, hash, old);
        } catch (const std::system_error&) {
            oldSha256 = std::async(std::launch::deferred, hash, old);
        }
        const QByteArray made = method == delta::Method::PeBsdiff ? programPatched(std::move(old), patch, newSize)
                                                                   : apply(method, old, patch, newSize);
        NewOnDisk to(newFile);
        to.write(made.constData(), made.size());
        return {to.finish(), oldSha256.get()};
    }
    OldOnDisk from(oldFile, oldSize);
    NewOnDisk to(newFile);
    bsdiffPatched(from, patch, newSize, to);
    return {to.finish(), {}};
}

}  // namespace patching
