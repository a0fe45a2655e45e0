#pragma once

#include "fetching/downloadsink.h"
#include "fetching/keptindex.h"
#include "fetching/sharedfolder.h"
#include "fetching/trust.h"
#include "workstation/locations.h"

#include <QString>

#include <functional>
#include <memory>

// The office's shared folder as the download uses it: named by the settings
// file, a package taken from it as a body from the service is, the wait for
// the workstation that fetches it for the office.
namespace fetching {

class SharedPackage {
public:
    // What a body must be before it replaces the package; KvrError says why not.
    using Accept = std::function<void(const QString& body, const QString& package)>;
    SharedPackage(const Locations& locations, const Timing& timing, trust::Trust& trust, KeptIndex& index,
                  QString logStep, Accept accept);

    // The folder the settings file names; empty for none.
    QString setting() const;
    // The exchange of the version's package through the folder; none when
    // the settings name no folder. KvrError when the folder cannot be used
    // safely (a build without keys, a relative path).
    std::unique_ptr<sharedfolder::Exchange> open(const QString& version, const QString& package, DownloadSink& sink);
    // Why the folder could not be used, said once a run of the updater.
    void noteTrouble(const sharedfolder::Exchange* shared);

private:
    // The folder's package and signature copied in and admitted; KvrError says why not.
    void take(const QString& folder, const QString& version, const QString& package);
    void waitForHolder(const QString& computer, const QString& package, DownloadSink& sink) const;

    QString settingsFile_;
    Timing timing_;
    trust::Trust& trust_;
    KeptIndex& index_;
    QString step_;
    Accept accept_;
    bool troubleSaid_ = false;
};

}  // namespace fetching
