// atualizakvr-estacoes: the office at a glance, from the site's database the
// settings file names (the one beside the program, or --settings=FILE).
// Exit code 0 when every workstation seen in the last 7 days runs the
// required version, 1 otherwise, 2 when the database cannot be read.
#include "app/officereport.h"
#include "base/kvrerror.h"
#include "workstation/Ufdm.h"
#include "workstation/locations.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QString settings = builtinLocations().settingsFile;
    bool asJson = false;
    for (const QString& argument : QCoreApplication::arguments().mid(1)) {
        if (argument == QStringLiteral("--json"))
            asJson = true;
        else if (argument.startsWith(QStringLiteral("--settings=")))
            settings = argument.mid(11);
    }
    QTextStream out(stdout);
    try {
        Tfdm fdm;
        fdm.connectTo(Tfdm::loginFrom(settings));
        const QString required = fdm.versaoKvr();
        const QList<stationstate::State> rows = stationstate::readAll(fdm.database());
        const QDateTime now = QDateTime::currentDateTime();
        if (asJson)
            out << QString::fromUtf8(officereport::json(rows, required));
        else
            out << officereport::text(rows, required, now);
        return officereport::exitCode(rows, required, now);
    } catch (const KvrError& e) {
        QTextStream(stderr) << "atualizakvr-estacoes: " << e.message() << '\n';
        return 2;
    }
}
