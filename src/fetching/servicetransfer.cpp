#include "fetching/servicetransfer.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "platform/platform.h"

#include <QUrl>

namespace fetching {

ServiceTransfer::ServiceTransfer(const Locations& locations, const Timing& timing, QString logStep)
    : locations_(locations), timing_(timing), step_(std::move(logStep)),
      chooser_([program = locations.transferProgram](const QString& url) {
          return download::systemRoute(program, url, &platform::stopRequested);
      })
{
}

void ServiceTransfer::chooseRoute(const QString& url)
{
    route_ = chooser_.choose(locations_.settingsFile, url);
    passage_ = {};
    if (!route_.unasked.isEmpty())
        kvrlog::event(step_, QStringLiteral("proxies for %1: the system could not be asked (%2)")
                                 .arg(QUrl(url).host(), route_.unasked));
    // The system is asked once a run: what it said, or that it was slow to say nothing.
    if (route_.lookupSeconds >= 0 && (route_.source == proxy::Route::Source::System || route_.lookupSeconds >= 0.5))
        kvrlog::event(step_, QStringLiteral("proxies for %1: %2").arg(QUrl(url).host(), proxy::listing(route_)),
                      kvrlog::seconds(route_.lookupSeconds));
}

void ServiceTransfer::fetch(const QString& url, const QString& path, qint64 maxBytes,
                            const download::Acceptance& accept, const download::ProgressReport& progress,
                            const QByteArray& refusalBasis, const QString& tooLarge)
{
    try {
        last_ = download::fetch(url, path,
                                {.program = locations_.transferProgram,
                                 .caBundle = locations_.caBundle,
                                 .connectTimeout = timing_.downloadConnect,
                                 .stallBytesPerSecond = timing_.stallBytesPerSecond,
                                 .stallTime = timing_.stallTime,
                                 .maxBytes = maxBytes,
                                 .tooLarge = tooLarge,
                                 .progress = progress,
                                 .stopped = &platform::stopRequested,
                                 .refusalBasis = refusalBasis,
                                 .proxy = route_,
                                 .passed = [this](const proxy::Passage& p) { passage_ = p; }},
                                accept);
    } catch (const KvrError&) {
        preferPassed();
        throw;
    }
    preferPassed();
}

// A proxy that let a request through is tried first from then on.
void ServiceTransfer::preferPassed()
{
    if (!passage_.reached)
        return;
    route_.prefer(passage_.entry);
    passage_.entry = 0;
    chooser_.worked(route_.entries.first());
}

QString ServiceTransfer::way() const
{
    return proxy::describe(route_, passage_);
}

}  // namespace fetching
