#include "base/pause.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

#include <QThread>

namespace pausing {

void watchingStop(int steps, std::chrono::milliseconds step, const std::function<void(int done)>& each)
{
    for (int done = 1; done <= steps; ++done) {
        if (platform::stopRequested())
            throw KvrError(QStringLiteral("The cycle was stopped because the updater is ending"));
        QThread::msleep(static_cast<unsigned long>(step.count()));
        if (each)
            each(done);
    }
}

}  // namespace pausing
