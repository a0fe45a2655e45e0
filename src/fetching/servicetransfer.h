#pragma once

#include "fetching/download.h"
#include "fetching/proxy.h"
#include "workstation/locations.h"

#include <QString>

// The maker's service, one request after another, through the run's route:
// which proxies, the one that let the last request through, what the last
// transfer did.
namespace fetching {

class ServiceTransfer {
public:
    // logStep names the step in the log.
    ServiceTransfer(const Locations& locations, const Timing& timing, QString logStep);

    // The run's proxies for url; the system's answer is logged when it is asked for.
    void chooseRoute(const QString& url);
    // url into path (at most maxBytes, accepted as accept says); a proxy that
    // let the request through is tried first from then on. KvrError says why
    // not; download::NotFound when the service has no such file.
    void fetch(const QString& url, const QString& path, qint64 maxBytes, const download::Acceptance& accept,
               const download::ProgressReport& progress = {}, const QByteArray& refusalBasis = {},
               const QString& tooLarge = {});
    // Of the last transfer that got an answer.
    const download::Result& last() const { return last_; }
    // The way the last request went, for the log.
    QString way() const;

private:
    void preferPassed();

    Locations locations_;
    Timing timing_;
    QString step_;
    proxy::Chooser chooser_;
    proxy::Route route_;      // of the run under way
    proxy::Passage passage_;  // how its last request got through
    download::Result last_;
};

}  // namespace fetching
