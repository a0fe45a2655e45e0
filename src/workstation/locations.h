#pragma once

#include "base/paths.h"

#include <QString>
#include <chrono>

// Where the updater finds its files and services. The product uses the values
// built into the executable; tests pass their own.
struct Locations {
    QString settingsFile;  // ConexaoTorvalisk.ini beside the executable
    QString packageDir;    // ends with a separator
    QString sevenZip;
    QString skinsDir;
    QString downloadBase;  // https://host[:port], empty when the deployment set none
    QString caBundle;      // extra certificate authorities, empty for none
    QString trustedKeys;   // minisign public keys separated by ';', empty for none
    QString rootKey;       // the maker's root key, in place of trustedKeys; empty for none
    QString nextRoot;      // the SHA-256 of the next root's key line, with rootKey
    QString computerName;  // the workstation's name in the site's database; empty: the system's
    QString transferProgram;  // atualizakvr-transferir, which makes the service's transfers

    QString workstationDir() const;
    // The workstation's name in the site's database.
    QString computer() const;
    QString workstationFile(const QString& name) const;
    QString packagePath(const QString& version) const;
    // The journal of an installation swap under way.
    QString journalFile() const;
};

// The updater's waits and limits.
struct Timing {
    std::chrono::milliseconds tick{3000};
    std::chrono::milliseconds pauseStep{20};  // the pause is 100 such steps
    std::chrono::milliseconds downloadConnect{30000};
    long stallBytesPerSecond = 1024;
    std::chrono::seconds stallTime{60};
    std::chrono::milliseconds archiverLimit{std::chrono::minutes(15)};
    qint64 maxPackageBytes = qint64(KVR_MAX_PACKAGE_MIB) << 20;  // a longer transfer is cut
    // The office's shared folder: how often a waiting workstation looks, when
    // a lock is taken over, how often its holder touches it, and the longest wait.
    std::chrono::milliseconds sharedPoll{3000};
    std::chrono::milliseconds sharedStale{std::chrono::minutes(2)};
    std::chrono::milliseconds sharedTouch{std::chrono::seconds(30)};
    std::chrono::seconds sharedWait{KVR_SHARED_WAIT_S};
    // An installed version's service is asked at most this often, each run
    // at its own moment within it: spread, or a random one when negative.
    std::chrono::milliseconds serviceLook{std::chrono::hours(1)};
    std::chrono::milliseconds serviceLookSpread{-1};
    // An unchanged state is written to the site's database at most this often.
    std::chrono::milliseconds stateInterval{std::chrono::hours(1)};
    // Added to this computer's clock where an expiry is judged (a clock set wrong).
    std::chrono::seconds clockShift{0};
    // The program started after an update is watched this long: ended with
    // another code than 0 in it, its release is rolled back.
    std::chrono::milliseconds probation{std::chrono::seconds(60)};
    // A site's trial workstation that has not renewed its claim for this
    // long hands the trial to the next; another workstation waits for the
    // trial at most trialWait before it starts the version it has.
    std::chrono::seconds trialHandover{std::chrono::minutes(30)};
    std::chrono::milliseconds trialWait{std::chrono::seconds(KVR_TRIAL_WAIT_S)};
    // A window kept open gives back the pages of code it read once at most this often.
    std::chrono::milliseconds workingSetTrim{std::chrono::minutes(10)};
};

// The locations this executable was built with.
Locations builtinLocations();
// The product's timing, but where this executable's build says otherwise (a
// test's updater that takes a shared folder's lock over sooner).
Timing builtinTiming();
