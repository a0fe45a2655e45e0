#include "fetching/lookschedule.h"

#include "platform/platform.h"

#include <QRandomGenerator>

#include <algorithm>

namespace fetching {

LookSchedule::LookSchedule(QString file, std::chrono::milliseconds interval, std::chrono::milliseconds spread)
    : file_(std::move(file)), interval_(interval),
      firstDue_(QDateTime::currentDateTimeUtc().addMSecs(spread.count()))
{
}

std::chrono::milliseconds LookSchedule::randomSpread(std::chrono::milliseconds interval)
{
    return std::chrono::milliseconds(
        QRandomGenerator::system()->bounded(std::max<qint64>(1, qint64(interval.count()))));
}

QDateTime LookSchedule::next(const QDateTime& now)
{
    if (!read_) {
        read_ = true;
        const platform::ReadResult kept = platform::readRegularFile(file_, 256);
        if (!kept.error && !kept.notRegular && !kept.tooLarge)
            last_ = QDateTime::fromString(QString::fromLatin1(kept.bytes.trimmed()), Qt::ISODateWithMs);
    }
    // A last look in the future is another clock's, or this one set back:
    // it holds nothing back.
    if (!last_.isValid() || last_ > now.addSecs(300))
        return firstDue_;
    return std::max(last_.addMSecs(interval_.count()), firstDue_);
}

bool LookSchedule::due(const QDateTime& now)
{
    return now >= next(now);
}

void LookSchedule::looked(const QDateTime& now)
{
    read_ = true;
    last_ = now;
    firstDue_ = now;  // from now on, every interval after this look
    platform::writeNewFile(file_, now.toUTC().toString(Qt::ISODateWithMs).toLatin1() + '\n');
}

}  // namespace fetching
