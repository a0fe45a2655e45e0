#include "installing/pelayout.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace pelayout {
namespace {

constexpr quint16 kAmd64 = 0x8664;
constexpr quint16 kPe32Plus = 0x20b;
constexpr quint32 kCode = 0x20, kExecute = 0x20000000;
constexpr qint64 kMaxImage = qint64(1) << 30;
constexpr qint64 kSectionHeader = 40;

// Little-endian fields, read only where the caller checked they fit.
quint16 u16(QByteArrayView b, qint64 at)
{
    return qFromLittleEndian<quint16>(b.data() + at);
}
quint32 u32(QByteArrayView b, qint64 at)
{
    return qFromLittleEndian<quint32>(b.data() + at);
}

}  // namespace

std::optional<Layout> read(QByteArrayView b)
{
    const qint64 size = b.size();
    if (size < 0x40 || b[0] != 'M' || b[1] != 'Z')
        return std::nullopt;
    const qint64 pe = u32(b, 0x3c);
    if (pe < 0x40 || pe > size - 24 || std::memcmp(b.data() + pe, "PE\0\0", 4) != 0)
        return std::nullopt;
    const qint64 sections = u16(b, pe + 6), optionalSize = u16(b, pe + 20);
    const qint64 optional = pe + 24;
    // The fixed part of a PE32+ optional header, up to its directories' count.
    if (u16(b, pe + 4) != kAmd64 || sections < 1 || sections > 96 || optionalSize < 112 ||
        optional + optionalSize > size || u16(b, optional) != kPe32Plus)
        return std::nullopt;
    Layout layout;
    layout.imageSize = u32(b, optional + 56);
    const qint64 table = optional + optionalSize, headersEnd = table + sections * kSectionHeader;
    if (layout.imageSize <= 0 || layout.imageSize > kMaxImage || headersEnd > size)
        return std::nullopt;
    for (qint64 s = table; s < headersEnd; s += kSectionHeader) {
        if (!(u32(b, s + 36) & (kCode | kExecute)))
            continue;
        const qint64 virtualSize = u32(b, s + 8), address = u32(b, s + 12), raw = u32(b, s + 16), at = u32(b, s + 20);
        const Code code{at, std::min(virtualSize, raw), address};
        if (code.size == 0)
            continue;
        // Headers apart from the code: the rewritten file's headers read the same.
        if (code.offset < headersEnd || code.offset > size - code.size || code.address > layout.imageSize - code.size)
            return std::nullopt;
        layout.code.append(code);
    }
    std::sort(layout.code.begin(), layout.code.end(), [](const Code& x, const Code& y) { return x.offset < y.offset; });
    for (qsizetype i = 1; i < layout.code.size(); ++i)
        if (layout.code[i].offset < layout.code[i - 1].offset + layout.code[i - 1].size)
            return std::nullopt;
    if (layout.code.isEmpty())
        return std::nullopt;
    return layout;
}

}  // namespace pelayout
