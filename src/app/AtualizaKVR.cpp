#include "app/application.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/AtualizaKVR.png")));
    return runUpdater(builtinLocations(), builtinTiming());
}
