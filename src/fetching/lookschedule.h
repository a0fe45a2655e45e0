#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

// When a workstation whose required version is installed asks the service
// again: at most once an interval (an hour in the product), the last time
// kept in the package folder across runs, and each run at a moment of its
// own within the interval, so that an office's workstations started
// together do not ask together.
namespace fetching {

class LookSchedule {
public:
    // file keeps the time of the last look; spread is where in the interval
    // this run's looks fall (random in the product).
    LookSchedule(QString file, std::chrono::milliseconds interval, std::chrono::milliseconds spread);

    // Whether a look is due now.
    bool due(const QDateTime& now = QDateTime::currentDateTimeUtc());
    // The service was asked now.
    void looked(const QDateTime& now = QDateTime::currentDateTimeUtc());
    // When the next look falls due.
    QDateTime next(const QDateTime& now = QDateTime::currentDateTimeUtc());

    // A random spread within the interval, drawn once a run.
    static std::chrono::milliseconds randomSpread(std::chrono::milliseconds interval);

private:
    QString file_;
    std::chrono::milliseconds interval_;
    QDateTime firstDue_;  // the run's start plus its spread
    bool read_ = false;
    QDateTime last_;
};

}  // namespace fetching
