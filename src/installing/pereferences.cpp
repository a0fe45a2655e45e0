#include "installing/pereferences.h"

#include "base/kvrerror.h"
#include "installing/elflayout.h"
#include "installing/pelayout.h"

#include <QtEndian>

#include <algorithm>
#include <vector>

namespace pereferences {
namespace {

[[noreturn]] void damaged(const QString& why)
{
    throw KvrError(QStringLiteral("the patched program's labels are damaged: %1").arg(why));
}

void append(QByteArray& to, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    to.append(bytes, 4);
}

quint32 at(const char* bytes, qint64 offset)
{
    return qFromLittleEndian<quint32>(bytes + offset);
}

// A Windows program's layout, or a Linux one's.
std::optional<pelayout::Layout> layoutOf(QByteArrayView program)
{
    std::optional<pelayout::Layout> layout = pelayout::read(program);
    return layout ? layout : elflayout::read(program);
}

// The code sections in address order, which the layouts keep apart: a
// crafted file may declare thousands, and each reference's target is
// looked up.
std::vector<pelayout::Code> byAddress(const pelayout::Layout& layout)
{
    std::vector<pelayout::Code> code(layout.code.begin(), layout.code.end());
    std::sort(code.begin(), code.end(), [](const pelayout::Code& x, const pelayout::Code& y) { return x.address < y.address; });
    return code;
}

bool inCode(const std::vector<pelayout::Code>& code, qint64 address)
{
    const auto after = std::upper_bound(code.begin(), code.end(), address,
                                        [](qint64 a, const pelayout::Code& c) { return a < c.address; });
    return after != code.begin() && address < std::prev(after)->address + std::prev(after)->size;
}

// Where the references are: a call, jmp or Jcc rel32 whose target is code,
// a lea or mov with a RIP-relative operand, an indirect call or jmp through
// memory, whose target lies in the image. Each site is the field's offset in
// the file. Fewer false ones keep the labels of two builds alike.
std::vector<qint64> sitesOf(QByteArrayView program, const pelayout::Layout& layout)
{
    const std::vector<pelayout::Code> codeByAddress = byAddress(layout);
    std::vector<qint64> sites;
    for (const pelayout::Code& code : layout.code) {
        const auto* b = reinterpret_cast<const unsigned char*>(program.data() + code.offset);
        for (qint64 i = 0; i + 5 <= code.size;) {
            const unsigned char op = b[i];
            qint64 field = 0;
            bool branch = false;
            if (op == 0xe8 || op == 0xe9) {
                field = 1;
                branch = true;
            } else if (i + 6 <= code.size) {
                const unsigned char next = b[i + 1];
                branch = op == 0x0f && (next & 0xf0) == 0x80;
                if (branch || ((op == 0x8d || op == 0x8b) && (next & 0xc7) == 0x05) ||
                    (op == 0xff && (next == 0x15 || next == 0x25)))
                    field = 2;
            }
            const qint64 target =
                field == 0 ? -1 : code.address + i + field + 4 + qint32(at(program.data(), code.offset + i + field));
            if (target >= 0 && target < layout.imageSize && (!branch || inCode(codeByAddress, target))) {
                sites.push_back(code.offset + i + field);
                i += field + 4;
            } else {
                ++i;
            }
        }
    }
    return sites;
}

// A relative reference's target is counted from the file offset after its
// field, so that restoring needs no layout and every byte sequence comes
// back; an address, or a symbol's offset in its section, is its own target.
// Each kind has labels of its own.
enum Kind { Relative, Address, Symbol, kKinds };

// A symbol's offset counts from its section's number (the record's next
// field, which labelling leaves alone), so that two sections' offsets do
// not interleave.
quint32 bias(Kind kind, qint64 site, const char* bytes)
{
    if (kind == Symbol)
        return quint32(qFromLittleEndian<quint16>(bytes + site + 4)) << 24;
    return kind == Relative ? quint32(site + 4) : 0;
}

// The sites of the tables of addresses, each once.
std::vector<qint64> addressSitesOf(const pelayout::Layout& layout)
{
    std::vector<qint64> sites;
    for (const pelayout::Addresses& table : layout.addresses)
        for (qint64 i = 0; i < table.count; ++i)
            sites.push_back(table.offset + i * 4);
    std::sort(sites.begin(), sites.end());
    std::vector<qint64> apart;
    for (const qint64 site : sites)
        if (apart.empty() || site >= apart.back() + 4)
            apart.push_back(site);
    return apart;
}

std::vector<qint64> sitesOf(QByteArrayView program, const pelayout::Layout& layout, Kind kind)
{
    if (kind == Symbol)
        return {layout.symbolValues.begin(), layout.symbolValues.end()};
    return kind == Relative ? sitesOf(program, layout) : addressSitesOf(layout);
}

// The targets of a program's sites, sorted, each once, and each site's
// target's place among them. A stable radix sort on the target's bytes: a
// large program has hundreds of thousands of sites, and sorting them by
// comparison, then searching each, was much of a delta's install.
struct Targets {
    std::vector<quint32> sorted;
    std::vector<quint32> rankOfSite;
};
Targets targetsOf(QByteArrayView program, const std::vector<qint64>& sites, Kind kind)
{
    const std::size_t count = sites.size();
    std::vector<quint64> keys(count), scratch(count);  // the target above the site's index
    for (std::size_t i = 0; i < count; ++i)
        keys[i] = quint64(at(program.data(), sites[i]) + bias(kind, sites[i], program.data())) << 32 | i;
    for (int shift = 32; shift < 64; shift += 8) {
        std::size_t starts[257] = {};
        for (const quint64 key : keys)
            ++starts[((key >> shift) & 0xff) + 1];
        for (int digit = 0; digit < 256; ++digit)
            starts[digit + 1] += starts[digit];
        for (const quint64 key : keys)
            scratch[starts[(key >> shift) & 0xff]++] = key;
        keys.swap(scratch);
    }
    std::vector<quint64>().swap(scratch);
    Targets t{{}, std::vector<quint32>(count)};
    for (const quint64 key : keys) {
        const auto target = quint32(key >> 32);
        if (t.sorted.empty() || t.sorted.back() != target)
            t.sorted.push_back(target);
        t.rankOfSite[std::size_t(quint32(key))] = quint32(t.sorted.size() - 1);
    }
    return t;
}

// Each of now's targets labelled as the target of old it stands for, or
// past old's labels where none does: code a change moved keeps its labels.
// Two builds' targets differ by a few shifts (none before a change, its
// growth after it), each tried in turn, the latest first; a new one is
// taken where it holds for most of the next few targets too: one of the
// sections' moves (seeds), or one to a target of old's near the shift's.
// The table gives each label's target; an old label now has no target for
// keeps old's.
struct Labels {
    std::vector<quint32> label;  // by now's target's rank
    std::vector<quint32> table;  // by label
};
Labels aligned(const std::vector<quint32>& old, const std::vector<quint32>& now, const std::vector<quint32>& seeds)
{
    constexpr std::size_t kShifts = 8, kAround = 16, kAhead = 4;
    Labels l{std::vector<quint32>(now.size()), old};
    std::vector<bool> taken(old.size());
    std::vector<quint32> shifts{0};
    auto find = [&](quint32 target) -> std::ptrdiff_t {
        const auto at = std::lower_bound(old.begin(), old.end(), target);
        return at != old.end() && *at == target ? at - old.begin() : -1;
    };
    for (std::size_t j = 0; j < now.size(); ++j) {
        std::ptrdiff_t match = -1;
        for (std::size_t s = 0; s < shifts.size() && match < 0; ++s) {
            match = find(now[j] - shifts[s]);
            if (match >= 0 && taken[std::size_t(match)])
                match = -1;
            else if (match >= 0)
                std::rotate(shifts.begin(), shifts.begin() + std::ptrdiff_t(s), shifts.begin() + std::ptrdiff_t(s) + 1);
        }
        auto tryShift = [&](quint32 shift) {
            const std::ptrdiff_t k = find(now[j] - shift);
            std::size_t holds = 0;
            for (std::size_t t = 1; k >= 0 && t <= kAhead && j + t < now.size(); ++t)
                holds += find(now[j + t] - shift) >= 0;
            if (k >= 0 && !taken[std::size_t(k)] && holds + 1 >= kAhead) {
                match = k;
                shifts.insert(shifts.begin(), shift);
                if (shifts.size() > kShifts)
                    shifts.pop_back();
            }
        };
        for (std::size_t s = 0; s < seeds.size() && match < 0; ++s)
            tryShift(seeds[s]);
        const std::size_t near =
            std::size_t(std::lower_bound(old.begin(), old.end(), now[j] - shifts[0]) - old.begin());
        for (std::size_t k = near > kAround ? near - kAround : 0; match < 0 && k < std::min(old.size(), near + kAround);
             ++k)
            tryShift(now[j] - old[k]);
        if (match >= 0) {
            taken[std::size_t(match)] = true;
            l.label[j] = quint32(match);
            l.table[std::size_t(match)] = now[j];
        } else {
            l.label[j] = quint32(l.table.size());
            l.table.push_back(now[j]);
        }
    }
    return l;
}

// Labels by rank, a program's own.
Labels ranked(const std::vector<quint32>& targets)
{
    Labels l{std::vector<quint32>(targets.size()), targets};
    for (std::size_t j = 0; j < targets.size(); ++j)
        l.label[j] = quint32(j);
    return l;
}

// How a target may have moved with its section: an address by the section's
// move, a relative one's, counted from its site's file offset, also by the
// site's code section's move in the file less its move in the image.
std::vector<quint32> seedsOf(Kind kind, const pelayout::Layout& old, const pelayout::Layout& now)
{
    // A program has a few sections: one with scores of them gives its first
    // ones' moves, so that a target none matches tries few.
    constexpr qsizetype kSections = 16, kCodes = 4;
    std::vector<quint32> seeds;
    const qsizetype sections = std::min({old.sections.size(), now.sections.size(), kSections});
    const qsizetype codes = std::min({old.code.size(), now.code.size(), kCodes});
    for (qsizetype x = 0; x < sections; ++x) {
        const auto moved = quint32(now.sections[x].address - old.sections[x].address);
        if (kind == Address)
            seeds.push_back(moved);
        for (qsizetype y = 0; kind == Relative && y < codes; ++y)
            seeds.push_back(moved + quint32(now.code[y].offset - old.code[y].offset) -
                            quint32(now.code[y].address - old.code[y].address));
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    return seeds;
}

}  // namespace

bool isProgram(QByteArrayView file)
{
    return layoutOf(file).has_value();
}

std::optional<QByteArray> labelled(QByteArrayView program, QByteArrayView alignedWith)
{
    const std::optional<pelayout::Layout> layout = layoutOf(program);
    if (!layout || program.size() > qint64(0xffffffff))  // sites are 32-bit offsets
        return std::nullopt;
    const std::optional<pelayout::Layout> other = alignedWith.isNull() ? std::nullopt : layoutOf(alignedWith);
    QByteArray out;
    // The program, then each kind's two lists and their counts: one block, no copy after.
    out.reserve(program.size() + program.size() / 2 + 64);
    out.append(program.data(), program.size());
    QByteArray counts;
    for (const Kind kind : {Relative, Address, Symbol}) {
        const std::vector<qint64> sites = sitesOf(program, *layout, kind);
        const Targets targets = targetsOf(program, sites, kind);
        const Labels labels = other ? aligned(targetsOf(alignedWith, sitesOf(alignedWith, *other, kind), kind).sorted,
                                              targets.sorted, seedsOf(kind, *other, *layout))
                                    : ranked(targets.sorted);
        for (std::size_t i = 0; i < sites.size(); ++i)
            qToLittleEndian(labels.label[targets.rankOfSite[i]], out.data() + sites[i]);
        // Gaps, not positions: code a change moved keeps its gaps.
        const qsizetype from = out.size();
        out.resize(from + qsizetype(labels.table.size() + sites.size()) * 4);
        char* to = out.data() + from;
        quint32 previous = 0;
        for (const quint32 target : labels.table) {
            qToLittleEndian(target - previous, to);
            to += 4;
            previous = target;
        }
        previous = 0;
        for (const qint64 site : sites) {
            qToLittleEndian(quint32(site) - previous, to);
            to += 4;
            previous = quint32(site);
        }
        append(counts, quint32(labels.table.size()));
        append(counts, quint32(sites.size()));
    }
    out.append(counts);
    return out;
}

QByteArray restored(QByteArray bytes, qint64 size)
{
    constexpr qint64 kCounts = kKinds * 8;
    if (bytes.size() < kCounts || size < 0)
        damaged(QStringLiteral("they are cut short"));
    qint64 listed = 0, count[kKinds][2];
    for (int kind = 0; kind < kKinds; ++kind)
        for (int list = 0; list < 2; ++list) {
            count[kind][list] = at(bytes.constData(), bytes.size() - kCounts + kind * 8 + list * 4);
            listed += count[kind][list];
        }
    if (listed > (bytes.size() - kCounts) / 4 || bytes.size() - kCounts - listed * 4 != size)
        damaged(QStringLiteral("they do not give a file of %1 bytes").arg(size));
    char* data = bytes.data();
    qint64 from = size;
    for (int kind = 0; kind < kKinds; ++kind) {
        const qint64 targets = count[kind][0], sites = count[kind][1];
        std::vector<quint32> target(std::size_t(targets), 0);
        quint32 sum = 0;
        for (qint64 i = 0; i < targets; ++i, from += 4)
            target[std::size_t(i)] = sum += at(data, from);
        qint64 site = 0;
        for (qint64 i = 0; i < sites; ++i, from += 4) {
            const qint64 gap = at(data, from);
            // A symbol's section number follows its value.
            if ((i > 0 && gap < 4) || gap > size - (kind == Symbol ? 6 : 4) - site)
                damaged(QStringLiteral("a label is out of place"));
            site += gap;
            const quint32 label = at(data, site);
            if (label >= quint64(targets))
                damaged(QStringLiteral("a label has no target"));
            qToLittleEndian(target[label] - bias(Kind(kind), site, data), data + site);
        }
    }
    bytes.truncate(qsizetype(size));
    return bytes;
}

}  // namespace pereferences
