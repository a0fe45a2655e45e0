// One workstation of a site tries a version first (ATUALIZAKVR_VERSAO), on
// the real Firebird server: claims by several processes and connections at
// once, renewal and handover by the server's clock, release and hold, the
// table a login may not make, and the office's console program.
#include "base/kvrerror.h"
#include "testsupport.h"
#include "workstation/Ufdm.h"
#include "workstation/sitetrial.h"
#include "workstation/stationstate.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

using namespace kvrtest;
using sitetrial::State;
using sitetrial::Verdict;

namespace {

const QString kVersionTable = QStringLiteral(
    "create table versao55 (versaosistema varchar(10), subversaosistema varchar(6)); "
    "insert into versao55 values ('5532', 'y');");
const QString kVersion = QStringLiteral("5533a");
constexpr std::chrono::seconds kHandover(60);

// A row as the test puts it: a trial renewed 10 s ago (fresh) or 120 s ago
// (abandoned, with a handover of 60 s), released or held.
const char* const kFresh = "'ensaio', 'PC-A', null, dateadd(-10 second to current_timestamp), "
                           "dateadd(-10 second to current_timestamp), 0";
const char* const kAbandoned = "'ensaio', 'PC-A', null, dateadd(-120 second to current_timestamp), "
                               "dateadd(-120 second to current_timestamp), 0";
const char* const kReleased = "'liberada', 'PC-A', null, current_timestamp, null, 0";
const char* const kHeld = "'retida', 'PC-A', 'seKvr550.exe ended with exit code 3', current_timestamp, null, 0";

const char* nameOf(Verdict verdict)
{
    const char* names[] = {"Try", "Wait", "Install", "Hold"};
    return names[int(verdict)];
}

class SiteTrial : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Firebird::available()) << "scripts/test starts the Firebird server these tests use";
        database = Firebird::createDatabase(QStringLiteral("trial"), kVersionTable);
        owner = connect();
    }

    // A connection of its own, as a workstation has.
    std::unique_ptr<Tfdm> connect(const QString& user = QStringLiteral("SYSDBA"), QString password = {}) const
    {
        auto fdm = std::make_unique<Tfdm>();
        fdm->connectTo({Firebird::host(), database, user, password.isEmpty() ? Firebird::password() : password});
        return fdm;
    }
    QSqlDatabase db() const { return owner->database(); }
    void exec(const QString& statement) const { exec(db(), statement); }
    static void exec(QSqlDatabase on, const QString& statement)
    {
        QSqlQuery q(on);
        ASSERT_TRUE(q.exec(statement)) << statement << ": " << q.lastError().text();
    }
    // The version's row as the test puts it (values after VERSAO), in a table made by the product.
    void put(const QString& version, const char* values) const
    {
        sitetrial::ensureTable(db());
        if (values)
            exec(QStringLiteral("insert into ATUALIZAKVR_VERSAO (VERSAO, ESTADO, ESTACAO, MOTIVO, DESDE, RENOVADO, "
                                "LIBERACOES) values ('%1', %2)")
                     .arg(version, QString::fromLatin1(values)));
    }
    std::optional<sitetrial::Version> row(const QString& version = kVersion) const
    {
        return sitetrial::read(db(), version);
    }
    QByteArray settings(const QString& user = QStringLiteral("SYSDBA"), const QString& password = {}) const
    {
        return QStringLiteral("[ConexaoTorvalisk]\r\nHostname=%1\r\nDatabase=%2\r\nUser=%3\r\nPassword=%4\r\n")
            .arg(Firebird::host(), database, user, password.isEmpty() ? Firebird::password() : password)
            .toUtf8();
    }
    // A login that may read the version table and nothing else.
    QString reader() const
    {
        static int made = 0;
        const QString user =
            QStringLiteral("KVRENSAIO%1X%2").arg(QDateTime::currentMSecsSinceEpoch() % 100000).arg(++made);
        Firebird::run(database, QStringLiteral("create or alter user %1 password 'Ensaio1'; grant select on versao55 to %1;")
                                    .arg(user));
        return user;
    }

    QString database;
    std::unique_ptr<Tfdm> owner;
};

// ---- claim: what a workstation that needs the version gets -----------------

struct ClaimCase {
    const char* name;
    const char* before;  // the row's values; null: no row
    const char* computer;
    bool mayTry;
    Verdict verdict;
    const char* after;  // the row's computer after; null: still no row
    bool renewed;       // the claim's time moved to now
};

class Claim : public SiteTrial, public testing::WithParamInterface<ClaimCase> {};

TEST_P(Claim, GivesTheVerdictAndLeavesTheRow)
{
    const ClaimCase& c = GetParam();
    put(kVersion, c.before);
    const std::optional<sitetrial::Version> before = row();
    const sitetrial::Standing s = sitetrial::claim(db(), kVersion, QString::fromLatin1(c.computer), c.mayTry, kHandover);
    EXPECT_EQ(nameOf(s.verdict), std::string(nameOf(c.verdict)));
    EXPECT_EQ(s.row.version, kVersion);
    const std::optional<sitetrial::Version> after = row();
    if (!c.after) {
        EXPECT_FALSE(after) << "a computer that may not try wrote a row";
        EXPECT_TRUE(s.row.computer.isEmpty());
        return;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->computer, QString::fromLatin1(c.after));
    EXPECT_EQ(s.row.computer, after->computer);
    EXPECT_EQ(s.row.state, after->state);
    EXPECT_EQ(s.row.renewed, after->renewed);
    if (before) {
        EXPECT_EQ(after->state, before->state);
        EXPECT_EQ(after->reason, before->reason);
        if (c.renewed) {
            EXPECT_GE(before->renewed.msecsTo(after->renewed), 9000) << "the claim was not renewed by the server's clock";
        } else {
            EXPECT_EQ(after->renewed, before->renewed);
        }
    } else {
        EXPECT_EQ(after->state, State::Trial);
        EXPECT_TRUE(after->renewed.isValid());
        EXPECT_EQ(after->since, after->renewed);
    }
}

const ClaimCase kClaims[] = {
    {"NoRowIsClaimed", nullptr, "PC-B", true, Verdict::Try, "PC-B", true},
    {"NoRowAndMayNotTryWritesNothing", nullptr, "PC-N", false, Verdict::Wait, nullptr, false},
    {"AnotherComputersTrialIsWaitedFor", kFresh, "PC-B", true, Verdict::Wait, "PC-A", false},
    {"ItsOwnTrialGoesOnRenewed", kFresh, "PC-A", true, Verdict::Try, "PC-A", true},
    {"ItsOwnTrialWhenItMayNoLongerTryIsNotRenewed", kFresh, "PC-A", false, Verdict::Wait, "PC-A", false},
    {"AnAbandonedTrialIsTakenOver", kAbandoned, "PC-B", true, Verdict::Try, "PC-B", true},
    {"AnAbandonedTrialIsNotTakenByOneThatMayNotTry", kAbandoned, "PC-N", false, Verdict::Wait, "PC-A", false},
    {"ReleasedIsInstalled", kReleased, "PC-B", true, Verdict::Install, "PC-A", false},
    {"ReleasedIsInstalledByOneThatMayNotTry", kReleased, "PC-N", false, Verdict::Install, "PC-A", false},
    {"HeldIsHeldForItsOwnWorkstation", kHeld, "PC-A", true, Verdict::Hold, "PC-A", false},
    {"HeldIsHeldForTheOthers", kHeld, "PC-N", false, Verdict::Hold, "PC-A", false},
};
INSTANTIATE_TEST_SUITE_P(Row, Claim, testing::ValuesIn(kClaims), ByName());

// With the handover shortened to 2 s, in real time: a renewed claim holds,
// one left alone for 2 s goes to the next workstation that may try, and its
// first workstation then waits.
TEST_F(SiteTrial, TheTrialIsRenewedAndHandedOverAfterItsTimeWithoutRenewal)
{
    sitetrial::ensureTable(db());
    const std::chrono::seconds handover(2);
    const auto claim = [&](const char* computer, bool mayTry = true) {
        return sitetrial::claim(db(), kVersion, QString::fromLatin1(computer), mayTry, handover);
    };
    const sitetrial::Standing first = claim("PC-A");
    ASSERT_EQ(first.verdict, Verdict::Try);
    QThread::msleep(1200);
    const sitetrial::Standing renewed = claim("PC-A");
    EXPECT_EQ(renewed.verdict, Verdict::Try);
    EXPECT_GE(first.row.renewed.msecsTo(renewed.row.renewed), 1100);
    EXPECT_EQ(renewed.row.since, first.row.since);
    QThread::msleep(1200);  // 2.4 s after the first claim, 1.2 s after its renewal
    EXPECT_EQ(claim("PC-B").verdict, Verdict::Wait);
    QThread::msleep(1000);
    EXPECT_EQ(claim("PC-N", false).verdict, Verdict::Wait);
    const sitetrial::Standing taken = claim("PC-B");
    EXPECT_EQ(taken.verdict, Verdict::Try);
    EXPECT_EQ(taken.row.computer, QStringLiteral("PC-B"));
    EXPECT_GT(taken.row.since, first.row.since);
    EXPECT_EQ(claim("PC-A").verdict, Verdict::Wait);
    EXPECT_EQ(row()->computer, QStringLiteral("PC-B"));
}

// ---- races: exactly one workstation tries -------------------------------

// Several updater processes of a site claim one version at the same moment:
// on a database without the table (they make it too), on the table, and on
// a trial abandoned by a computer that was switched off. Exactly one tries;
// every other waits for that one, and the row names it.
TEST_F(SiteTrial, OfSeveralProcessesClaimingAtOnceExactlyOneTries)
{
    constexpr int kProcesses = 6;
    const struct {
        const char* name;
        const char* before;  // null: no table
        int handover;
    } rounds[] = {
        {"NoTable", nullptr, 60},
        {"NoRow", "", 60},
        {"AbandonedTrial", "'ensaio', 'PC-OFF', null, dateadd(-10 second to current_timestamp), "
                           "dateadd(-10 second to current_timestamp), 0",
         3},
    };
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.name);
        const QString version = QStringLiteral("5533%1").arg(QChar(u'a' + round++));
        if (r.before && *r.before)
            put(version, r.before);
        QTemporaryDir dir;
        const QString go = dir.filePath(QStringLiteral("go"));
        std::vector<std::unique_ptr<QProcess>> claimers;
        for (int n = 0; n < kProcesses; ++n) {
            auto p = std::make_unique<QProcess>();
            p->start(QStringLiteral(KVR_CLAIMER), {database, version, QStringLiteral("PC-%1").arg(n + 1),
                                                  QStringLiteral("1"), QString::number(r.handover), go});
            claimers.push_back(std::move(p));
        }
        for (auto& p : claimers) {
            ASSERT_TRUE(p->waitForReadyRead(30000)) << p->readAllStandardError().constData();
            ASSERT_EQ(p->readLine().trimmed(), "ready");
        }
        writeFile(go, "");
        QStringList tried;
        QStringList waitedFor;
        for (auto& p : claimers) {
            ASSERT_TRUE(p->waitForFinished(60000));
            const QString said = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
            EXPECT_EQ(p->exitCode(), 0) << said;
            const QString computer = p->arguments()[2];
            if (said.startsWith(QStringLiteral("Try ")))
                tried.append(computer);
            else if (said.startsWith(QStringLiteral("Wait ")))
                waitedFor.append(said.mid(5));
            else
                ADD_FAILURE() << computer << " said " << said;
        }
        ASSERT_EQ(tried.size(), 1) << tried.join(QLatin1Char(' '));
        EXPECT_EQ(waitedFor, QStringList(kProcesses - 1, tried[0]));
        EXPECT_EQ(row(version)->computer, tried[0]);
        EXPECT_EQ(row(version)->state, State::Trial);
    }
}

// The race made certain with two connections: another workstation's claim,
// renewal or verdict is written but not yet committed when this one claims.
// The claim waits for it; once it is committed the claim gets the other's
// answer, once it is rolled back its own. Never an error.
struct RaceCase {
    const char* name;
    const char* before;  // null: no row
    const char* other;   // the other transaction's statement
    bool commit;
    Verdict verdict;
    const char* computer;  // the row's after
};

class Race : public SiteTrial, public testing::WithParamInterface<RaceCase> {};

TEST_P(Race, AClaimMeetingAnotherTransactionGetsADefiniteAnswer)
{
    const RaceCase& c = GetParam();
    put(kVersion, c.before);
    const auto other = connect();
    ASSERT_TRUE(other->database().transaction());
    exec(other->database(), QString::fromLatin1(c.other));

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::optional<sitetrial::Standing> standing;
    QString error;
    std::thread claimer([&] {
        try {
            const auto mine = connect();
            started = true;
            standing = sitetrial::claim(mine->database(), kVersion, QStringLiteral("PC-B"), true, kHandover);
        } catch (const KvrError& e) {
            error = e.message();
            started = true;
        }
        done = true;
    });
    while (!started)
        QThread::msleep(5);
    QThread::msleep(700);
    EXPECT_FALSE(done) << "the claim did not wait for the other transaction";
    if (c.commit)
        EXPECT_TRUE(other->database().commit());
    else
        EXPECT_TRUE(other->database().rollback());
    claimer.join();
    ASSERT_TRUE(standing) << error;
    EXPECT_EQ(nameOf(standing->verdict), std::string(nameOf(c.verdict)));
    EXPECT_EQ(standing->row.computer, QString::fromLatin1(c.computer));
    EXPECT_EQ(row()->computer, QString::fromLatin1(c.computer));
}

const RaceCase kRaces[] = {
    {"FirstClaimCommitted", nullptr,
     "insert into ATUALIZAKVR_VERSAO (VERSAO, ESTADO, ESTACAO, DESDE, RENOVADO) values ('5533a', 'ensaio', 'PC-A', "
     "current_timestamp, current_timestamp)",
     true, Verdict::Wait, "PC-A"},
    {"FirstClaimRolledBack", nullptr,
     "insert into ATUALIZAKVR_VERSAO (VERSAO, ESTADO, ESTACAO, DESDE, RENOVADO) values ('5533a', 'ensaio', 'PC-A', "
     "current_timestamp, current_timestamp)",
     false, Verdict::Try, "PC-B"},
    {"RenewalCommitted", kAbandoned, "update ATUALIZAKVR_VERSAO set RENOVADO = current_timestamp", true, Verdict::Wait,
     "PC-A"},
    {"RenewalRolledBack", kAbandoned, "update ATUALIZAKVR_VERSAO set RENOVADO = current_timestamp", false, Verdict::Try,
     "PC-B"},
    {"TakeoverCommitted", kAbandoned,
     "update ATUALIZAKVR_VERSAO set ESTACAO = 'PC-C', RENOVADO = current_timestamp, DESDE = current_timestamp", true,
     Verdict::Wait, "PC-C"},
    {"ReleaseCommitted", kAbandoned, "update ATUALIZAKVR_VERSAO set ESTADO = 'liberada', RENOVADO = null", true,
     Verdict::Install, "PC-A"},
    {"HoldCommitted", kAbandoned,
     "update ATUALIZAKVR_VERSAO set ESTADO = 'retida', MOTIVO = 'exit code 3', RENOVADO = null", true, Verdict::Hold,
     "PC-A"},
};
INSTANTIATE_TEST_SUITE_P(Other, Race, testing::ValuesIn(kRaces), ByName());

// ---- release and hold ----------------------------------------------------

struct WriteCase {
    const char* name;
    const char* before;  // null: no row
    std::function<void(QSqlDatabase)> write;
    State state;
    const char* computer;
    const char* reason;
    qint64 releases;
    bool changed;  // since moved
};

class Write : public SiteTrial, public testing::WithParamInterface<WriteCase> {};

TEST_P(Write, LeavesTheRow)
{
    const WriteCase& c = GetParam();
    put(kVersion, c.before);
    const std::optional<sitetrial::Version> before = row();
    QThread::msleep(20);
    // Twice: a workstation's call repeated changes nothing more; an
    // administrator's release is counted each time.
    c.write(db());
    c.write(db());
    const std::optional<sitetrial::Version> after = row();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, c.state);
    EXPECT_EQ(after->computer, QString::fromLatin1(c.computer));
    EXPECT_EQ(after->reason, QString::fromUtf8(c.reason));
    EXPECT_EQ(after->releases, c.releases);
    if (after->state != State::Trial) {
        EXPECT_FALSE(after->renewed.isValid());
    }
    if (before) {
        EXPECT_EQ(after->since > before->since, c.changed);
        EXPECT_GE(after->since, before->since);
    }
}

void releaseA(QSqlDatabase db)
{
    sitetrial::release(db, kVersion, QStringLiteral("PC-A"));
}
void releaseB(QSqlDatabase db)
{
    sitetrial::release(db, kVersion, QStringLiteral("PC-B"));
}
void holdB(QSqlDatabase db)
{
    sitetrial::hold(db, kVersion, QStringLiteral("PC-B"), QStringLiteral("seKvr550.exe ended with exit code 5"));
}
void administratorReleases(QSqlDatabase db)
{
    sitetrial::releaseByAdministrator(db, kVersion);
}
void administratorHolds(QSqlDatabase db)
{
    sitetrial::holdByAdministrator(db, kVersion, QStringLiteral("relatórios de ICMS errados"));
}
void administratorHoldsWithoutReason(QSqlDatabase db)
{
    sitetrial::holdByAdministrator(db, kVersion, QString());
}

const WriteCase kWrites[] = {
    {"TheTrialsGoodStartReleases", kFresh, releaseA, State::Released, "PC-A", "", 0, true},
    {"AGoodStartAfterAHandoverReleases", kFresh, releaseB, State::Released, "PC-B", "", 0, true},
    {"AGoodStartWithNoRowReleases", nullptr, releaseB, State::Released, "PC-B", "", 0, true},
    {"AGoodStartLeavesAHeldVersionHeld", kHeld, releaseB, State::Held, "PC-A", "seKvr550.exe ended with exit code 3", 0,
     false},
    {"ARollbackHoldsTheTrial", kFresh, holdB, State::Held, "PC-B", "seKvr550.exe ended with exit code 5", 0, true},
    {"ARollbackHoldsAReleasedVersion", kReleased, holdB, State::Held, "PC-B", "seKvr550.exe ended with exit code 5", 0,
     true},
    {"ARollbackKeepsTheFirstRollbacksReason", kHeld, holdB, State::Held, "PC-A", "seKvr550.exe ended with exit code 3", 0,
     false},
    {"AnAdministratorReleasesAHeldVersionCountingIt", kHeld, administratorReleases, State::Released, "", "", 2, true},
    {"AnAdministratorReleasesAVersionWithNoRow", nullptr, administratorReleases, State::Released, "", "", 2, true},
    {"AnAdministratorReleasesATrial", kFresh, administratorReleases, State::Released, "", "", 2, true},
    {"AnAdministratorHoldsAReleasedVersion", kReleased, administratorHolds, State::Held, "", "relatórios de ICMS errados",
     0, true},
    {"AnAdministratorHoldsAVersionWithNoRow", nullptr, administratorHoldsWithoutReason, State::Held, "", "", 0, true},
    {"AnAdministratorsReasonReplacesARollbacks", kHeld, administratorHolds, State::Held, "", "relatórios de ICMS errados",
     0, true},
    {"AnAdministratorWithoutReasonKeepsAHeldVersionAsItIs", kHeld, administratorHoldsWithoutReason, State::Held, "PC-A",
     "seKvr550.exe ended with exit code 3", 0, false},
};
INSTANTIATE_TEST_SUITE_P(Row, Write, testing::ValuesIn(kWrites), ByName());

// A trial workstation that cannot install the version gives its trial up:
// the next workstation that needs it tries it at once, not after the
// handover time; a give-up that comes late (the trial is another's, or
// over) changes nothing.
TEST_F(SiteTrial, ATrialGivenUpIsTakenByTheNextWorkstationAtOnce)
{
    put(kVersion, kFresh);  // PC-A's
    sitetrial::giveUp(db(), kVersion, QStringLiteral("PC-A"));
    EXPECT_EQ(row()->state, State::Trial);
    EXPECT_EQ(row()->computer, QString());
    const sitetrial::Standing next = sitetrial::claim(db(), kVersion, QStringLiteral("PC-B"), true, kHandover);
    EXPECT_EQ(next.verdict, Verdict::Try);
    EXPECT_EQ(next.row.computer, QStringLiteral("PC-B"));

    sitetrial::giveUp(db(), kVersion, QStringLiteral("PC-A"));
    EXPECT_EQ(sitetrial::claim(db(), kVersion, QStringLiteral("PC-C"), true, kHandover).verdict, Verdict::Wait);
    sitetrial::release(db(), kVersion, QStringLiteral("PC-B"));
    sitetrial::giveUp(db(), kVersion, QStringLiteral("PC-B"));
    EXPECT_EQ(row()->state, State::Released);
}

// A rolled back release, released by an administrator: every workstation
// installs it, and the count of releases is what a workstation that keeps
// its own rollback compares.
TEST_F(SiteTrial, AnAdministratorsReleaseEndsAHoldForEveryWorkstation)
{
    sitetrial::ensureTable(db());
    ASSERT_EQ(sitetrial::claim(db(), kVersion, QStringLiteral("PC-A"), true, kHandover).verdict, Verdict::Try);
    sitetrial::hold(db(), kVersion, QStringLiteral("PC-A"), QStringLiteral("seKvr550.exe ended with exit code 3"));
    for (const char* computer : {"PC-A", "PC-B"})
        EXPECT_EQ(sitetrial::claim(db(), kVersion, QString::fromLatin1(computer), true, kHandover).verdict, Verdict::Hold);
    sitetrial::releaseByAdministrator(db(), kVersion);
    for (const char* computer : {"PC-A", "PC-B"}) {
        const sitetrial::Standing s = sitetrial::claim(db(), kVersion, QString::fromLatin1(computer), false, kHandover);
        EXPECT_EQ(s.verdict, Verdict::Install);
        EXPECT_EQ(s.row.releases, 1);
    }
}

// A reason is cut to the column's 500 characters at a character's end, and
// kept as written: quotes, SQL, accents, characters beyond the BMP.
TEST_F(SiteTrial, AReasonIsKeptAsWrittenAndCutAtACharactersEnd)
{
    sitetrial::ensureTable(db());
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        QString reason;
        QString stored;
    } cases[] = {
        {QStringLiteral("o'reilly \"x\"; drop table versao55; --"), QStringLiteral("o'reilly \"x\"; drop table versao55; --")},
        {QString(499, QChar(0x00E7)) + emoji + QStringLiteral("x"), QString(499, QChar(0x00E7)) + emoji},
        {emoji.repeated(600), emoji.repeated(500)},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString version = QStringLiteral("5533%1").arg(n++);
        sitetrial::hold(db(), version, QStringLiteral("PC-A"), c.reason);
        EXPECT_EQ(row(version)->reason, c.stored);
    }
    EXPECT_EQ(sitetrial::readAll(db()).size(), 3);
}

// A version that would not be safe as a file name, or longer than the
// database's field, and a computer's name that does not fit are refused by
// every call, before anything is written.
TEST_F(SiteTrial, UnsafeVersionsAndNamesAreRefused)
{
    sitetrial::ensureTable(db());
    const struct {
        QString version;
        QString computer;
        const char* said;
    } cases[] = {
        {QStringLiteral("../5533a"), QStringLiteral("PC-A"), "Invalid version"},
        {QStringLiteral("5533a'; delete from ATUALIZAKVR_VERSAO; --"), QStringLiteral("PC-A"), "Invalid version"},
        {QStringLiteral("5533a."), QStringLiteral("PC-A"), "Invalid version"},
        {QStringLiteral("5533\x1b" "a"), QStringLiteral("PC-A"), "Invalid version"},
        {QString(), QStringLiteral("PC-A"), "no version given"},
        {QStringLiteral("55330000000000000a"), QStringLiteral("PC-A"), "longer than 16 characters"},
        {kVersion, QString(), "the computer's name"},
        {kVersion, QString(254, QLatin1Char('N')), "the computer's name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.toStdString() + " " + c.computer.left(20).toStdString());
        const std::function<void()> calls[] = {
            [&] { sitetrial::claim(db(), c.version, c.computer, true, kHandover); },
            [&] { sitetrial::release(db(), c.version, c.computer); },
            [&] { sitetrial::hold(db(), c.version, c.computer, QStringLiteral("x")); },
        };
        for (const auto& call : calls)
            EXPECT_TRUE(errorOf(call).contains(QString::fromLatin1(c.said))) << errorOf(call);
        if (!c.computer.isEmpty() && c.computer.size() < 254) {
            EXPECT_TRUE(errorOf([&] { sitetrial::releaseByAdministrator(db(), c.version); }).contains(QString::fromLatin1(c.said)));
            EXPECT_TRUE(errorOf([&] { sitetrial::holdByAdministrator(db(), c.version, {}); }).contains(QString::fromLatin1(c.said)));
        }
    }
    EXPECT_TRUE(sitetrial::readAll(db()).isEmpty());
    // A name of 253 characters, accents included, is a name.
    const QString longest = QString(253, QChar(0x00C7));
    EXPECT_EQ(sitetrial::claim(db(), kVersion, longest, true, kHandover).verdict, Verdict::Try);
    EXPECT_EQ(row()->computer, longest);
}

// A login that may only read the version cannot make the table: the
// workstation learns it as TableMissing (it then goes on alone); the
// administrator's command says who makes it. Once the owner's --create-table
// made and granted it, that login claims and releases.
TEST_F(SiteTrial, ALoginThatMayNotMakeTheTableAndTheOwnersCommand)
{
    const QString user = reader();
    const auto workstation = connect(user, QStringLiteral("Ensaio1"));
    EXPECT_THROW(sitetrial::ensureTable(workstation->database()), stationstate::TableMissing);
    EXPECT_THROW(sitetrial::claim(workstation->database(), kVersion, QStringLiteral("PC-A"), true, kHandover),
                 stationstate::TableMissing);
    EXPECT_FALSE(sitetrial::hasTable(db()));

    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
    writeFile(settings, this->settings(user, QStringLiteral("Ensaio1")));
    const auto run = [&](const QStringList& arguments, bool asOwner = false) {
        QProcess program;
        if (asOwner) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA"));
            environment.insert(QStringLiteral("ISC_PASSWORD"), Firebird::password());
            program.setProcessEnvironment(environment);
        }
        program.start(QStringLiteral(KVR_ESTACOES), QStringList{QStringLiteral("--settings=") + settings} + arguments);
        EXPECT_TRUE(program.waitForFinished(30000));
        return std::make_pair(program.exitCode(),
                              QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError()));
    };
    auto [code, said] = run({QStringLiteral("--liberar=5533a")});
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(said.startsWith(QStringLiteral("atualizakvr-estacoes: this login cannot write the table ATUALIZAKVR_VERSAO")) &&
                said.endsWith(QStringLiteral("the database's owner makes it and lets this login write it with: "
                                             "atualizakvr-estacoes --create-table\n")))
        << said;

    std::tie(code, said) = run({QStringLiteral("--create-table")}, true);
    EXPECT_EQ(code, 0) << said;
    for (const QString& line : {QStringLiteral("created ATUALIZAKVR_ESTACAO"), QStringLiteral("created ATUALIZAKVR_VERSAO"),
                                QStringLiteral("granted select, insert, update on ATUALIZAKVR_VERSAO to ") + user})
        EXPECT_TRUE(said.split(QLatin1Char('\n')).contains(line)) << said;
    // Run again, it grants again and makes nothing.
    std::tie(code, said) = run({QStringLiteral("--create-table")}, true);
    EXPECT_EQ(code, 0) << said;
    EXPECT_FALSE(said.contains(QStringLiteral("created"))) << said;

    const auto again = connect(user, QStringLiteral("Ensaio1"));
    sitetrial::ensureTable(again->database());
    EXPECT_EQ(sitetrial::claim(again->database(), kVersion, QStringLiteral("PC-A"), true, kHandover).verdict, Verdict::Try);
    sitetrial::hold(again->database(), kVersion, QStringLiteral("PC-A"), QStringLiteral("exit code 3"));
    std::tie(code, said) = run({QStringLiteral("--liberar=5533a")});
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(row()->state, State::Released);
}

// The table is there, made by the owner, but this login may not write it
// (or read it): every call says TableMissing, so the workstation goes on as
// on a site without the table; nothing is written.
TEST_F(SiteTrial, ATableThisLoginMayNotWriteIsTakenForNone)
{
    sitetrial::createAndGrant(db(), QString());
    const QString user = reader();
    Firebird::run(database, QStringLiteral("grant select on ATUALIZAKVR_VERSAO to %1;").arg(user));
    const QString unread = reader();
    const auto canRead = connect(user, QStringLiteral("Ensaio1"));
    const auto cannot = connect(unread, QStringLiteral("Ensaio1"));
    for (QSqlDatabase workstation : {canRead->database(), cannot->database()}) {
        EXPECT_NO_THROW(sitetrial::ensureTable(workstation));
        const std::function<void()> calls[] = {
            [&] { sitetrial::claim(workstation, kVersion, QStringLiteral("PC-A"), true, kHandover); },
            [&] { sitetrial::release(workstation, kVersion, QStringLiteral("PC-A")); },
            [&] { sitetrial::hold(workstation, kVersion, QStringLiteral("PC-A"), QStringLiteral("exit code 3")); },
            [&] { sitetrial::releaseByAdministrator(workstation, kVersion); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "a login that may not write the table wrote it";
            } catch (const stationstate::TableMissing& e) {
                EXPECT_TRUE(e.message().contains(QStringLiteral("no permission"))) << e.message();
            }
        }
    }
    EXPECT_TRUE(sitetrial::readAll(db()).isEmpty());
}

// ---- the office's console program ------------------------------------------

class Console : public SiteTrial {
protected:
    void SetUp() override
    {
        SiteTrial::SetUp();
        writeFile(settingsFile, settings());
        // Every workstation runs the required version: only the versions decide the exit code.
        const stationstate::Table table = stationstate::ensureTable(db());
        for (const char* name : {"PC-01", "PC-02"}) {
            stationstate::State s;
            s.computer = QString::fromLatin1(name);
            s.installed = s.required = QStringLiteral("5532y");
            s.result = stationstate::Result::Ok;
            s.lastAttempt = s.since = s.lastSuccess = QDateTime::currentDateTime();
            stationstate::write(db(), table, s);
        }
    }
    // The exit code, standard output and standard error.
    std::tuple<int, QString, QString> run(const QStringList& arguments) const
    {
        QProcess program;
        program.start(QStringLiteral(KVR_ESTACOES), QStringList{QStringLiteral("--settings=") + settingsFile} + arguments);
        EXPECT_TRUE(program.waitForFinished(30000));
        return {program.exitCode(), QString::fromUtf8(program.readAllStandardOutput()),
                QString::fromUtf8(program.readAllStandardError())};
    }
    QTemporaryDir dir;
    QString settingsFile = dir.filePath(QStringLiteral("ConexaoTorvalisk.ini"));
};

// A site without the versions' table: the report is as before, and says on
// its error output who makes the table.
TEST_F(Console, WithoutTheTableTheReportSaysWhoMakesIt)
{
    const auto [code, out, err] = run({});
    EXPECT_EQ(code, 0) << out << err;
    EXPECT_TRUE(out.endsWith(QStringLiteral("2 estações: 2 na 5532y\n"))) << out;
    EXPECT_TRUE(err.contains(QStringLiteral("the table ATUALIZAKVR_VERSAO does not exist"))) << err;
}

// A trial given up by a workstation that could not install it is shown
// without a workstation, as waiting for the next one.
TEST_F(Console, ATrialGivenUpIsShownWaitingForTheNextWorkstation)
{
    sitetrial::ensureTable(db());
    ASSERT_EQ(sitetrial::claim(db(), kVersion, QStringLiteral("PC-03"), true, kHandover).verdict, Verdict::Try);
    sitetrial::giveUp(db(), kVersion, QStringLiteral("PC-03"));
    const auto [code, out, err] = run({});
    EXPECT_EQ(code, 0) << out << err;
    EXPECT_TRUE(out.endsWith(QStringLiteral("versão 5533a em ensaio, sem estação desde %1: a próxima que precisar dela a "
                                            "ensaia\n")
                                 .arg(row()->since.toString(QStringLiteral("dd/MM HH:mm")))))
        << out;
}

// A version held by a rollback and one on trial: shown in text and JSON, the
// exit code 1 while one is held; the administrator releases it (counted),
// holds it again with a reason, releases it again.
TEST_F(Console, HeldAndTriedVersionsAndTheAdministratorsCommands)
{
    sitetrial::ensureTable(db());
    sitetrial::release(db(), QStringLiteral("5532y"), QStringLiteral("PC-01"));  // released: not shown
    ASSERT_EQ(sitetrial::claim(db(), kVersion, QStringLiteral("PC-02"), true, kHandover).verdict, Verdict::Try);
    sitetrial::hold(db(), kVersion, QStringLiteral("PC-02"), QStringLiteral("seKvr550.exe ended with exit code 3\x1b[2J"));
    ASSERT_EQ(sitetrial::claim(db(), QStringLiteral("5533b"), QStringLiteral("PC-01"), true, kHandover).verdict, Verdict::Try);
    const sitetrial::Version held = *row();
    const sitetrial::Version tried = *row(QStringLiteral("5533b"));
    const auto at = [](const QDateTime& t) { return t.toString(QStringLiteral("dd/MM HH:mm")); };

    auto [code, out, err] = run({});
    EXPECT_EQ(code, 1) << out << err;
    QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5) << out;
    EXPECT_EQ(lines[3], QStringLiteral("versão 5533a retida desde %1 por PC-02: seKvr550.exe ended with exit code 3?[2J")
                            .arg(at(held.since)));
    EXPECT_EQ(lines[4], QStringLiteral("versão 5533b em ensaio em PC-01 desde %1, visto %2")
                            .arg(at(tried.since), at(tried.renewed)));
    EXPECT_TRUE(err.isEmpty()) << err;

    std::tie(code, out, err) = run({QStringLiteral("--json")});
    EXPECT_EQ(code, 1);
    const QJsonArray versions = QJsonDocument::fromJson(out.toUtf8())[QStringLiteral("versoes")].toArray();
    ASSERT_EQ(versions.size(), 2) << out;
    const QJsonObject first = versions[0].toObject();  // the newest first
    EXPECT_EQ(first[QStringLiteral("versao")].toString(), QStringLiteral("5533b"));
    EXPECT_EQ(first[QStringLiteral("estado")].toString(), QStringLiteral("ensaio"));
    EXPECT_EQ(first[QStringLiteral("estacao")].toString(), QStringLiteral("PC-01"));
    const QJsonObject second = versions[1].toObject();
    EXPECT_EQ(second[QStringLiteral("versao")].toString(), QStringLiteral("5533a"));
    EXPECT_EQ(second[QStringLiteral("estado")].toString(), QStringLiteral("retida"));
    EXPECT_EQ(second[QStringLiteral("motivo")].toString(), QStringLiteral("seKvr550.exe ended with exit code 3\x1b[2J"));
    EXPECT_EQ(second[QStringLiteral("liberacoes")].toInt(), 0);
    EXPECT_EQ(second[QStringLiteral("desde")].toString(), held.since.toString(Qt::ISODate));

    const struct {
        QStringList arguments;
        const char* said;
        State state;
        const char* reason;
        qint64 releases;
        int reportCode;
    } steps[] = {
        {{QStringLiteral("--liberar=5533a")}, "5533a liberada (liberações pelo administrador: 1)\n", State::Released, "", 1,
         0},
        {{QStringLiteral("--reter=5533a"), QStringLiteral("--motivo=relatórios de ICMS errados")},
         "5533a retida: relatórios de ICMS errados\n", State::Held, "relatórios de ICMS errados", 1, 1},
        {{QStringLiteral("--reter=5533a")}, "5533a retida: relatórios de ICMS errados\n", State::Held,
         "relatórios de ICMS errados", 1, 1},
        {{QStringLiteral("--liberar=5533a")}, "5533a liberada (liberações pelo administrador: 2)\n", State::Released, "", 2,
         0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.arguments.join(QLatin1Char(' ')).toStdString());
        std::tie(code, out, err) = run(step.arguments);
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(out, QString::fromUtf8(step.said));
        const sitetrial::Version now = *row();
        EXPECT_EQ(now.state, step.state);
        EXPECT_TRUE(now.computer.isEmpty());
        EXPECT_EQ(now.reason, QString::fromUtf8(step.reason));
        EXPECT_EQ(now.releases, step.releases);
        std::tie(code, out, err) = run({});
        EXPECT_EQ(code, step.reportCode) << out;
        EXPECT_EQ(out.contains(QStringLiteral("versão 5533a retida desde %1 pelo administrador: relatórios de ICMS errados")
                                   .arg(at(now.since))),
                  step.state == State::Held)
            << out;
    }
}

// Command lines the program refuses, each exit code 2, nothing written:
// unsafe or missing versions without the usage text, wrong combinations with it.
TEST_F(Console, RefusedCommandLinesWriteNothing)
{
    sitetrial::ensureTable(db());
    sitetrial::hold(db(), kVersion, QStringLiteral("PC-02"), QStringLiteral("exit code 3"));
    const sitetrial::Version before = *row();
    const struct {
        QStringList arguments;
        const char* said;
        bool usage;
    } cases[] = {
        {{QStringLiteral("--liberar=../5533a")}, "Invalid version \"../5533a\"", false},
        {{QStringLiteral("--reter=5533a;drop")}, "Invalid version \"5533a;drop\"", false},
        {{QStringLiteral("--liberar=")}, "no version given", false},
        {{QStringLiteral("--liberar=55330000000000000a")}, "longer than 16 characters", false},
        {{QStringLiteral("--motivo=x")}, "--motivo goes with --reter", true},
        {{QStringLiteral("--liberar=5533a"), QStringLiteral("--reter=5533a")}, "go one at a time", true},
        {{QStringLiteral("--liberar=5533a"), QStringLiteral("--json")}, "go one at a time", true},
        {{QStringLiteral("--liberar=5533a"), QStringLiteral("--create-table")}, "go one at a time", true},
        {{QStringLiteral("--soltar=5533a")}, "unknown option \"--soltar=5533a\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const auto [code, out, err] = run(c.arguments);
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(out.isEmpty()) << out;
        EXPECT_TRUE(err.startsWith(QStringLiteral("atualizakvr-estacoes: ")) && err.contains(QString::fromLatin1(c.said)))
            << err;
        EXPECT_EQ(err.contains(QStringLiteral("Usage: atualizakvr-estacoes")), c.usage) << err;
    }
    const sitetrial::Version after = *row();
    EXPECT_EQ(after.state, State::Held);
    EXPECT_EQ(after.since, before.since);
    EXPECT_EQ(sitetrial::readAll(db()).size(), 1);
}

}  // namespace
