#pragma once

#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <sys/resource.h>

#include <algorithm>

// What the benchmarks share: peak memory, best-of-n timing, a random file.
namespace kvrbench {

constexpr int kRounds = 3;

inline long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <typename F> double seconds(F&& run)
{
    QElapsedTimer clock;
    clock.start();
    run();
    return double(clock.nsecsElapsed()) / 1e9;
}

template <typename F> double bestSeconds(F&& run)
{
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i)
        best = std::min(best, seconds(run));
    return best;
}

inline void writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += chunk.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        file.write(chunk);
    }
}

// A workstation for the benchmarks that run whole cycles: the package
// service, a database on the Firebird server of scripts/bench requiring
// version 5532y, and the workstation files with the flag.
inline void prepareCycles(kvrtest::Workstation& ws, const kvrtest::PackageServer& server, const QString& name,
                          const QByteArray& flag)
{
    using namespace kvrtest;
    if (!Firebird::available())
        qFatal("scripts/bench starts the Firebird server this benchmark uses");
    ws.locations.downloadBase = server.base();
    ws.locations.caBundle = server.caFile();
    const QString database = Firebird::createDatabase(
        name, QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema varchar(6)); "
                             "insert into versao55 values ('5532', 'y');"));
    writeFile(ws.locations.settingsFile, settingsText(Firebird::host(), database, Firebird::password()));
    ws.writeVersoes(QStringLiteral("descompactapasta.txt"), ws.installDir().toUtf8());
    ws.writeVersoes(QStringLiteral("caminhowinrar.txt"), winrarStandIn().toUtf8());
    ws.writeVersoes(QStringLiteral("abrirKVR.txt"), flag);
    ws.writeVersoes(QStringLiteral("ultimaversao.txt"), "");
}

}  // namespace kvrbench
