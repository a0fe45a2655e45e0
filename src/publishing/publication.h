#pragma once

#include "fetching/releaseindex.h"
#include "installing/extraction.h"
#include "publishing/progress.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QDir;
class QLockFile;

// The maker's publication folder, what the download service serves: each
// release's signed package, and the signed release index naming them. It is
// changed only by renames of files made whole in a work folder beside them,
// after a plan of the renames is written there: a run stopped among the
// renames is finished by the next one before anything else. An index the
// maker's key does not verify is never signed again.
namespace publication {

struct Maker {
    QString folder;  // the publication folder
    QString keyFile;  // the maker's minisign secret key
    QString formerKeyFile;  // a minisign public key the index may also be signed with: the key before a new one
    std::function<QByteArray()> password;  // asked only for an encrypted key
    extraction::Archivers archivers;
    int keep = 5;  // releases kept; older ones' packages go
    std::function<void(const QString&)> say;  // what was done, a line at a time
    progress::Show progress;  // how far a long step is
    qint64 now = 0;  // seconds since 1970 (UTC): the signatures' time, and the least serial
    int validityDays = releaseindex::kDefaultValidityDays;  // a new index expires so long after it is made
    std::function<void(const QString& moment)> reached;  // tests: called at each moment a run may be stopped
};

// The folder, made when missing, held by this publisher until the lock
// goes: every command that changes it holds it. KvrError when another
// publisher does, or when it cannot be made.
std::unique_ptr<QLockFile> lockFolder(const QString& folder);
std::unique_ptr<QLockFile> lockFolder(const QDir& folder);

// Packs the release folder into the version's package, checks it unpacks to
// those very files, signs it, lists it in the index signed anew, and removes
// the packages of releases first published before the last keep. Run again
// on the same files it changes nothing. KvrError naming the file and the
// reason; a stop asked for (progress::requireGoing) before the renames
// begin ends it too, the publication folder as it was.
void publish(const Maker& maker, const QString& version, const QString& releaseFolder);

// Marks the version withdrawn in the index, with the reason workstations
// show, and signs the index anew. KvrError naming the file and the reason.
void withdraw(const Maker& maker, const QString& version, const QString& reason);

// The serial of the index published last from the folder, as its history
// says (never the index's own: the folder may hold one signed elsewhere); 0
// when nothing was published. KvrError when an index is there but no history.
qint64 lastSerial(const QString& folder);

// Signs the same index anew, with a new serial and expiry: the maker's
// weekly job, so the index the service has never expires. KvrError naming
// the file and the reason.
void renew(const Maker& maker);

// Signs every package and delta the index lists anew with the maker's key,
// and the index, after the key that signed them was revoked. KvrError
// naming the file and the reason.
void resignAll(const Maker& maker);

}  // namespace publication
