// atualizakvr-estacoes: the office at a glance, from the site's database the
// settings file names (the one beside the program, or --settings=FILE).
// Exit code 0 when every workstation seen in the last 7 days runs the
// required version and no version is held for the site, 1 otherwise or when
// none was seen, 2 when the database cannot be read. With --create-table,
// run once by the database's owner, it creates the workstations' and the
// versions' tables and lets their login write them; --liberar and --reter
// release a version to the site or hold it.
#include "app/officereport.h"
#include "base/kvrerror.h"
#include "base/redact.h"
#include "base/version.h"
#include "workstation/Ufdm.h"
#include "workstation/locations.h"
#include "workstation/sitetrial.h"
#include "workstation/stationstate.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <optional>

namespace {

const char kUsage[] =
    "Usage: atualizakvr-estacoes [--settings=FILE] [--json]\n"
    "       atualizakvr-estacoes [--settings=FILE] --create-table [--grant=LOGIN]\n"
    "       atualizakvr-estacoes [--settings=FILE] --liberar=VERSION\n"
    "       atualizakvr-estacoes [--settings=FILE] --reter=VERSION [--motivo=TEXT]\n"
    "\n"
    "Shows each workstation's update state from the site's database that the\n"
    "settings file (ConexaoTorvalisk.ini beside the program unless given) names,\n"
    "then the versions held for the site or on trial on one workstation.\n"
    "Exit code: 0 every workstation seen in the last 7 days runs the required\n"
    "version and no version is held; 1 some does not, none was seen, or a\n"
    "version is held; 2 the database cannot be read.\n"
    "\n"
    "--create-table    creates the tables ATUALIZAKVR_ESTACAO (or widens an earlier\n"
    "                  one) and ATUALIZAKVR_VERSAO and grants the settings file's\n"
    "                  login, or LOGIN, reading and writing them. Run it once with\n"
    "                  the database owner's login in ISC_USER and ISC_PASSWORD.\n"
    "--liberar=VERSION releases VERSION to every workstation of the site, also\n"
    "                  those that rolled it back.\n"
    "--reter=VERSION   holds VERSION for the whole site: no workstation installs\n"
    "                  it until it is released; --motivo=TEXT says why.\n";

struct Options {
    QString settings = builtinLocations().settingsFile;
    bool json = false;
    bool createTable = false;
    QString grant;
    QString release;  // --liberar
    QString hold;     // --reter
    std::optional<QString> reason;
};

// A command line the program does not take: its usage follows the message.
class UsageError : public KvrError {
public:
    using KvrError::KvrError;
};

// Throws KvrError naming what is wrong with the command line.
Options parse(const QStringList& arguments)
{
    Options o;
    bool release = false;
    bool hold = false;
    for (const QString& argument : arguments) {
        if (argument == QStringLiteral("--json"))
            o.json = true;
        else if (argument == QStringLiteral("--create-table"))
            o.createTable = true;
        else if (argument.startsWith(QStringLiteral("--settings=")))
            o.settings = argument.mid(11);
        else if (argument.startsWith(QStringLiteral("--grant=")))
            o.grant = argument.mid(8);
        else if (argument.startsWith(QStringLiteral("--liberar="))) {
            o.release = argument.mid(10);
            release = true;
        } else if (argument.startsWith(QStringLiteral("--reter="))) {
            o.hold = argument.mid(8);
            hold = true;
        } else if (argument.startsWith(QStringLiteral("--motivo=")))
            o.reason = argument.mid(9);
        else
            throw UsageError(QStringLiteral("unknown option \"%1\"").arg(argument));
    }
    if (int(release) + int(hold) + int(o.createTable) > 1 || ((release || hold) && o.json))
        throw UsageError(QStringLiteral("--liberar, --reter, --create-table and --json go one at a time"));
    if (o.reason && !hold)
        throw UsageError(QStringLiteral("--motivo goes with --reter"));
    // Refused before anything is asked of the database: a version names a package and a folder.
    if (release || hold) {
        const QString version = release ? o.release : o.hold;
        if (version.isEmpty())
            throw KvrError(QStringLiteral("no version given"));
        version::requireSafe(version);
    }
    if (!QFileInfo(o.settings).isFile())
        throw KvrError(QStringLiteral("the settings file \"%1\" does not exist").arg(o.settings));
    return o;
}

int createTable(const Options& o, QTextStream& out)
{
    Tfdm::Login login = Tfdm::loginFrom(o.settings);
    const QString workstations = o.grant.isEmpty() ? login.user : o.grant;
    // The owner's login, as Firebird's own tools take it.
    if (!qEnvironmentVariableIsEmpty("ISC_USER")) {
        login.user = qEnvironmentVariable("ISC_USER");
        login.password = qEnvironmentVariable("ISC_PASSWORD");
    }
    Tfdm fdm;
    fdm.connectTo(login);
    const QStringList done = stationstate::createAndGrant(fdm.database(), workstations) +
                             sitetrial::createAndGrant(fdm.database(), workstations);
    for (const QString& line : done)
        out << line << '\n';
    return 0;
}

int report(const Options& o, QTextStream& out, QTextStream& err)
{
    Tfdm fdm;
    fdm.connectTo(Tfdm::loginFrom(o.settings));
    const QString required = fdm.versaoKvr();
    const QList<stationstate::State> rows = stationstate::readAll(fdm.database());
    QList<sitetrial::Version> versions;
    if (sitetrial::hasTable(fdm.database()))
        versions = sitetrial::readAll(fdm.database());
    else
        err << "atualizakvr-estacoes: the table ATUALIZAKVR_VERSAO does not exist, so no workstation tries a new "
               "version before the others; the database's owner makes it with: "
            << stationstate::kCreateCommand << '\n';
    const QDateTime now = QDateTime::currentDateTime();
    if (o.json)
        out << QString::fromUtf8(officereport::json(rows, required, versions));
    else
        out << officereport::text(rows, required, now, versions);
    return officereport::exitCode(rows, required, now, versions);
}

// An administrator's word on a version, and the version's row after it.
int releaseOrHold(const Options& o, QTextStream& out)
{
    Tfdm fdm;
    fdm.connectTo(Tfdm::loginFrom(o.settings));
    const QSqlDatabase db = fdm.database();
    const QString version = o.release.isEmpty() ? o.hold : o.release;
    try {
        sitetrial::ensureTable(db);
        if (o.release.isEmpty())
            sitetrial::holdByAdministrator(db, version, o.reason.value_or(QString()));
        else
            sitetrial::releaseByAdministrator(db, version);
    } catch (const stationstate::TableMissing& e) {
        throw KvrError(QStringLiteral("this login cannot write the table ATUALIZAKVR_VERSAO (%1); the database's owner "
                                      "makes it and lets this login write it with: %2")
                           .arg(e.message(), stationstate::kCreateCommand));
    }
    const std::optional<sitetrial::Version> row = sitetrial::read(db, version);
    if (!row)
        throw KvrError(QStringLiteral("the row of %1 in ATUALIZAKVR_VERSAO is gone").arg(version));
    out << officereport::printable(row->version) << ' ' << sitetrial::nameOf(row->state);
    if (row->state == sitetrial::State::Released)
        out << " (liberações pelo administrador: " << row->releases << ')';
    else if (!row->reason.isEmpty())
        out << ": " << officereport::printable(row->reason);
    out << '\n';
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        out << kUsage;
        return 0;
    }
    try {
        const Options options = parse(arguments);
        if (options.createTable)
            return createTable(options, out);
        if (!options.release.isEmpty() || !options.hold.isEmpty())
            return releaseOrHold(options, out);
        return report(options, out, err);
    } catch (const UsageError& e) {
        err << "atualizakvr-estacoes: " << e.message() << '\n' << kUsage;
        return 2;
    } catch (const KvrError& e) {
        err << "atualizakvr-estacoes: " << redact::credentials(e.message()) << '\n';
        return 2;
    }
}
