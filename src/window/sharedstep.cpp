// The download step's passage through the office's shared folder: which
// folder, taking the package from there, waiting for the workstation that
// fetches it, and what the log says of it.
#include "window/UPrincipal.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "fetching/packagestore.h"
#include "fetching/signature.h"
#include "platform/platform.h"
#include "window/errorbox.h"
#include "workstation/profile.h"

#include "ui_UPrincipal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QThread>

#include <algorithm>

namespace {

const QString kStep = QStringLiteral("Download_VersaoSiteTorvalisk");

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo x(a);
    const QFileInfo y(b);
    return x.isFile() && y.isFile() && x.size() == y.size() && x.lastModified() == y.lastModified();
}

QByteArray contentOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(1 << 16) : QByteArray();
}

}  // namespace

std::unique_ptr<sharedfolder::Exchange> TF_Principal::sharedExchange(const QString& package)
{
    const QString folder = profile::readString(locations_.settingsFile, QStringLiteral("AtualizaKVR"),
                                               QStringLiteral("SharedFolder"), QString());
    if (folder.isEmpty())
        return nullptr;
    // Anyone on the network may write there: only what the maker signed is taken.
    if (!trust_.required())
        throw KvrError(QStringLiteral("The setting SharedFolder of [AtualizaKVR] needs a build that trusts the "
                                      "maker's keys: an unsigned package from a shared folder is not taken"));
    if (!platform::isAbsolutePath(folder))
        throw KvrError(
            QStringLiteral("The setting SharedFolder of [AtualizaKVR] is not an absolute path: \"%1\"").arg(folder));
    const sharedfolder::Folder shared(folder);
    return std::make_unique<sharedfolder::Exchange>(
        shared, requiredVersion(),
        sharedfolder::Exchange::Rules{timing_.sharedStale, timing_.sharedTouch, timing_.sharedWait},
        sharedfolder::Exchange::Hooks{
            [this, shared, package] { return takeShared(shared, package); },
            [this, package](const sharedfolder::Holder& holder) { awaitShared(holder, package); },
            [](const QString& text) { kvrlog::event(kStep, text); }});
}

QString TF_Principal::takeShared(const sharedfolder::Folder& folder, const QString& package)
{
    QElapsedTimer clock;
    clock.start();
    const QString version = requiredVersion();
    const QString name = QFileInfo(package).fileName();
    const QString from = QDir::toNativeSeparators(folder.path());
    // Taken in an earlier cycle, and checked then.
    if (sameFile(folder.package(version), package) &&
        sharedfolder::Folder::peek(folder.signature(version), signature::kMaxSignatureTransfer) ==
            contentOf(packagestore::signaturePath(package))) {
        kvrlog::event(kStep, QStringLiteral("%1: as in the shared folder %2, nothing to take").arg(name, from),
                      QStringLiteral("%1 s").arg(double(clock.elapsed()) / 1000, 0, 'f', 1));
        return {};
    }
    const QString part = packagestore::partPath(package);
    const QString pending = packagestore::pendingSignaturePath(package);
    try {
        sharedfolder::Folder::copyOut(folder.signature(version), pending, signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.package(version), part, timing_.maxPackageBytes);
        trust_.requireSignedBody(part, package);
    } catch (const KvrError& e) {
        QFile::remove(part);
        QFile::remove(pending);
        return e.message();
    }
    // The service's validators describe no package taken from the folder.
    QFile::remove(packagestore::validatorsPath(package));
    QFile::remove(packagestore::validatorsPath(part));
    if (platform::replaceFile(part, package) != 0) {
        QFile::remove(part);
        return QStringLiteral("cannot put \"%1\" in place").arg(QDir::toNativeSeparators(package));
    }
    trust_.settlePendingSignature(package);
    kvrlog::event(kStep,
                  QStringLiteral("%1: %2 bytes from the shared folder %3").arg(name).arg(QFileInfo(package).size()).arg(from),
                  QStringLiteral("%1 s").arg(double(clock.elapsed()) / 1000, 0, 'f', 1));
    return {};
}

void TF_Principal::awaitShared(const sharedfolder::Holder& holder, const QString& package)
{
    reportState(std::nullopt, QStringLiteral("aguardando"));
    TrayIcon1->setToolTip(QStringLiteral("%1 - aguardando %2 baixar %3")
                              .arg(ErrorBox::applicationTitle(), holder.computer, QFileInfo(package).fileName()));
    // As a pause: no message is dispatched, a stop ends the wait at once.
    const auto step = std::max(timing_.pauseStep, std::chrono::milliseconds(1));
    QElapsedTimer waited;
    waited.start();
    while (std::chrono::milliseconds(waited.elapsed()) < timing_.sharedPoll) {
        if (platform::stopRequested())
            throw KvrError(QStringLiteral("The cycle was stopped because the updater is ending"));
        QThread::msleep(static_cast<unsigned long>(step.count()));
    }
}

void TF_Principal::noteSharedTrouble(const sharedfolder::Exchange* shared)
{
    if (!shared || shared->trouble().isEmpty() || sharedTroubleLogged_)
        return;
    sharedTroubleLogged_ = true;
    kvrlog::event(kStep, QStringLiteral("the shared folder cannot be used (%1): this workstation downloads by itself")
                             .arg(shared->trouble()));
}
