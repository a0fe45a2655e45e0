#include "publishing/keyrotation.h"

#include "base/kvrerror.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "publishing/publication.h"
#include "publishing/signing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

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

void reach(const Roots& roots, const QString& moment)
{
    if (roots.reached)
        roots.reached(moment);
}

// Written whole under a temporary name and renamed: never over a version there.
void place(const Roots& roots, const QString& name, const QByteArray& bytes)
{
    const QString& folder = roots.folder;
    const QString target = in(folder, name);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        throw KvrError(QStringLiteral("%1 is there already: another run made that version").arg(QDir::toNativeSeparators(target)));
    const QString temporary = target + QStringLiteral(".tmp");
    QFile::remove(temporary);
    if (const platform::OsError error = platform::writeNewFile(temporary, bytes))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(temporary), platform::describe(error)));
    reach(roots, temporary);
    if (const platform::OsError error = platform::replaceFile(temporary, target)) {
        QFile::remove(temporary);
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(target), platform::describe(error)));
    }
    reach(roots, target);
}

// Signs the new version with the root (and the new root when it moves) and
// places the signatures, then the file: a folder never shows an unsigned version.
void issue(const Roots& roots, keysfile::Keys next, const signing::SecretKey& root,
           const signing::SecretKey* newRoot)
{
    const QDateTime before = next.made;
    next.made = QDateTime::fromSecsSinceEpoch(roots.now, Qt::UTC);
    next.expires = next.made.addDays(roots.validityDays);
    // A clock set back makes a version the workstations may take as expired.
    if (before.isValid() && next.made < before)
        roots.say(QStringLiteral("Warning: this computer's clock (%1) is before the time %2 was made (%3): the new "
                                 "version expires on %4; if the clock is wrong, set it right and run --renovar-chaves")
                      .arg(next.made.toString(Qt::ISODate), keysfile::fileName(next.version - 1),
                           before.toString(Qt::ISODate), next.expires.toString(Qt::ISODate)));
    const QString name = keysfile::fileName(next.version);
    const QString draft = in(roots.folder, name + QStringLiteral(".draft"));
    QFile::remove(draft);
    if (const platform::OsError error = platform::writeNewFile(draft, keysfile::serialize(next)))
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(draft), platform::describe(error)));
    struct Cleanup {
        QString file;
        ~Cleanup() { QFile::remove(file); }
    } cleanup{draft};
    reach(roots, draft);
    place(roots, keysfile::signatureName(next.version), signing::sign(draft, name, root, roots.now));
    if (newRoot)
        place(roots, keysfile::newRootSignatureName(next.version), signing::sign(draft, name, *newRoot, roots.now));
    place(roots, name, platform::readRegularFile(draft, keysfile::kMaxKeysFile).bytes);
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

// The folder for one command: locked, and cleared of what a stopped run
// left after the last version in place. Its file goes in last, so a version
// without it was never complete; its signatures alone trust nothing.
std::unique_ptr<QLockFile> take(const Roots& roots)
{
    std::unique_ptr<QLockFile> lock = publication::lockFolder(roots.folder);
    qint64 after = 1;
    while (QFileInfo::exists(in(roots.folder, keysfile::fileName(after))))
        ++after;
    const QString name = keysfile::fileName(after);
    QStringList removed;
    for (const QString& left : {keysfile::signatureName(after), keysfile::newRootSignatureName(after)})
        for (const QString& file : {left, left + QStringLiteral(".tmp")})
            if (QFileInfo::exists(in(roots.folder, file)) || QFileInfo(in(roots.folder, file)).isSymLink()) {
                if (!QFile::remove(in(roots.folder, file)))
                    throw KvrError(QStringLiteral("%1, left by a run stopped before its end, cannot be removed: "
                                                  "remove it")
                                       .arg(QDir::toNativeSeparators(in(roots.folder, file))));
                removed << file;
            }
    // A stop after the last version's file went in leaves only its draft.
    for (const QString& file : {keysfile::fileName(after - 1) + QStringLiteral(".draft"), name + QStringLiteral(".draft"),
                                name + QStringLiteral(".tmp")})
        QFile::remove(in(roots.folder, file));
    if (!removed.isEmpty())
        roots.say(QStringLiteral("A run stopped before %1 was in place is undone: removed %2; if they were copied to "
                                 "the service, copy the new ones over them")
                      .arg(name, removed.join(QStringLiteral(", "))));
    return lock;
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
    const std::unique_ptr<QLockFile> lock = take(roots);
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

qint64 revokeKey(const Roots& roots, const QString& revokedPublicFile, const QString& fresh,
                 const std::function<qint64()>& publishedSerial)
{
    const std::unique_ptr<QLockFile> lock = take(roots);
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
    next.serial = publishedSerial();
    next.version = last.version + 1;
    issue(roots, next, root, nullptr);
    return next.version;
}

void moveToNextRoot(const Roots& roots, const QString& nextRootFile, const std::function<QByteArray()>& nextPassword,
                    const QString& afterPublicFile)
{
    const std::unique_ptr<QLockFile> lock = take(roots);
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
    const std::unique_ptr<QLockFile> lock = take(roots);
    const keysfile::Keys last = requireLatest(roots);
    const signing::SecretKey root = requireRoot(roots, last);
    keysfile::Keys next = last;
    next.version = last.version + 1;
    issue(roots, next, root, nullptr);
}

}  // namespace keyrotation
