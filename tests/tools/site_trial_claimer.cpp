// One workstation's claim of a version in the site's trial, as a process of
// its own, for the tests' races: it connects to the tests' Firebird server
// (KVR_FB_HOST, KVR_FB_PASSWORD), says "ready", waits for the file GO to
// appear, makes the table when there is none and claims; it prints the
// verdict and the row's computer.
#include "base/kvrerror.h"
#include "workstation/Ufdm.h"
#include "workstation/sitetrial.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList a = QCoreApplication::arguments();
    QTextStream out(stdout);
    if (a.size() != 7) {
        out << "usage: site_trial_claimer DATABASE VERSION COMPUTER MAYTRY(0|1) HANDOVER_S GO\n";
        return 2;
    }
    try {
        Tfdm fdm;
        fdm.connectTo({qEnvironmentVariable("KVR_FB_HOST"), a[1], QStringLiteral("SYSDBA"),
                       qEnvironmentVariable("KVR_FB_PASSWORD")});
        out << "ready" << Qt::endl;
        while (!QFileInfo::exists(a[6]))
            QThread::usleep(200);
        sitetrial::ensureTable(fdm.database());
        const sitetrial::Standing s =
            sitetrial::claim(fdm.database(), a[2], a[3], a[4] == QStringLiteral("1"), std::chrono::seconds(a[5].toInt()));
        const char* verdicts[] = {"Try", "Wait", "Install", "Hold"};
        out << verdicts[int(s.verdict)] << ' ' << s.row.computer << Qt::endl;
        return 0;
    } catch (const KvrError& e) {
        out << "error " << e.message() << Qt::endl;
        return 1;
    }
}
