#include "installing/elflayout.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace elflayout {
namespace {

constexpr quint16 kX86_64 = 62;
constexpr quint32 kProgBits = 1, kNoBits = 8;
constexpr quint64 kAlloc = 0x2, kExecute = 0x4;
constexpr qint64 kHeader = 64, kSectionHeader = 64, kMaxSections = 4096;
constexpr quint64 kMaxImage = quint64(1) << 30;

template <typename T> T field(QByteArrayView b, qint64 at)
{
    return qFromLittleEndian<T>(b.data() + at);
}

}  // namespace

std::optional<pelayout::Layout> read(QByteArrayView b)
{
    const qint64 size = b.size();
    // 64-bit, little-endian, x86-64.
    if (size < kHeader || std::memcmp(b.data(), "\x7f" "ELF\x02\x01", 6) != 0 || field<quint16>(b, 18) != kX86_64)
        return std::nullopt;
    const quint64 table = field<quint64>(b, 0x28);
    const qint64 entry = field<quint16>(b, 0x3a), count = field<quint16>(b, 0x3c);
    if (entry != kSectionHeader || count < 1 || count > kMaxSections || table < quint64(kHeader) ||
        table > quint64(size) || count * kSectionHeader > size - qint64(table))
        return std::nullopt;
    pelayout::Layout layout;
    quint64 imageEnd = 0;
    for (qint64 s = qint64(table); s < qint64(table) + count * kSectionHeader; s += kSectionHeader) {
        const quint32 type = field<quint32>(b, s + 4);
        const quint64 flags = field<quint64>(b, s + 8), address = field<quint64>(b, s + 16);
        const quint64 offset = field<quint64>(b, s + 24), length = field<quint64>(b, s + 32);
        if (!(flags & kAlloc))
            continue;
        if (address > kMaxImage || length > kMaxImage - address)
            return std::nullopt;
        imageEnd = std::max(imageEnd, address + length);
        if (type == kNoBits)
            continue;
        if (offset > quint64(size) || length > quint64(size) - offset)
            return std::nullopt;
        layout.sections.append({qint64(address), qint64(offset)});
        if (type != kProgBits || !(flags & kExecute) || length == 0)
            continue;
        // Code over the file's header or the section headers is no program's.
        if (offset < quint64(kHeader) || (offset < table + count * kSectionHeader && table < offset + length))
            return std::nullopt;
        layout.code.append({qint64(offset), qint64(length), qint64(address)});
    }
    layout.imageSize = qint64(imageEnd);
    if (layout.code.isEmpty() || !pelayout::apart(layout.code))
        return std::nullopt;
    return layout;
}

}  // namespace elflayout
