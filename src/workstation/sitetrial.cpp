#include "workstation/sitetrial.h"

#include "base/kvrerror.h"
#include "base/version.h"
#include "workstation/sitesql.h"
#include "workstation/stationstate.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <limits>
#include <optional>

namespace sitetrial {
namespace {

const QString kTable = QStringLiteral("ATUALIZAKVR_VERSAO");

// A version is what version::requireSafe lets through, and no longer than
// the database's version field (16); a computer's name as the workstations'
// table holds it; a reason as long as an error there.
constexpr int kVersionLength = 16;
constexpr int kComputerLength = 253;
constexpr int kReasonLength = 500;
const QString kCreate = QStringLiteral(
    "create table ATUALIZAKVR_VERSAO (VERSAO varchar(16) character set ASCII not null primary key, "
    "ESTADO varchar(10) character set ASCII not null check (ESTADO in ('ensaio', 'liberada', 'retida')), "
    "ESTACAO varchar(253) character set UTF8, MOTIVO varchar(500) character set UTF8, "
    "DESDE timestamp not null, RENOVADO timestamp, LIBERACOES integer default 0 not null)");

// Losing a race, the statement meets the other transaction's row: its key
// (-803), or its change since this transaction began (-913, update conflict).
// Read again, the row is the winner's.
bool isConflict(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    return code == QStringLiteral("-803") || code == QStringLiteral("-913");
}
struct Conflict {};

// How many times a transaction that met another one is run again before
// its caller gets a cautious answer (claim) or an error.
constexpr int kAttempts = 5;

// No table (-204), or one this login may not read or write (-551): the
// site has no trial for this workstation, as when the table could not be made.
[[noreturn]] void fail(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    if (code == QStringLiteral("-204") || code == QStringLiteral("-551"))
        throw stationstate::TableMissing(sitesql::messageOf(error));
    sitesql::fail(error);
}

// A statement that meets another transaction's change throws Conflict.
[[noreturn]] void failOrConflict(const QSqlError& error)
{
    if (isConflict(error))
        throw Conflict();
    fail(error);
}

QSqlQuery run(QSqlDatabase db, const QString& statement, const QVariantList& values = {})
{
    return sitesql::run(db, statement, values, failOrConflict);
}

// Runs step in a transaction of its own, again from the start when it met
// another transaction; none when it met one every time.
template <typename Step> auto settled(QSqlDatabase db, Step step) -> std::optional<decltype(step())>
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!db.transaction())
            sitesql::fail(db.lastError());
        try {
            auto result = step();
            if (db.commit())
                return result;
            const QSqlError error = db.lastError();
            db.rollback();
            if (!isConflict(error))
                sitesql::fail(error);
        } catch (const Conflict&) {
            db.rollback();
        } catch (...) {
            db.rollback();
            throw;
        }
    }
    return std::nullopt;
}

void settle(QSqlDatabase db, const QString& version, const std::function<void()>& step)
{
    if (!settled(db, [&] {
            step();
            return true;
        }))
        throw KvrError(QStringLiteral("the site's trial of %1 could not be written: other workstations kept changing "
                                      "it; the next cycle tries again")
                           .arg(version));
}

void requireVersion(const QString& version)
{
    if (version.isEmpty())
        throw KvrError(QStringLiteral("no version given"));
    version::requireSafe(version);
    if (version.size() > kVersionLength)
        throw KvrError(QStringLiteral("The version \"%1\" is longer than %2 characters").arg(version).arg(kVersionLength));
}

void requireComputer(const QString& computer)
{
    // Cut, it would be another computer's name.
    if (computer.isEmpty() || sitesql::fitting(computer, kComputerLength) != computer)
        throw KvrError(QStringLiteral("the computer's name \"%1\" is empty or longer than the %2 characters the "
                                      "site's trial holds")
                           .arg(computer)
                           .arg(kComputerLength));
}

QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

const QString kColumns = QStringLiteral("VERSAO, ESTADO, ESTACAO, MOTIVO, DESDE, RENOVADO, LIBERACOES");

Version versionOf(const QSqlQuery& q)
{
    Version v;
    v.version = q.value(0).toString();
    v.state = stateNamed(q.value(1).toString());
    v.computer = q.value(2).toString();
    v.reason = q.value(3).toString();
    v.since = q.value(4).toDateTime();
    v.renewed = q.value(5).toDateTime();
    v.releases = q.value(6).toLongLong();
    return v;
}

// The version's row and, for a trial, how long ago (ms) its workstation
// last claimed it, both by the server's clock.
struct Found {
    Version row;
    qint64 sinceRenewal = 0;
};
std::optional<Found> find(QSqlDatabase db, const QString& version)
{
    QSqlQuery q = run(db,
                      QStringLiteral("select %1, datediff(millisecond from RENOVADO to current_timestamp) from "
                                     "ATUALIZAKVR_VERSAO where VERSAO = ?")
                          .arg(kColumns),
                      {version});
    if (!q.next())
        return std::nullopt;
    // A trial without a claim's time (a row written by hand) is nobody's.
    const QVariant since = q.value(7);
    return Found{versionOf(q), since.isNull() ? std::numeric_limits<qint64>::max() : since.toLongLong()};
}

Version found(QSqlDatabase db, const QString& version)
{
    const std::optional<Found> row = find(db, version);
    if (!row)
        throw KvrError(QStringLiteral("the row of %1 in ATUALIZAKVR_VERSAO is gone").arg(version));
    return row->row;
}

// Inserts the version's row; a row another transaction inserted meanwhile is a conflict.
void insert(QSqlDatabase db, const QString& version, State state, const QString& computer, const QString& reason,
            qint64 releases = 0)
{
    const bool trial = state == State::Trial;
    run(db,
           QStringLiteral("insert into ATUALIZAKVR_VERSAO (VERSAO, ESTADO, ESTACAO, MOTIVO, DESDE, RENOVADO, LIBERACOES) "
                          "values (?, ?, ?, ?, current_timestamp, %1, ?)")
               .arg(trial ? QStringLiteral("current_timestamp") : QStringLiteral("null")),
           {version, nameOf(state), textOrNull(computer), textOrNull(reason), releases});
}

// Sets the row's state, computer and reason; a trial's claim renewed, any other's cleared.
void update(QSqlDatabase db, const QString& version, State state, const QString& computer, const QString& reason,
            const QString& extra = {})
{
    const bool trial = state == State::Trial;
    run(db,
           QStringLiteral("update ATUALIZAKVR_VERSAO set ESTADO = ?, ESTACAO = ?, MOTIVO = ?, DESDE = current_timestamp, "
                          "RENOVADO = %1%2 where VERSAO = ?")
               .arg(trial ? QStringLiteral("current_timestamp") : QStringLiteral("null"), extra),
           {nameOf(state), textOrNull(computer), textOrNull(reason), version});
}

const std::pair<State, const char*> kStates[] = {
    {State::Trial, "ensaio"}, {State::Released, "liberada"}, {State::Held, "retida"}};

}  // namespace

QString nameOf(State state)
{
    return sitesql::nameIn(kStates, state);
}

State stateNamed(const QString& name)
{
    return sitesql::namedIn(kStates, name, State::Held);
}

void ensureTable(QSqlDatabase db)
{
    if (sitesql::tableExists(db, kTable))
        return;
    QSqlQuery create(db);
    // Another workstation may have made it meanwhile: then it is there.
    if (!create.exec(kCreate) && !sitesql::tableExists(db, kTable))
        throw stationstate::TableMissing(sitesql::messageOf(create.lastError()));
}

bool hasTable(QSqlDatabase db)
{
    return sitesql::tableExists(db, kTable);
}

QStringList createAndGrant(QSqlDatabase db, const QString& login)
{
    QStringList done;
    if (!hasTable(db)) {
        sitesql::run(db, kCreate);
        done.append(QStringLiteral("created ATUALIZAKVR_VERSAO"));
    }
    if (!login.isEmpty()) {
        const QString user = sitesql::identifier(login);
        sitesql::run(db, QStringLiteral("grant select, insert, update on ATUALIZAKVR_VERSAO to user %1").arg(user));
        done.append(QStringLiteral("granted select, insert, update on ATUALIZAKVR_VERSAO to %1").arg(user));
    }
    return done;
}

Standing claim(QSqlDatabase db, const QString& version, const QString& computer, bool mayTry,
               std::chrono::seconds handover)
{
    requireVersion(version);
    requireComputer(computer);
    Version last;
    last.version = version;
    const std::optional<Standing> standing = settled(db, [&]() -> Standing {
        const std::optional<Found> row = find(db, version);
        if (!row) {
            if (!mayTry)
                return {Verdict::Wait, last};
            insert(db, version, State::Trial, computer, QString());
            return {Verdict::Try, found(db, version)};
        }
        last = row->row;
        switch (row->row.state) {
        case State::Released:
            return {Verdict::Install, row->row};
        case State::Held:
            return {Verdict::Hold, row->row};
        case State::Trial:
            break;
        }
        const bool mine = row->row.computer == computer;
        const bool abandoned = row->sinceRenewal >= qint64(handover.count()) * 1000;
        if (!mayTry || !(mine || abandoned))
            return {Verdict::Wait, row->row};
        // Renewed, or taken over; a claim another workstation renewed or took
        // since this transaction began is a conflict.
        if (mine)
            run(db,
                   QStringLiteral("update ATUALIZAKVR_VERSAO set RENOVADO = current_timestamp where VERSAO = ? and "
                                  "ESTADO = 'ensaio' and ESTACAO = ?"),
                   {version, computer});
        else
            update(db, version, State::Trial, computer, QString());
        const Version now = found(db, version);
        if (now.state != State::Trial || now.computer != computer)
            throw Conflict();
        return {Verdict::Try, now};
    });
    // Other workstations kept changing the row: this one keeps its version for now.
    return standing.value_or(Standing{Verdict::Wait, last});
}

void release(QSqlDatabase db, const QString& version, const QString& computer)
{
    requireVersion(version);
    requireComputer(computer);
    settle(db, version, [&] {
        const std::optional<Found> row = find(db, version);
        if (!row)
            insert(db, version, State::Released, computer, QString());
        else if (row->row.state == State::Trial)
            update(db, version, State::Released, computer, QString());
    });
}

void giveUp(QSqlDatabase db, const QString& version, const QString& computer)
{
    requireVersion(version);
    requireComputer(computer);
    settle(db, version, [&] {
        run(db,
            QStringLiteral("update ATUALIZAKVR_VERSAO set ESTACAO = null, RENOVADO = null, DESDE = current_timestamp "
                           "where VERSAO = ? and ESTADO = 'ensaio' and ESTACAO = ?"),
            {version, computer});
    });
}

void hold(QSqlDatabase db, const QString& version, const QString& computer, const QString& reason)
{
    requireVersion(version);
    requireComputer(computer);
    const QString cut = sitesql::fitting(reason, kReasonLength);
    settle(db, version, [&] {
        const std::optional<Found> row = find(db, version);
        if (!row)
            insert(db, version, State::Held, computer, cut);
        else if (row->row.state != State::Held)
            update(db, version, State::Held, computer, cut);
    });
}

void releaseByAdministrator(QSqlDatabase db, const QString& version)
{
    requireVersion(version);
    settle(db, version, [&] {
        if (!find(db, version))
            insert(db, version, State::Released, QString(), QString(), 1);
        else
            update(db, version, State::Released, QString(), QString(), QStringLiteral(", LIBERACOES = LIBERACOES + 1"));
    });
}

void holdByAdministrator(QSqlDatabase db, const QString& version, const QString& reason)
{
    requireVersion(version);
    const QString cut = sitesql::fitting(reason, kReasonLength);
    settle(db, version, [&] {
        const std::optional<Found> row = find(db, version);
        if (!row)
            insert(db, version, State::Held, QString(), cut);
        else if (row->row.state != State::Held || !cut.isEmpty())
            update(db, version, State::Held, QString(), cut);
    });
}

std::optional<Version> read(QSqlDatabase db, const QString& version)
{
    const std::optional<Found> row = find(db, version);
    if (!row)
        return std::nullopt;
    return row->row;
}

QList<Version> readAll(QSqlDatabase db)
{
    QSqlQuery q = run(db, QStringLiteral("select %1 from ATUALIZAKVR_VERSAO order by DESDE desc, VERSAO").arg(kColumns));
    QList<Version> rows;
    while (q.next())
        rows.append(versionOf(q));
    return rows;
}

}  // namespace sitetrial
