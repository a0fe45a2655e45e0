#pragma once

#include "fetching/releaseindex.h"
#include "fetching/trust.h"

#include <QString>

#include <optional>

// The release index this workstation accepted, kept in the package folder
// with its signature: the releases the maker withdrew, and what each package
// must be. An index replaces it only when the maker signed it and its serial
// is higher than any accepted before, so an older index replayed brings back
// no withdrawn release. That highest serial is also kept apart, among the
// workstation's files, so a package folder cleaned out does not lower it. A
// build without keys takes no index.
namespace fetching {

class KeptIndex {
public:
    // serialFile keeps the highest serial accepted.
    KeptIndex(const QString& packageDir, QString serialFile, trust::Trust& trust);

    // Where an index and its signature are put while they are checked.
    QString candidatePath() const;
    QString candidateSignaturePath() const;
    // Whether the candidate's signature is that of a kept index that verifies.
    bool candidateIsKept();
    // The candidate's serial when the maker signed it and it is an index;
    // none otherwise. The candidate stays.
    std::optional<qint64> candidateSerial();
    // The highest serial this workstation accepted, 0 before any. KvrError
    // naming its file when that is damaged.
    qint64 floor();

    enum class Admission { Accepted, Same, Older };
    // Checks the candidate (signature, format, serial) and keeps it when its
    // serial is higher; the candidate's files are gone after. KvrError naming
    // where it came from when it is not the maker's or not an index.
    Admission admit(const QString& from);

    // The index in force; none without one (or in a build without keys).
    const releaseindex::Index* index();
    // The size the index lists for a package or delta of that name.
    std::optional<qint64> listedSize(const QString& packageName);
    // KvrError "the maker withdrew 5532y: <reason>" when the index says so.
    void requireNotWithdrawn(const QString& version);
    // Whether the index withdrew the version.
    bool withdrew(const QString& version);
    // A package's body (file) must have the size and SHA-256 the index lists
    // for the package of that name, when it lists it. KvrError naming the
    // package otherwise.
    void requireListed(const QString& file, const QString& packageName);

    QString path() const;
    QString signaturePath() const;

    // A release key was revoked: the serial kept becomes the maker's, so an
    // index the stolen key signed with a serial past it locks nothing out,
    // and the kept index is checked again with the keys now in force.
    void resetFloor(qint64 serial);
    // The keys changed: the kept index is checked again.
    void reload() { loaded_ = false; }

private:
    void load();
    // A stop while a new pair was put in place is finished, or undone.
    void finishPlacing();
    void readFloor();
    // False when the serial file could not be written (said in the log).
    bool keepFloor(qint64 serial);
    QString placingPath() const;
    QString dir_;
    QString serialFile_;
    trust::Trust& trust_;
    bool loaded_ = false;
    std::optional<releaseindex::Index> index_;
    qint64 floor_ = 0;
    QString floorDamage_;
    // A body hashed once is not hashed again while its size and time stand.
    struct Hashed {
        QString file;
        qint64 size = -1;
        qint64 modified = 0;
        QByteArray sha256;
    };
    Hashed hashed_;
};

}  // namespace fetching
