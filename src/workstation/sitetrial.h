#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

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
    // The trial workstation; for a released version the one whose good start
    // released it, for a held one the one whose rollback held it (empty: an administrator).
    QString computer;
    QString reason;    // why it is held
    QDateTime since;   // when its state, computer or reason last changed (the server's clock)
    QDateTime renewed;  // a trial's: when its workstation last claimed it (the server's clock)
    qint64 releases = 0;  // how many times an administrator released it
};
// A name read back; one the table does not know is held, so that a row
// changed by hand never lets a version through.
State stateNamed(const QString& name);

// What a workstation that needs the version may do now.
enum class Verdict {
    Try,      // this workstation is the version's trial: install, start, watch
    Wait,     // another workstation tries it: keep the installed version
    Install,  // released to the site
    Hold,     // held: keep the installed version
};
struct Standing {
    Verdict verdict = Verdict::Wait;
    Version row;  // for a version nobody claimed yet: its name alone, a trial without a computer
};

// Creates the table when the database has none (another workstation may do
// it at the same moment). Throws stationstate::TableMissing when it could not
// be made, KvrError with the database's message otherwise. Every call below
// throws TableMissing too when there is no table or the login may not read
// or write it: for that workstation the site has no trial.
void ensureTable(QSqlDatabase db);
bool hasTable(QSqlDatabase db);
// As the database's owner: creates the table when there is none and grants
// the login reading and writing it. What it did, a line a change. Throws KvrError.
QStringList createAndGrant(QSqlDatabase db, const QString& login);

// In one transaction: a version with no row is claimed by this computer when
// it may try (mayTry: it starts and watches the program), its trial goes on
// (and its claim is renewed) when it is this computer's, and is taken over
// when the trial workstation has not renewed its claim for handover. Two
// computers claiming at once: exactly one gets Try; the others read the
// winner's row again and get its answer, and a claim that keeps meeting
// other transactions gets Wait. The version must be safe and at most 16
// characters, the computer's name at most 253. Throws KvrError.
Standing claim(QSqlDatabase db, const QString& version, const QString& computer, bool mayTry,
               std::chrono::seconds handover);
// The trial's good start: the version is released to the site (a held one
// stays held). From a workstation whose trial was handed over too: its
// program started well all the same.
void release(QSqlDatabase db, const QString& version, const QString& computer);
// The trial workstation could not install the version: its claim is given
// up, so the next workstation that needs it and may try takes the trial
// over. Nothing when the trial is no longer this computer's.
void giveUp(QSqlDatabase db, const QString& version, const QString& computer);
// A rollback: the version is held for the whole site, with the computer and
// the reason (cut at a character's end to 500), also when it was released;
// a version held already keeps the first rollback's.
void hold(QSqlDatabase db, const QString& version, const QString& computer, const QString& reason);

// An administrator's: released (counted in releases, which lifts the
// rollback a workstation keeps for itself), or held with a reason (a held
// version keeps its own unless one is given). A version with no row gets one.
void releaseByAdministrator(QSqlDatabase db, const QString& version);
void holdByAdministrator(QSqlDatabase db, const QString& version, const QString& reason);

// The row of a version, for a workstation that keeps a rollback; none when there is none.
std::optional<Version> read(QSqlDatabase db, const QString& version);
// Every row, newest first, for the office's report.
QList<Version> readAll(QSqlDatabase db);

}  // namespace sitetrial
