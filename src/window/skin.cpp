#include "window/skin.h"

#include "workstation/locations.h"

#include <QFile>
#include <QFont>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace skin {

bool apply(QWidget& window, const QString& skinsDir, const QString& skinName)
{
    if (skinsDir.isEmpty())
        return false;
    QFile sheet(joinPath(skinsDir, skinName + QStringLiteral(".qss")));
    if (!sheet.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    window.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}

void follow(QWidget& window, const QString& skinsDir, const QString& skinName, bool seen)
{
    if (!seen && !window.styleSheet().isEmpty())
        window.setStyleSheet(QString());
    else if (seen && window.styleSheet().isEmpty())
        apply(window, skinsDir, skinName);
}

}  // namespace skin

namespace skin {

void installFontSubstitutes()
{
    // Liberation Sans Narrow has the metrics of Arial Narrow.
    QFont::insertSubstitution(QStringLiteral("Arial Narrow"), QStringLiteral("Liberation Sans Narrow"));
    QFont::insertSubstitution(QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"));
}

QColor desktopBackgroundColour()
{
#ifdef Q_OS_WIN
    const DWORD c = GetSysColor(COLOR_BACKGROUND);
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
#else
    return QColor(0x3A, 0x6E, 0xA5);  // the classic Windows desktop blue
#endif
}

}  // namespace skin
