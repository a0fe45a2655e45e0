#include "base/paths.h"

#include <QRegularExpression>

QString packageFileName(const QString& version)
{
    return QStringLiteral("update_kvrv") + version + QStringLiteral(".7z");
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
        return folder + name;
    return folder + (folder.contains(QLatin1Char('\\')) ? QStringLiteral("\\") : QStringLiteral("/")) + name;
}

bool isPlainFileName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[/\\\\:\\x00-\\x1f\\x7f]"));
    return !name.isEmpty() && name.size() <= 255 && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !unsafe.match(name).hasMatch();
}
