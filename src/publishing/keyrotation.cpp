#include "publishing/keyrotation.h"

#include "base/kvrerror.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "publishing/signing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace keyrotation {
namespace {

QString in(const QString& folder, const QString& name)
{
    return QDir(folder).filePath(name);
}

QString lineOfFile(const QString& publicFile)
{
    return keysfile::lineOf(signing::loadPublic(publicFile));
}

// Written whole under a temporary name and renamed: never over a version there.
void place(const QString& folder, const QString& name, const QByteArray& bytes)
{
    const QString target = in(folder, name);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        throw KvrError(QStringLiteral("%1 is there already: another run made that version").arg(QDir::toNativeSeparators(target)));
    const QString temporary = target + QStringLiteral(".tmp");
    QFile::remove(temporary);
    if (const platform::OsError error = platform::writeNewFile(temporary, bytes))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(temporary), platform::describe(error)));
    if (const platform::OsError error = platform::replaceFile(temporary, target)) {
        QFile::remove(temporary);
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(target), platform::describe(error)));
    }
}

// Signs the new version with the root (and the new root when it moves) and
// places the signatures, then the file: a folder never shows an unsigned version.
void issue(const Roots& roots, keysfile::Keys next, const signing::SecretKey& root,
           const signing::SecretKey* newRoot)
{
    QDir().mkpath(roots.folder);
    next.made = QDateTime::fromSecsSinceEpoch(roots.now, Qt::UTC);
    next.expires = next.made.addDays(roots.validityDays);
    const QString name = keysfile::fileName(next.version);
    const QString draft = in(roots.folder, name + QStringLiteral(".draft"));
    QFile::remove(draft);
    if (const platform::OsError error = platform::writeNewFile(draft, keysfile::serialize(next)))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(draft), platform::describe(error)));
    struct Cleanup {
        QString file;
        ~Cleanup() { QFile::remove(file); }
    } cleanup{draft};
    place(roots.folder, keysfile::signatureName(next.version), signing::sign(draft, name, root, roots.now));
    if (newRoot)
        place(roots.folder, keysfile::newRootSignatureName(next.version), signing::sign(draft, name, *newRoot, roots.now));
    place(roots.folder, name, platform::readRegularFile(draft, keysfile::kMaxKeysFile).bytes);
    roots.say(QStringLiteral("%1 made (release keys: %2, revoked: %3, expires %4)")
                  .arg(name)
                  .arg(next.keys.size())
                  .arg(next.revoked.size())
                  .arg(next.expires.toString(Qt::ISODate)));
    QStringList copy{keysfile::signatureName(next.version)};
    if (newRoot)
        copy << keysfile::newRootSignatureName(next.version);
    copy << name;
    roots.say(QStringLiteral("Copy to the service first: %1").arg(copy.join(QStringLiteral(", "))));
}

// The root given must be the one the latest version names.
signing::SecretKey requireRoot(const Roots& roots, const keysfile::Keys& latest)
{
    signing::SecretKey root = signing::load(roots.rootFile, roots.rootPassword);
    if (keysfile::lineOf(root.publicKey()) != latest.root)
        throw KvrError(QStringLiteral("%1 is not the root %2 names: give the root in force")
                           .arg(QDir::toNativeSeparators(roots.rootFile), keysfile::fileName(latest.version)));
    return root;
}

keysfile::Keys requireLatest(const Roots& roots)
{
    const std::optional<keysfile::Keys> last = latest(roots.folder);
    if (!last)
        throw KvrError(QStringLiteral("%1 holds no keys file: make the first with --nova-chave")
                           .arg(QDir::toNativeSeparators(roots.folder)));
    return *last;
}

}  // namespace

std::optional<keysfile::Keys> latest(const QString& folder)
{
    const QString first = in(folder, keysfile::fileName(1));
    if (!QFileInfo::exists(first))
        return std::nullopt;
    // The first version keeps the root it is signed by: checked with its own.
    const platform::ReadResult read = platform::readRegularFile(first, keysfile::kMaxKeysFile);
    keysfile::Keys zero = keysfile::parse(read.bytes, keysfile::fileName(1));
    zero.version = 0;
    keysfile::Keys last = keysfile::follow(zero, first, in(folder, keysfile::signatureName(1)),
                                           in(folder, keysfile::newRootSignatureName(1)));
    while (QFileInfo::exists(in(folder, keysfile::fileName(last.version + 1))))
        last = keysfile::follow(last, in(folder, keysfile::fileName(last.version + 1)),
                                in(folder, keysfile::signatureName(last.version + 1)),
                                in(folder, keysfile::newRootSignatureName(last.version + 1)));
    return last;
}

void addKey(const Roots& roots, const QString& releasePublicFile, const QString& nextRootPublicFile)
{
    const QString key = lineOfFile(releasePublicFile);
    std::optional<keysfile::Keys> last = latest(roots.folder);
    keysfile::Keys next;
    std::optional<signing::SecretKey> root;
    if (!last) {
        if (nextRootPublicFile.isEmpty())
            throw KvrError(QStringLiteral("The first keys file needs the next root: give its public key with --proxima-raiz"));
        root.emplace(signing::load(roots.rootFile, roots.rootPassword));
        next.root = keysfile::lineOf(root->publicKey());
        next.nextRoot = keysfile::digestOf(lineOfFile(nextRootPublicFile));
        if (keysfile::lineOf(signing::loadPublic(nextRootPublicFile)) == next.root)
            throw KvrError(QStringLiteral("The next root must be another key than the root"));
    } else {
        if (!nextRootPublicFile.isEmpty())
            throw KvrError(QStringLiteral("--proxima-raiz goes with the first keys file or with --nova-raiz"));
        root.emplace(requireRoot(roots, *last));
        next = *last;
    }
    if (next.revoked.contains(key))
        throw KvrError(QStringLiteral("%1 was revoked: make a new release key").arg(QDir::toNativeSeparators(releasePublicFile)));
    if (next.keys.contains(key))
        throw KvrError(QStringLiteral("%1 is a release key already").arg(QDir::toNativeSeparators(releasePublicFile)));
    next.keys.append(key);
    next.version = last ? last->version + 1 : 1;
    issue(roots, next, *root, nullptr);
}

qint64 revokeKey(const Roots& roots, const QString& revokedPublicFile, const QString& fresh, qint64 serial)
{
    const keysfile::Keys last = requireLatest(roots);
    const signing::SecretKey root = requireRoot(roots, last);
    const QString revoked = lineOfFile(revokedPublicFile);
    // Run again after a stop: the version stands, what follows it is done again.
    if (last.revoked.contains(revoked) && last.keys.contains(fresh)) {
        roots.say(QStringLiteral("%1 revokes that key already").arg(keysfile::fileName(last.version)));
        return last.version;
    }
    if (!last.keys.contains(revoked))
        throw KvrError(QStringLiteral("%1 is not a release key of %2")
                           .arg(QDir::toNativeSeparators(revokedPublicFile), keysfile::fileName(last.version)));
    if (fresh == revoked || last.revoked.contains(fresh))
        throw KvrError(QStringLiteral("The key given with --chave is revoked: sign with another"));
    keysfile::Keys next = last;
    next.keys.removeAll(revoked);
    next.revoked.append(revoked);
    if (!next.keys.contains(fresh))
        next.keys.append(fresh);
    next.serial = serial;
    next.version = last.version + 1;
    issue(roots, next, root, nullptr);
    return next.version;
}

void moveToNextRoot(const Roots& roots, const QString& nextRootFile, const std::function<QByteArray()>& nextPassword,
                    const QString& afterPublicFile)
{
    const keysfile::Keys last = requireLatest(roots);
    const signing::SecretKey root = requireRoot(roots, last);
    const signing::SecretKey nextRoot = signing::load(nextRootFile, nextPassword);
    keysfile::Keys next = last;
    next.root = keysfile::lineOf(nextRoot.publicKey());
    if (keysfile::digestOf(next.root) != last.nextRoot)
        throw KvrError(QStringLiteral("%1 is not the next root %2 committed to")
                           .arg(QDir::toNativeSeparators(nextRootFile), keysfile::fileName(last.version)));
    next.nextRoot = keysfile::digestOf(lineOfFile(afterPublicFile));
    if (lineOfFile(afterPublicFile) == next.root)
        throw KvrError(QStringLiteral("The root after the next must be another key"));
    next.version = last.version + 1;
    issue(roots, next, root, &nextRoot);
}

void renew(const Roots& roots)
{
    const keysfile::Keys last = requireLatest(roots);
    const signing::SecretKey root = requireRoot(roots, last);
    keysfile::Keys next = last;
    next.version = last.version + 1;
    issue(roots, next, root, nullptr);
}

}  // namespace keyrotation
