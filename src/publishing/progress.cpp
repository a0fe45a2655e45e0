#include "publishing/progress.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

namespace progress {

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
