#include "fetching/packagestore.h"

#include "base/filehash.h"
#include "fetching/validators.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace packagestore {

QString validatorsPath(const QString& file)
{
    return file + QStringLiteral(".validators");
}

QString signaturePath(const QString& package)
{
    return package + QStringLiteral(".minisig");
}

QString pendingSignaturePath(const QString& package)
{
    return signaturePath(package) + QStringLiteral(".new");
}

QString partPath(const QString& file)
{
    return file + QStringLiteral(".part");
}

QString identity(const QString& package)
{
    const QFileInfo info(package);
    const Validators kept = Validators::load(validatorsPath(package));
    if (!kept.strongEtag().isEmpty() && kept.total == info.size())
        return QStringLiteral("etag %1 size %2 modified %3")
            .arg(QString::fromLatin1(kept.etag))
            .arg(info.size())
            .arg(info.lastModified().toMSecsSinceEpoch());
    // A package taken from a shared folder has no validators; the signature
    // kept for it vouched for it, and tells it apart as well.
    if (QFile signature(signaturePath(package)); info.isFile() && signature.open(QIODevice::ReadOnly))
        return QStringLiteral("signature %1 size %2 modified %3")
            .arg(QString::fromLatin1(filehash::sha256OfBytes(signature.read(1 << 16))))
            .arg(info.size())
            .arg(info.lastModified().toMSecsSinceEpoch());
    const std::optional<QByteArray> sha256 = filehash::sha256(package);
    return sha256 ? QStringLiteral("sha256 ") + QString::fromLatin1(*sha256) : QString();
}

QString refusalPath(const QString& package)
{
    return package + QStringLiteral(".refused");
}

void saveRefusal(const QString& package, const Validators& body, const QByteArray& basis, const QString& reason)
{
    QFile::remove(refusalPath(package));
    if (body.strongEtag().isEmpty() || body.total < 0)
        return;
    QFile file(refusalPath(package));
    if (file.open(QIODevice::WriteOnly))
        file.write("ETag: " + body.etag + "\nContent-Length: " + QByteArray::number(body.total) +
                   "\nBasis: " + basis.toHex() + "\nReason: " + reason.simplified().toUtf8() + '\n');
}

std::optional<Refusal> refusal(const QString& package, const QByteArray& basis)
{
    QFile file(refusalPath(package));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Refusal kept;
    for (const QByteArray& line : file.read(8192).split('\n')) {
        if (line.startsWith("ETag: "))
            kept.etag = line.mid(6);
        else if (line.startsWith("Content-Length: "))
            kept.total = line.mid(16).toLongLong();
        else if (line.startsWith("Basis: "))
            kept.basis = QByteArray::fromHex(line.mid(7));
        else if (line.startsWith("Reason: "))
            kept.reason = QString::fromUtf8(line.mid(8));
    }
    if (kept.etag.isEmpty() || kept.total < 0 || kept.basis != basis)
        return std::nullopt;
    return kept;
}

void refuse(const QString& package, const QByteArray& basis, const QString& reason)
{
    const Validators body = Validators::load(validatorsPath(package));
    const bool describesIt = body.total >= 0 && body.total == QFileInfo(package).size();
    remove(package);
    if (describesIt)
        saveRefusal(package, body, basis, reason);
}

void remove(const QString& package)
{
    for (const QString& file : {package, signaturePath(package), pendingSignaturePath(package)})
        for (const QString& kept : {file, partPath(file)}) {
            QFile::remove(kept);
            QFile::remove(validatorsPath(kept));
        }
}

void removeOtherParts(const QString& package)
{
    // Also the uniquely named part files older builds could leave behind,
    // and what was refused of other versions.
    static const QRegularExpression partName(QStringLiteral(
        "^update_kvrv.*\\.7z((\\.minisig\\.new)?\\.part([0-9a-z]*|\\.validators)|\\.refused)$"));
    const QFileInfo info(package);
    QStringList keep{QFileInfo(refusalPath(package)).fileName()};
    for (const QString& file : {package, pendingSignaturePath(package)})
        keep << QFileInfo(partPath(file)).fileName() << QFileInfo(validatorsPath(partPath(file))).fileName();
    const QDir folder = info.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::System | QDir::Hidden))
        if (partName.match(name).hasMatch() && !keep.contains(name))
            QFile::remove(folder.filePath(name));
}

}  // namespace packagestore
