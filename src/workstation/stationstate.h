#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// Each workstation's state in the site's database, table ATUALIZAKVR_ESTACAO:
// what an administrator asks of an office at a glance.
namespace stationstate {

// One workstation's row.
struct State {
    QString computer;
    QString user;
    QString updaterVersion;
    QString installed;
    QString required;
    QString result;  // "ok", "erro", "aguardando"
    QString error;   // the box's text, at most 500 characters
    QString source;  // "serviço", "pasta compartilhada", "já instalado", or empty
    qint64 bytes = 0;
    QDateTime lastAttempt;
    QDateTime lastSuccess;  // null when never
    QDateTime since;        // when the result last changed

    // Whether an administrator would see a change: the result, the versions
    // or the error.
    bool differsFrom(const State& other) const;
};

// Creates the table when the database has none (another workstation may do
// it at the same moment). Throws KvrError with the database's message.
void ensureTable(QSqlDatabase db);
// The row of the computer, none when there is none.
std::optional<State> read(QSqlDatabase db, const QString& computer);
// Writes the row in a transaction of its own, with parameters; the last
// success stays as it was when this attempt failed. Throws KvrError.
void write(QSqlDatabase db, const State& state);
// Every row, for the office's listing.
QList<State> readAll(QSqlDatabase db);

}  // namespace stationstate
