// A window kept open by its flag with a signed 120 MiB package, minimized
// on a desktop as the updater starts: after the first run installs it, the
// repeated runs of the next 60 s (with the product's real pauses) should
// write next to nothing and cost a small part of the first run's processor
// time.
#include "benchsupport.h"
#include "installing/processes.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>

#include <cstdio>

using namespace kvrtest;

namespace {

constexpr qint64 kPackageMiB = 120;
constexpr int kWatchSeconds = 60;

// Processor time of the updater and of the programs it started and waited
// for (the archivers), in seconds.
double cpuSeconds()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Bytes of files written by the updater and, once waited for, its
// archivers (Linux adds a reaped child's counts to its parent's), in whole
// pages, anywhere: an upper bound of what went into the installation folder.
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/io");
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("write_bytes: "))
            return line.mid(13).toLongLong();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PackageServer server;
    Workstation ws;
    kvrbench::prepareCycles(ws, server, QStringLiteral("repeat"), "manter");  // a flag that keeps the window open
    QTemporaryDir keyDir;
    const MinisignKey key(keyDir.filePath(QStringLiteral("key")));
    ws.locations.trustedKeys = key.publicKey();

    // Half random, half text: a package as compressible as a program's files.
    QTemporaryDir content;
    kvrbench::writeRandomFile(content.filePath(QStringLiteral("kvr.dll")), (kPackageMiB / 2) << 20);
    QByteArray text;
    for (qint64 i = 0; text.size() < (kPackageMiB / 2) << 20; ++i)
        text += QByteArray::number(i * 7919) + " linha de ajuda do KVR\n";
    writeFile(content.filePath(QStringLiteral("ajuda.txt")), text);
    writeFile(content.filePath(QStringLiteral("seKvr550.exe")), "#!/bin/sh\n");
    const QString package = server.file(QStringLiteral("5532y"));
    if (processes::run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-mx1"), package, content.path() + "/*"},
                       std::chrono::minutes(10))
            .exitCode != 0)
        qFatal("7-Zip could not make the package");
    key.sign(package);

    QDir().mkpath(ws.installDir());

    Tfdm fdm;
    Timing timing;  // the product's pauses
    timing.tick = std::chrono::hours(1);  // the runs are started below, one after the other
    auto window = ws.window(timing);
    window->setDataModule(fdm);
    window->showMinimized();  // as the updater starts

    double firstCpu = 0, repeatedCpu = 0;
    qint64 written = 0;
    int repeats = 0;
    QElapsedTimer watch;
    const auto boxes = boxesShownBy([&] {
        QCoreApplication::processEvents();  // shown, as the first tick finds it
        const double before = cpuSeconds();
        window->handle(&TF_Principal::Timer1Timer);
        firstCpu = cpuSeconds() - before;
        const qint64 writtenBefore = bytesWritten();
        const double repeatedBefore = cpuSeconds();
        watch.start();
        while (watch.elapsed() < kWatchSeconds * 1000) {
            window->handle(&TF_Principal::Timer1Timer);
            QCoreApplication::processEvents();
            ++repeats;
        }
        repeatedCpu = (cpuSeconds() - repeatedBefore) / repeats;
        written = bytesWritten() - writtenBefore;
    });
    const double perMinute = double(written) * 60000.0 / double(watch.elapsed()) / (1024.0 * 1024.0);
    const double fraction = repeatedCpu / firstCpu;
    std::printf("package           %lld MiB, signed; the window kept open %d s\n",
                static_cast<long long>(kPackageMiB), kWatchSeconds);
    std::printf("first run         %.3f s of processor time (the updater and its archivers)\n", firstCpu);
    std::printf("repeated runs     %d, %.3f s of processor time each: %.1f%% of the first (target: under 5%%)\n",
                repeats, repeatedCpu, fraction * 100.0);
    std::printf("files written     %.3f MiB a minute by the updater and its archivers, anywhere (target: under 1 MiB "
                "under the installation folder)\n",
                perMinute);
    const bool ok = boxes.empty() && repeats > 0 && fraction < 0.05 && perMinute < 1.0;
    if (!boxes.empty())
        std::printf("a run failed: %s\n", qPrintable(boxes.front().text));
    std::printf("%s\n", ok ? "repeat benchmark: targets met" : "repeat benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
