#include "publishing/history.h"

#include "base/jsonfield.h"
#include "base/kvrerror.h"
#include "base/version.h"
#include "platform/platform.h"

#include <QDir>
#include <QSaveFile>

namespace history {
namespace {

// A line a version: no history comes near it.
constexpr qint64 kMaxFile = 16 << 20;

[[noreturn]] void notAHistory(const QString& file, const QString& why)
{
    throw KvrError(QStringLiteral("%1 is not the publisher's history (%2): put back the one this folder had, or "
                                  "remove it to start one from the index")
                       .arg(QDir::toNativeSeparators(file), why));
}

}  // namespace

QString fileName()
{
    return QStringLiteral(".atualizakvr-publicar-history");
}

const QByteArray* History::sha256(const QString& version) const
{
    const qsizetype at = rank(version);
    return at < 0 ? nullptr : &versions[at].second;
}

qsizetype History::rank(const QString& version) const
{
    for (qsizetype i = 0; i < versions.size(); ++i)
        if (versions[i].first == version)
            return i;
    return -1;
}

void History::add(const QString& version, const QByteArray& sha256)
{
    if (rank(version) < 0)
        versions.append({version, sha256});
}

std::optional<History> load(const QString& file)
{
    const platform::ReadResult read = platform::readRegularFile(file, kMaxFile);
    if (read.error && platform::classify(read.error, file) == platform::FileError::NotFound)
        return std::nullopt;
    if (read.error || read.notRegular || read.tooLarge)
        throw KvrError(QStringLiteral("%1 cannot be read as the publisher's history").arg(QDir::toNativeSeparators(file)));
    QList<QByteArray> lines = read.bytes.split('\n');
    if (lines.isEmpty() || !lines.takeLast().isEmpty())
        notAHistory(file, QStringLiteral("it does not end with a whole line"));
    History h;
    const QList<QByteArray> first = lines.value(0).split(' ');
    bool number = false;
    h.serial = first.value(1).toLongLong(&number);
    h.index = first.value(2);
    if ((first.size() != 2 && first.size() != 3) || first[0] != "serial" || !number || h.serial < 0 ||
        h.serial > jsonfield::kMaxWholeNumber || (first.size() == 3 && !jsonfield::isSha256(QString::fromLatin1(h.index))))
        notAHistory(file, QStringLiteral("its first line is no serial"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QString version = QString::fromLatin1(fields.value(0));
        if (fields.size() != 2 || version.isEmpty() || !version::isSafe(version) ||
            !jsonfield::isSha256(QString::fromLatin1(fields[1])) || h.rank(version) >= 0)
            notAHistory(file, QStringLiteral("line %1 is not a version and its SHA-256").arg(i + 1));
        h.versions.append({version, fields[1]});
    }
    return h;
}

void save(const History& history, const QString& file)
{
    QByteArray text = "serial " + QByteArray::number(history.serial) +
                      (history.index.isEmpty() ? QByteArray() : ' ' + history.index) + '\n';
    for (const auto& [version, sha256] : history.versions)
        text += version.toLatin1() + ' ' + sha256 + '\n';
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(file), out.errorString()));
}

}  // namespace history
