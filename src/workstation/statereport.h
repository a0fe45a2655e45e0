#pragma once

#include "workstation/stationstate.h"

#include <QDateTime>
#include <QSqlDatabase>

#include <chrono>
#include <functional>
#include <optional>

// Keeps the workstation's row current without writing every cycle: a row is
// written when the result, the versions or the error change, and otherwise
// at most once an interval. A database that refuses it is said once a run
// and never fails the cycle: a table that is missing and cannot be made is
// not asked for again in the run, and after any other refusal the next try
// waits for the interval.
class StateReport {
public:
    explicit StateReport(std::chrono::milliseconds interval) : interval_(interval) {}

    // state's times are filled in here.
    void report(QSqlDatabase db, stationstate::State state, const std::function<void(const QString&)>& log);

private:
    void say(const QString& trouble, const std::function<void(const QString&)>& log);

    std::chrono::milliseconds interval_;
    std::optional<stationstate::Table> table_;  // once the table is there
    bool noTable_ = false;
    std::optional<stationstate::State> last_;  // as the row holds it
    QDateTime lastTry_;
    bool lastFailed_ = false;
    bool troubleSaid_ = false;
};
