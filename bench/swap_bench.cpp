// Times the installation swap next to the archiver's own unpack, for a
// package of 2,000 small files and for one of a single 256 MiB file, each
// replacing an installation that already holds every file.
#include "installing/extraction.h"
#include "installing/installation.h"
#include "installing/processes.h"
#include "installing/staging.h"
#include "installing/swap.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

using namespace kvrtest;

namespace {

constexpr int kRounds = 3;

struct Scenario {
    const char* name;
    int files;
    qint64 size;
};

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    bool ok = true;
    for (const Scenario s :
         {Scenario{"2,000 files of 1 KiB", 2000, 1024}, Scenario{"1 file of 256 MiB", 1, 256 << 20}}) {
        QTemporaryDir root;
        const QString source = root.filePath(QStringLiteral("source"));
        const QString folder = root.filePath(QStringLiteral("Sistema")) + QLatin1Char('/');
        QDir().mkpath(source);
        for (int i = 0; i < s.files; ++i) {
            const QString name = QStringLiteral("file%1.dll").arg(i);
            writeFile(source + QLatin1Char('/') + name, randomBytes(s.size));
        }
        const QString package = root.filePath(QStringLiteral("update_kvrvbench.7z"));
        if (processes::run(sevenZip(),
                           {QStringLiteral("a"), QStringLiteral("-mx1"), package, source + QStringLiteral("/*")},
                           std::chrono::minutes(10))
                .exitCode != 0)
            qFatal("7-Zip could not make the package");
        const extraction::Archivers archivers{sevenZip(), std::chrono::minutes(10)};
        const QString journal = root.filePath(QStringLiteral("journal"));
        const QList<installation::File> files = extraction::contents(package, archivers);

        double unpack = 1e9, swap = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < s.files; ++i)  // each round replaces every file
                writeFile(folder + QStringLiteral("file%1.dll").arg(i), "installed");
            const installation::Staging staging(folder);
            QElapsedTimer clock;
            clock.start();
            processes::run(sevenZip(),
                           {QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + staging.path(), package},
                           std::chrono::minutes(10));
            unpack = std::min(unpack, double(clock.nsecsElapsed()) / 1e9);
            clock.restart();
            installation::swapIn(staging, folder, files, journal);
            swap = std::min(swap, double(clock.nsecsElapsed()) / 1e9);
        }
        const double ratio = swap / unpack;
        std::printf("%-22s unpack %.3f s, swap %.3f s: +%.1f%% (target: at most 10%%)\n", s.name, unpack, swap,
                    ratio * 100.0);
        ok = ok && ratio <= 0.10;
    }
    std::printf("%s\n", ok ? "swap benchmark: targets met" : "swap benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
