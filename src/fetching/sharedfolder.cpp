#include "fetching/sharedfolder.h"

#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "fetching/releaseindex.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <limits>

namespace sharedfolder {
namespace {

constexpr qint64 kLockBytes = 4096;

QString computerName()
{
    return QSysInfo::machineHostName();
}

QByteArray lockText()
{
    return "computer=" + computerName().toUtf8() + "\npid=" + QByteArray::number(QCoreApplication::applicationPid()) +
           "\ntime=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n';
}

// Where this process writes a file before renaming it into place.
QString temporaryFor(const QString& file)
{
    return QStringLiteral("%1.%2-%3.tmp").arg(file, computerName()).arg(QCoreApplication::applicationPid());
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

[[noreturn]] void fail(const QString& action, const QString& path, const QString& reason)
{
    throw KvrError(QStringLiteral("cannot %1 \"%2\": %3").arg(action, native(path), reason));
}

[[noreturn]] void fail(const QString& action, const QString& path, platform::OsError error)
{
    fail(action, path, platform::describe(error));
}

// What stands under a name, without following a link.
enum class Kind { Missing, Plain, Other };
Kind kindOf(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction())
        return Kind::Other;
    if (!info.exists())
        return Kind::Missing;
    return info.isFile() ? Kind::Plain : Kind::Other;
}

// Opens a plain file of the folder for reading; throws KvrError for anything else.
void openPlain(QFile& file, const QString& path, qint64 limit)
{
    const platform::Opened opened = platform::openRegularFile(file, path, limit);
    if (opened.notRegular)
        fail(QStringLiteral("read"), path, QStringLiteral("it is not a plain file (a folder, link, FIFO or device)"));
    if (opened.tooLarge)
        fail(QStringLiteral("read"), path, QStringLiteral("it is larger than %1 bytes").arg(limit));
    if (opened.error)
        fail(QStringLiteral("read"), path, opened.error);
}

void copyFlushed(const QString& from, const QString& to, qint64 limit)
{
    QFile source;
    openPlain(source, from, limit);
    QFile::remove(to);
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(QStringLiteral("write"), to, target.errorString());
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    for (qint64 n; (n = source.read(chunk.data(), chunk.size())) > 0;) {
        if ((copied += n) > limit)  // it grew while being copied
            fail(QStringLiteral("read"), from, QStringLiteral("it is larger than %1 bytes").arg(limit));
        if (target.write(chunk.constData(), n) != n)
            fail(QStringLiteral("write"), to, target.errorString());
    }
    if (source.error() != QFileDevice::NoError)
        fail(QStringLiteral("read"), from, source.errorString());
    if (!target.flush())
        fail(QStringLiteral("write"), to, target.errorString());
    if (const platform::OsError error = platform::flushToDisk(target))
        fail(QStringLiteral("write"), to, error);
    target.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
}

// Moves a file of this process to its name; a file there already stays.
void putInPlace(const QString& temporary, const QString& file)
{
    const platform::Outcome renamed = platform::renameNoReplace(temporary, file);
    if (renamed.error == 0)
        return;
    QFile::remove(temporary);
    if (renamed.exists)
        fail(QStringLiteral("rename to"), file, QStringLiteral("something else is there already"));
    fail(QStringLiteral("rename to"), file, renamed.error);
}

}  // namespace

bool Holder::isThisProcess() const
{
    return computer == computerName() && pid == QCoreApplication::applicationPid();
}

QString Holder::name() const
{
    if (!readable)
        return QStringLiteral("(an unreadable lock)");
    return computer.isEmpty() ? QStringLiteral("(a lock naming nobody)") : computer;
}

QString Folder::package(const QString& version) const
{
    return joinPath(path_, packageFileName(version));
}

QString Folder::signature(const QString& version) const
{
    return packagestore::signaturePath(package(version));
}

QString Folder::index() const
{
    return joinPath(path_, releaseindex::fileName());
}

QString Folder::indexSignature() const
{
    return joinPath(path_, releaseindex::signatureName());
}

QString Folder::lock(const QString& version) const
{
    return package(version) + QStringLiteral(".lock");
}

bool Folder::holds(const QString& version) const
{
    return kindOf(package(version)) == Kind::Plain && kindOf(signature(version)) == Kind::Plain;
}

QString Folder::wrongEntry(const QString& version) const
{
    for (const QString& name : {package(version), signature(version)})
        if (kindOf(name) == Kind::Other)
            return name;
    return {};
}

void Folder::copyOut(const QString& from, const QString& target, qint64 limit)
{
    try {
        copyFlushed(from, target, limit);
    } catch (const KvrError&) {
        QFile::remove(target);  // nothing half written stays
        throw;
    }
}

QByteArray Folder::peek(const QString& file, qint64 limit)
{
    QFile opened;
    if (platform::openRegularFile(opened, file, limit).error != 0 || !opened.isOpen())
        return {};
    return opened.read(limit);
}

bool Folder::tryLock(const QString& version, const QByteArray& text)
{
    const platform::Outcome made = platform::createExclusive(lock(version), text);
    if (made.error == 0)
        return true;
    if (made.exists)
        return false;
    fail(QStringLiteral("create"), lock(version), made.error);
}

std::optional<Holder> Folder::holder(const QString& version) const
{
    if (kindOf(lock(version)) == Kind::Missing)
        return std::nullopt;
    Holder h;
    QFile file;
    const platform::Opened opened = platform::openRegularFile(file, lock(version), kLockBytes);
    if (!file.isOpen()) {
        // Gone meanwhile: released.
        if (opened.error != 0 && kindOf(lock(version)) == Kind::Missing)
            return std::nullopt;
        h.readable = false;
        return h;
    }
    h.text = file.read(kLockBytes);
    for (const QByteArray& line : h.text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1)).trimmed();
        if (key == "computer")  // shown in the tooltip: one line of text
            h.computer = value.simplified().remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")));
        else if (key == "pid")
            h.pid = value.toLongLong();
    }
    return h;
}

std::optional<QByteArray> Folder::touch(const QString& version, const QByteArray& own, const QByteArray& text)
{
    if (kindOf(lock(version)) != Kind::Plain || peek(lock(version), kLockBytes) != own)
        return std::nullopt;
    // Written anew and renamed over it: a link put in its place is replaced,
    // never written through.
    const QString temporary = temporaryFor(lock(version));
    if (platform::writeNewFile(temporary, text) != 0 || platform::replaceFile(temporary, lock(version)) != 0) {
        QFile::remove(temporary);
        return own;  // touched next time
    }
    return text;
}

void Folder::unlock(const QString& version, const QByteArray& own)
{
    if (peek(lock(version), kLockBytes) == own)
        QFile::remove(lock(version));
}

bool Folder::takeOver(const QString& version, const Holder& gone, const QByteArray& text)
{
    // Renaming the lock away is one step only one workstation wins; the lock
    // renamed must still be the one seen gone, else it goes back.
    const QString aside = temporaryFor(lock(version));
    if (platform::renameNoReplace(lock(version), aside).error != 0)
        return false;
    if (kindOf(aside) != Kind::Plain || peek(aside, kLockBytes) != gone.text) {
        platform::renameNoReplace(aside, lock(version));
        QFile::remove(aside);
        return false;
    }
    QFile::remove(aside);
    return tryLock(version, text);
}

void Folder::removeFiles(const QString& version)
{
    for (const QString& file : {package(version), signature(version)})
        if (kindOf(file) == Kind::Plain && !QFile::remove(file))
            fail(QStringLiteral("remove"), file, QStringLiteral("the share refused it"));
}

void Folder::publish(const QString& version, const QString& localPackage, const QString& localSignature)
{
    // The signature first: a package is never there without one for long.
    const std::pair<QString, QString> files[] = {{localSignature, signature(version)}, {localPackage, package(version)}};
    for (const auto& [from, to] : files) {
        const QString temporary = temporaryFor(to);
        copyOut(from, temporary, std::numeric_limits<qint64>::max());
        putInPlace(temporary, to);
    }
}

void Folder::placeIndex(const QString& localIndex, const QString& localSignature)
{
    // Neighbours read the pair by its content and take it only when it verifies.
    const std::pair<QString, QString> files[] = {{localSignature, indexSignature()}, {localIndex, index()}};
    for (const auto& [from, to] : files) {
        const QString temporary = temporaryFor(to);
        copyOut(from, temporary, releaseindex::kMaxIndexFile);
        if (const platform::OsError error = platform::replaceFile(temporary, to)) {
            QFile::remove(temporary);
            fail(QStringLiteral("replace"), to, error);
        }
    }
}

void Folder::placeIfMissing(const QString& local, const QString& name)
{
    const QString to = joinPath(path_, name);
    const platform::ReadResult mine = platform::readRegularFile(local, releaseindex::kMaxIndexFile);
    if (mine.error || mine.notRegular || mine.tooLarge)
        return;
    if (peek(to, releaseindex::kMaxIndexFile) == mine.bytes)
        return;
    const QString temporary = temporaryFor(to);
    copyOut(local, temporary, releaseindex::kMaxIndexFile);
    if (const platform::OsError error = platform::replaceFile(temporary, to)) {
        QFile::remove(temporary);
        fail(QStringLiteral("replace"), to, error);
    }
}

void Folder::removeOtherVersions(const QStringList& keep, const QDateTime& folderNow, std::chrono::milliseconds fresh)
{
    static const QRegularExpression name(
        QStringLiteral("^update_kvrv(.+?)\\.7z(\\.minisig|\\.lock)?(\\..+-\\d+\\.tmp)?$"));
    const QDir dir(path_);
    for (const QString& file : dir.entryList(QDir::Files | QDir::System)) {
        const QRegularExpressionMatch m = name.match(file);
        if (!m.hasMatch() || keep.contains(m.captured(1)))
            continue;
        // A neighbour's lock or file under way stays while it changes.
        const bool live = m.captured(2) == QStringLiteral(".lock") || !m.captured(3).isEmpty();
        const QFileInfo info(dir.filePath(file));
        if (live && (!folderNow.isValid() || info.lastModified().msecsTo(folderNow) < fresh.count()))
            continue;
        QFile::remove(dir.filePath(file));
    }
}

// ---- Exchange ---------------------------------------------------------------

namespace {
QString facts(const QString& file)
{
    const QFileInfo info(file);
    return QStringLiteral("%1 %2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
}
}  // namespace

Exchange::Exchange(Folder folder, QString version, Rules rules, Hooks hooks)
    : folder_(std::move(folder)), version_(std::move(version)), rules_(rules), hooks_(std::move(hooks))
{
}

Exchange::~Exchange()
{
    if (locked_)  // the download failed: another workstation may try
        folder_.unlock(version_, own_);
}

bool Exchange::take()
{
    waiting_.start();
    awaited_.clear();
    for (int again = 0;;) {
        switch (fromPublication()) {
        case Next::Taken:
            return true;
        case Next::Download:
            return false;
        case Next::Again:  // the lock went as it was looked at: look once more at once, a few times
            if (++again <= 3)
                continue;
            [[fallthrough]];
        case Next::Wait:
            again = 0;
            hooks_.wait(holder_.value_or(Holder{}));
            break;
        }
    }
}

// A complete publication is taken when it is good.
Exchange::Next Exchange::fromPublication()
{
    return takePublication() ? Next::Taken : fromLock();
}

bool Exchange::takePublication()
{
    if (!folder_.holds(version_))
        return false;
    const QString seen = facts(folder_.package(version_)) + QLatin1Char(' ') + facts(folder_.signature(version_));
    if (seen == badSeen_)  // found bad as it is
        return false;
    try {
        hooks_.take();
    } catch (const KvrError& e) {
        badSeen_ = seen;
        hooks_.log(QStringLiteral("the shared folder's %1 is not used: %2").arg(packageFileName(version_), e.message()));
        return false;
    }
    if (!awaited_.isEmpty())
        hooks_.log(QStringLiteral("waited %1 s for %2 to download %3")
                       .arg(waiting_.elapsed() / 1000)
                       .arg(awaited_, packageFileName(version_)));
    return true;
}

// Nobody downloading: this workstation takes the lock and downloads.
Exchange::Next Exchange::fromLock()
{
    if (kindOf(folder_.lock(version_)) == Kind::Other) {
        trouble_ = QStringLiteral("\"%1\" is not a plain file (a folder, link, FIFO or device)")
                       .arg(native(folder_.lock(version_)));
        return Next::Download;
    }
    const QByteArray text = lockText();
    try {
        if (!folder_.tryLock(version_, text)) {
            const std::optional<Holder> holder = folder_.holder(version_);
            return holder ? fromHolder(*holder) : Next::Again;
        }
    } catch (const KvrError& e) {
        trouble_ = e.message();
        return Next::Download;
    }
    own_ = text;
    locked_ = true;
    // Published by another and released just before: nothing to download.
    if (takePublication()) {
        folder_.unlock(version_, own_);
        locked_ = false;
        return Next::Taken;
    }
    return holdLock();
}

// Another holds the lock: waited for, or taken over when it is gone.
Exchange::Next Exchange::fromHolder(const Holder& holder)
{
    if (holder.isThisProcess()) {
        own_ = holder.text;
        locked_ = true;
        return holdLock();
    }
    if (gone(holder)) {
        const QByteArray text = lockText();
        if (folder_.takeOver(version_, holder, text)) {
            hooks_.log(QStringLiteral("took over the shared folder's lock of %1, unchanged for %2 s")
                           .arg(holder.name())
                           .arg(watched_.elapsed() / 1000));
            own_ = text;
            locked_ = true;
            return holdLock();
        }
        return Next::Again;
    }
    if (std::chrono::milliseconds(waiting_.elapsed()) > rules_.longestWait) {
        hooks_.log(QStringLiteral("waited %1 s for %2 to download %3: downloading it here")
                       .arg(waiting_.elapsed() / 1000)
                       .arg(holder.name(), packageFileName(version_)));
        return Next::Download;
    }
    awaited_ = holder.name();
    holder_ = holder;
    return Next::Wait;
}

Exchange::Next Exchange::holdLock()
{
    touched_.start();
    const QString name = packageFileName(version_);
    // Something else than a plain file under the package's names: nothing
    // can be published there, and it is never taken.
    if (const QString wrong = folder_.wrongEntry(version_); !wrong.isEmpty()) {
        publishable_ = false;
        hooks_.log(QStringLiteral("the shared folder's \"%1\" is not a plain file (a folder, link, FIFO or device): "
                                  "not trusted, and %2 cannot be published there")
                       .arg(native(wrong), name));
        return Next::Download;
    }
    // With nobody publishing, one file without the other is left over: it
    // goes when this workstation publishes.
    const bool package = kindOf(folder_.package(version_)) == Kind::Plain;
    if (package != (kindOf(folder_.signature(version_)) == Kind::Plain) && badSeen_.isEmpty()) {
        badSeen_ = QStringLiteral("incomplete");
        hooks_.log(QStringLiteral("the shared folder's %1 is not used: %2")
                       .arg(name, package ? QStringLiteral("it has no signature")
                                          : QStringLiteral("its signature is there without it")));
    }
    return Next::Download;
}

bool Exchange::gone(const Holder& holder)
{
    // Only what this workstation sees change counts, by its own clock: the
    // time written in the lock is another computer's, and says nothing here.
    if (!watched_.isValid() || holder.text != watchedText_) {
        watchedText_ = holder.text;
        watched_.start();
    }
    return std::chrono::milliseconds(watched_.elapsed()) > rules_.stale;
}

void Exchange::touchIfDue()
{
    if (!locked_ || std::chrono::milliseconds(touched_.elapsed()) < rules_.touchEvery)
        return;
    touched_.start();
    if (const std::optional<QByteArray> now = folder_.touch(version_, own_, lockText())) {
        own_ = *now;
        return;
    }
    locked_ = false;
    hooks_.log(QStringLiteral("the shared folder's lock of %1 is no longer this workstation's: left alone")
                   .arg(packageFileName(version_)));
}

void Exchange::publish(const QString& package, const QString& signature, const QStringList& keep)
{
    if (!locked_)
        return;
    const QString name = packageFileName(version_);
    try {
        if (!publishable_)
            throw KvrError(QStringLiteral("something else than a plain file is under its name"));
        if (!badSeen_.isEmpty())
            folder_.removeFiles(version_);
        folder_.publish(version_, package, signature);
        hooks_.log(QStringLiteral("published %1 to the shared folder").arg(name));
        // The folder's own clock, from the lock just written, says what is fresh there.
        const std::optional<QByteArray> touched = folder_.touch(version_, own_, lockText());
        const bool rewritten = touched && *touched != own_;
        if (touched)
            own_ = *touched;
        folder_.removeOtherVersions(keep, rewritten ? QFileInfo(folder_.lock(version_)).lastModified() : QDateTime(),
                                    rules_.stale);
    } catch (const KvrError& e) {
        hooks_.log(QStringLiteral("%1 was not published to the shared folder: %2").arg(name, e.message()));
    }
    folder_.unlock(version_, own_);
    locked_ = false;
}

}  // namespace sharedfolder
