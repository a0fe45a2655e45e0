#include "fetching/keychain.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "base/wholefile.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace fetching {
namespace {

// The package folder is never walked past this: decades of versions.
constexpr qint64 kMaxKept = 4096;

struct Files {
    QString json, signature, newRoot;
};

Files named(qint64 version)
{
    return {keysfile::fileName(version), keysfile::signatureName(version), keysfile::newRootSignatureName(version)};
}

}  // namespace

KeyChain::KeyChain(keysfile::Keys root, QString packageDir, QString floorFile)
    : root_(std::move(root)), dir_(std::move(packageDir)), floorFile_(std::move(floorFile)), current_(root_)
{
}

QString KeyChain::keptPath(const QString& name) const
{
    return joinPath(dir_, name);
}

void KeyChain::load()
{
    if (loaded_)
        return;
    loaded_ = true;
    current_ = root_;
    while (current_.version < kMaxKept) {
        const Files f = named(current_.version + 1);
        if (!QFileInfo::exists(keptPath(f.json)))
            break;
        try {
            current_ = keysfile::follow(current_, keptPath(f.json), keptPath(f.signature), keptPath(f.newRoot));
        } catch (const KvrError& e) {
            kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                          QStringLiteral("%1, kept in the package folder, is left aside: %2").arg(f.json, e.message()));
            break;
        }
    }
    readFloor();
}

namespace {
// A kept file's name must take a rename, or nothing is kept again.
void clearFolderAt(const QString& path)
{
    if (const QString said = wholefile::clearForReplace(path); !said.isEmpty())
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"), said);
}
}  // namespace

// Written whole by a rename, the file is one version and a line's end. One
// emptied, cut, replaced by anything else, or gone while versions are kept
// tells nothing: no release key is trusted until the service's keys file is
// walked again, since a version it names may revoke one kept here.
void KeyChain::readFloor()
{
    floor_ = 0;
    floorDamaged_ = false;
    const QFileInfo info(floorFile_);
    QString why;
    if (!info.exists() && !info.isSymLink()) {
        if (current_.version == 0)
            return;
        why = QStringLiteral("it is missing, though the package folder keeps %1").arg(keysfile::fileName(current_.version));
    } else {
        const platform::ReadResult read = platform::readRegularFile(floorFile_, 64);
        static const QRegularExpression number(QStringLiteral("^[0-9]{1,9}\n$"));
        if (!read.error && !read.notRegular && !read.tooLarge && number.match(QString::fromLatin1(read.bytes)).hasMatch()) {
            floor_ = read.bytes.trimmed().toLongLong();
            return;
        }
        why = read.notRegular ? QStringLiteral("it is not a plain file")
                              : QStringLiteral("it must hold the number of the last keys file accepted");
    }
    floorDamaged_ = true;
    kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                  QStringLiteral("\"%1\" is damaged (%2): no release key is trusted until the maker's keys file is "
                                 "walked again from the service")
                      .arg(QDir::toNativeSeparators(floorFile_), why));
}

const keysfile::Keys& KeyChain::current()
{
    load();
    return current_;
}

bool KeyChain::behind()
{
    load();
    return floorDamaged_ || current_.version < floor_;
}

QList<signature::PublicKey> KeyChain::releaseKeys()
{
    return behind() ? QList<signature::PublicKey>() : current_.releaseKeys();
}

bool KeyChain::revokes(const signature::KeyId& id)
{
    return current().revokes(id);
}

void KeyChain::keepFloor(qint64 version)
{
    floor_ = version;
    clearFolderAt(floorFile_);
    if (wholefile::replace(floorFile_, QByteArray::number(version) + '\n') != 0)
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("the keys file's version cannot be kept in \"%1\"")
                          .arg(QDir::toNativeSeparators(floorFile_)));
}

int KeyChain::walk(const Source& source, const Revoked& revoked)
{
    load();
    int taken = 0;
    for (; taken < keysfile::kMaxWalk; ++taken) {
        const Files f = named(current_.version + 1);
        const Files candidate{keptPath(f.json) + QStringLiteral(".new"), keptPath(f.signature) + QStringLiteral(".new"),
                              keptPath(f.newRoot) + QStringLiteral(".new")};
        struct Cleanup {
            const Files& c;
            ~Cleanup()
            {
                QFile::remove(c.json);
                QFile::remove(c.signature);
                QFile::remove(c.newRoot);
            }
        } cleanup{candidate};
        for (const QString& name : {f.json, f.signature, f.newRoot})
            clearFolderAt(keptPath(name));
        if (!source(f.json, candidate.json))
            break;
        if (!source(f.signature, candidate.signature))
            throw KvrError(QStringLiteral("The keys file %1 has no signature").arg(f.json));
        // Only a version that moves to a new root has the new root's
        // signature; nothing of the file is read before the old root's is checked.
        try {
            if (signature::verifyWithFile(candidate.json, f.json, candidate.signature,
                                          *signature::parseKeys(current_.root)) == signature::Verdict::Good &&
                keysfile::parse(platform::readRegularFile(candidate.json, keysfile::kMaxKeysFile).bytes, f.json).root !=
                    current_.root)
                source(f.newRoot, candidate.newRoot);
        } catch (const KvrError&) {  // follow says what is wrong with it
        }
        const keysfile::Keys next = keysfile::follow(current_, candidate.json, candidate.signature, candidate.newRoot);
        bool revokes = false;
        for (const QString& line : next.revoked)
            revokes = revokes || !current_.revoked.contains(line);
        // Before the version is kept, and once: a stop or a failed write in
        // between leaves the version to walk again, the reset with it; a
        // version walked to again after a cleaned package folder does not
        // lower the serial a second time.
        if (revokes && next.version > floor_)
            revoked(next.serial);
        // The signatures first, the file last: a stop between leaves the
        // version before in force, and the next walk takes this one again.
        const bool newRoot = QFileInfo::exists(candidate.newRoot);
        for (const auto& [from, to] : {std::pair{candidate.signature, f.signature}, std::pair{candidate.newRoot, f.newRoot},
                                       std::pair{candidate.json, f.json}}) {
            if (to == f.newRoot && !newRoot)
                continue;
            if (const platform::OsError error = platform::replaceFile(from, keptPath(to)))
                throw KvrError(QStringLiteral("The keys file cannot be kept in the package folder: \"%1\" cannot be "
                                              "replaced (%2)")
                                   .arg(QDir::toNativeSeparators(keptPath(to)), platform::describe(error)));
        }
        const keysfile::Keys before = std::exchange(current_, next);
        if (next.version > floor_ && !floorDamaged_)
            keepFloor(next.version);
        kvrlog::event(QStringLiteral("Download_VersaoSiteTorvalisk"),
                      QStringLiteral("%1 accepted (release keys: %2, revoked: %3%4)")
                          .arg(f.json)
                          .arg(next.keys.size())
                          .arg(next.revoked.size())
                          .arg(next.root != before.root ? QStringLiteral(", a new root") : QString()));
    }
    // The walk's end: the version in force is the source's latest.
    if (floorDamaged_) {
        floorDamaged_ = false;
        keepFloor(current_.version);
    }
    return taken;
}

QStringList KeyChain::keptFiles()
{
    load();
    QStringList files;
    for (qint64 v = 1; v <= current_.version; ++v) {
        const Files f = named(v);
        files << f.signature;
        if (QFileInfo::exists(keptPath(f.newRoot)))
            files << f.newRoot;
        files << f.json;
    }
    return files;
}

}  // namespace fetching
