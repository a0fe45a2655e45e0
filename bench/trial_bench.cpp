// A site of ten workstations, each an updater process that starts the
// program, behind the office's slow link (the service's nginx shares 4 MiB/s
// among its connections), with a 32 MiB release:
// - a release whose program crashes at start: how many workstations ran it
//   (target: 1) and the time from its start to the previous version's
//   program running again there, for a crash at the end of the product's
//   60 s probation (target: at most 3 minutes);
// - a good release: the time from the database naming it until all ten run
//   it, with the site's trial next to a site without one (target: at most
//   1.25 times).
// The probation is shortened to 2 s; the good release's target is checked on
// the measured times (what the trial itself costs: the claims, the waiting
// workstations' polls, the trial's transfer alone before the others'), and
// its time with the product's 60 s probation in place of the 2 s is stated:
// the other workstations bring nothing while a release is on trial. They
// wait for the trial's end rather than start the version they have, so that
// each run ends with the release.
#include "benchsupport.h"
#include "testsupport.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

using namespace kvrtest;

namespace {

constexpr int kWorkstations = 10;
constexpr qint64 kDataMiB = 32;
constexpr int kProbationMs = 2000;
constexpr int kProductProbationMs = 60000;

// Says in its workstation's folder which version started and when (ms since
// the epoch), then ends with code, or keeps running for a while.
QByteArray programOf(const QString& version, const QString& code)
{
    const QString body = code.isEmpty() ? QStringLiteral("sleep 5\n") : QStringLiteral("exit %1\n").arg(code);
    return QStringLiteral("#!/bin/sh\necho %1 $(date +%s%3N) >> \"$(dirname \"$0\")/../started.txt\"\n%2")
        .arg(version, body)
        .toUtf8();
}

struct Start {
    QString version;
    qint64 at = 0;
};

QList<Start> startsOf(const QString& station)
{
    QList<Start> starts;
    const QStringList lines = QString::fromUtf8(readFile(station + QStringLiteral("started.txt")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines)
        starts.append({line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1).toLongLong()});
    return starts;
}

class Site {
public:
    Site(const QString& name, bool withTrial, const QString& root, const QString& trustedKeys)
        : folder_(root + QLatin1Char('/') + name), trustedKeys_(trustedKeys)
    {
        database_ = Firebird::createDatabase(
            name, QStringLiteral("create table versao55 (versaosistema varchar(10), subversaosistema varchar(6)); "
                                 "insert into versao55 values ('5531', 'b');"));
        QString user = QStringLiteral("SYSDBA");
        QString password = Firebird::password();
        if (!withTrial) {
            // A login that may read the version only: the site has no trial.
            user = QStringLiteral("KVRBENCH%1").arg(QDateTime::currentMSecsSinceEpoch() % 1000000);
            password = QStringLiteral("Bench1");
            Firebird::run(database_, QStringLiteral("create or alter user %1 password '%2'; grant select on versao55 "
                                                    "to %1;")
                                         .arg(user, password));
        }
        settings_ = QStringLiteral("[ConexaoTorvalisk]\r\nHostname=%1\r\nDatabase=%2\r\nUser=%3\r\nPassword=%4\r\n")
                        .arg(Firebird::host(), database_, user, password)
                        .toUtf8();
        for (int n = 0; n < kWorkstations; ++n)
            computers_.append(QStringLiteral("PC-%1").arg(n + 1, 2, 10, QLatin1Char('0')));
        run();  // the version before, everywhere
    }

    // The database names the version; every workstation's run, started
    // together. When it began (ms since the epoch).
    qint64 require(const QString& version)
    {
        Firebird::run(database_, QStringLiteral("update versao55 set versaosistema = '%1', subversaosistema = '%2';")
                                     .arg(version.left(4), version.mid(4)));
        const qint64 began = QDateTime::currentMSecsSinceEpoch();
        run();
        return began;
    }

    QString station(int n) const { return folder_ + QStringLiteral("/pc%1/").arg(n); }

private:
    void run()
    {
        Office office(folder_, kWorkstations, settings_,
                      {qEnvironmentVariable("KVR_BENCH_OFFICE_NGINX"), qEnvironmentVariable("KVR_BENCH_CA"),
                       trustedKeys_, computers_, "sim\r\n"});
        if (!office.waitForAll(30 * 60 * 1000))
            qFatal("the workstations did not end within 30 minutes");
    }

    QString folder_;
    QString trustedKeys_;
    QString database_;
    QByteArray settings_;
    QStringList computers_;
};

// When the last workstation started version (ms after began); -1 when one never did.
double allRunIt(const Site& site, const QString& version, qint64 began)
{
    qint64 last = 0;
    for (int n = 0; n < kWorkstations; ++n) {
        const QList<Start> starts = startsOf(site.station(n));
        const auto it = std::find_if(starts.begin(), starts.end(), [&](const Start& s) { return s.version == version; });
        if (it == starts.end())
            return -1;
        last = std::max(last, it->at);
    }
    return double(last - began) / 1000;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QString root = qEnvironmentVariable("KVR_BENCH_NGINX_ROOT") + QStringLiteral("/downloads/Kvr550/Atualizacao");
    if (qEnvironmentVariableIsEmpty("KVR_BENCH_OFFICE_NGINX") || !Firebird::available())
        qFatal("scripts/bench starts the slow nginx and the Firebird server this benchmark uses");
    qputenv("KVR_TEST_PROBATION_MS", QByteArray::number(kProbationMs));
    qputenv("KVR_TEST_TRIAL_WAIT_MS", QByteArray::number(30 * 60 * 1000));
    QTemporaryDir folder;
    MinisignKey maker(folder.filePath(QStringLiteral("keys")));
    const QString data = folder.filePath(QStringLiteral("dados.bin"));
    kvrbench::writeRandomFile(data, kDataMiB << 20);
    const QByteArray dataBytes = readFile(data);
    const auto publish = [&](const QString& version, const QString& code, bool large) {
        const QString package = root + QStringLiteral("/update_kvrv%1.7z").arg(version);
        QFile::remove(package);
        std::map<QString, QByteArray> files{{QStringLiteral("seKvr550.exe"), programOf(version, code)}};
        if (large)
            files[QStringLiteral("dados.bin")] = dataBytes;
        makePackage(package, files);
        maker.sign(package);
    };
    publish(QStringLiteral("5531b"), {}, false);
    publish(QStringLiteral("5532y"), QStringLiteral("3"), true);
    publish(QStringLiteral("5532z"), {}, true);
    std::printf("%d workstations starting the program, a %lld MiB release, 4 MiB/s shared by the service's "
                "connections, probation %d ms\n",
                kWorkstations, kDataMiB, kProbationMs);
    std::fflush(stdout);
    bool ok = true;

    // A release that crashes at start.
    {
        Site site(QStringLiteral("crash"), true, folder.path(), maker.publicKey());
        site.require(QStringLiteral("5532y"));
        int ran = 0;
        double back = -1;
        for (int n = 0; n < kWorkstations; ++n) {
            const QList<Start> starts = startsOf(site.station(n));
            for (qsizetype i = 0; i < starts.size(); ++i) {
                if (starts[i].version != QStringLiteral("5532y"))
                    continue;
                ++ran;
                if (i + 1 < starts.size() && starts[i + 1].version == QStringLiteral("5531b"))
                    back = double(starts[i + 1].at - starts[i].at) / 1000;
            }
        }
        // A program that crashes at the probation's last moment is the worst case.
        const double worst = back + double(kProductProbationMs) / 1000;
        std::printf("crashing release: ran on %d of %d workstations; the previous program ran again %.1f s after "
                    "its start (a crash at the end of the product's probation: %.1f s)\n",
                    ran, kWorkstations, back, worst);
        if (ran != 1 || back < 0 || worst > 180) {
            std::printf("MISSED: more than one workstation ran it, or the previous program was not back within 3 "
                        "minutes\n");
            ok = false;
        }
        std::fflush(stdout);
    }

    // A good release, with the site's trial and without one.
    double seconds[2] = {};
    for (const bool withTrial : {true, false}) {
        Site site(withTrial ? QStringLiteral("trial") : QStringLiteral("alone"), withTrial, folder.path(),
                  maker.publicKey());
        const qint64 began = site.require(QStringLiteral("5532z"));
        seconds[withTrial ? 0 : 1] = allRunIt(site, QStringLiteral("5532z"), began);
        std::printf("good release %s: all %d run it %.1f s after the database named it\n",
                    withTrial ? "with the site's trial" : "without a trial    ", kWorkstations,
                    seconds[withTrial ? 0 : 1]);
        std::fflush(stdout);
    }
    const double product = seconds[0] + double(kProductProbationMs - kProbationMs) / 1000;
    std::printf("with the trial: %.2f times the time without one; with the product's 60 s probation %.1f s, "
                "%.2f times\n",
                seconds[0] / seconds[1], product, product / seconds[1]);
    if (seconds[0] < 0 || seconds[1] < 0) {
        std::printf("MISSED: a workstation never ran the good release\n");
        ok = false;
    } else if (seconds[0] > 1.25 * seconds[1]) {
        std::printf("MISSED: the trial took more than 1.25 times the time without one\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
