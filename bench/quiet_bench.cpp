// Requests to the service per workstation-hour, with the window kept open by
// its flag on the installed version and the maker's signed index on the
// service: the hour is cut to a few seconds through the timing seam (the
// tick with it), and the requests of many such hours are counted after the
// install.
#include "benchsupport.h"
#include "publishing/publication.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDateTime>

#include <cstdio>

using namespace kvrtest;

namespace {
constexpr int kHours = 12;
constexpr auto kHour = std::chrono::seconds(3);
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PackageServer server;
    Workstation ws;
    kvrbench::prepareCycles(ws, server, QStringLiteral("quiet"), "Sim");
    const MinisignKey key(ws.path(QStringLiteral("maker")));
    ws.locations.trustedKeys = key.publicKey();
    writeFile(ws.path(QStringLiteral("release/seKvr550.exe")), "5532y");
    publication::publish(publishingWith(key, server.root(), QDateTime::currentSecsSinceEpoch()), QStringLiteral("5532y"),
                         ws.path(QStringLiteral("release")));

    // A product's hour is 1,200 ticks of 3 s: here 1,200 ticks make the hour too.
    Timing timing = fastTiming();
    timing.serviceLook = kHour;
    timing.tick = kHour / 1200;
    timing.serviceLookSpread = std::chrono::milliseconds(-1);
    Tfdm fdm;
    const auto window = ws.window(timing);
    window->setDataModule(fdm);
    window->show();
    runEventLoop(*window, [&] { return readFile(ws.versoes(QStringLiteral("ultimaversao.txt"))).startsWith("5532y"); });
    const qsizetype installed = server.requests().size();
    runEventLoop(*window, [] { return false; }, int(std::chrono::milliseconds(kHour * kHours).count()));
    const double perHour = double(server.requests().size() - installed) / kHours;
    std::printf("install           %lld requests\n", qlonglong(installed));
    std::printf("kept open        %d hours of %lld s, %lld requests\n", kHours, qlonglong(kHour.count()),
                qlonglong(server.requests().size() - installed));
    std::printf("per workstation-hour  %.2f requests (target: at most 1)\n", perHour);
    return perHour <= 1.0 ? 0 : 1;
}
