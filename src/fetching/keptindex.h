#pragma once

#include "fetching/releaseindex.h"
#include "fetching/trust.h"

#include <QString>

#include <optional>

// The release index this workstation accepted, kept in the package folder
// with its signature: the highest serial it has seen, the releases the maker
// withdrew, and what each package must be. An index replaces it only when
// the maker signed it and its serial is higher, so an older index replayed
// brings back no withdrawn release. A build without keys takes no index.
namespace fetching {

class KeptIndex {
public:
    KeptIndex(const QString& packageDir, trust::Trust& trust);

    // Where an index and its signature are put while they are checked.
    QString candidatePath() const;
    QString candidateSignaturePath() const;
    // Whether the candidate's signature is the kept index's own.
    bool candidateIsKept() const;

    enum class Admission { Accepted, Same, Older };
    // Checks the candidate (signature, format, serial) and keeps it when its
    // serial is higher; the candidate's files are gone after. KvrError naming
    // where it came from when it is not the maker's or not an index.
    Admission admit(const QString& from);

    // The index in force; none without one (or in a build without keys).
    const releaseindex::Index* index();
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

private:
    void load();
    QString dir_;
    trust::Trust& trust_;
    bool loaded_ = false;
    std::optional<releaseindex::Index> index_;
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
