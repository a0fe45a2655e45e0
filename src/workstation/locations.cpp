#include "workstation/locations.h"

#include <QSysInfo>

QString Locations::workstationDir() const
{
    return joinPath(joinPath(packageDir, QStringLiteral("Versoes")), QString());
}

QString Locations::workstationFile(const QString& name) const
{
    return workstationDir() + name;
}

QString Locations::packagePath(const QString& version) const
{
    return joinPath(packageDir, packageFileName(version));
}

QString Locations::journalFile() const
{
    return joinPath(packageDir, QStringLiteral("AtualizaKVR.journal"));
}

QString Locations::computer() const
{
    return computerName.isEmpty() ? QSysInfo::machineHostName() : computerName;
}
