// Stands in for WinRAR where it does not exist: takes WinRAR's
// "-y e <archive> <folder>" and has 7-Zip extract the archive without its
// stored folders, overwriting, exiting with 7-Zip's status. The arguments go
// to 7-Zip as an argument vector; no shell sees them.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() != 5 || args[1] != QStringLiteral("-y") || args[2] != QStringLiteral("e")) {
        std::fprintf(stderr, "usage: WinRAR -y e <archive> <folder>\n");
        return 7;  // WinRAR's status for a wrong command line
    }
    const int status = QProcess::execute(QStringLiteral(KVR_SEVENZIP),
                                         {QStringLiteral("e"), QStringLiteral("-y"), QStringLiteral("-o") + args[4],
                                          QStringLiteral("--"), args[3]});
    if (status < 0) {
        std::fprintf(stderr, "%s could not be started\n", KVR_SEVENZIP);
        return 8;
    }
    return status;
}
