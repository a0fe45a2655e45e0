// Verifies the signature of a 256 MiB package through the updater's check
// and through "minisign -Vm" on the same file, and compares their times and
// the updater's peak memory growth.
#include "benchsupport.h"
#include "fetching/signature.h"
#include "testsupport.h"

#include <QCoreApplication>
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
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("update_kvrvbench.7z"));
    writeRandomFile(package, kPackageSize);
    const MinisignKey key(dir.filePath(QStringLiteral("key")));
    key.sign(package);
    const auto keys = signature::parseKeys(key.publicKey());
    const QString signatureFile = package + QStringLiteral(".minisig");

    const double minisignSeconds = bestSeconds([&] {
        if (QProcess::execute(QStringLiteral("minisign"), {QStringLiteral("-Vq"), QStringLiteral("-P"), key.publicKey(),
                                                           QStringLiteral("-m"), package}) != 0)
            qFatal("minisign refused the package");
    });
    const long peakBefore = peakKiB();
    const double updaterSeconds = bestSeconds([&] {
        if (signature::verifyWithFile(package, QStringLiteral("update_kvrvbench.7z"), signatureFile, *keys) !=
            signature::Verdict::Good)
            qFatal("the updater refused the package");
    });
    const long growthKiB = peakKiB() - peakBefore;

    const double speed = minisignSeconds / updaterSeconds;
    std::printf("package           %lld MiB, best of %d\n", kPackageSize >> 20, kRounds);
    std::printf("minisign -V       %.3f s\n", minisignSeconds);
    std::printf("updater check     %.3f s (%.0f MiB/s)\n", updaterSeconds, double(kPackageSize >> 20) / updaterSeconds);
    std::printf("speed             %.2fx minisign's (target: at least 0.9)\n", speed);
    std::printf("peak memory       grew by %.1f MiB (target: under 4 MiB)\n", double(growthKiB) / 1024.0);
    const bool ok = speed >= 0.9 && growthKiB < 4 * 1024;
    std::printf("%s\n", ok ? "verify benchmark: targets met" : "verify benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
