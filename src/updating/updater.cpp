#include "updating/updater.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "base/version.h"
#include "fetching/packagedownload.h"
#include "fetching/packagestore.h"
#include "fetching/trust.h"
#include "installing/deltainstall.h"
#include "installing/extraction.h"
#include "installing/installation.h"
#include "installing/record.h"
#include "installing/swap.h"
#include "platform/platform.h"
#include "updating/judgement.h"
#include "updating/sitepolicy.h"
#include "workstation/textfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace updating {
namespace {

// The watcher as the download part sees it.
class SinkOf : public fetching::DownloadSink {
public:
    explicit SinkOf(Watcher& watcher) : watcher_(watcher) {}
    void transferred(const QString& fileName, qint64 received, qint64 total) override
    {
        watcher_.transferred(fileName, received, total);
    }
    void transferEnded() override { watcher_.transferEnded(); }
    void waiting(const QString& computer, const QString& fileName) override { watcher_.waiting(computer, fileName); }

private:
    Watcher& watcher_;
};

}  // namespace

class Updater::Impl {
public:
    Impl(const Locations& locations, const Timing& timing)
        : locations_(locations), timing_(timing), trust_(locations),
          download_(locations, timing, trust_,
                    [this](const QString& body) { return extraction::isIntact(body, archivers()); },
                    QStringLiteral("Download_VersaoSiteTorvalisk")),
          policy_(locations, timing), judgement_(locations, timing, policy_)
    {
    }

    void beginCycle()
    {
        trust_.forgetChecks();
        delta_.clear();
    }

    std::optional<QString> holdBack(const Required& required, Watcher& watcher)
    {
        Required now = required;
        if (const std::optional<QString> installed = judgement_.finishCut(required))
            now.lastInstalled = *installed;
        const SitePolicy::Decision decision = policy_.decide(now, watcher);
        trial_ = decision.trial;
        if (decision.install)
            return std::nullopt;
        kvrlog::event(QStringLiteral("Confere_Liberacao"), decision.why);
        return decision.why;
    }

    Started startProgram(const Required& required, Watcher& watcher)
    {
        return judgement_.start(required, watcher);
    }

    void bring(const Required& required, Watcher& watcher)
    {
        givingUpTheTrialOnError(required, [&] { bringNow(required, watcher); });
    }

    void install(const Required& required, const Unpacking& unpacking, Watcher& watcher)
    {
        givingUpTheTrialOnError(required, [&] { installNow(required, unpacking, watcher); });
    }

    void transfer(const QString& url, const QString& path, Watcher& watcher)
    {
        SinkOf sink(watcher);
        download_.transfer(url, path, sink);
    }

private:
    // A trial workstation that cannot bring or install the version lets
    // another try it, rather than hold the site's trial while it keeps failing.
    template <typename Step> void givingUpTheTrialOnError(const Required& required, Step step)
    {
        try {
            step();
        } catch (const KvrError&) {
            policy_.couldNotInstall(required, std::exchange(trial_, false));
            throw;
        }
    }

    void bringNow(const Required& required, Watcher& watcher)
    {
        report_ = {stationstate::Source::Service, 0, false, {}, {}};
        delta_.clear();
        watcher.reported(report_);
        const QString version = safe(required.version);
        const std::optional<QString> folder = installationFolder(required);
        const fetching::Need need = isInstalled(version, folder) ? fetching::Need::Recheck : fetching::Need::Install;
        SinkOf sink(watcher);
        download_.siteClockIs(required.siteClock);
        note(download_.run(version, required.lastInstalled, need, sink, installedBase(folder)), watcher);
    }

    void installNow(const Required& required, const Unpacking& unpacking, Watcher& watcher)
    {
        QElapsedTimer clock;
        clock.start();
        const QString version = safe(required.version);
        const QString archiver = unpacking.winrar ? *unpacking.winrar : locations_.sevenZip;
        const installation::Target target{required.folder, locations_.journalFile()};
        const QString path = locations_.packagePath(version);
        if (installation::isInstalled({QString(), download_.identity(version), {}}, target)) {
            report_.source = stationstate::Source::AlreadyInstalled;
            say(unpacking.step, QFileInfo(path).fileName() + QStringLiteral(" already installed, nothing to do"), clock,
                watcher);
            return;
        }
        judgement_.installing(required, trial_);
        if (!delta_.isEmpty() && installDelta(required, unpacking, archiver, clock, watcher)) {
            judgement_.installed(required);
            return;
        }
        const installation::Package package{path, packagestore::identity(path), version};
        trust_.requireSignedPackage(package.path);
        extraction::requireAbsolute(package.path, target.folder);
        try {
            installation::install(package, extraction::contents(package.path, archivers()), target,
                                  unpackWith(unpacking, path));
        } catch (const extraction::ArchiverFailed&) {
            dropIfBroken(package.path);
            throw;
        }
        judgement_.installed(required);
        sayUnpacked(unpacking.step, archiver, package.path, required.folder, clock, {}, watcher);
    }

    static QString safe(const QString& version)
    {
        version::requireSafe(version);
        return version;
    }

    extraction::Archivers archivers() const { return {locations_.sevenZip, timing_.archiverLimit}; }

    installation::Unpack unpackWith(const Unpacking& unpacking, const QString& archive) const
    {
        return unpacking.winrar ? extraction::withWinrar(*unpacking.winrar, archive, archivers())
                                : extraction::with7zip(archive, archivers());
    }

    // The folder as the window holds it, or before the run's first read, as
    // the workstation file names it.
    std::optional<QString> installationFolder(const Required& required) const
    {
        if (!required.folder.isEmpty())
            return required.folder;
        return textfile::lastLineIfReadable(locations_.workstationFile(QStringLiteral("descompactapasta.txt")),
                                            textfile::Trim::Yes);
    }

    // As the record of the last install says: the version's package (or the
    // release the index lists, installed from a delta), installed into the
    // folder, which still holds it as the install left it.
    bool isInstalled(const QString& version, const std::optional<QString>& folder)
    {
        const QString identity = download_.identity(version);
        return folder && !folder->isEmpty() && !identity.isEmpty() &&
               installation::isInstalled({QString(), identity, {}}, {*folder, locations_.journalFile()});
    }

    // What a delta would start from: the release the installation's record names.
    fetching::Base installedBase(const std::optional<QString>& folder) const
    {
        if (!folder || !platform::isAbsolutePath(*folder) || QFileInfo::exists(locations_.journalFile()))
            return {};
        return {installation::record::release(*folder), *folder};
    }

    void note(const fetching::Outcome& outcome, Watcher& watcher)
    {
        if (outcome.source == fetching::Source::SharedFolder)
            report_.source = stationstate::Source::SharedFolder;
        if (!outcome.delta.isEmpty())
            report_.source = stationstate::Source::Delta;
        report_.delta = !outcome.delta.isEmpty();
        delta_ = outcome.delta;
        report_.bytes += outcome.bytes;
        report_.stale = outcome.stale;
        watcher.reported(report_);
    }

    // Whatever goes wrong with the delta, the full package follows in the
    // same cycle; the installation is as it was until the swap.
    bool installDelta(const Required& required, const Unpacking& unpacking, const QString& archiver,
                      const QElapsedTimer& clock, Watcher& watcher)
    {
        const QString delta = std::exchange(delta_, QString());
        const installation::Target target{required.folder, locations_.journalFile()};
        try {
            trust_.requireSignedPackage(delta);
            extraction::requireAbsolute(delta, target.folder);
            delta::install({delta, download_.identity(required.version), required.version}, target,
                           unpackWith(unpacking, delta));
        } catch (const KvrError& e) {
            kvrlog::event(unpacking.step, QStringLiteral("%1 not applied: %2; the full package follows")
                                              .arg(QFileInfo(delta).fileName(), e.message()));
            report_ = {stationstate::Source::Service, report_.bytes, false, {}, {}};
            watcher.reported(report_);
            SinkOf sink(watcher);
            note(download_.run(required.version, required.lastInstalled, fetching::Need::Install, sink), watcher);
            return false;
        }
        sayUnpacked(unpacking.step, archiver, delta, required.folder, clock,
                    QStringLiteral(", a delta of %1 bytes fetched in this cycle").arg(report_.bytes), watcher);
        return true;
    }

    // A package the archiver cannot read is dropped, and fetched anew only
    // once the service has another; a good one stays, whatever the
    // destination did.
    void dropIfBroken(const QString& package)
    {
        if (QFile::exists(package) && !extraction::isIntact(package, archivers()))
            packagestore::refuse(
                package, trust_.basis(package),
                QStringLiteral("7-Zip cannot read the update package %1").arg(QFileInfo(package).fileName()));
    }

    // An archiver that failed raised its error; one that gets here ended with 0.
    void sayUnpacked(const QString& step, const QString& archiver, const QString& package, const QString& folder,
                     const QElapsedTimer& clock, const QString& how, Watcher& watcher)
    {
        say(step,
            QStringLiteral("\"%1\" unpacked %2 into \"%3\", exit status 0%4")
                .arg(archiver, QFileInfo(package).fileName(), folder, how),
            clock, watcher);
    }

    void say(const QString& step, const QString& text, const QElapsedTimer& clock, Watcher& watcher)
    {
        kvrlog::event(step, text, kvrlog::seconds(kvrlog::secondsSince(clock)));
        report_.said = text;
        watcher.reported(report_);
    }

    Locations locations_;
    Timing timing_;
    trust::Trust trust_;
    fetching::PackageDownload download_;
    SitePolicy policy_;
    Judgement judgement_;
    bool trial_ = false;  // this cycle's version is tried here for the site
    Report report_;       // of this cycle's package
    QString delta_;       // this cycle's delta, in place of the package
};

Updater::Updater(const Locations& locations, const Timing& timing)
    : impl_(std::make_unique<Impl>(locations, timing))
{
}

Updater::~Updater() = default;

void Updater::beginCycle()
{
    impl_->beginCycle();
}

void Updater::bring(const Required& required, Watcher& watcher)
{
    impl_->bring(required, watcher);
}

void Updater::install(const Required& required, const Unpacking& unpacking, Watcher& watcher)
{
    impl_->install(required, unpacking, watcher);
}

void Updater::transfer(const QString& url, const QString& path, Watcher& watcher)
{
    impl_->transfer(url, path, watcher);
}

std::optional<QString> Updater::holdBack(const Required& required, Watcher& watcher)
{
    return impl_->holdBack(required, watcher);
}

Started Updater::startProgram(const Required& required, Watcher& watcher)
{
    return impl_->startProgram(required, watcher);
}

void recoverCutSwap(const Locations& locations)
{
    try {
        installation::recover(locations.journalFile());
    } catch (const KvrError& e) {  // the window comes up all the same; installing waits
        kvrlog::event(QStringLiteral("start"), e.message());
    }
}

}  // namespace updating
