#pragma once

#include "fetching/keychain.h"
#include "fetching/signature.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct Locations;

// Which packages the updater trusts: with keys built in, only those the
// maker signed with one of them; with a root built in, only those signed by
// a release key of the maker's keys file walked from that root. Checked
// before any archiver sees a package. Without either nothing here checks
// anything.
namespace trust {

class Trust {
public:
    // The keys of the build setting, parsed once; a malformed setting is
    // reported by every use.
    explicit Trust(const QString& setting);
    // The build's root and the digest of the next root when it has one (the
    // keys file's versions kept in the package folder), else its keys.
    explicit Trust(const Locations& locations);
    ~Trust();

    // Whether packages must be signed. KvrError when the keys are malformed.
    bool required() const { return chain_ || !keys().isEmpty(); }
    // The keys file's versions, in a build with a root; none otherwise.
    fetching::KeyChain* chain() const { return chain_.get(); }

    // A new body for the package must be signed: by the signature just fetched
    // when there is one, else by the one kept. KvrError says why not.
    void requireSignedBody(const QString& body, const QString& package);

    // The signature just fetched replaces the kept one only when it vouches for
    // the package on disk; otherwise it is dropped, and a good package keeps its
    // good signature whatever the transfers did.
    void settlePendingSignature(const QString& package);

    // The package on disk must be signed; otherwise it and its signature are
    // removed, so the next cycle fetches them anew, and KvrError says why.
    void requireSignedPackage(const QString& package);

    // What a refusal of the package's body rests on besides the body: the
    // keys and the signature a new body is checked against. Empty without keys.
    QByteArray basis(const QString& package) const;

    // Whether file is what signatureFile says the maker signed under fileName.
    // KvrError when the keys are malformed.
    signature::Verdict verdict(const QString& file, const QString& fileName, const QString& signatureFile) const;

    // The same over a small file's bytes already read: what is checked is
    // what is used, whatever happens to the file meanwhile.
    signature::Verdict contentVerdict(const QByteArray& content, const QString& fileName,
                                      const QString& signatureFile) const;

    // A new cycle checks its package anew.
    void forgetChecks() { checked_.reset(); }

private:
    const QList<signature::PublicKey>& keys() const;
    // A key the keys file revoked is told from one never known.
    signature::Verdict revokedOr(signature::Verdict verdict, const QByteArray& signatureText) const;
    // The signature a new body of the package is checked against: the one
    // just fetched when there is one, else the one kept.
    static QString currentSignature(const QString& package);
    // Hashing a package is its whole size in reads: a file checked good
    // against the same signature in this cycle is not hashed again.
    signature::Verdict check(const QString& file, const QString& package, const QString& signatureFile);

    struct Checked {
        QString packageName;
        qint64 size = 0;
        qint64 modified = 0;
        QByteArray signature;
        bool operator==(const Checked&) const = default;
    };
    QString setting_;
    std::optional<QList<signature::PublicKey>> keys_;
    std::unique_ptr<fetching::KeyChain> chain_;
    mutable QList<signature::PublicKey> chainKeys_;
    std::optional<Checked> checked_;
};

}  // namespace trust
