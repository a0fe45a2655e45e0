#include "workstation/locations.h"

#include "platform/platform.h"

#include <QCoreApplication>

// The values come from the build settings of this executable.
Locations builtinLocations()
{
    Locations l;
    l.settingsFile = joinPath(QCoreApplication::applicationDirPath(), QStringLiteral("ConexaoTorvalisk.ini"));
    l.packageDir = QStringLiteral(KVR_PACKAGE_DIR);
    l.sevenZip = QStringLiteral(KVR_SEVENZIP);
    l.skinsDir = QStringLiteral(KVR_SKINS_DIR);
    l.downloadBase = QStringLiteral(KVR_DOWNLOAD_BASE);
    l.caBundle = QStringLiteral(KVR_CA_BUNDLE);
    l.trustedKeys = QStringLiteral(KVR_TRUSTED_KEYS);
    l.transferProgram = platform::programBeside(QStringLiteral("atualizakvr-transferir"));
#ifdef KVR_ROOT_KEY
    l.rootKey = QStringLiteral(KVR_ROOT_KEY);
    l.nextRoot = QStringLiteral(KVR_NEXT_ROOT);
#endif
    return l;
}

Timing builtinTiming()
{
    Timing t;
#ifdef KVR_SHARED_STALE_S
    t.sharedStale = std::chrono::seconds(KVR_SHARED_STALE_S);
#endif
    return t;
}
