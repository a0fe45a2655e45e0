#include "workstation/statereport.h"

#include "base/kvrerror.h"

void StateReport::report(QSqlDatabase db, stationstate::State state, const std::function<void(const QString&)>& log)
{
    if (noTable_)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    const bool changed = !last_ || state.differsFrom(*last_);
    const bool due = !lastTry_.isValid() || lastTry_.msecsTo(now) >= interval_.count();
    if (!due && (lastFailed_ || (table_ && !changed)))
        return;
    lastTry_ = now;
    if (!table_) {  // the row an earlier run left says since when
        try {
            const stationstate::Table table = stationstate::ensureTable(db);
            last_ = stationstate::read(db, state.computer);
            table_ = table;
        } catch (const stationstate::TableMissing& e) {
            noTable_ = true;
            say(e.message(), log);
            return;
        } catch (const KvrError& e) {  // refused or lost: tried again after the interval
            lastFailed_ = true;
            say(e.message(), log);
            return;
        }
    }
    state.lastAttempt = now;
    state.since = last_ && last_->result == state.result && last_->since.isValid() ? last_->since : now;
    state.lastSuccess = state.result == stationstate::Result::Ok ? now : last_ ? last_->lastSuccess : QDateTime();
    try {
        stationstate::write(db, *table_, state);
        last_ = state;
        lastFailed_ = false;
    } catch (const KvrError& e) {
        // The state is for the administrator; the update goes on without it.
        lastFailed_ = true;
        say(e.message(), log);
    }
}

void StateReport::say(const QString& trouble, const std::function<void(const QString&)>& log)
{
    if (!troubleSaid_)
        log(QStringLiteral("the workstation's state cannot be written to the database: ") + trouble +
            (trouble.contains(stationstate::kCreateCommand)
                 ? QString()
                 : QStringLiteral("; the database's owner creates the table and lets this login write it with: ") +
                       stationstate::kCreateCommand));
    troubleSaid_ = true;
}
