#include "workstation/statereport.h"

#include "base/kvrerror.h"

void StateReport::report(QSqlDatabase db, stationstate::State state, const std::function<void(const QString&)>& log)
{
    const QDateTime now = QDateTime::currentDateTime();
    const bool changed = !last_ || state.differsFrom(*last_);
    if (seeded_ && !changed && lastTry_.isValid() && lastTry_.msecsTo(now) < interval_.count())
        return;
    lastTry_ = now;
    try {
        if (!seeded_) {  // the row an earlier run left says since when
            stationstate::ensureTable(db);
            last_ = stationstate::read(db, state.computer);
            seeded_ = true;
        }
        state.lastAttempt = now;
        state.since = last_ && last_->result == state.result && last_->since.isValid() ? last_->since : now;
        state.lastSuccess = state.result == QStringLiteral("ok") ? now : last_ ? last_->lastSuccess : QDateTime();
        stationstate::write(db, state);
        last_ = state;
    } catch (const KvrError& e) {
        // The state is for the administrator; the update goes on without it.
        if (!troubleSaid_)
            log(QStringLiteral("the workstation's state cannot be written to the database: ") + e.message());
        troubleSaid_ = true;
    }
}
