#include "UPrincipal.h"
#include "Ufdm.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/AtualizaKVR.png")));

    TF_Principal F_Principal(builtinLocations(), Timing{});
    Tfdm fdm;
    F_Principal.setDataModule(fdm);
    F_Principal.showMinimized();
    application.exec();
    return 0;
}
