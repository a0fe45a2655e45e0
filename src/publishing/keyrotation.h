#pragma once

#include "fetching/keysfile.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// The maker's keys file in the publication folder: every version side by
// side, as the workstations walk them. A new version is signed by the root
// of the one before; one that moves to the next root is signed by that root
// too. The roots stay offline: they are given only to these commands.
// Each command holds the publication folder's lock, as a publication does,
// and first undoes what a run stopped before its version's file was placed
// left (its signatures, its drafts): that version is then made anew.
namespace keyrotation {

struct Roots {
    QString folder;    // the publication folder
    QString rootFile;  // the root's minisign secret key
    std::function<QByteArray()> rootPassword;
    qint64 now = 0;  // seconds since 1970 (UTC)
    int validityDays = keysfile::kDefaultValidityDays;
    std::function<void(const QString&)> say;
    std::function<void(const QString& moment)> reached;  // tests: called at each moment a run may be stopped
};

// The latest version in the folder, each checked against the one before;
// none when the folder has no keys file. KvrError naming the version that
// does not follow.
std::optional<keysfile::Keys> latest(const QString& folder);

// A new version trusting the release key (a .pub file). The first version
// needs the next root's public key, to commit to its digest.
void addKey(const Roots& roots, const QString& releasePublicFile, const QString& nextRootPublicFile);
// A new version revoking the release key (a .pub file) and trusting the
// new one (its base64 line) when it does not yet; the index serial
// workstations keep from then on is what publishedSerial says, asked under
// the folder's lock. Returns the version; the latest one when it revokes
// that key and trusts the new one already.
qint64 revokeKey(const Roots& roots, const QString& revokedPublicFile, const QString& newReleaseKey,
                 const std::function<qint64()>& publishedSerial);
// A new version whose root is the next root (its secret key), committing to
// the digest of the root after it (a .pub file).
void moveToNextRoot(const Roots& roots, const QString& nextRootFile, const std::function<QByteArray()>& nextPassword,
                    const QString& afterPublicFile);
// The latest version again with a new expiry.
void renew(const Roots& roots);

}  // namespace keyrotation
