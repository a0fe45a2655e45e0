#include "app/application.h"

#include "base/log.h"
#include "platform/platform.h"
#include "window/UPrincipal.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDir>
#include <QLockFile>

namespace {

// One updater a package folder: a second one started beside a running one
// (start-up folder and scheduled task) would fetch and write the same files.
// A lock left by a killed updater names a process that is gone, and QLockFile
// takes it over.
bool anotherIsRunning(QLockFile& lock)
{
    lock.setStaleLockTime(0);  // a long update is no sign of a dead one
    if (lock.tryLock(0))
        return false;
    if (lock.error() != QLockFile::LockFailedError)
        return false;  // no folder to lock in: the update will say what is wrong
    qint64 pid = 0;
    lock.getLockInfo(&pid, nullptr, nullptr);
    kvrlog::event(QStringLiteral("start"),
                  QStringLiteral("another updater is running, pid %1; this one ends, exit code 0").arg(pid));
    return true;
}

void logStart(const Locations& locations)
{
    kvrlog::event(QStringLiteral("start"),
                  QStringLiteral("AtualizaKVR %1, pid %2, download service \"%3\", package folder \"%4\", %5")
                      .arg(QStringLiteral(KVR_VERSION))
                      .arg(QCoreApplication::applicationPid())
                      .arg(locations.downloadBase, QDir::toNativeSeparators(locations.packageDir),
                           locations.trustedKeys.isEmpty() ? QStringLiteral("no trusted keys: packages unchecked")
                                                           : QStringLiteral("trusted keys set")));
}

}  // namespace

int runUpdater(const Locations& locations, const Timing& timing)
{
    kvrlog::install(locations.packageDir + QStringLiteral("AtualizaKVR.log"));
    QLockFile lock(locations.packageDir + QStringLiteral("AtualizaKVR.lock"));
    if (anotherIsRunning(lock))
        return 0;
    logStart(locations);
    platform::followSystemProxySettings();

    TF_Principal F_Principal(locations, timing);
    Tfdm fdm;
    F_Principal.setDataModule(fdm);
    QString why = QStringLiteral("the window was closed");
    const auto stop = [&](const QString& reason) {
        why = reason;
        platform::requestStop();
        F_Principal.stop();
    };
    // After the data module: its driver has loaded the Firebird client.
    platform::watchStopSignals(&F_Principal,
                               [&](const QString& signal) { stop(signal + QStringLiteral(" received")); });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &F_Principal,
                     [&] { stop(QStringLiteral("the user's session ends")); });
    F_Principal.showMinimized();
    QApplication::exec();
    kvrlog::event(QStringLiteral("end"), why + QStringLiteral(", exit code 0"));
    return 0;
}
