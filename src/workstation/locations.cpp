#include "workstation/locations.h"


#include <QDir>
#include <QRegularExpression>

namespace {
QString separatorOf(const QString& folder)
{
    return folder.contains(QLatin1Char('\\')) ? QStringLiteral("\\") : QStringLiteral("/");
}
}  // namespace

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
        return folder + name;
    return folder + separatorOf(folder) + name;
}

QString Locations::workstationDir() const
{
    return joinPath(packageDir, QStringLiteral("Versoes")) + separatorOf(packageDir);
}

QString Locations::workstationFile(const QString& name) const
{
    return workstationDir() + name;
}

QString Locations::packagePath(const QString& version) const
{
    return joinPath(packageDir, packageFileName(version));
}

QString packageFileName(const QString& version)
{
    return QStringLiteral("update_kvrv") + version + QStringLiteral(".7z");
}

QString Locations::journalFile() const
{
    return joinPath(packageDir, QStringLiteral("AtualizaKVR.journal"));
}

bool isPlainFileName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[/\\\\:\\x00-\\x1f\\x7f]"));
    return !name.isEmpty() && name.size() <= 255 && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !unsafe.match(name).hasMatch();
}
