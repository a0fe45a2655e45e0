// Downloads a 256 MiB package over loopback HTTPS through the updater's
// transfer and through the curl command-line tool from the same server, and
// compares their times and the updater's peak memory. The package test that
// follows a transfer in the product is 7-Zip's time, not the transfer's, and
// is left out.
#include "benchsupport.h"
#include "download.h"
#include "testsupport.h"

#include <QApplication>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace kvrbench;
using namespace kvrtest;

namespace {
constexpr qint64 kPackageSize = 256LL << 20;
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    PackageServer server;
    writeRandomFile(server.file(QStringLiteral("bench")), kPackageSize);
    Workstation ws;
    ws.locations.downloadBase = server.base();
    ws.locations.caBundle = server.caFile();
    const Timing timing;
    const download::Options options{server.caFile(), timing.downloadConnect, timing.stallBytesPerSecond,
                                    timing.stallTime, timing.maxPackageBytes};
    const QString url = server.base() + QStringLiteral("/downloads/Kvr550/Atualizacao/update_kvrvbench.7z");
    const QString package = ws.locations.packagePath(QStringLiteral("bench"));
    const QString curlOut = ws.path(QStringLiteral("curl.7z"));

    const double curlSeconds = bestSeconds([&] {
        QFile::remove(curlOut);
        if (QProcess::execute(QStringLiteral("curl"),
                              {QStringLiteral("-s"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                               server.caFile(), QStringLiteral("-o"), curlOut, url}) != 0)
            qFatal("curl failed");
    });

    const long peakBefore = peakKiB();
    const double updaterSeconds = bestSeconds([&] {
        QFile::remove(package);
        QFile::remove(package + QStringLiteral(".validators"));
        download::fetch(url, package, options, [](const QString&) { return true; });
    });
    const long peakGrowthKiB = peakKiB() - peakBefore;
    if (QFileInfo(package).size() != kPackageSize)
        qFatal("the package has the wrong size");

    const double ratio = updaterSeconds / curlSeconds;
    std::printf("package           %lld MiB over loopback HTTPS, best of %d\n", kPackageSize >> 20, kRounds);
    std::printf("curl              %.3f s\n", curlSeconds);
    std::printf("updater transfer  %.3f s\n", updaterSeconds);
    std::printf("ratio             %.3f (target: at most 1.10)\n", ratio);
    std::printf("peak memory       %.1f MiB, grew by %.1f MiB during the downloads (target: under 16 MiB)\n",
                double(peakKiB()) / 1024.0, double(peakGrowthKiB) / 1024.0);
    const bool ok = ratio <= 1.10 && peakGrowthKiB < 16 * 1024;
    std::printf("%s\n", ok ? "download benchmark: targets met" : "download benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
