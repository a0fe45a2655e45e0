#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <optional>

// One workstation of a site tries a new version before the others, table
// ATUALIZAKVR_VERSAO in the site's database: a row a version, claimed by the
// first workstation that needs it, released to the site by its good start or
// by an administrator, held by a rollback or by an administrator. Times are
// the database server's, so no workstation's clock decides a handover.
namespace sitetrial {

enum class State { Trial, Released, Held };
// The names the table and the office's report give them: "ensaio", "liberada", "retida".
QString nameOf(State state);

// A version's row.
struct Version {
    QString version;
    State state = State::Trial;
    QString computer;  // the trial workstation; for a held version, the one whose rollback held it (empty: an administrator)
    QString reason;    // why it is held
    QDateTime since;   // when the row last changed (the server's clock)
    qint64 releases = 0;  // how many times an administrator released it
};

// What a workstation that needs the version may do now.
enum class Verdict {
    Try,      // this workstation is the version's trial: install, start, watch
    Wait,     // another workstation tries it: keep the installed version
    Install,  // released to the site
    Hold,     // held: keep the installed version
};
struct Standing {
    Verdict verdict = Verdict::Wait;
    Version row;
};

// Creates the table when the database has none (another workstation may do
// it at the same moment). Throws stationstate::TableMissing when it could not
// be made, KvrError with the database's message otherwise.
void ensureTable(QSqlDatabase db);

// In one transaction: a version with no row is claimed by this computer when
// it may try (mayTry: it starts and watches the program), its trial goes on
// (and its claim is renewed) when it is this computer's, and is taken over
// when the trial workstation has not renewed its claim for handover. Two
// computers claiming at once: exactly one gets Try. Throws KvrError.
Standing claim(QSqlDatabase db, const QString& version, const QString& computer, bool mayTry,
               std::chrono::seconds handover);
// The trial's good start: the version is released to the site (a held one stays held).
void release(QSqlDatabase db, const QString& version, const QString& computer);
// A rollback: the version is held for the whole site, with the computer and the reason.
void hold(QSqlDatabase db, const QString& version, const QString& computer, const QString& reason);

// An administrator's: released (counted in releases, which lifts the
// rollback a workstation keeps for itself), or held with a reason.
void releaseByAdministrator(QSqlDatabase db, const QString& version);
void holdByAdministrator(QSqlDatabase db, const QString& version, const QString& reason);

// The row of a version, for a workstation that keeps a rollback; none when there is none.
std::optional<Version> read(QSqlDatabase db, const QString& version);
// Every row, newest first, for the office's report.
QList<Version> readAll(QSqlDatabase db);

}  // namespace sitetrial
