#pragma once

#include "fetching/keysfile.h"

#include <QString>

#include <functional>
#include <optional>

// The keys this workstation trusts in a build with a root: the versions of
// the maker's keys file it walked from the built-in root, kept in the
// package folder under their service names and walked again from the root
// at each start (a file changed there counts for nothing). The highest
// version accepted is also kept among the workstation's files, so a package
// folder cleaned out trusts no key until the walk is back there.
namespace fetching {

class KeyChain {
public:
    // Copies a file of the service or the shared folder, by name, to a path;
    // false when it has none. KvrError on any other trouble.
    using Source = std::function<bool(const QString& name, const QString& to)>;
    // Told the index serial to keep when a version revokes a release key.
    using Revoked = std::function<void(qint64 serial)>;

    KeyChain(keysfile::Keys root, QString packageDir, QString floorFile);

    // The version in force, walked from the root (version 0 before any file).
    const keysfile::Keys& current();
    // Whether a version accepted before is not walked to again yet: until
    // it is, no release key is trusted.
    bool behind();
    // The release keys in force; none while behind.
    QList<signature::PublicKey> releaseKeys();
    bool revokes(const signature::KeyId& id);

    // Takes the versions after the current one from source, one by one, up
    // to keysfile::kMaxWalk, each checked against the one before, and keeps
    // them. Returns how many were taken. KvrError naming the version that
    // does not follow (what was taken before it stays).
    int walk(const Source& source, const Revoked& revoked);

    // The kept versions' files, for an office's shared folder.
    QStringList keptFiles();
    QString keptPath(const QString& name) const;

private:
    void load();
    void readFloor();
    void keepFloor(qint64 version);

    keysfile::Keys root_;
    QString dir_;
    QString floorFile_;
    bool loaded_ = false;
    keysfile::Keys current_;
    qint64 floor_ = 0;  // the highest version accepted, as kept
    bool floorDamaged_ = false;  // the version accepted is not known until the next walk
};

}  // namespace fetching
