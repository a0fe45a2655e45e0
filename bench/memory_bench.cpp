// The kept-open window's memory: the updater's whole run (a flag that keeps
// the window open, the product's tick and pauses) installs a signed release
// from the service and then stays open on it for 60 s, beside a bare Qt
// window started in the same run on the same platform plugin. Their resident
// and private memory, read from /proc/PID/smaps, must stay within 1.3 times
// the bare window's; the updater's mappings are listed by what they cost.
// The bare window keeps every page it touched, the updater gives back what it
// read once: resident pages the two share count for both.
//
// With KVR_WINE_BUILD naming a Windows build (scripts/bench sets it, with the
// Wine prefix and the DLLs' path), the same run follows with that build's
// updater and bare window under Wine, whose figures are reported with no
// target: a Windows program there is a Linux process, read the same way.
#include "benchsupport.h"
#include "publishing/publication.h"
#include "testsupport.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvrtest;

namespace {

constexpr int kKeptOpenSeconds = 60;
constexpr double kTarget = 1.3;

struct Cost {
    qint64 residentKiB = 0;
    // Anonymous pages, which only this process holds: its heap, stacks and
    // the copies of pages the loader fixed up. Pages of a file (code, fonts)
    // are left out, as Windows leaves them out of the private working set:
    // they are shareable, and the system reads them back when it took them.
    qint64 privateKiB = 0;
};

// A mapping's name as smaps gives it; anonymous memory is "[anonymous]".
using Costs = std::map<QByteArray, Cost>;

Costs costsOf(qint64 pid)
{
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        qFatal("cannot read the smaps of %lld", pid);
    Costs costs;
    Cost* now = nullptr;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields[0].isEmpty())
            continue;
        if (!fields[0].endsWith(':')) {  // a mapping's first line: range, rights, offset, device, inode, name
            const QByteArray name = fields.size() > 5 ? fields.mid(5).join(' ') : QByteArrayLiteral("[anonymous]");
            now = &costs[name];
        } else if (now && fields.size() > 1) {
            const qint64 kib = fields[1].toLongLong();
            if (fields[0] == "Rss:")
                now->residentKiB += kib;
            else if (fields[0] == "Anonymous:")
                now->privateKiB += kib;
        }
    }
    return costs;
}

Cost total(const Costs& costs)
{
    Cost sum;
    for (const auto& [name, cost] : costs) {
        sum.residentKiB += cost.residentKiB;
        sum.privateKiB += cost.privateKiB;
    }
    return sum;
}

// The updater's mappings that cost more private memory than the bare
// window's of the same name, the largest first.
void printLargest(const Costs& updater, const Costs& bare)
{
    std::vector<std::pair<qint64, QByteArray>> more;
    for (const auto& [name, cost] : updater) {
        const auto other = bare.find(name);
        const qint64 extra = cost.privateKiB - (other == bare.end() ? 0 : other->second.privateKiB);
        if (extra > 0)
            more.emplace_back(extra, name);
    }
    std::sort(more.rbegin(), more.rend());
    std::printf("the updater's private memory beyond the bare window's, by mapping:\n");
    for (std::size_t i = 0; i < more.size() && i < 24; ++i)
        std::printf("  %7lld KiB  %s\n", qlonglong(more[i].first), more[i].second.constData());
}

// Where one leg's programs come from: this build's, or a Windows build's run
// under Wine.
struct Leg {
    const char* name;
    Office::Service::Programs programs;
    QString platform;        // Qt's platform plugin for both programs; empty: this process's
    QStringList bareWindow;  // the program and its arguments
};

Leg linuxLeg()
{
    return {"Linux", {}, {}, {QStringLiteral(KVR_BARE_WINDOW)}};
}

Leg wineLeg(const QString& build)
{
    const QString wine = sourceDir() + QStringLiteral("/scripts/lib/wine-run");
    Office::Service::Programs programs;
    programs.launcher = {wine};
    programs.updater = build + QStringLiteral("/tests/workstation_updater.exe");
    programs.sevenZip = qEnvironmentVariable("KVR_WINE_7ZIP");
    programs.winrar = build + QStringLiteral("/WinRAR.exe");
    programs.drive = QStringLiteral("Z:");
    return {"under Wine", programs, QStringLiteral("windows"), {wine, build + QStringLiteral("/bench/bare_window.exe")}};
}

// A program ended however its leg ends (the office ends its updaters).
struct KilledAtEnd : QProcess {
    ~KilledAtEnd() override
    {
        kill();
        waitForFinished();
    }
};

struct Release {
    PackageServer& server;
    const MinisignKey& key;
    QByteArray program;
    QString database;
};

// The updater installs the release in a fresh office, then both programs
// stay open side by side; their mappings as they are then.
std::pair<Costs, Costs> keptOpen(const Leg& leg, const Release& release, const QString& folder)
{
    // The skin, as the installer puts it beside the package folder.
    writeFile(folder + QStringLiteral("/office/pc0/VersaoTorvalisk/Skins/Elegant.qss"),
              readFile(sourceDir() + QStringLiteral("/resources/skins/Elegant.qss")));
    KilledAtEnd bare;
    bare.setProgram(leg.bareWindow.front());
    bare.setArguments(leg.bareWindow.mid(1));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!leg.platform.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), leg.platform);
    bare.setProcessEnvironment(environment);
    bare.setProcessChannelMode(QProcess::ForwardedChannels);
    bare.start();
    Office office(folder + QStringLiteral("/office"), 1,
                  settingsText(Firebird::host(), release.database, Firebird::password()),
                  {release.server.base(), release.server.caFile(), release.key.publicKey(), {}, "manter\r\n",
                   leg.platform, leg.programs});
    QProcess& updater = *office.updaters().front();
    for (int i = 0; !office.updated(0, release.program); ++i) {
        if (i > 1200 || updater.state() == QProcess::NotRunning)
            throw std::runtime_error(QStringLiteral("%1, the updater did not install 5532y within two minutes:\n%2")
                                         .arg(QString::fromLatin1(leg.name), office.log(0))
                                         .toStdString());
        QThread::msleep(100);
    }
    std::printf("%s: installed 5532y; kept open %d s beside the bare window\n", leg.name, kKeptOpenSeconds);
    std::fflush(stdout);
    QThread::sleep(kKeptOpenSeconds);
    if (updater.state() == QProcess::NotRunning || bare.state() == QProcess::NotRunning)
        throw std::runtime_error(std::string(leg.name) + ", the updater or the bare window ended while kept open");
    return {costsOf(updater.processId()), costsOf(bare.processId())};
}

// Prints the leg's figures; whether they are within the target, when it has one.
bool report(const Leg& leg, const std::pair<Costs, Costs>& costs, bool target)
{
    const auto& [updaterCosts, bareCosts] = costs;
    const Cost u = total(updaterCosts);
    const Cost b = total(bareCosts);
    printLargest(updaterCosts, bareCosts);
    const double resident = double(u.residentKiB) / double(b.residentKiB);
    const double privately = double(u.privateKiB) / double(b.privateKiB);
    const QByteArray goal = target ? QStringLiteral(" (target: at most %1)").arg(kTarget, 0, 'f', 1).toLatin1()
                                   : QByteArrayLiteral(" (reported)");
    std::printf("%-11s resident  updater %.1f MiB, bare window %.1f MiB: %.2fx%s\n", leg.name,
                double(u.residentKiB) / 1024, double(b.residentKiB) / 1024, resident, goal.constData());
    std::printf("%-11s private   updater %.2f MiB, bare window %.2f MiB: %.2fx%s\n", leg.name,
                double(u.privateKiB) / 1024, double(b.privateKiB) / 1024, privately, goal.constData());
    std::fflush(stdout);
    return resident <= kTarget && privately <= kTarget;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (!Firebird::available())
        qFatal("scripts/bench starts the Firebird server this benchmark uses");
    PackageServer server;
    QTemporaryDir folder;
    const MinisignKey key(folder.filePath(QStringLiteral("maker")));
    const QByteArray program = noise(4 << 20, 5532);
    writeFile(folder.filePath(QStringLiteral("release/seKvr550.exe")), program);
    publication::publish(publishingWith(key, server.root(), QDateTime::currentSecsSinceEpoch()), QStringLiteral("5532y"),
                         folder.filePath(QStringLiteral("release")));
    const Release release{server, key, program,
                          Firebird::createDatabase(
                              QStringLiteral("memory_bench"),
                              QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema "
                                             "varchar(6)); insert into versao55 values ('5532', 'y');"))};
    qputenv("KVR_TEST_PRODUCT_TIMING", "1");

    try {
        const Leg here = linuxLeg();
        const bool met = report(here, keptOpen(here, release, folder.filePath(QStringLiteral("linux"))), true);
        const QString windowsBuild = qEnvironmentVariable("KVR_WINE_BUILD");
        if (!windowsBuild.isEmpty()) {
            const Leg wine = wineLeg(windowsBuild);
            report(wine, keptOpen(wine, release, folder.filePath(QStringLiteral("wine"))), false);
        }
        return met ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
