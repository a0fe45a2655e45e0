#include "installing/record.h"

#include "base/wholefile.h"
#include "installing/layout.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace installation::record {
namespace {

constexpr qint64 kMaxRecordBytes = 4 << 20;

// "package <identity>", "release <version>" when known, then
// "<size>\t<time in ms>\t<name>" a file: names hold no control characters,
// so a tab ends the fields before them.
QString lineOf(const QFileInfo& file, const QString& name)
{
    return QStringLiteral("%1\t%2\t%3").arg(file.size()).arg(file.lastModified().toMSecsSinceEpoch()).arg(name);
}

QStringList load(const QString& folder)
{
    const platform::ReadResult read = platform::readRegularFile(Layout(folder).record, kMaxRecordBytes);
    if (read.error || read.notRegular || read.tooLarge)
        return {};
    return QString::fromUtf8(read.bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

const QString kPackage = QStringLiteral("package ");
const QString kRelease = QStringLiteral("release ");

}  // namespace

void save(const QString& folder, const Installed& installed, const QList<File>& files)
{
    const Layout l(folder);
    QStringList lines{kPackage + installed.identity};
    if (!installed.release.isEmpty())
        lines << kRelease + installed.release;
    for (const File& file : files)
        lines << lineOf(QFileInfo(l.installed(file.name)), file.name);
    // Written beside and renamed, so a record is whole or absent.
    if (wholefile::replace(l.record, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) != 0)
        QFile::remove(l.record);  // no record: the next run installs again, nothing worse
}

QString identity(const QString& folder)
{
    const QStringList lines = load(folder);
    if (lines.isEmpty() || !lines.first().startsWith(kPackage))
        return QString();
    return lines.first().mid(kPackage.size());
}

QString release(const QString& folder)
{
    const QStringList lines = load(folder);
    return lines.size() > 1 && lines[1].startsWith(kRelease) ? lines[1].mid(kRelease.size()) : QString();
}

QStringList names(const QString& folder)
{
    const QStringList lines = load(folder);
    QStringList names;
    if (lines.isEmpty() || !lines.first().startsWith(kPackage))
        return names;
    for (qsizetype i = lines.size() > 1 && lines[1].startsWith(kRelease) ? 2 : 1; i < lines.size(); ++i)
        if (const QString name = lines[i].section(QLatin1Char('\t'), 2); isPlainFileName(name))
            names << name;  // a line edited by hand never names a file outside the folder
    return names;
}

bool matches(const QString& folder, const QString& identity)
{
    const QStringList lines = load(folder);
    if (identity.isEmpty() || lines.size() < 2 || lines.first() != kPackage + identity)
        return false;
    const Layout l(folder);
    for (qsizetype i = lines[1].startsWith(kRelease) ? 2 : 1; i < lines.size(); ++i) {
        const QString name = lines[i].section(QLatin1Char('\t'), 2);
        const QFileInfo installed(l.installed(name));
        if (name.isEmpty() || !installed.isFile() || installed.isSymLink() || lineOf(installed, name) != lines[i])
            return false;
    }
    return true;
}

}  // namespace installation::record
