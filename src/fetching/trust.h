#pragma once

#include "fetching/signature.h"

#include <QList>
#include <QString>

// Which packages the updater trusts: with keys built in, only those the
// maker signed with one of them, checked before any archiver sees a package.
// Without keys nothing here checks anything.
namespace trust {

// The keys of the build setting; KvrError when one is malformed.
QList<signature::PublicKey> keys(const QString& setting);

// A new body for the package must be signed: by the signature just fetched
// when there is one, else by the one kept. KvrError says why not.
void requireSignedBody(const QString& body, const QString& package, const QList<signature::PublicKey>& keys);

// The signature just fetched replaces the kept one only when it vouches for
// the package on disk; otherwise it is dropped, and a good package keeps its
// good signature whatever the transfers did.
void settlePendingSignature(const QString& package, const QList<signature::PublicKey>& keys);

// The package on disk must be signed; otherwise it and its signature are
// removed, so the next cycle fetches them anew, and KvrError says why.
void requireSignedPackage(const QString& package, const QList<signature::PublicKey>& keys);

}  // namespace trust
