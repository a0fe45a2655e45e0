// Two figures of the updater's transfer:
// - a 256 MiB package from nginx over loopback HTTPS (a server that is not the
//   bottleneck), through the updater with its progress painted and through
//   the curl command-line tool: times, their ratio and the updater's peak
//   memory growth. The package test that follows a transfer in the product is
//   7-Zip's time, not the transfer's, and is left out.
// - a 100 MiB package whose first transfer is cut at 60 %: the bytes the
//   service sent in all, as a fraction of the package.
// scripts/bench starts nginx and names it in KVR_BENCH_NGINX, its folder in
// KVR_BENCH_NGINX_ROOT and its authority in KVR_BENCH_CA.
#include "benchsupport.h"
#include "fetching/download.h"
#include "testsupport.h"
#include "window/errorbox.h"
#include "window/transferprogress.h"

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace kvrbench;
using namespace kvrtest;

namespace {
constexpr qint64 kPackageSize = 256LL << 20;
constexpr qint64 kResumedSize = 100LL << 20;
const QString kPath = QStringLiteral("/downloads/Kvr550/Atualizacao/update_kvrvbench.7z");

download::Options optionsFor(const QString& caFile)
{
    const Timing timing;
    download::Options options;
    options.program = QStringLiteral(KVR_TRANSFER_PROGRAM);
    options.caBundle = caFile;
    options.connectTimeout = timing.downloadConnect;
    options.stallBytesPerSecond = timing.stallBytesPerSecond;
    options.stallTime = timing.stallTime;
    options.maxBytes = timing.maxPackageBytes;
    return options;
}

bool againstCurl()
{
    const QString base = qEnvironmentVariable("KVR_BENCH_NGINX");
    const QString ca = qEnvironmentVariable("KVR_BENCH_CA");
    if (base.isEmpty())
        qFatal("KVR_BENCH_NGINX is not set: run scripts/bench");
    writeRandomFile(qEnvironmentVariable("KVR_BENCH_NGINX_ROOT") + kPath, kPackageSize);
    const QString url = base + kPath;
    Workstation ws;
    const QString package = ws.locations.packagePath(QStringLiteral("bench"));
    const QString curlOut = ws.path(QStringLiteral("curl.7z"));

    // The window the product paints the transfer in, on the screen.
    auto window = ws.window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("the window was not shown");
    download::Options options = optionsFor(ca);
    int paints = 0;
    const auto curlRound = [&] {
        if (QProcess::execute(QStringLiteral("curl"),
                              {QStringLiteral("-s"), QStringLiteral("--fail"), QStringLiteral("--cacert"), ca,
                               QStringLiteral("-o"), curlOut, url}) != 0)
            qFatal("curl failed");
    };
    const auto updaterRound = [&] {
        TransferProgress progress(*&widget<QFrame>(*window, "pnbarra"), *&widget<QProgressBar>(*window, "barra"), widget<QSystemTrayIcon>(*window, "TrayIcon1"),
                                  ErrorBox::applicationTitle(), QStringLiteral("update_kvrvbench.7z"));
        options.progress = [&](qint64 received, qint64 total) {
            progress.show(received, total);
            ++paints;
        };
        download::fetch(url, package, options, [](const QString&) {});
    };
    // Rounds take turns, each after the last one's file is gone and written
    // back, so neither pays for the other's dirty pages.
    const auto clean = [&] {
        for (const QString& file : {curlOut, package, package + QStringLiteral(".validators")})
            QFile::remove(file);
        sync();
    };
    const long peakBefore = peakKiB();
    double curlSeconds = 1e9, updaterSeconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        clean();
        curlSeconds = std::min(curlSeconds, seconds(curlRound));
        clean();
        updaterSeconds = std::min(updaterSeconds, seconds(updaterRound));
    }
    const long peakGrowthKiB = peakKiB() - peakBefore;
    if (QFileInfo(package).size() != kPackageSize)
        qFatal("the package has the wrong size");

    const double ratio = updaterSeconds / curlSeconds;
    std::printf("package           %lld MiB from nginx over loopback HTTPS, best of %d\n", kPackageSize >> 20, kRounds);
    std::printf("curl              %.3f s\n", curlSeconds);
    std::printf("updater transfer  %.3f s, progress painted\n", updaterSeconds);
    std::printf("ratio             %.3f (target: at most 1.05)\n", ratio);
    std::printf("peak memory       %.1f MiB, grew by %.1f MiB during the downloads (target: under 16 MiB)\n",
                double(peakKiB()) / 1024.0, double(peakGrowthKiB) / 1024.0);
    return ratio <= 1.05 && peakGrowthKiB < 16 * 1024 && paints > 0;
}

bool resumedAfterACut()
{
    PackageServer server;
    const QString version = QStringLiteral("cutreset");
    writeRandomFile(server.file(version), kResumedSize);
    Workstation ws;
    const QString package = ws.locations.packagePath(version);
    download::fetch(download::packageUrl(server.base(), version), package, optionsFor(server.caFile()),
                    [](const QString&) {});
    if (QFileInfo(package).size() != kResumedSize)
        qFatal("the resumed package has the wrong size");
    static const QRegularExpression body(QStringLiteral(" body=(\\d+)$"));
    qint64 sent = 0;
    for (const QString& line : server.requests())
        sent += body.match(line).captured(1).toLongLong();
    const double fraction = double(sent) / double(kResumedSize);
    std::printf("package           %lld MiB, the first transfer cut at 60 %%\n", kResumedSize >> 20);
    std::printf("requests          %lld\n", qint64(server.requests().size()));
    std::printf("bytes sent        %.3f of the package (target: at most 1.41)\n", fraction);
    return fraction <= 1.41;
}
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const bool fast = againstCurl();
    const bool resumed = resumedAfterACut();
    const bool ok = fast && resumed;
    std::printf("%s\n", ok ? "download benchmark: targets met" : "download benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
