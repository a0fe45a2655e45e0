#include "app/application.h"

#include "base/log.h"
#include "platform/platform.h"
#include "updating/updater.h"
#include "window/UPrincipal.h"
#include "workstation/Ufdm.h"

#include <QApplication>
#include <QDir>

#include <optional>

namespace {

// The pid a lock's first line names, as digits; what else it holds is nobody's business.
QString pidIn(const QByteArray& lock)
{
    QString digits;
    for (const char c : lock.left(20)) {
        if (c < '0' || c > '9')
            break;
        digits += QLatin1Char(c);
    }
    return digits.isEmpty() ? QStringLiteral("none written") : digits;
}

// One updater a package folder: a second one started beside a running one
// (start-up folder and scheduled task) would fetch and write the same files.
// The hold is the system's and ends with the process, so a lock left by a
// killed updater or a power cut (even an empty one) keeps nobody out.
// The exit code when this updater must end at once, none when it goes on.
std::optional<int> lockedOut(platform::ProcessLock& lock, const QString& path)
{
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    switch (lock.take(path, pid + QByteArrayLiteral("\nAtualizaKVR\n"))) {
    case platform::ProcessLock::Taken::Held:
        if (!lock.found().trimmed().isEmpty())
            kvrlog::event(QStringLiteral("start"),
                          QStringLiteral("the lock of an updater that did not end (pid %1) is taken over")
                              .arg(pidIn(lock.found())));
        return std::nullopt;
    case platform::ProcessLock::Taken::HeldByAnother:
        kvrlog::event(QStringLiteral("start"), QStringLiteral("another updater is running, pid %1; this one ends, exit "
                                                              "code 0")
                                                   .arg(pidIn(lock.found())));
        return 0;
    case platform::ProcessLock::Taken::Failed:
        break;
    }
    // No package folder: the update says what is wrong, and nothing is shared to guard.
    if (platform::classify(lock.error(), path) == platform::FileError::NotFound)
        return std::nullopt;
    // Unguarded, two updaters could write the same files: none runs.
    kvrlog::event(QStringLiteral("start"), QStringLiteral("the lock \"%1\" cannot be taken (%2): this updater ends, exit "
                                                          "code 1")
                                               .arg(QDir::toNativeSeparators(path), platform::describe(lock.error())));
    return 1;
}

void logStart(const Locations& locations)
{
    kvrlog::event(QStringLiteral("start"),
                  QStringLiteral("AtualizaKVR %1, pid %2, download service \"%3\", package folder \"%4\", %5")
                      .arg(QStringLiteral(KVR_VERSION))
                      .arg(QCoreApplication::applicationPid())
                      .arg(locations.downloadBase, QDir::toNativeSeparators(locations.packageDir),
                           !locations.rootKey.isEmpty()       ? QStringLiteral("root key set")
                           : locations.trustedKeys.isEmpty() ? QStringLiteral("no trusted keys: packages unchecked")
                                                             : QStringLiteral("trusted keys set")));
}

}  // namespace

int runUpdater(const Locations& locations, const Timing& timing)
{
    kvrlog::install(locations.packageDir + QStringLiteral("AtualizaKVR.log"));
    platform::ProcessLock lock;
    if (const std::optional<int> code = lockedOut(lock, locations.packageDir + QStringLiteral("AtualizaKVR.lock")))
        return *code;
    logStart(locations);
    updating::recoverCutSwap(locations);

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
