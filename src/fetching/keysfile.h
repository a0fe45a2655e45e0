#pragma once

#include "fetching/signature.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The maker's keys file, "atualizakvr-chaves-<N>.json" beside the index:
// which release keys may sign the index and the packages, which ones the
// maker revoked, and the root that signs the next version. Each version is
// signed by the root of the version before it (the root built into the
// updater for the first); a version that moves to a new root is signed by
// that root too, and the new root must be the one the version before
// committed to by its digest. A workstation walks the versions one by one
// from the root it was built with.
namespace keysfile {

// A keys file is a few lines a key.
constexpr qint64 kMaxKeysFile = 64 * 1024;
// The most versions a workstation walks at once: more is no maker's history.
constexpr int kMaxWalk = 32;
// A new version's expiry unless the maker says otherwise.
constexpr int kDefaultValidityDays = 365;

// "atualizakvr-chaves-<N>.json", its signature by the root before it, and
// the new root's own signature when the version changes the root.
QString fileName(qint64 version);
QString signatureName(qint64 version);
QString newRootSignatureName(qint64 version);

// A root's digest as a version commits to it: the SHA-256 of the public
// key's base64 line (as in a .pub file), lower-case hex.
QByteArray digestOf(const QString& publicKeyLine);
// The base64 line of a key.
QString lineOf(const signature::PublicKey& key);

struct Keys {
    qint64 version = 0;  // 0: the root built into the updater, no file
    QDateTime made;      // UTC
    QDateTime expires;   // UTC; invalid for the built-in root
    QString root;        // the root's public key line: it signs the next version
    QByteArray nextRoot;  // the digest of the root after it
    QStringList keys;     // release keys' lines
    QStringList revoked;  // revoked release keys' lines
    qint64 serial = 0;    // the index serial workstations keep once a key is revoked

    QList<signature::PublicKey> releaseKeys() const;
    bool revokes(const signature::KeyId& id) const;
};

// The root built into the updater: version 0. Nothing when the root is
// malformed or the digest is not one.
std::optional<Keys> builtIn(const QString& rootLine, const QString& nextRootDigest);

// The keys file's text; KvrError naming it and saying what is wrong.
Keys parse(const QByteArray& text, const QString& name);
QByteArray serialize(const Keys& keys);

// Version next, read from file with its signatures, must follow previous:
// the next number, signed by previous's root, and by its own root when it
// moves to the one previous committed to; no revoked key trusted again.
// KvrError saying why not.
Keys follow(const Keys& previous, const QString& file, const QString& signatureFile, const QString& newRootSignatureFile);

}  // namespace keysfile
