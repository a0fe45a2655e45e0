// Deltas on a realistic release: two MinGW builds of a Windows program of
// more than 5 MiB that differ in one function, a data file with one row
// changed, and 100 MiB of other files, a package of more than 100 MiB. The
// delta's bytes against the package's, its apply against the package's
// unpack (both into a real installation, through the real 7-Zip), the
// apply's peak memory in a process of its own, and the publisher's time for
// five deltas. Then each corpus against per-file bsdiff (Debian's bsdiff,
// run here): a real Windows program built twice by MinGW, one function
// changed (GoogleTest's own tests, from Debian's googletest sources), and two versions of a Debian
// package holding a native library of more than 64 MiB (KVR_BENCH_CORPUS,
// which scripts/bench prepares): the delta's bytes, the maker's time and
// peak memory, the install's time and peak memory against the package's.
// With --corpora, the corpora alone.
#include "benchsupport.h"
#include "installing/deltainstall.h"
#include "installing/extraction.h"
#include "installing/installation.h"
#include "publishing/deltamaking.h"
#include "publishing/packing.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace kvrbench;
using namespace kvrtest;

namespace {

// A program of thousands of functions and a table, built by MinGW; variant
// changes one function's body.
QByteArray mingwProgram(const QString& dir, int variant)
{
    QByteArray source = "#include <stdio.h>\n";
    for (int f = 0; f < 6000; ++f) {
        source += "int f" + QByteArray::number(f) + "(int x) { int y = x * " + QByteArray::number(f * 2654435761u % 1000003) +
                  "; for (int i = 0; i < (x & 15); ++i) y = (y << 3) ^ (y >> 5) ^ " + QByteArray::number(f) + " ^ i; ";
        if (f == 3000)
            source += variant == 0 ? "y += x / 3; " : "y -= x * 7; if (y > 100) y /= 2; ";
        source += "return y + printf(\"%d\", y); }\n";
    }
    source += "static const unsigned table[] = {";
    for (int i = 0; i < (1200 << 10); ++i)
        source += QByteArray::number(quint32(i) * 2654435761u) + ",";
    source += "};\nint main(int c, char** v) { (void)v; int s = 0;";
    for (int f = 0; f < 6000; f += 1)
        source += " s += f" + QByteArray::number(f) + "(c);";
    source += " return s + (int)table[c]; }\n";
    const QString c = dir + QStringLiteral("/program%1.c").arg(variant);
    const QString exe = dir + QStringLiteral("/program%1.exe").arg(variant);
    writeFile(c, source);
    QProcess gcc;
    gcc.setProcessChannelMode(QProcess::ForwardedChannels);
    gcc.start(QStringLiteral("x86_64-w64-mingw32-gcc-posix"), {QStringLiteral("-O1"), c, QStringLiteral("-o"), exe});
    if (!gcc.waitForFinished(-1) || gcc.exitCode() != 0)
        qFatal("MinGW could not build the program");
    return readFile(exe);
}

// A real program's pair: GoogleTest's unit tests (some 5 MiB of C++ code)
// built by MinGW as a maker ships a program, and again with one function of
// the library changed, in two release folders.
void realProgramPair(const QString& dir, const QString& base, const QString& target)
{
    const QString sources = QStringLiteral("/usr/src/googletest/googletest");
    if (!QFileInfo::exists(sources + QStringLiteral("/src/gtest.cc")))
        qFatal("no GoogleTest sources in %s (Debian's googletest)", qPrintable(sources));
    QProcess gcc[2];
    for (int variant = 0; variant < 2; ++variant) {
        const QString copy = dir + QStringLiteral("/gtest%1").arg(variant);
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), sources, copy});
        if (variant == 1) {
            const QString file = copy + QStringLiteral("/src/gtest.cc");
            QByteArray text = readFile(file);
            const QByteArray line = "  ss << (static_cast<double>(ms) * 1e-3);\n";
            if (!text.contains(line))
                qFatal("GoogleTest's FormatTimeInMillisAsSeconds is not as expected");
            text.replace(line, line + "  if (ms < 0) ss << \" (negative)\";\n");
            QFile::remove(file);
            writeFile(file, text);
        }
        gcc[variant].setWorkingDirectory(copy);
        gcc[variant].setProcessChannelMode(QProcess::ForwardedChannels);
        gcc[variant].start(QStringLiteral("x86_64-w64-mingw32-g++-posix"),
                           {QStringLiteral("-O2"), QStringLiteral("-Iinclude"), QStringLiteral("-I."),
                            QStringLiteral("src/gtest-all.cc"), QStringLiteral("test/gtest_unittest.cc"),
                            QStringLiteral("src/gtest_main.cc"), QStringLiteral("-static-libgcc"),
                            QStringLiteral("-static-libstdc++"), QStringLiteral("-o"), QStringLiteral("gtest_unittest.exe")});
    }
    for (int variant = 0; variant < 2; ++variant) {
        if (!gcc[variant].waitForFinished(-1) || gcc[variant].exitCode() != 0)
            qFatal("MinGW could not build GoogleTest's tests");
        const QString folder = variant == 0 ? base : target;
        QDir().mkpath(folder);
        QFile::copy(dir + QStringLiteral("/gtest%1/gtest_unittest.exe").arg(variant), folder + QStringLiteral("/gtest_unittest.exe"));
    }
}

QByteArray sqlData(int changedRow)
{
    QByteArray text;
    for (int line = 0; text.size() < (30 << 20); ++line)
        text += "INSERT INTO PRODUTO VALUES (" + QByteArray::number(line) + ", 'ITEM " +
                QByteArray::number(line == changedRow ? 7 : line * 7919 % 100003) + "', 'UN', " +
                QByteArray::number(line % 977) + ".50);\r\n";
    return text;
}

extraction::Archivers archivers()
{
    return {sevenZip(), std::chrono::minutes(10)};
}

// This program run again in a process of its own, in the given mode: the
// time and the peak in KiB it prints (the archivers' and bsdiff's own
// processes are theirs). Through a shell: a process this large starts
// carries its peak across exec, one the shell starts does not.
std::pair<double, long> inChild(const QStringList& arguments, const char* what)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\""),
                                                       QCoreApplication::applicationFilePath()} +
                                               arguments);
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        qFatal("%s failed", what);
    const QList<QByteArray> figures = child.readAllStandardOutput().split(' ');
    if (figures.size() != 2)
        qFatal("%s said nothing", what);
    return {figures[0].toDouble(), figures[1].trimmed().toLong()};
}

// An install, the archiver's own process not counted.
std::pair<double, long> installInChild(const QString& how, const QString& package, const installation::Target& into)
{
    return inChild({QStringLiteral("--install"), how, package, into.folder, into.journal}, "an install");
}

// The delta made, 7-Zip's own processes not counted.
std::pair<double, long> makeInChild(const QString& base, const QString& target, const QString& archive,
                                    const QString& work)
{
    return inChild({QStringLiteral("--make"), base, target, archive, work}, "the delta's making");
}

int makeHere(const QStringList& arguments)
{
    QDir().mkpath(arguments[3]);
    const double taken = seconds([&] {
        deltamaking::make({"1", arguments[0]}, {"2", arguments[1]}, arguments[2], arguments[3], archivers());
    });
    std::printf("%f %ld\n", taken, peakKiB());
    return 0;
}

// Per-file bsdiff as Debian's bsdiff makes it: each changed file's patch
// (or the file whole where that is smaller) and each new file in out. Its
// peak is the largest bsdiff's.
std::pair<double, long> bsdiffInChild(const QString& base, const QString& target, const QString& out)
{
    return inChild({QStringLiteral("--bsdiff"), base, target, out}, "bsdiff");
}

int bsdiffHere(const QStringList& arguments)
{
    const QString base = arguments[0], target = arguments[1], out = arguments[2];
    QDir().mkpath(out);
    const double taken = seconds([&] {
        for (const QString& name : QDir(target).entryList(QDir::Files | QDir::Hidden)) {
            const QString old = base + '/' + name, now = target + '/' + name, patch = out + '/' + name;
            if (QFileInfo(old).isFile() && packing::sameBytes(old, now))
                continue;
            if (QFileInfo(old).isFile() && QFileInfo(old).size() > 0) {
                QProcess bsdiff;
                bsdiff.start(QStringLiteral("bsdiff"), {old, now, patch});
                if (!bsdiff.waitForFinished(-1) || bsdiff.exitCode() != 0)
                    qFatal("bsdiff failed on %s", qPrintable(name));
                if (QFileInfo(patch).size() < QFileInfo(now).size())
                    continue;
                QFile::remove(patch);
            }
            QFile::copy(now, patch);
        }
    });
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%f %ld\n", taken, children.ru_maxrss);
    return 0;
}

struct Corpus {
    QString name;
    QString base, target;  // release folders
    double bytesTarget;    // the delta's bytes at most this many times per-file bsdiff's
};

// One corpus: the delta against per-file bsdiff, the maker against bsdiff,
// and the install of the delta against the package's. Whether every target held.
bool compare(const Corpus& corpus, const QString& dir)
{
    const QString work = dir + '/' + corpus.name;
    QDir().mkpath(work);
    const QString package = work + QStringLiteral("/update_kvrv2.7z"), deltaFile = work + QStringLiteral("/update_kvrv1_2.7z");
    packing::pack(corpus.target, package, archivers());
    const auto [makeSeconds, makePeak] = makeInChild(corpus.base, corpus.target, deltaFile, work + QStringLiteral("/make"));
    const auto [bsdiffSeconds, bsdiffPeak] = bsdiffInChild(corpus.base, corpus.target, work + QStringLiteral("/bsdiff"));
    const QString anchor = work + QStringLiteral("/bsdiff.7z");
    packing::pack(work + QStringLiteral("/bsdiff"), anchor, archivers());

    const QString installDir = work + QStringLiteral("/Sistema/");
    const installation::Target into{installDir, work + QStringLiteral("/AtualizaKVR.journal")};
    const QString basePackage = work + QStringLiteral("/update_kvrv1.7z");
    packing::pack(corpus.base, basePackage, archivers());
    auto installBase = [&] {
        QDir(installDir).removeRecursively();
        installation::install({basePackage, "1", "1"}, extraction::contents(basePackage, archivers()), into,
                              extraction::with7zip(basePackage, archivers()));
    };
    // Each install three times over the base, the quickest kept: a few
    // tenths of a second vary more than that from run to run.
    auto quickest = [&](const QString& how, const QString& file) {
        std::pair<double, long> best{1e300, 0};
        for (int run = 0; run < 3; ++run) {
            installBase();
            const auto [taken, peak] = installInChild(how, file, into);
            best = {std::min(best.first, taken), std::max(best.second, peak)};
        }
        return best;
    };
    const auto [fullSeconds, fullPeak] = quickest(QStringLiteral("full"), package);
    const auto [deltaSeconds, deltaPeak] = quickest(QStringLiteral("delta"), deltaFile);
    for (const QString& name : QDir(corpus.target).entryList(QDir::Files | QDir::Hidden))
        if (!packing::sameBytes(corpus.target + '/' + name, installDir + name))
            qFatal("the delta did not give %s", qPrintable(name));

    const qint64 deltaBytes = QFileInfo(deltaFile).size(), anchorBytes = QFileInfo(anchor).size();
    const double bytes = double(deltaBytes) / double(anchorBytes), time = makeSeconds / bsdiffSeconds;
    const double memoryGiB = double(makePeak) / 1048576.0;
    std::printf("-- %s\n", qPrintable(corpus.name));
    std::printf("delta             %lld bytes, %.2f %% of the package; per-file bsdiff %lld bytes: %.2fx (target: at most %.1f)\n",
                (long long)deltaBytes, 100.0 * double(deltaBytes) / double(QFileInfo(package).size()),
                (long long)anchorBytes, bytes, corpus.bytesTarget);
    std::printf("maker             %.1f s, peak %.0f MiB; bsdiff %.1f s, peak %.0f MiB: %.2fx the time (target: at most 2), "
                "%.2f GiB (target: at most 8)\n",
                makeSeconds, double(makePeak) / 1024.0, bsdiffSeconds, double(bsdiffPeak) / 1024.0, time, memoryGiB);
    std::printf("install           package %.2f s, peak %.0f MiB; delta %.2f s, peak %.0f MiB (target: the delta no slower)\n",
                fullSeconds, double(fullPeak) / 1024.0, deltaSeconds, double(deltaPeak) / 1024.0);
    std::fflush(stdout);
    return bytes <= corpus.bytesTarget && time <= 2.0 && memoryGiB <= 8.0 && deltaSeconds <= fullSeconds;
}

int installHere(const QStringList& arguments)
{
    const QString how = arguments[0], package = arguments[1];
    const installation::Target into{arguments[2], arguments[3]};
    const double taken = seconds([&] {
        if (how == QLatin1String("delta"))
            delta::install({package, "2 by delta", "2"}, into, extraction::with7zip(package, archivers()));
        else
            installation::install({package, "2", "2"}, extraction::contents(package, archivers()), into,
                                  extraction::with7zip(package, archivers()));
    });
    std::printf("%f %ld\n", taken, peakKiB());
    return 0;
}

// The realistic release: its delta against its package. Whether every target held.
bool realisticRelease(const QTemporaryDir& dir)
{
    const QString base = dir.filePath(QStringLiteral("base")), target = dir.filePath(QStringLiteral("target"));
    QDir().mkpath(base);
    QDir().mkpath(target);
    const QByteArray program0 = mingwProgram(dir.path(), 0), program1 = mingwProgram(dir.path(), 1);
    writeFile(base + QStringLiteral("/seKvr550.exe"), program0);
    writeFile(target + QStringLiteral("/seKvr550.exe"), program1);
    writeFile(base + QStringLiteral("/dados.sql"), sqlData(-1));
    writeFile(target + QStringLiteral("/dados.sql"), sqlData(123456));
    for (int i = 0; i < 10; ++i) {
        writeRandomFile(base + QStringLiteral("/programa%1.dll").arg(i), 10LL << 20);
        QFile::copy(base + QStringLiteral("/programa%1.dll").arg(i), target + QStringLiteral("/programa%1.dll").arg(i));
    }
    const qint64 largestChanged = std::max<qint64>(program1.size(), 30 << 20);

    const QString fullPackage = dir.filePath(QStringLiteral("update_kvrv2.7z"));
    packing::pack(target, fullPackage, archivers());
    QDir().mkpath(dir.filePath(QStringLiteral("work")));
    const QString deltaFile = dir.filePath(QStringLiteral("update_kvrv1_2.7z"));
    const double oneDelta = seconds([&] {
        deltamaking::make({"1", base}, {"2", target}, deltaFile, dir.filePath(QStringLiteral("work")), archivers());
    });
    // Four more bases, each with another row changed, as five kept releases.
    double fiveDeltas = oneDelta;
    for (int i = 0; i < 4; ++i) {
        const QString other = dir.filePath(QStringLiteral("base%1").arg(i));
        QDir().mkpath(other);
        for (const QString& name : QDir(base).entryList(QDir::Files))
            QFile::copy(base + '/' + name, other + '/' + name);
        QFile::remove(other + QStringLiteral("/dados.sql"));
        writeFile(other + QStringLiteral("/dados.sql"), sqlData(1000 * i));
        const QString work = dir.filePath(QStringLiteral("work%1").arg(i));
        QDir().mkpath(work);
        fiveDeltas += seconds([&] {
            deltamaking::make({"1", other}, {"2", target}, dir.filePath(QStringLiteral("d%1.7z").arg(i)), work,
                              archivers());
        });
    }

    // The base installed, then the target by its package, and again by the delta.
    const QString installDir = dir.filePath(QStringLiteral("Sistema/"));
    const installation::Target into{installDir, dir.filePath(QStringLiteral("AtualizaKVR.journal"))};
    const QString basePackage = dir.filePath(QStringLiteral("update_kvrv1.7z"));
    packing::pack(base, basePackage, archivers());
    auto installBase = [&] {
        QDir(installDir).removeRecursively();
        installation::install({basePackage, "1", "1"}, extraction::contents(basePackage, archivers()), into,
                               extraction::with7zip(basePackage, archivers()));
    };
    installBase();
    const auto [fullSeconds, fullPeak] = installInChild(QStringLiteral("full"), fullPackage, into);
    installBase();
    const auto [deltaSeconds, deltaPeak] = installInChild(QStringLiteral("delta"), deltaFile, into);
    for (const QString& name : QDir(target).entryList(QDir::Files))
        if (!packing::sameBytes(target + '/' + name, installDir + name))
            qFatal("the delta did not give %s", qPrintable(name));

    const double share = double(QFileInfo(deltaFile).size()) / double(QFileInfo(fullPackage).size());
    const double memoryLimit = 2.0 * double(largestChanged) / 1024.0 + 32 * 1024.0;
    std::printf("release           %.1f MiB; program %.1f MiB (MinGW, one function changed), data %.0f MiB (one row)\n",
                double(QFileInfo(fullPackage).size()) / 1048576.0 + 0.0, double(program1.size()) / 1048576.0, 30.0);
    std::printf("full package      %lld bytes\n", (long long)QFileInfo(fullPackage).size());
    std::printf("delta             %lld bytes, %.3f %% of the package (target: at most 2 %%)\n",
                (long long)QFileInfo(deltaFile).size(), share * 100.0);
    std::printf("install           package %.2f s, delta %.2f s (target: the delta no slower)\n", fullSeconds, deltaSeconds);
    std::printf("peak memory       delta %.1f MiB (target: at most %.1f MiB), package %.1f MiB\n",
                double(deltaPeak) / 1024.0, memoryLimit / 1024.0, double(fullPeak) / 1024.0);
    std::printf("publisher         %.1f s for one delta, %.1f s for five (made, packed, applied, compared)\n", oneDelta,
                fiveDeltas);
    std::fflush(stdout);
    return share <= 0.02 && deltaSeconds <= fullSeconds && double(deltaPeak) <= memoryLimit;
}

// The corpora against per-file bsdiff. Whether every target held.
bool corpora(const QTemporaryDir& dir)
{
    const QString pairBase = dir.filePath(QStringLiteral("pair-base")), pairTarget = dir.filePath(QStringLiteral("pair-target"));
    realProgramPair(dir.path(), pairBase, pairTarget);
    bool held = compare({QStringLiteral("a real Windows program, one function changed (GoogleTest's tests by MinGW, %1 MiB)")
                        .arg(double(QFileInfo(pairTarget + QStringLiteral("/gtest_unittest.exe")).size()) / 1048576.0, 0, 'f', 1),
                    pairBase, pairTarget, 0.6},
                   dir.path());
    const QString corpus = qEnvironmentVariable("KVR_BENCH_CORPUS");
    if (corpus.isEmpty() || !QFileInfo(corpus + QStringLiteral("/base")).isDir()) {
        std::printf("-- no Debian corpus: KVR_BENCH_CORPUS names none (scripts/bench prepares it)\n");
        return false;
    }
    held = compare({QString::fromUtf8(readFile(corpus + QStringLiteral("/name")).trimmed()), corpus + QStringLiteral("/base"),
                    corpus + QStringLiteral("/target"), 1.0},
                   dir.path()) &&
           held;
    return held;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (const QStringList arguments = application.arguments(); arguments.size() == 6 && arguments[1] == "--install")
        return installHere(arguments.mid(2));
    if (const QStringList arguments = application.arguments(); arguments.size() == 6 && arguments[1] == "--make")
        return makeHere(arguments.mid(2));
    if (const QStringList arguments = application.arguments(); arguments.size() == 5 && arguments[1] == "--bsdiff")
        return bsdiffHere(arguments.mid(2));
    QTemporaryDir dir;
    // --corpora: the corpora alone.
    const bool all = application.arguments().size() < 2 || application.arguments()[1] != QLatin1String("--corpora");
    const bool released = !all || realisticRelease(dir);
    return corpora(dir) && released ? 0 : 1;
}
