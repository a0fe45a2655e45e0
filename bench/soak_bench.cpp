// Runs 1,000 update cycles with the waits cut and a flag that keeps the
// window open, against the Firebird server and the HTTPS package service, and
// checks that the updater's memory and open files do not grow.
#include "benchsupport.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cstdio>

using namespace kvrtest;

namespace {

constexpr int kCycles = 1000;

double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/statm");
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return double(fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

qsizetype openFiles()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    PackageServer server;
    Workstation ws;
    makePackage(server.file(QStringLiteral("5532y")),
                {{QStringLiteral("seKvr550.exe"), "#!/bin/sh\n"}, {QStringLiteral("dados/leia.txt"), "notes"}});
    kvrbench::prepareCycles(ws, server, QStringLiteral("soak"), "Sim");  // a flag that keeps the window open

    Tfdm fdm;
    auto window = ws.window();
    window->setDataModule(fdm);
    window->show();

    double memoryAt10 = 0;
    qsizetype filesAt10 = 0;
    const auto boxes = boxesShownBy([&] {
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            window->handle(&TF_Principal::Timer1Timer);
            QCoreApplication::processEvents();
            if (cycle == 10) {
                memoryAt10 = residentMiB();
                filesAt10 = openFiles();
            }
        }
    });
    const double memoryGrowth = residentMiB() - memoryAt10;
    const qsizetype filesGrowth = openFiles() - filesAt10;

    std::printf("cycles            %d (%zu failed)\n", kCycles, boxes.size());
    std::printf("memory            %.2f MiB after cycle 10, %.2f MiB after cycle %d: %+.2f MiB (limit 2)\n", memoryAt10,
                memoryAt10 + memoryGrowth, kCycles, memoryGrowth);
    std::printf("open files        %lld after cycle 10, %lld after cycle %d (limit: no more)\n",
                static_cast<long long>(filesAt10), static_cast<long long>(filesAt10 + filesGrowth), kCycles);
    const bool ok = boxes.empty() && memoryGrowth <= 2.0 && filesGrowth <= 0;
    std::printf("%s\n", ok ? "soak benchmark: targets met" : "soak benchmark: TARGETS MISSED");
    return ok ? 0 : 1;
}
