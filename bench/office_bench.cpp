// Ten workstations of one office started together behind one slow link (the
// service's nginx shares 4 MiB/s among its connections, as an office's line
// does), a signed 64 MiB package: with a shared folder, the bytes the service
// sent (target: at most 1.05 times the package) and the time until all ten
// have installed, next to ten direct downloads on the same link (target: at
// most 0.2 of their time).
#include "benchsupport.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace kvrtest;

namespace {

constexpr int kWorkstations = 10;
constexpr qint64 kPackageMiB = 64;

// The package's bytes nginx sent since the log held `from` lines.
qint64 bytesSent(const QString& log, qsizetype from)
{
    const QStringList lines = QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    qint64 total = 0;
    for (qsizetype i = from; i < lines.size(); ++i)
        if (lines[i].contains(QStringLiteral("update_kvrv5532y.7z ")))
            total += lines[i].section(QLatin1Char(' '), -1).toLongLong();
    return total;
}

qsizetype lineCount(const QString& log)
{
    return QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size();
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QString base = qEnvironmentVariable("KVR_BENCH_OFFICE_NGINX");
    const QString root = qEnvironmentVariable("KVR_BENCH_NGINX_ROOT") + QStringLiteral("/downloads/Kvr550/Atualizacao");
    const QString accessLog = qEnvironmentVariable("KVR_BENCH_OFFICE_LOG");
    if (base.isEmpty() || !Firebird::available())
        qFatal("scripts/bench starts the slow nginx and the Firebird server this benchmark uses");
    QTemporaryDir folder;
    MinisignKey maker(folder.filePath(QStringLiteral("keys")));
    const QString program = folder.filePath(QStringLiteral("seKvr550.exe"));
    kvrbench::writeRandomFile(program, kPackageMiB << 20);
    const QByteArray programBytes = readFile(program);
    const QString package = root + QStringLiteral("/update_kvrv5532y.7z");
    QFile::remove(package);
    makePackage(package, {{QStringLiteral("seKvr550.exe"), programBytes}});
    maker.sign(package);
    const qint64 size = QFileInfo(package).size();
    const QString database = Firebird::createDatabase(
        QStringLiteral("office_bench"),
        QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema varchar(6)); "
                       "insert into versao55 values ('5532', 'y');"));
    const QByteArray settings = settingsText(Firebird::host(), database, Firebird::password());

    struct Figures {
        double seconds = 0;
        qint64 bytes = 0;
        int updated = 0;
    };
    const auto run = [&](const QString& name, const QByteArray& extra) {
        const QString office = folder.filePath(name);
        QDir().mkpath(office + QStringLiteral("/share"));
        const qsizetype before = lineCount(accessLog);
        Figures f;
        f.seconds = kvrbench::seconds([&] {
            Office workstations(office, kWorkstations, settings + QString::fromUtf8(extra).replace(QStringLiteral("{office}"), office).toUtf8(),
                                {base, qEnvironmentVariable("KVR_BENCH_CA"), maker.publicKey(), {}});
            if (!workstations.waitForAll(30 * 60 * 1000))
                qFatal("the workstations did not end within 30 minutes");
            for (int n = 0; n < kWorkstations; ++n)
                f.updated += workstations.updated(n, programBytes) ? 1 : 0;
        });
        f.bytes = bytesSent(accessLog, before);
        std::printf("%-6s %2d of %d installed in %6.1f s, the service sent %7.1f MiB (%.2f times the package)\n",
                    qPrintable(name), f.updated, kWorkstations, f.seconds, double(f.bytes) / (1 << 20),
                    double(f.bytes) / double(size));
        std::fflush(stdout);
        return f;
    };
    std::printf("%d workstations, a %.1f MiB package, 4 MiB/s shared by the service's connections\n", kWorkstations,
                double(size) / (1 << 20));
    const Figures shared = run(QStringLiteral("shared"), "[AtualizaKVR]\r\nSharedFolder={office}/share\r\n");
    const Figures direct = run(QStringLiteral("direct"), "");
    std::printf("shared folder: %.2f of the direct downloads' time\n", shared.seconds / direct.seconds);

    bool ok = shared.updated == kWorkstations && direct.updated == kWorkstations;
    if (double(shared.bytes) > 1.05 * double(size)) {
        std::printf("MISSED: the service sent more than 1.05 times the package\n");
        ok = false;
    }
    if (shared.seconds > 0.2 * direct.seconds) {
        std::printf("MISSED: more than 0.2 of the direct downloads' time\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
