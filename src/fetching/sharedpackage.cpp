#include "fetching/sharedpackage.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "base/pause.h"
#include "fetching/packagestore.h"
#include "fetching/signature.h"
#include "platform/platform.h"
#include "workstation/profile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace fetching {
namespace {

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo x(a);
    const QFileInfo y(b);
    return x.isFile() && y.isFile() && x.size() == y.size() && x.lastModified() == y.lastModified();
}

QByteArray contentOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(signature::kMaxSignatureTransfer) : QByteArray();
}

}  // namespace

SharedPackage::SharedPackage(const Locations& locations, const Timing& timing, trust::Trust& trust, KeptIndex& index,
                             QString logStep, Accept accept)
    : settingsFile_(locations.settingsFile), timing_(timing), trust_(trust), index_(index), step_(std::move(logStep)),
      accept_(std::move(accept))
{
}

std::unique_ptr<sharedfolder::Exchange> SharedPackage::open(const QString& version, const QString& package,
                                                                      DownloadSink& sink)
{
    const QString folder = setting();
    if (folder.isEmpty())
        return nullptr;
    // Anyone on the network may write there: only what the maker signed is taken.
    if (!trust_.required())
        throw KvrError(QStringLiteral("The setting SharedFolder of [AtualizaKVR] needs a build that trusts the "
                                      "maker's keys: an unsigned package from a shared folder is not taken"));
    if (!platform::isAbsolutePath(folder))
        throw KvrError(
            QStringLiteral("The setting SharedFolder of [AtualizaKVR] is not an absolute path: \"%1\"").arg(folder));
    return std::make_unique<sharedfolder::Exchange>(
        sharedfolder::Folder(folder), version,
        sharedfolder::Exchange::Rules{timing_.sharedStale, timing_.sharedTouch, timing_.sharedWait},
        sharedfolder::Exchange::Hooks{
            [this, folder, version, package] { take(folder, version, package); },
            [this, package, &sink](const sharedfolder::Holder& holder) { waitForHolder(holder.name(), package, sink); },
            [this](const QString& text) { kvrlog::event(step_, text); }});
}

QString SharedPackage::setting() const
{
    return profile::readString(settingsFile_, QStringLiteral("AtualizaKVR"), QStringLiteral("SharedFolder"),
                               QString());
}

void SharedPackage::take(const QString& path, const QString& version, const QString& package)
{
    QElapsedTimer clock;
    clock.start();
    const sharedfolder::Folder folder(path);
    const QString name = QFileInfo(package).fileName();
    const QString from = QDir::toNativeSeparators(path);
    // Taken in an earlier cycle, and checked then.
    if (sameFile(folder.package(version), package) &&
        sharedfolder::Folder::peek(folder.signature(version), signature::kMaxSignatureTransfer) ==
            contentOf(packagestore::signaturePath(package))) {
        kvrlog::event(step_, QStringLiteral("%1: as in the shared folder %2, nothing to take").arg(name, from),
                      kvrlog::seconds(kvrlog::secondsSince(clock)));
        return;
    }
    // As a body from the service: the signature pending, the body in the
    // part file, accepted, put in place, the signature settled.
    const QString part = packagestore::partPath(package);
    const QString pending = packagestore::pendingSignaturePath(package);
    try {
        sharedfolder::Folder::copyOut(folder.signature(version), pending, signature::kMaxSignatureTransfer);
        sharedfolder::Folder::copyOut(folder.package(version), part,
                                      index_.listedSize(name).value_or(timing_.maxPackageBytes));
        accept_(part, package);
    } catch (const KvrError&) {
        QFile::remove(part);
        QFile::remove(pending);
        throw;
    }
    // The service's validators describe no package taken from the folder.
    QFile::remove(packagestore::validatorsPath(package));
    QFile::remove(packagestore::validatorsPath(part));
    if (platform::replaceFile(part, package) != 0) {
        QFile::remove(part);
        throw KvrError(QStringLiteral("cannot put \"%1\" in place").arg(QDir::toNativeSeparators(package)));
    }
    trust_.settlePendingSignature(package);
    kvrlog::event(step_,
                  QStringLiteral("%1: %2 bytes from the shared folder %3").arg(name).arg(QFileInfo(package).size()).arg(from),
                  kvrlog::seconds(kvrlog::secondsSince(clock)));
}

void SharedPackage::waitForHolder(const QString& computer, const QString& package, DownloadSink& sink) const
{
    sink.waiting(computer, QFileInfo(package).fileName());
    const auto step = std::max(timing_.pauseStep, std::chrono::milliseconds(1));
    pausing::watchingStop(int(std::max<qint64>(1, timing_.sharedPoll / step)), step);
}

void SharedPackage::noteTrouble(const sharedfolder::Exchange* shared)
{
    if (!shared || shared->trouble().isEmpty() || troubleSaid_)
        return;
    troubleSaid_ = true;
    kvrlog::event(step_, QStringLiteral("the shared folder cannot be used (%1): this workstation downloads by itself")
                             .arg(shared->trouble()));
}

}  // namespace fetching
