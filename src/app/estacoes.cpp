// atualizakvr-estacoes: the office at a glance, from the site's database the
// settings file names (the one beside the program, or --settings=FILE).
// Exit code 0 when every workstation seen in the last 7 days runs the
// required version, 1 otherwise or when none was seen, 2 when the database
// cannot be read. With --create-table, run once by the database's owner, it
// creates the workstations' table and lets their login write it.
#include "app/officereport.h"
#include "base/kvrerror.h"
#include "base/redact.h"
#include "workstation/Ufdm.h"
#include "workstation/locations.h"
#include "workstation/stationstate.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

namespace {

const char kUsage[] =
    "Usage: atualizakvr-estacoes [--settings=FILE] [--json]\n"
    "       atualizakvr-estacoes [--settings=FILE] --create-table [--grant=LOGIN]\n"
    "\n"
    "Shows each workstation's update state from the site's database that the\n"
    "settings file (ConexaoTorvalisk.ini beside the program unless given) names.\n"
    "Exit code: 0 every workstation seen in the last 7 days runs the required\n"
    "version; 1 some does not, or none was seen; 2 the database cannot be read.\n"
    "\n"
    "--create-table  creates the table ATUALIZAKVR_ESTACAO (or widens an earlier\n"
    "                one) and grants the settings file's login, or LOGIN, reading\n"
    "                and writing it. Run it once with the database owner's login\n"
    "                in ISC_USER and ISC_PASSWORD.\n";

struct Options {
    QString settings = builtinLocations().settingsFile;
    bool json = false;
    bool createTable = false;
    QString grant;
};

// Throws KvrError naming what is wrong with the command line.
Options parse(const QStringList& arguments)
{
    Options o;
    for (const QString& argument : arguments) {
        if (argument == QStringLiteral("--json"))
            o.json = true;
        else if (argument == QStringLiteral("--create-table"))
            o.createTable = true;
        else if (argument.startsWith(QStringLiteral("--settings=")))
            o.settings = argument.mid(11);
        else if (argument.startsWith(QStringLiteral("--grant=")))
            o.grant = argument.mid(8);
        else
            throw KvrError(QStringLiteral("unknown option \"%1\"").arg(argument));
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
    const QStringList done = stationstate::createAndGrant(fdm.database(), workstations);
    for (const QString& line : done)
        out << line << '\n';
    return 0;
}

int report(const Options& o, QTextStream& out)
{
    Tfdm fdm;
    fdm.connectTo(Tfdm::loginFrom(o.settings));
    const QString required = fdm.versaoKvr();
    const QList<stationstate::State> rows = stationstate::readAll(fdm.database());
    const QDateTime now = QDateTime::currentDateTime();
    if (o.json)
        out << QString::fromUtf8(officereport::json(rows, required));
    else
        out << officereport::text(rows, required, now);
    return officereport::exitCode(rows, required, now);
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
        return options.createTable ? createTable(options, out) : report(options, out);
    } catch (const KvrError& e) {
        err << "atualizakvr-estacoes: " << redact::credentials(e.message()) << '\n';
        if (e.message().startsWith(QStringLiteral("unknown option")))
            err << kUsage;
        return 2;
    }
}
