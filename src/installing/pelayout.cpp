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
constexpr qint64 kSymbol = 18;

// Little-endian fields, read only where the caller checked they fit.
quint16 u16(QByteArrayView b, qint64 at)
{
    return qFromLittleEndian<quint16>(b.data() + at);
}
quint32 u32(QByteArrayView b, qint64 at)
{
    return qFromLittleEndian<quint32>(b.data() + at);
}

// The symbol table, where it follows every section's bytes: its records
// (with their auxiliary ones) and the values of those in a section.
void readSymbols(QByteArrayView b, qint64 pe, qint64 table, qint64 headersEnd, Layout& layout)
{
    const qint64 size = b.size(), at = u32(b, pe + 12), count = u32(b, pe + 16), sections = u16(b, pe + 6);
    qint64 sectionsEnd = headersEnd;
    for (qint64 s = table; s < headersEnd; s += kSectionHeader)
        sectionsEnd = std::max<qint64>(sectionsEnd, qint64(u32(b, s + 20)) + u32(b, s + 16));
    if (at < sectionsEnd || count == 0 || count > (size - at) / kSymbol)
        return;
    for (qint64 i = 0; i < count; i += 1 + static_cast<unsigned char>(b[at + i * kSymbol + 17])) {
        const qint64 record = at + i * kSymbol;
        if (const qint16 section = qFromLittleEndian<qint16>(b.data() + record + 12); section > 0 && section <= sections)
            layout.symbolValues.append(record + 8);
    }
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
        layout.sections.append({u32(b, s + 12), u32(b, s + 20)});
        if (!(u32(b, s + 36) & (kCode | kExecute)))
            continue;
        const qint64 virtualSize = u32(b, s + 8), address = u32(b, s + 12), raw = u32(b, s + 16), at = u32(b, s + 20);
        const Code code{at, std::min(virtualSize, raw), address};
        if (code.size == 0)
            continue;
        // Code where the headers are, or past the file or the image, is no program's.
        if (code.offset < headersEnd || code.offset > size - code.size || code.address > layout.imageSize - code.size)
            return std::nullopt;
        layout.code.append(code);
    }
    if (layout.code.isEmpty() || !apart(layout.code))
        return std::nullopt;

    // Where count bytes at an address lie in one section's bytes; -1 where not.
    auto offsetOf = [&](qint64 address, qint64 count) -> qint64 {
        for (qint64 s = table; s < headersEnd; s += kSectionHeader) {
            const qint64 start = u32(b, s + 12), length = std::min<qint64>(u32(b, s + 8), u32(b, s + 16));
            const qint64 at = u32(b, s + 20);
            if (address >= start && count <= length - (address - start) && at >= headersEnd && at <= size - length)
                return at + (address - start);
        }
        return -1;
    };
    auto add = [&](qint64 address, qint64 count) {
        const qint64 at = count > 0 && count <= size / 4 ? offsetOf(address, count * 4) : -1;
        if (at >= 0 && std::none_of(layout.code.begin(), layout.code.end(),
                                    [&](const Code& c) { return at < c.offset + c.size && c.offset < at + count * 4; }))
            layout.addresses.append({at, count});
    };
    // A directory's address and size, where the header has it.
    auto directory = [&](qint64 index) -> std::pair<qint64, qint64> {
        if (optionalSize < 112 + 8 * (index + 1) || u32(b, optional + 108) <= index)
            return {0, 0};
        return {u32(b, optional + 112 + 8 * index), u32(b, optional + 116 + 8 * index)};
    };
    const auto [unwind, unwindSize] = directory(3);
    add(unwind, unwindSize / 12 * 3);  // each function's start, end and unwind data
    const auto [exports, exportsSize] = directory(0);
    if (const qint64 at = exportsSize >= 40 ? offsetOf(exports, 40) : -1; at >= 0) {
        add(u32(b, at + 28), u32(b, at + 20));  // the functions'
        add(u32(b, at + 32), u32(b, at + 24));  // their names'
    }
    readSymbols(b, pe, table, headersEnd, layout);
    return layout;
}

bool apart(QList<Code>& code)
{
    auto overlap = [&](auto start) {
        std::sort(code.begin(), code.end(), [&](const Code& x, const Code& y) { return start(x) < start(y); });
        for (qsizetype i = 1; i < code.size(); ++i)
            if (start(code[i]) < start(code[i - 1]) + code[i - 1].size)
                return true;
        return false;
    };
    return !overlap([](const Code& c) { return c.address; }) && !overlap([](const Code& c) { return c.offset; });
}

}  // namespace pelayout
