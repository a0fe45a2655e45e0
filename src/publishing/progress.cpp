#include "publishing/progress.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

#include <atomic>

namespace progress {
namespace {

std::atomic<bool> past{false};

}  // namespace

void passLastStop()
{
    requireGoing();
    past = true;
}

bool pastLastStop()
{
    return past;
}

void requireGoing()
{
    if (platform::stopRequested())
        throw KvrError(QStringLiteral("stopped as asked"));
}

void at(const Show& show, const QString& what, qint64 done, qint64 total)
{
    if (show)
        show(what, done, total);
    requireGoing();
}

}  // namespace progress
