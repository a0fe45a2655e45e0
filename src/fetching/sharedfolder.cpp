#include "fetching/sharedfolder.h"

#include "fetching/packagestore.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

namespace sharedfolder {
namespace {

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

QString why(const QString& action, const QString& path, platform::OsError error)
{
    return QStringLiteral("cannot %1 \"%2\": %3").arg(action, QDir::toNativeSeparators(path), platform::describe(error));
}

QString problemWith(const char* action, const QFile& file)
{
    return QStringLiteral("cannot %1 \"%2\": %3")
        .arg(QLatin1String(action), QDir::toNativeSeparators(file.fileName()), file.errorString());
}

QString copyFlushed(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return problemWith("read", source);
    QFile::remove(to);
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return problemWith("write", target);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 n; (n = source.read(chunk.data(), chunk.size())) > 0;)
        if (target.write(chunk.constData(), n) != n)
            return problemWith("write", target);
    if (source.error() != QFileDevice::NoError)
        return problemWith("read", source);
    if (!target.flush())
        return problemWith("write", target);
    if (const platform::OsError error = platform::flushToDisk(target))
        return why(QStringLiteral("write"), to, error);
    target.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
    return {};
}

}  // namespace

bool Holder::isThisProcess() const
{
    return computer == computerName() && pid == QCoreApplication::applicationPid();
}

QString Folder::package(const QString& version) const
{
    return joinPath(path_, QStringLiteral("update_kvrv%1.7z").arg(version));
}

QString Folder::signature(const QString& version) const
{
    return packagestore::signaturePath(package(version));
}

QString Folder::lock(const QString& version) const
{
    return package(version) + QStringLiteral(".lock");
}

bool Folder::holds(const QString& version) const
{
    return QFileInfo(package(version)).isFile() && QFileInfo(signature(version)).isFile();
}

QString Folder::copyOut(const QString& from, const QString& target)
{
    const QString problem = copyFlushed(from, target);
    if (!problem.isEmpty())  // nothing half written stays
        QFile::remove(target);
    return problem;
}

QString Folder::tryLock(const QString& version, bool& taken)
{
    const platform::Outcome made = platform::createExclusive(lock(version), lockText());
    taken = made.error == 0;
    if (taken || made.exists)
        return {};
    return why(QStringLiteral("create"), lock(version), made.error);
}

std::optional<Holder> Folder::holder(const QString& version) const
{
    QFile file(lock(version));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Holder h;
    h.text = file.read(4096);
    for (const QByteArray& line : h.text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1)).trimmed();
        if (key == "computer")
            h.computer = value;
        else if (key == "pid")
            h.pid = value.toLongLong();
        else if (key == "time")
            h.time = QDateTime::fromString(value, Qt::ISODateWithMs);
    }
    return h;
}

void Folder::touch(const QString& version)
{
    QFile file(lock(version));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::ExistingOnly))
        file.write(lockText());
}

void Folder::unlock(const QString& version)
{
    QFile::remove(lock(version));
}

bool Folder::takeOver(const QString& version, const Holder& gone)
{
    // Renaming the lock away is one step only one workstation wins; the lock
    // renamed must still be the one seen gone, else it goes back.
    const QString aside = temporaryFor(lock(version));
    if (platform::renameNoReplace(lock(version), aside).error != 0)
        return false;
    QFile moved(aside);
    const QByteArray text = moved.open(QIODevice::ReadOnly) ? moved.read(4096) : QByteArray();
    moved.close();
    if (text != gone.text) {
        platform::renameNoReplace(aside, lock(version));
        QFile::remove(aside);
        return false;
    }
    QFile::remove(aside);
    bool taken = false;
    return tryLock(version, taken).isEmpty() && taken;
}

QString Folder::removeFiles(const QString& version)
{
    for (const QString& file : {package(version), signature(version)})
        if (QFileInfo::exists(file) && !QFile::remove(file))
            return QStringLiteral("cannot remove \"%1\"").arg(QDir::toNativeSeparators(file));
    return {};
}

QString Folder::publish(const QString& version, const QString& localPackage, const QString& localSignature)
{
    // The signature first: a package is never there without one for long.
    const std::pair<QString, QString> files[] = {{localSignature, signature(version)}, {localPackage, package(version)}};
    for (const auto& [from, to] : files) {
        const QString temporary = temporaryFor(to);
        if (QString problem = copyOut(from, temporary); !problem.isEmpty())
            return problem;
        const platform::Outcome renamed = platform::renameNoReplace(temporary, to);
        if (renamed.error != 0)
            QFile::remove(temporary);
        if (renamed.error != 0 && !renamed.exists)
            return why(QStringLiteral("rename to"), to, renamed.error);
    }
    return {};
}

void Folder::removeOtherVersions(const QStringList& keep)
{
    static const QRegularExpression name(
        QStringLiteral("^update_kvrv(.+?)\\.7z(\\.minisig|\\.lock)?(\\..+-\\d+\\.tmp)?$"));
    const QStringList files = QDir(path_).entryList(QDir::Files);
    for (const QString& file : files) {
        const QRegularExpressionMatch m = name.match(file);
        if (m.hasMatch() && !keep.contains(m.captured(1)))
            QFile::remove(QDir(path_).filePath(file));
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
        folder_.unlock(version_);
}

bool Exchange::take()
{
    QElapsedTimer waiting;
    waiting.start();
    int unreadable = 0;
    QString awaited;  // the computer this workstation waited for
    // The folder's files, unless they were found bad as they are.
    const auto published = [&] {
        if (!folder_.holds(version_))
            return false;
        const QString seen = facts(folder_.package(version_)) + QLatin1Char(' ') + facts(folder_.signature(version_));
        if (seen == badSeen_)
            return false;
        const QString bad = hooks_.take();
        if (bad.isEmpty()) {
            if (!awaited.isEmpty())
                hooks_.log(QStringLiteral("waited %1 s for %2 to download update_kvrv%3.7z")
                               .arg(waiting.elapsed() / 1000)
                               .arg(awaited, version_));
            return true;
        }
        badSeen_ = seen;
        hooks_.log(QStringLiteral("the shared folder's update_kvrv%1.7z is not used: %2").arg(version_, bad));
        return false;
    };
    for (;;) {
        if (published())
            return true;
        bool taken = false;
        trouble_ = folder_.tryLock(version_, taken);
        if (!trouble_.isEmpty())
            return false;
        if (taken) {
            // Published by another and released just before: nothing to download.
            if (published()) {
                folder_.unlock(version_);
                return true;
            }
            holdLock();
            return false;
        }
        const std::optional<Holder> holder = folder_.holder(version_);
        if (!holder) {  // released meanwhile, or a lock this workstation cannot read
            if (++unreadable > 3) {
                trouble_ = QStringLiteral("cannot read \"%1\"").arg(QDir::toNativeSeparators(folder_.lock(version_)));
                return false;
            }
            continue;
        }
        if (holder->isThisProcess() || (gone(*holder) && folder_.takeOver(version_, *holder))) {
            if (!holder->isThisProcess())
                hooks_.log(QStringLiteral("took over the shared folder's lock of %1, untouched since %2")
                               .arg(holder->computer, holder->time.toString(Qt::ISODate)));
            holdLock();
            return false;
        }
        if (std::chrono::milliseconds(waiting.elapsed()) > rules_.longestWait) {
            hooks_.log(QStringLiteral("waited %1 s for %2 to download update_kvrv%3.7z: downloading it here")
                           .arg(waiting.elapsed() / 1000)
                           .arg(holder->computer, version_));
            return false;
        }
        awaited = holder->computer;
        hooks_.wait(*holder);
    }
}

void Exchange::holdLock()
{
    locked_ = true;
    touched_.start();
    // With nobody publishing, one file without the other is left over: it
    // goes when this workstation publishes.
    const bool package = QFileInfo::exists(folder_.package(version_));
    if (package != QFileInfo::exists(folder_.signature(version_)) && badSeen_.isEmpty()) {
        badSeen_ = QStringLiteral("incomplete");
        hooks_.log(QStringLiteral("the shared folder's update_kvrv%1.7z is not used: %2")
                       .arg(version_, package ? QStringLiteral("it has no signature")
                                              : QStringLiteral("its signature is there without it")));
    }
}

bool Exchange::gone(const Holder& holder)
{
    if (holder.text != watchedText_) {
        watchedText_ = holder.text;
        watched_.start();
    }
    const auto stale = std::chrono::duration_cast<std::chrono::milliseconds>(rules_.stale);
    const bool oldByItsTime =
        !holder.time.isValid() || holder.time.msecsTo(QDateTime::currentDateTimeUtc()) > stale.count();
    return oldByItsTime || std::chrono::milliseconds(watched_.elapsed()) > stale;
}

void Exchange::touchIfDue()
{
    if (locked_ && std::chrono::milliseconds(touched_.elapsed()) >= rules_.touchEvery) {
        folder_.touch(version_);
        touched_.start();
    }
}

void Exchange::publish(const QString& package, const QString& signature, const QStringList& keep)
{
    if (!locked_)
        return;
    QString problem = badSeen_.isEmpty() ? QString() : folder_.removeFiles(version_);
    if (problem.isEmpty())
        problem = folder_.publish(version_, package, signature);
    if (problem.isEmpty()) {
        hooks_.log(QStringLiteral("published update_kvrv%1.7z to the shared folder").arg(version_));
        folder_.removeOtherVersions(keep);
    } else {
        hooks_.log(QStringLiteral("update_kvrv%1.7z was not published to the shared folder: %2").arg(version_, problem));
    }
    folder_.unlock(version_);
    locked_ = false;
}

}  // namespace sharedfolder
