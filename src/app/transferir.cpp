// atualizakvr-transferir: the updater's transfers from the maker's service,
// and the system's proxy settings, each request in a process of its own (see
// fetching/transferprogram.h). It reads its request on its input and writes
// what happens on its output; it is no command for a person.
#include "platform/proxysettings.h"
#include "transfer/serving.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    platform::followSystemProxySettings();
    serving::serveAndEnd();
}
