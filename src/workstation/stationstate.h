#pragma once

#include "base/kvrerror.h"

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

// Each workstation's state in the site's database, table ATUALIZAKVR_ESTACAO:
// what an administrator asks of an office at a glance.
namespace stationstate {

// How the workstation's last handler ended; Held: it keeps its installed
// version, as a release rolled back or held for the site, or tried on
// another workstation first, asks (the error column says which).
enum class Result { Ok, Error, Waiting, Held };
// Where its package came from; Delta when the release came as a delta of
// the one installed (from the service or the shared folder).
enum class Source { None, Service, SharedFolder, AlreadyInstalled, Delta };
// The names the table and the office's report give them: "ok", "erro",
// "aguardando", "retida"; "serviço", "pasta compartilhada", "já instalado", "delta", "".
QString nameOf(Result result);
QString nameOf(Source source);
// A name read back; an unknown result is an error, an unknown source none.
Result resultNamed(const QString& name);
Source sourceNamed(const QString& name);

// One workstation's row.
struct State {
    QString computer;
    QString user;
    QString updaterVersion;
    QString installed;
    QString required;
    Result result = Result::Ok;
    QString error;   // the box's text, cut to what the column holds
    Source source = Source::None;
    qint64 bytes = 0;
    QDateTime lastAttempt;
    QDateTime lastSuccess;  // null when never
    QDateTime since;        // when the result last changed

    // Whether an administrator would see a change: the result, the versions
    // or the error.
    bool differsFrom(const State& other) const;
};

// What the table's text columns hold: characters, or bytes for a column
// without a character set (as the first table of this kind was made).
struct Column {
    int length = 0;
    bool bytes = false;
};
struct Table {
    Column station;
    Column user;
    Column error;
};

// The command the database's owner runs to create or widen the table and
// let the workstations' login write it, as messages name it.
extern const QString kCreateCommand;

// The table is missing and this login could not make it: asking again in
// the same run only repeats a failed statement.
class TableMissing : public KvrError {
public:
    using KvrError::KvrError;
};

// Creates the table when the database has none (another workstation may do
// it at the same moment); what its columns hold. Throws TableMissing when it
// could not be made, KvrError with the database's message otherwise.
Table ensureTable(QSqlDatabase db);
// As the database's owner: creates the table, or widens an earlier one's
// columns, and grants the login reading and writing it. What it did, a line
// a change. Throws KvrError.
QStringList createAndGrant(QSqlDatabase db, const QString& login);
// The row of the computer, none when there is none.
std::optional<State> read(QSqlDatabase db, const QString& computer);
// Writes the row in a transaction of its own, with parameters; the last
// success stays as it was when this attempt failed. The user and the error
// are cut, at a character's end, to what their columns hold; a computer's
// name that does not fit is refused, never cut into another's row. Throws
// KvrError.
void write(QSqlDatabase db, const Table& table, const State& state);
// Every row, for the office's listing.
QList<State> readAll(QSqlDatabase db);

}  // namespace stationstate
