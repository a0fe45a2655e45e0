// A workstation's updater for the tests: the product's whole run, with the
// folders and the service given on the command line in place of the built-in
// ones and the waits shortened, so that several workstations run side by
// side on one machine.
#include "app/application.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QStringList a = QApplication::arguments();
    if (a.size() != 7 && a.size() != 8) {
        qCritical("usage: workstation_updater PACKAGE_DIR SETTINGS_FILE SERVICE CA_FILE TRUSTED_KEYS 7Z [COMPUTER]");
        return 2;
    }
    Locations locations;
    locations.packageDir = a[1];
    locations.settingsFile = a[2];
    locations.downloadBase = a[3];
    locations.caBundle = a[4];
    locations.trustedKeys = a[5];
    locations.sevenZip = a[6];
    locations.skinsDir = a[1] + QStringLiteral("Skins");
    locations.computerName = a.value(7);
    locations.transferProgram = QStringLiteral(KVR_TRANSFER_PROGRAM);
    Timing timing;
    // A benchmark of the product's own run keeps its tick and pauses.
    if (!qEnvironmentVariableIsSet("KVR_TEST_PRODUCT_TIMING")) {
        timing.tick = std::chrono::milliseconds(300);
        timing.pauseStep = std::chrono::milliseconds(2);
        timing.sharedPoll = std::chrono::milliseconds(100);
    }
    // The watch of a started program and the site's trial, shortened as a test asks.
    timing.probation = std::chrono::milliseconds(qEnvironmentVariableIntValue("KVR_TEST_PROBATION_MS"));
    timing.trialWait = std::chrono::milliseconds(qEnvironmentVariableIntValue("KVR_TEST_TRIAL_WAIT_MS"));
    if (qEnvironmentVariableIsSet("KVR_TEST_HANDOVER_S"))
        timing.trialHandover = std::chrono::seconds(qEnvironmentVariableIntValue("KVR_TEST_HANDOVER_S"));
    return runUpdater(locations, timing);
}
