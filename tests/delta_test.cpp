// Deltas from one release to the next: the two patch methods against the
// real bsdiff, bspatch and zstd programs, deltas made with the real 7-Zip
// and applied to real installations, and every kind of fault ending in the
// installation as it was.
#include "installing/deltainstall.h"
#include "installing/extraction.h"
#include "installing/layout.h"
#include "installing/patching.h"
#include "installing/elflayout.h"
#include "installing/pelayout.h"
#include "installing/pereferences.h"
#include "installing/record.h"
#include "installing/swap.h"
#include "publishing/deltamaking.h"
#include "publishing/patchmaking.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <utility>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvrtest;

namespace {

// A program built again with one function changed: the bytes after it
// moved, and addresses here and there changed with them.
QByteArray rebuilt(const QByteArray& program)
{
    QByteArray next = program;
    next.insert(program.size() / 3, noise(700, 99));
    for (qsizetype at = program.size() / 2; at < next.size(); at += 4096)
        next[at] = char(next[at] + 1);
    return next;
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Pair {
    const char* name;
    QByteArray old;
    QByteArray now;
};

// Data that repeats (a table, padding) edited here and there: bsdiff writes
// many controls there that move nothing.
Pair repeating()
{
    const QByteArray table = noise(100, 4).repeated(40);
    QByteArray edited;
    for (int i = 0; edited.size() < table.size(); ++i) {
        QByteArray piece = table.mid((i * 37) % 3900, 20 + (i * 53) % 150);
        piece[i % piece.size()] = char(piece[i % piece.size()] ^ 0x5a);
        edited += piece;
    }
    return {"DataThatRepeatsEditedHereAndThere", table, edited};
}

std::vector<Pair> pairs()
{
    const QByteArray program = noise(200000, 1);
    return {
        repeating(),
        {"AProgramWithOneFunctionChanged", program, rebuilt(program)},
        {"ADataFileWithAFewBytesChanged", QByteArray(150000, 'x') + "row 17" + QByteArray(150000, 'y'),
         QByteArray(150000, 'x') + "row 18" + QByteArray(150000, 'y')},
        {"AFileMadeEmpty", program, QByteArray()},
        {"AnotherFileAltogether", noise(5000, 2), noise(7000, 3)},
    };
}

class PatchMethods : public testing::TestWithParam<Pair> {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// Each patch this side makes is read by the reference programs, and the
// reference bsdiff's patches are applied here. bsdiff's patches are made
// with the whole old file sorted and, within a small memory, a block at a
// time against windows of it; applied in memory and streamed from file to file.
TEST_P(PatchMethods, MakeWhatTheReferenceProgramsApplyAndApplyWhatTheyMake)
{
    const Pair& p = GetParam();
    writeFile(path("old"), p.old);
    writeFile(path("new"), p.now);

    const QByteArray zstd = *patchmaking::zstd(p.old, p.now);
    EXPECT_EQ(patching::apply(delta::Method::Zstd, p.old, zstd, p.now.size()), p.now);
    writeFile(path("patch.zst"), zstd);
    ASSERT_TRUE(run(QStringLiteral("zstd"), {QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("--long=31"),
                                             QStringLiteral("--patch-from=") + path("old"), path("patch.zst"),
                                             QStringLiteral("-o"), path("by-zstd")}));
    EXPECT_EQ(readFile(path("by-zstd")), p.now);
    // Beside a smaller patch it gives up; beside one of its size it does not.
    std::atomic<qint64> smallest = zstd.size() - 1;
    EXPECT_FALSE(patchmaking::zstd(p.old, p.now, {}, &smallest));
    smallest = zstd.size();
    EXPECT_EQ(patchmaking::zstd(p.old, p.now, {}, &smallest), zstd);

    // An old file of another size than listed is not read.
    std::vector<std::pair<delta::Method, QByteArray>> patches{{delta::Method::Zstd, zstd}};
    if (const auto plain = patchmaking::bsdiff(patchmaking::Input::bytes(p.old), patchmaking::Input::bytes(p.now)))
        patches.emplace_back(delta::Method::Bsdiff, *plain);
    for (const qint64 size : {p.old.size() - 1, p.old.size() + 1})
        for (const auto& [method, patch] : patches)
            if (size >= 0) {
                QFile::remove(path("sized"));
                EXPECT_TRUE(errorOf([&] { patching::applyToFile(method, path("old"), size, patch, p.now.size(), path("sized")); })
                                .contains(QLatin1String("is not a plain file of")))
                    << size;
            }

    const qint64 small = 256 << 10;  // windows of 128 KiB, blocks of 64 KiB
    qint64 windowed = 0;
    if (p.old.size() * 5 > small) {
        ASSERT_FALSE(patchmaking::planFor(p.old.size(), p.now.size(), small).wholeOld);
    }
    for (const qint64 memory : {patchmaking::kMemory, small}) {
        SCOPED_TRACE(memory);
        const std::optional<QByteArray> bsdiff =
            patchmaking::bsdiff(patchmaking::Input::file(path("old")), patchmaking::Input::file(path("new")), memory);
        ASSERT_TRUE(bsdiff);
        EXPECT_EQ(*bsdiff, *patchmaking::bsdiff(patchmaking::Input::bytes(p.old), patchmaking::Input::bytes(p.now), memory));
        EXPECT_EQ(patching::apply(delta::Method::Bsdiff, p.old, *bsdiff, p.now.size()), p.now);
        QFile::remove(path("streamed"));
        EXPECT_EQ(patching::applyToFile(delta::Method::Bsdiff, path("old"), p.old.size(), *bsdiff, p.now.size(),
                                        path("streamed"))
                      .newSha256,
                  QCryptographicHash::hash(p.now, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(readFile(path("streamed")), p.now);
        writeFile(path("patch.bsdiff"), *bsdiff);
        QFile::remove(path("by-bspatch"));
        ASSERT_TRUE(run(QStringLiteral("bspatch"), {path("old"), path("by-bspatch"), path("patch.bsdiff")}));
        EXPECT_EQ(readFile(path("by-bspatch")), p.now);
        windowed = bsdiff->size();
    }

    if (p.now.isEmpty())
        return;  // the reference bsdiff makes nothing for an empty file
    ASSERT_TRUE(run(QStringLiteral("bsdiff"), {path("old"), path("new"), path("reference.bsdiff")}));
    EXPECT_EQ(patching::apply(delta::Method::Bsdiff, p.old, readFile(path("reference.bsdiff")), p.now.size()), p.now);
    // Within a small memory the patch stays close to the reference's.
    EXPECT_LE(windowed, QFileInfo(path("reference.bsdiff")).size() * 3 / 2 + 200) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Files, PatchMethods, testing::ValuesIn(pairs()),
                         [](const testing::TestParamInfo<Pair>& param) { return std::string(param.param.name); });

// A changed byte, a cut, a block that claims more than there is, a control
// that reads outside the old file or writes past the new one: refused,
// never read or written out of bounds (the sanitized run watches).
TEST(DamagedPatches, AreRefusedWithoutReadingOrWritingOutOfBounds)
{
    const QByteArray old = noise(100000, 4);
    const QByteArray now = rebuilt(old);
    const QByteArray zstd = *patchmaking::zstd(old, now);
    const QByteArray bsdiff = *patchmaking::bsdiff(patchmaking::Input::bytes(old), patchmaking::Input::bytes(now));
    auto number = [](qint64 value) {
        unsigned char bytes[8];
        patching::offtout(value, bytes);
        return QByteArray(reinterpret_cast<const char*>(bytes), 8);
    };
    // A patch of the given controls (add, copy, seek) for a file of size bytes.
    auto handMade = [&](const std::vector<std::array<qint64, 3>>& controls, qint64 size) {
        QByteArray control, diff, extra;
        for (const auto& [add, copy, seek] : controls) {
            control += number(add) + number(copy) + number(seek);
            diff += QByteArray(std::max<qint64>(add, 0), '\0');
            extra += QByteArray(std::max<qint64>(copy, 0), 'e');
        }
        auto bz = [](const QByteArray& in) {
            QProcess p;
            p.start(QStringLiteral("bzip2"), {QStringLiteral("-c")});
            p.write(in);
            p.closeWriteChannel();
            p.waitForFinished();
            return p.readAllStandardOutput();
        };
        const QByteArray c = bz(control), d = bz(diff), e = bz(extra);
        return QByteArray("BSDIFF40") + number(c.size()) + number(d.size()) + number(size) + c + d + e;
    };
    struct Case {
        const char* name;
        delta::Method method;
        QByteArray patch;
        qint64 size;
    };
    QByteArray flipped = zstd;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);
    QByteArray flippedBsdiff = bsdiff;
    flippedBsdiff[40] = char(flippedBsdiff[40] ^ 0x40);
    const Case cases[] = {
        {"zstd cut short", delta::Method::Zstd, zstd.left(zstd.size() - 9), now.size()},
        {"zstd with a changed byte", delta::Method::Zstd, flipped, now.size()},
        {"zstd for another size", delta::Method::Zstd, zstd, now.size() + 1},
        {"bsdiff cut short", delta::Method::Bsdiff, bsdiff.left(bsdiff.size() - 9), now.size()},
        {"bsdiff header only", delta::Method::Bsdiff, bsdiff.left(32), now.size()},
        {"bsdiff with a changed byte", delta::Method::Bsdiff, flippedBsdiff, now.size()},
        {"bsdiff for another size", delta::Method::Bsdiff, bsdiff, now.size() - 1},
        {"bsdiff reading past the old file", delta::Method::Bsdiff, handMade({{10, 0, 0}}, 10), 10},
        {"bsdiff reading before the old file", delta::Method::Bsdiff, handMade({{0, 0, -1}, {1, 0, 0}}, 1), 1},
        {"bsdiff writing past the new file", delta::Method::Bsdiff, handMade({{0, 20, 0}}, 10), 10},
        {"bsdiff with negative lengths", delta::Method::Bsdiff, handMade({{-4, 0, 0}}, 10), 10},
        {"bsdiff with controls that never end", delta::Method::Bsdiff, handMade({{0, 0, 0}}, 10), 10},
        {"bsdiff with controls that move nothing, again and again", delta::Method::Bsdiff,
         handMade(
             [] {
                 std::vector<std::array<qint64, 3>> idle(2000, {0, 0, 0});
                 idle.push_back({0, 1, 0});
                 return idle;
             }(),
             1),
         1},
        {"bsdiff seeking past the old file and back", delta::Method::Bsdiff,
         handMade({{0, 0, 4}, {0, 0, 4}, {0, 0, -4}, {0, 0, -4}, {1, 0, 0}}, 1), 1},
    };
    for (const Case& c : cases) {
        const QByteArray small = QByteArray("tiny");
        const QByteArray& base = QByteArray(c.name).contains("old file") ? small : old;
        EXPECT_NE(errorOf([&] { patching::apply(c.method, base, c.patch, c.size); }), QStringLiteral("(no error)"))
            << c.name;
    }
}

}  // namespace

namespace {

// Windows builds by MinGW, made once: a program and a DLL of many small
// functions calling each other and reading a table of strings, each built
// again with the middle function changed, so everything after it moved.
struct MingwBuilds {
    QByteArray program[2], library[2];
};

QByteArray mingwSource(int functions, int variant, bool library)
{
    QByteArray source = "#include <string.h>\n";
    for (int f = 0; f < functions; ++f)
        source += "int g" + QByteArray::number(f) + "(int x);\n";
    source += "static const char* names[] = {";
    for (int f = 0; f < functions; ++f)
        source += "\"name " + QByteArray::number(f) + "\",";
    source += "};\n";
    auto other = [&](int f, int by) { return "g" + QByteArray::number((f * by + 7) % functions); };
    for (int f = 0; f < functions; ++f) {
        const QByteArray n = QByteArray::number(f);
        QByteArray body = "int y = x + " + QByteArray::number(f * 7919 % 1013) + "; ";
        switch (f % 4) {
        case 0:
            body +=
                "if (y > " + QByteArray::number(f % 97) + ") y = " + other(f, 31) + "(y - 1); else y ^= " + n + "; ";
            break;
        case 1:
            body += "for (int i = 0; i < (x & 7); ++i) y += (int)strlen(names[(i + " + n + ") % " +
                    QByteArray::number(functions) + "]); ";
            break;
        case 2:
            body += "switch (x & 3) { case 0: y = " + other(f, 13) + "(y); break; case 1: y *= " + n +
                    "; break; case 2: y -= " + other(f, 17) + "(x); break; default: y = 1; } ";
            break;
        default:
            body += "y = y * y + " + other(f, 7) + "(x >> 1) - (int)names[" + n + "][0]; ";
        }
        if (f == functions / 2)
            body += variant == 0 ? "y += 3; " : "y = y * 5 - x; if (y < 0) y = -y; ";
        source += (library ? "__declspec(dllexport) " : "") + QByteArray("int g") + n +
                  "(int x) { if (x <= 0) return 0; " + body + "return y; }\n";
    }
    if (!library)
        source += "int main(int c, char** v) { (void)v; return g" + QByteArray::number(functions - 1) + "(c); }\n";
    return source;
}

// Built side by side, two at a time.
const MingwBuilds& mingwBuilds()
{
    static const QTemporaryDir dir;
    static const MingwBuilds built = [] {
        MingwBuilds builds;
        for (const bool library : {false, true}) {
            QProcess gcc[2];
            QString out[2];
            for (int variant = 0; variant < 2; ++variant) {
                // Both versions under one name: the linker bases a DLL by its name.
                const QString name = QStringLiteral("%1/%2").arg(variant).arg(library ? "kvrcalc" : "seKvr550");
                out[variant] = dir.filePath(name + (library ? ".dll" : ".exe"));
                writeFile(dir.filePath(name + ".c"), mingwSource(1500, variant, library));
                QStringList arguments{QStringLiteral("-O1"), dir.filePath(name + ".c"), QStringLiteral("-o"),
                                      out[variant]};
                if (library)
                    arguments.prepend(QStringLiteral("-shared"));
                gcc[variant].start(QStringLiteral("x86_64-w64-mingw32-gcc-posix"), arguments);
            }
            for (int variant = 0; variant < 2; ++variant) {
                QByteArray& into = library ? builds.library[variant] : builds.program[variant];
                if (gcc[variant].waitForFinished(120000) && gcc[variant].exitStatus() == QProcess::NormalExit &&
                    gcc[variant].exitCode() == 0)
                    into = readFile(out[variant]);
            }
        }
        return builds;
    }();
    return built;
}

// The same library built for Linux by gcc, twice: an ELF shared object.
const std::array<QByteArray, 2>& linuxLibraries()
{
    static const QTemporaryDir dir;
    static const std::array<QByteArray, 2> built = [] {
        std::array<QByteArray, 2> libraries;
        for (int variant = 0; variant < 2; ++variant) {
            const QString name = dir.filePath(QStringLiteral("%1/libkvrcalc").arg(variant));
            writeFile(name + ".c", mingwSource(1500, variant, false).replace("int main", "int notmain"));
            QProcess gcc;
            gcc.start(QStringLiteral("gcc"), {QStringLiteral("-O1"), QStringLiteral("-shared"), QStringLiteral("-fPIC"),
                                              name + ".c", QStringLiteral("-o"), name + ".so"});
            if (gcc.waitForFinished(120000) && gcc.exitStatus() == QProcess::NormalExit && gcc.exitCode() == 0)
                libraries[std::size_t(variant)] = readFile(name + ".so");
        }
        return libraries;
    }();
    return built;
}

quint32 u32(const QByteArray& b, qint64 at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

template <typename T> QByteArray with(QByteArray bytes, qint64 at, T value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

// Where a program's headers are: its PE signature, and the section header
// of each section, the first code's first.
qint64 peAt(const QByteArray& program)
{
    return u32(program, 0x3c);
}
QList<qint64> sectionHeaders(const QByteArray& program)
{
    const qint64 pe = peAt(program);
    const qint64 table = pe + 24 + qFromLittleEndian<quint16>(program.constData() + pe + 20);
    QList<qint64> headers;
    for (int i = 0; i < qFromLittleEndian<quint16>(program.constData() + pe + 6); ++i)
        headers.append(table + i * 40);
    const qint64 code = pelayout::read(program)->code.front().offset;
    std::stable_partition(headers.begin(), headers.end(), [&](qint64 at) { return u32(program, at + 20) == code; });
    return headers;
}

// Labelling gives back the program bit for bit, whatever its code bytes;
// anything that is not a whole x86-64 program is refused, so its patch is
// one of the plain methods.
TEST(ProgramLabels, AreUndoneBitForBitOrRefused)
{
    const MingwBuilds& built = mingwBuilds();
    ASSERT_FALSE(built.program[0].isEmpty() || built.program[1].isEmpty() || built.library[0].isEmpty() ||
                 built.library[1].isEmpty())
        << "MinGW could not build the programs";
    const QByteArray& program = built.program[0];
    const pelayout::Code code = pelayout::read(program)->code.front();
    QByteArray noisyCode = program;
    noisyCode.replace(code.offset, code.size, noise(code.size, 8));
    // Opcodes and small numbers only: references everywhere, overlapping.
    QByteArray opcodeCode = program;
    const QByteArray choice = noise(code.size, 11);
    const char alphabet[] = {'\xe8', '\xe9', '\x0f', '\x85', '\x8d', '\x8b',
                             '\x05', '\x15', '\xff', '\x25', '\x00', '\x01'};
    for (qint64 i = 0; i < code.size; ++i)
        opcodeCode[code.offset + i] = alphabet[static_cast<unsigned char>(choice[i]) % sizeof alphabet];
    const qint64 pe = peAt(program), codeHeader = sectionHeaders(program)[0], dataHeader = sectionHeaders(program)[1];
    // A data section made code lying inside the first code.
    const QByteArray codeOnCode = with(with(program, dataHeader + 36, u32(program, dataHeader + 36) | 0x20000000u),
                                       dataHeader + 20, quint32(code.offset + 16));
    // A data section made code loaded over the first code, its bytes apart.
    const QByteArray codeOverCodeInTheImage =
        with(with(program, dataHeader + 36, u32(program, dataHeader + 36) | 0x20000000u), dataHeader + 12,
             quint32(code.address + 16));
    // Their tables of addresses are found: the functions' unwind table, and a DLL's exports too.
    EXPECT_EQ(pelayout::read(built.program[1])->addresses.size(), 1);
    EXPECT_EQ(pelayout::read(built.library[1])->addresses.size(), 3);
    // And the symbol table the linker left in: a value for each function at least.
    EXPECT_GE(pelayout::read(built.program[1])->symbolValues.size(), 1500);
    EXPECT_GE(pelayout::read(built.library[1])->symbolValues.size(), 1500);
    const qint64 symbols = u32(program, pe + 12);
    EXPECT_TRUE(pelayout::read(with(program, pe + 12, quint32(code.offset)))->symbolValues.isEmpty());
    EXPECT_TRUE(pelayout::read(with(program, pe + 16, quint32(program.size() / 18)))->symbolValues.isEmpty());
    // A Linux library: its first code section's header.
    const QByteArray& elf = linuxLibraries()[0];
    ASSERT_FALSE(elf.isEmpty() || linuxLibraries()[1].isEmpty()) << "gcc could not build the libraries";
    qint64 elfCode = 0;
    for (qint64 h = qFromLittleEndian<qint64>(elf.constData() + 0x28); elfCode == 0; h += 64)
        if (qFromLittleEndian<quint64>(elf.constData() + h + 8) & 4)
            elfCode = h;
    // Its code sections are found, the functions' among them.
    ASSERT_TRUE(elflayout::read(elf).has_value());
    const QList<pelayout::Code> elfCodes = elflayout::read(elf)->code;
    EXPECT_TRUE(std::any_of(elfCodes.begin(), elfCodes.end(), [](const pelayout::Code& c) { return c.size > 50000; }));
    struct Case {
        const char* name;
        QByteArray bytes;
        bool taken;
        bool references;  // some are surely labelled
    };
    const Case cases[] = {
        {"a program", built.program[0], true, true},
        {"the program rebuilt", built.program[1], true, true},
        {"a DLL", built.library[0], true, true},
        {"the DLL rebuilt", built.library[1], true, true},
        {"random bytes behind a program's headers", noisyCode, true, false},
        {"opcodes and small numbers behind a program's headers", opcodeCode, true, true},
        {"an unwind table over the code", with(program, pe + 24 + 112 + 3 * 8, quint32(code.address)), true, true},
        {"exports past the image", with(built.library[0], peAt(built.library[0]) + 24 + 112, 0x7fff0000u), true, true},
        {"symbols over the code", with(program, pe + 12, quint32(code.offset)), true, true},
        {"symbols past the end", with(program, pe + 16, quint32(program.size() / 18)), true, true},
        {"symbols whose last record's auxiliaries run past the end",
         with(with(program, pe + 16, quint32((program.size() - symbols) / 18)), symbols + ((program.size() - symbols) / 18 - 1) * 18 + 17, quint8(200)), true, true},
        {"random bytes", noise(300000, 9), false, false},
        {"nothing", QByteArray(), false, false},
        {"an MZ alone", QByteArray("MZ"), false, false},
        {"a program cut in its headers", program.left(0x190), false, false},
        {"a program cut in its code", program.left(code.offset + code.size / 2), false, false},
        {"a PE signature past the end", with(program, 0x3c, quint32(program.size() - 2)), false, false},
        {"a 32-bit program", with(program, pe + 4, quint16(0x14c)), false, false},
        {"a PE32 optional header", with(program, pe + 24, quint16(0x10b)), false, false},
        {"an image of 2 GiB", with(program, pe + 24 + 56, 0x80000000u), false, false},
        {"code over the headers", with(program, codeHeader + 20, quint32(0x10)), false, false},
        {"code past the image", with(program, codeHeader + 12, 0x7fff0000u), false, false},
        {"code past the end",
         with(with(program, codeHeader + 8, quint32(program.size())), codeHeader + 16, quint32(program.size())), false,
         false},
        {"code overlapping code", codeOnCode, false, false},
        {"code loaded over code", codeOverCodeInTheImage, false, false},
        {"a Linux library", elf, true, true},
        {"the Linux library rebuilt", linuxLibraries()[1], true, true},
        {"a 32-bit ELF", with(elf, 4, quint8(1)), false, false},
        {"an ELF for another machine", with(elf, 18, quint16(183)), false, false},
        {"ELF section headers past the end", with(elf, 0x28, quint64(elf.size() - 64)), false, false},
        {"an ELF cut in its code", elf.left(qFromLittleEndian<qint64>(elf.constData() + elfCode + 24) + 8), false, false},
        {"ELF code over its header", with(elf, elfCode + 24, quint64(0)), false, false},
        {"ELF code past the end", with(elf, elfCode + 32, quint64(elf.size())), false, false},
        {"an ELF image past 1 GiB", with(elf, elfCode + 16, quint64(1) << 40), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> labelled = pereferences::labelled(c.bytes);
        ASSERT_EQ(labelled.has_value(), c.taken);
        if (!labelled)
            continue;
        if (c.references) {
            EXPECT_NE(labelled->left(c.bytes.size()), c.bytes) << "no reference was labelled";
        }
        EXPECT_EQ(pereferences::restored(*labelled, c.bytes.size()), c.bytes);
        // Labelled as the new file of a patch is, its labels following another build's.
        for (const QByteArray& other : {built.program[0], built.library[1]})
            EXPECT_EQ(pereferences::restored(*pereferences::labelled(c.bytes, other), c.bytes.size()), c.bytes);
    }
}

// A minimal Linux x86-64 program: one code section of calls, each to the
// call calleeOf names.
QByteArray callingElf(const std::vector<int>& calleeOf)
{
    const qint64 code = qint64(calleeOf.size()) * 5;
    QByteArray b(64 + code + 64, '\0');
    std::memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
    qToLittleEndian<quint16>(62, b.data() + 18);
    qToLittleEndian<quint64>(quint64(64 + code), b.data() + 0x28);
    qToLittleEndian<quint16>(64, b.data() + 0x3a);
    qToLittleEndian<quint16>(1, b.data() + 0x3c);
    for (std::size_t k = 0; k < calleeOf.size(); ++k) {
        char* at = b.data() + 64 + k * 5;
        at[0] = char(0xe8);
        qToLittleEndian<qint32>(qint32((calleeOf[k] - qint64(k) - 1) * 5), at + 1);
    }
    char* header = b.data() + 64 + code;
    qToLittleEndian<quint32>(1, header + 4);     // bytes of the file
    qToLittleEndian<quint64>(0x6, header + 8);   // loaded, code
    qToLittleEndian<quint64>(0x1000, header + 16);
    qToLittleEndian<quint64>(64, header + 24);
    qToLittleEndian<quint64>(quint64(code), header + 32);
    return b;
}

// Published patches were made from these labels: a program labelled on
// its own and after another gives the bytes it always gave.
TEST(ProgramLabels, AreTheOnesPublishedPatchesWereMadeFrom)
{
    std::vector<int> large(20000), small(3000);
    for (int k = 0; k < 20000; ++k)
        large[std::size_t(k)] = int(qint64(k) * 7919 % 20000);
    for (int k = 0; k < 3000; ++k)
        small[std::size_t(k)] = int(qint64(k) * 31 % 700);
    const QByteArray old = callingElf(large), now = callingElf(small);
    auto sha256 = [](const std::optional<QByteArray>& bytes) {
        return bytes ? QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex() : QByteArray("none");
    };
    EXPECT_EQ(sha256(pereferences::labelled(old)), "18a44378fe779e4556b60bb2cc644ccbef5c1807e90d35a60ffa50ecf8c64e50");
    EXPECT_EQ(sha256(pereferences::labelled(now)), "97d582b51fec9e0b5dfd9eeeab4a2dd2388c2d52f71a186f2e62ea2012bc53c3");
    EXPECT_EQ(sha256(pereferences::labelled(now, old)), "a380a5ff3f4c711cd51e5b6399d1417a42c13795f0fdfe7a6e8f02bcf0d4d5a4");
}

// A small program after a large one: the new one's labels carry the old
// one's many targets, more than three times its own size.
TEST(ProgramLabels, ASmallProgramAfterALargeOneIsPatched)
{
    std::vector<int> large(20000), small(50);
    for (int k = 0; k < 20000; ++k)
        large[std::size_t(k)] = int(qint64(k) * 7919 % 20000);
    for (int k = 0; k < 50; ++k)
        small[std::size_t(k)] = k * 7 % 50;
    const QByteArray old = callingElf(large), now = callingElf(small);
    const std::optional<QByteArray> patch = patchmaking::programBsdiff(old, now);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patching::apply(delta::Method::PeBsdiff, old, *patch, now.size()), now);
}

// Labels, or a patch between labelled programs, that do not fit are refused
// without reading or writing out of bounds (the sanitized run watches).
TEST(ProgramLabels, ThatDoNotFitAreRefused)
{
    const MingwBuilds& built = mingwBuilds();
    ASSERT_FALSE(built.program[0].isEmpty() || built.program[1].isEmpty());
    const QByteArray& old = built.program[0];
    const QByteArray& now = built.program[1];
    const QByteArray labelled = *pereferences::labelled(now);
    // The counts at the end: the references' targets and sites, then the addresses', then the symbols'.
    const qint64 targets = u32(labelled, labelled.size() - 24);
    const qint64 firstSite = u32(labelled, now.size() + targets * 4);
    qint64 listed = 0;
    for (int count = 6; count > 1; --count)
        listed += u32(labelled, labelled.size() - 4 * count);
    // The last symbol's place, moved to the end.
    const qint64 symbols = u32(labelled, labelled.size() - 4), lastGap = labelled.size() - 28;
    qint64 lastSymbol = 0;
    for (qint64 i = 0; i < symbols; ++i)
        lastSymbol += u32(labelled, now.size() + (listed + i) * 4);
    struct Labels {
        const char* name;
        QByteArray bytes;
        qint64 size;
    };
    const Labels labels[] = {
        {"cut short", labelled.left(labelled.size() - 3), now.size()},
        {"for another size", labelled, now.size() + 1},
        {"nothing", QByteArray(), 0},
        {"counting more targets than they hold", with(labelled, labelled.size() - 24, 0xffffffffu), now.size()},
        {"counting more references than they hold", with(labelled, labelled.size() - 4, 0x40000000u), now.size()},
        {"a label past the targets", with(labelled, firstSite, quint32(targets)), now.size()},
        {"a reference past the end", with(labelled, now.size() + targets * 4, quint32(now.size() - 2)), now.size()},
        // Its value fits, the section number after it does not.
        {"a symbol at the end",
         with(with(labelled, lastGap, quint32(u32(labelled, lastGap) + now.size() - 5 - lastSymbol)), now.size() - 5,
              quint32(0)),
         now.size()},
    };
    for (const Labels& c : labels)
        EXPECT_NE(errorOf([&] { pereferences::restored(c.bytes, c.size); }), QStringLiteral("(no error)")) << c.name;

    const QByteArray patch = *patchmaking::programBsdiff(old, now);
    ASSERT_EQ(patching::apply(delta::Method::PeBsdiff, old, patch, now.size()), now);
    QByteArray flipped = patch;
    flipped[40] = char(flipped[40] ^ 0x40);
    struct Patch {
        const char* name;
        QByteArray old, patch;
        qint64 size;
    };
    const Patch patches[] = {
        {"to a file that is not a program", noise(old.size(), 10), patch, now.size()},
        {"cut short", old, patch.left(patch.size() - 9), now.size()},
        {"with a changed byte", old, flipped, now.size()},
        {"for another size", old, patch, now.size() - 1},
        {"header only", old, patch.left(32), now.size()},
        {"declaring labels past any bound", old, with(patch, 24, quint64(1) << 40), now.size()},
        {"padded after its last block", old, patch + QByteArray(1, '\0'), now.size()},
        {"with bsdiff's header", old, QByteArray("BSDIFF40") + patch.mid(8), now.size()},
    };
    for (const Patch& c : patches)
        EXPECT_NE(errorOf([&] { patching::apply(delta::Method::PeBsdiff, c.old, c.patch, c.size); }),
                  QStringLiteral("(no error)"))
            << c.name;
}

}  // namespace

namespace {

// Two releases as a maker has them, and an installation of the first.
class Deltas : public testing::Test {
protected:
    void SetUp() override
    {
        const QByteArray program = noise(300000, 5);
        base = {{"seKvr550.exe", program},
                {"dados.dat", QByteArray(200000, 'd') + "tabela 1" + QByteArray(100000, 'e')},
                {"igual.dll", noise(50000, 6)},
                {"velho.txt", "only in the base"}};
        target = {{"seKvr550.exe", rebuilt(program)},
                  {"dados.dat", QByteArray(200000, 'd') + "tabela 2" + QByteArray(100000, 'e')},
                  {"igual.dll", base["igual.dll"]},
                  {"novo.txt", "only in the target"}};
        writeRelease(path("base"), base);
        writeRelease(path("target"), target);
        install(path("base"), QStringLiteral("1.0"));
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    QString installDir() const { return path("Sistema/"); }
    installation::Target installTarget() const { return {installDir(), path("AtualizaKVR.journal")}; }
    static extraction::Archivers archivers() { return {sevenZip(), std::chrono::minutes(1)}; }

    static void writeRelease(const QString& folder, const std::map<QString, QByteArray>& files)
    {
        for (const auto& [name, bytes] : files)
            writeFile(folder + '/' + name, bytes);
    }
    // The release's full package installed, as the updater installs it.
    void install(const QString& release, const QString& version)
    {
        const QString package = path("update_kvrv" + version + ".7z");
        std::map<QString, QByteArray> files;
        for (const QString& name : QDir(release).entryList(QDir::Files))
            files[name] = readFile(release + '/' + name);
        makePackage(package, files);
        installation::install({package, "full " + version, version}, extraction::contents(package, archivers()),
                              installTarget(), extraction::with7zip(package, archivers()));
    }
    // Everything in the folder but the updater's own reserved folder.
    static std::map<QString, QByteArray> tree(const QString& folder)
    {
        std::map<QString, QByteArray> files;
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            files[name] = readFile(folder + '/' + name);
        return files;
    }
    QString makeDelta()
    {
        const QString archive = path("update_kvrv1.0_2.0.7z");
        QDir().mkpath(path("work"));
        deltamaking::make({"1.0", path("base")}, {"2.0", path("target")}, archive, path("work"), archivers());
        return archive;
    }
    // The delta installed, unpacked by the real 7-Zip; change, when given,
    // works on what the archiver unpacked before the patches are applied.
    void installDelta(const QString& archive, const std::function<void(const QString&)>& change = {})
    {
        const installation::Unpack sevenZip = extraction::with7zip(archive, archivers());
        delta::install({archive, "delta 2.0", "2.0"}, installTarget(), [&](const QString& folder) {
            sevenZip(folder);
            if (change)
                change(folder);
        });
    }

    QTemporaryDir dir;
    std::map<QString, QByteArray> base, target;
};

TEST_F(Deltas, GiveTheTreeTheFullPackageGives)
{
    const QString archive = makeDelta();
    const QList<installation::File> listed = extraction::contents(archive, archivers());
    EXPECT_EQ(listed.size(), 4) << "the manifest and a patch or whole file for each of the three changed files";
    const delta::Manifest m = delta::readManifest([&] {
        extraction::with7zip(archive, archivers())(path("look/"));
        return path("look");
    }());
    std::map<QString, delta::Action> actions;
    for (const delta::Entry& e : m.entries)
        actions[e.name] = e.action;
    EXPECT_EQ(actions, (std::map<QString, delta::Action>{{"seKvr550.exe", delta::Action::Patched},
                                                         {"dados.dat", delta::Action::Patched},
                                                         {"igual.dll", delta::Action::Unchanged},
                                                         {"novo.txt", delta::Action::Whole},
                                                         {"velho.txt", delta::Action::Removed}}));
    EXPECT_LT(QFileInfo(archive).size(), 20000);

    installDelta(archive);
    const std::map<QString, QByteArray> byDelta = tree(installDir());
    EXPECT_EQ(installation::record::release(installDir()), QStringLiteral("2.0"));
    EXPECT_EQ(tree(installation::previousVersionFolder(installDir())).at("seKvr550.exe"), base["seKvr550.exe"]);

    QDir(installDir()).removeRecursively();
    install(path("base"), "1.0");
    install(path("target"), "2.0");
    EXPECT_EQ(byDelta, tree(installDir()));
}

// Whatever is wrong, the installation stays the base's, file for file.
TEST_F(Deltas, ThatDoNotFitTheInstallationChangeNothing)
{
    const QString archive = makeDelta();
    auto changeFile = [](const char* name, auto edit) {
        return [=](const QString& folder) {
            QByteArray bytes = readFile(folder + '/' + name);
            edit(bytes);
            QFile::remove(folder + '/' + name);
            writeFile(folder + '/' + name, bytes);
        };
    };
    auto manifestWith = [&](const char* from, const char* to) {
        return changeFile(delta::kManifestName, [=](QByteArray& bytes) { bytes.replace(from, to); });
    };
    auto rewriteManifest = [](std::function<void(delta::Manifest&)> edit) {
        return [=](const QString& folder) {
            delta::Manifest m = delta::readManifest(folder);
            edit(m);
            QFile::remove(folder + '/' + delta::kManifestName);
            writeFile(folder + '/' + delta::kManifestName, delta::serialize(m));
        };
    };
    // The name of the patch the manifest gives for a file, as a C string.
    auto patchOf = [&](const QString& folder, const char* file) {
        for (const delta::Entry& e : delta::readManifest(folder).entries)
            if (e.name == QLatin1String(file))
                return e.patch.toUtf8();
        return QByteArray();
    };
    struct Case {
        const char* name;
        std::function<void()> before;                   // on the installation
        std::function<void(const QString&)> unpacked;  // on the unpacked delta
        const char* says;
    };
    const Case cases[] = {
        {"AKeptFileChangedByHand", [&] { writeFile(installDir() + "igual.dll", "edited"); }, {}, "igual.dll"},
        {"APatchedFileChangedByHand", [&] { writeFile(installDir() + "dados.dat", "edited"); }, {}, "dados.dat"},
        // Its size kept: refused by name, by the new file's SHA-256 or the
        // old one's, taken as the patch reads it whole. The second case
        // changes a byte the patch never reads ("tabela 1" becomes "tabela 2").
        {"APatchedFileChangedByHandKeepingItsSize",
         [&] { changeFile("dados.dat", [](QByteArray& b) { b.fill('x'); })(installDir()); },
         {},
         "\"dados.dat\" is not as the delta's manifest says"},
        {"APatchedFileChangedByHandWhereItsPatchDoesNotRead",
         [&] { changeFile("dados.dat", [](QByteArray& b) { b[200007] = '9'; })(installDir()); },
         {},
         "\"dados.dat\" is not as the delta's manifest says"},
        {"AnotherBaseInstalled", [&] { install(path("target"), "1.5"); }, {}, "holds 1.5"},
        {"AChangedByteInAPatch",
         {},
         [&](const QString& folder) {
             changeFile(patchOf(folder, "seKvr550.exe").constData(),
                        [](QByteArray& b) { b[b.size() - 20] = char(b[b.size() - 20] ^ 1); })(folder);
         },
         "patch"},
        {"ATruncatedPatch",
         {},
         [&](const QString& folder) {
             changeFile(patchOf(folder, "dados.dat").constData(), [](QByteArray& b) { b.chop(b.size() / 2); })(folder);
         },
         "patch"},
        {"AManifestClimbingOut", {}, manifestWith("\"novo.txt\"", "\"../novo.txt\""), "not a plain file name"},
        {"AManifestWithAnAbsolutePath", {}, manifestWith("\"novo.txt\"", "\"/tmp/novo.txt\""), "not a plain file name"},
        {"AManifestNamingTheUpdatersFolder",
         {},
         manifestWith("\"novo.txt\"", "\".AtualizaKVR\""),
         "not a plain file name"},
        {"AManifestForAnotherTarget", {}, manifestWith("\"target\":\"2.0\"", "\"target\":\"3.0\""), "3.0"},
        {"AManifestNamingAFileTwiceInAnotherCase", {}, manifestWith("\"novo.txt\"", "\"IGUAL.dll\""), "listed twice"},
        {"AFilePatchedByZstdPastWhatMemoryHolds",
         {},
         rewriteManifest([](delta::Manifest& m) {
             for (delta::Entry& e : m.entries)
                 if (e.action == delta::Action::Patched) {
                     e.method = delta::Method::Zstd;
                     e.newSize = delta::kMaxZstdFile + 1;
                 }
         }),
         "patched by zstd past"},
        {"AFilePatchedAsAProgramPastWhatMemoryHolds",
         {},
         rewriteManifest([](delta::Manifest& m) {
             for (delta::Entry& e : m.entries)
                 if (e.action == delta::Action::Patched) {
                     e.method = delta::Method::PeBsdiff;
                     e.oldSize = delta::kMaxPeFile + 1;
                 }
         }),
         "patched as a program past"},
        // As an updater meets a method of a later one's: the full package follows.
        {"AManifestWithAMethodNotKnownHere",
         {},
         manifestWith("\"method\":\"", "\"method\":\"x-"),
         "not a known patch method"},
        // bsdiff's patches are streamed, so any size may be declared: the
        // disk space is checked first.
        {"AFilePatchedByBsdiffPastAnyDisk",
         {},
         rewriteManifest([](delta::Manifest& m) {
             for (delta::Entry& e : m.entries)
                 if (e.action == delta::Action::Patched) {
                     e.method = delta::Method::Bsdiff;
                     e.newSize = qint64(1) << 50;
                 }
         }),
         "Not enough disk space"},
        {"APatchedFileDeclaredOneByteLonger",
         {},
         rewriteManifest([](delta::Manifest& m) {
             for (delta::Entry& e : m.entries)
                 if (e.action == delta::Action::Patched)
                     e.newSize += 1;
         }),
         "does not give a file of"},
        // Sizes whose sum a careless addition would wrap round to a small one.
        {"WholeFilesLargerThanAnyDisk",
         {},
         rewriteManifest([](delta::Manifest& m) {
             const delta::Entry whole = *std::find_if(m.entries.begin(), m.entries.end(), [](const delta::Entry& e) {
                 return e.action == delta::Action::Whole;
             });
             for (int i = 0; i < 1100; ++i) {
                 delta::Entry more = whole;
                 more.name = QStringLiteral("grande%1.dat").arg(i);
                 more.patch = QStringLiteral("g%1.whole").arg(i);
                 more.newSize = qint64(1) << 53;
                 m.entries.append(more);
             }
         }),
         "Not enough disk space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            c.before();
        const std::map<QString, QByteArray> before = tree(installDir());
        const QString error = errorOf([&] { installDelta(archive, c.unpacked); });
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error;
        EXPECT_EQ(tree(installDir()), before);
        EXPECT_FALSE(QFileInfo::exists(installation::Layout(installDir()).delta));
        EXPECT_FALSE(QFileInfo::exists(installation::Layout(installDir()).staging));
        QDir(installDir()).removeRecursively();
        install(path("base"), "1.0");
    }
}

// Windows programs changed in one function are patched as programs, smaller
// than bsdiff's patch of their bytes, and installed bit for bit.
TEST_F(Deltas, OfProgramsPatchThemAsPrograms)
{
    const MingwBuilds& built = mingwBuilds();
    ASSERT_FALSE(built.program[0].isEmpty() || built.program[1].isEmpty() || built.library[0].isEmpty() ||
                 built.library[1].isEmpty())
        << "MinGW could not build the programs";
    ASSERT_FALSE(linuxLibraries()[0].isEmpty() || linuxLibraries()[1].isEmpty()) << "gcc could not build the libraries";
    base["seKvr550.exe"] = built.program[0];
    target["seKvr550.exe"] = built.program[1];
    base["kvrcalc.dll"] = built.library[0];
    target["kvrcalc.dll"] = built.library[1];
    base["libkvrcalc.so"] = linuxLibraries()[0];
    target["libkvrcalc.so"] = linuxLibraries()[1];
    writeRelease(path("base"), base);
    writeRelease(path("target"), target);
    QDir(installDir()).removeRecursively();
    install(path("base"), "1.0");
    const QString archive = makeDelta();

    extraction::with7zip(archive, archivers())(path("look/"));
    for (const delta::Entry& e : delta::readManifest(path("look")).entries) {
        if (e.name != QLatin1String("seKvr550.exe") && e.name != QLatin1String("kvrcalc.dll") &&
            e.name != QLatin1String("libkvrcalc.so"))
            continue;
        SCOPED_TRACE(e.name.toStdString());
        ASSERT_EQ(e.action, delta::Action::Patched);
        const qint64 plain =
            patchmaking::bsdiff(patchmaking::Input::bytes(base[e.name]), patchmaking::Input::bytes(target[e.name]))
                ->size();
        const qint64 labelled = patchmaking::programBsdiff(base[e.name], target[e.name])->size();
        const qint64 chosen = QFileInfo(path("look/") + e.patch).size();
        // Both tried, the smaller kept: on Windows programs the labelled one
        // (on this small Linux library the two come out alike).
        EXPECT_LE(chosen, std::min(plain, labelled));
        if (!e.name.endsWith(QLatin1String(".so"))) {
            EXPECT_EQ(e.method, delta::Method::PeBsdiff);
            EXPECT_LT(chosen, plain);
        }
    }
    // The installed program changed by hand, its size kept: its labels and
    // patch are worked out on bytes not yet checked, and refused by their
    // SHA-256, taken beside them, whatever they gave.
    const qint64 code = pelayout::read(base["seKvr550.exe"])->code[0].offset + 100;
    const struct {
        const char* name;
        QByteArray bytes;
    } changed[] = {
        {"a byte of its code", QByteArray(base["seKvr550.exe"]).replace(code, 1, QByteArray(1, char(base["seKvr550.exe"][code] ^ 0x40)))},
        {"no program at all", QByteArray(base["seKvr550.exe"].size(), 'z')},
        {"another program", (built.library[0] + QByteArray(base["seKvr550.exe"].size(), '\0')).left(base["seKvr550.exe"].size())},
    };
    for (const auto& c : changed) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), base["seKvr550.exe"].size());
        ASSERT_NE(c.bytes, base["seKvr550.exe"]);
        QFile::remove(installDir() + "seKvr550.exe");
        writeFile(installDir() + "seKvr550.exe", c.bytes);
        const std::map<QString, QByteArray> before = tree(installDir());
        const QString error = errorOf([&] { installDelta(archive); });
        EXPECT_TRUE(error.contains(QLatin1String("\"seKvr550.exe\" is not as the delta's manifest says"))) << error;
        EXPECT_EQ(tree(installDir()), before);
        EXPECT_FALSE(QFileInfo::exists(installation::Layout(installDir()).delta));
        EXPECT_FALSE(QFileInfo::exists(installation::Layout(installDir()).staging));
    }
    QFile::remove(installDir() + "seKvr550.exe");
    writeFile(installDir() + "seKvr550.exe", base["seKvr550.exe"]);

    installDelta(archive);
    const std::map<QString, QByteArray> installed = tree(installDir());
    for (const auto& [name, bytes] : target)
        EXPECT_EQ(installed.at(name), bytes) << name.toStdString();
}

// Killed at any moment of the delta's install, the updater's next start
// finds the base or the target, whole.
TEST_F(Deltas, KilledAnywhereLeaveTheBaseOrTheTarget)
{
    target["grande.dat"] = noise(8 << 20, 7);
    base["grande.dat"] = rebuilt(target["grande.dat"]);
    writeRelease(path("base"), base);
    writeRelease(path("target"), target);
    QDir(installDir()).removeRecursively();
    install(path("base"), "1.0");
    const QString archive = makeDelta();
    const std::map<QString, QByteArray> old = tree(installDir());
    std::map<QString, QByteArray> updated = old;
    for (const auto& [name, bytes] : target)
        updated[name] = bytes;
    std::set<QString> seen;
    for (int delayMs : {0, 30, 80, 150, 250, 400, 700, 1200, 5000}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            installDelta(archive);
            ::_exit(0);
        }
        QThread::msleep(delayMs);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        installation::recover(installTarget().journal);  // the next start
        const std::map<QString, QByteArray> now = tree(installDir());
        ASSERT_TRUE(now == old || now == updated) << "killed after " << delayMs << " ms";
        seen.insert(now == old ? "base" : "target");
        if (now == updated) {
            QDir(installDir()).removeRecursively();
            install(path("base"), "1.0");
        }
    }
    EXPECT_EQ(seen, (std::set<QString>{"base", "target"}));
}

}  // namespace
