#include "window/skin.h"

#include "workstation/locations.h"

#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace skin {

namespace {
const char* const kTextHeight = "textHeight";

// Rules that keep each text's font and colours, as sizeTexts set them, above
// a skin's: a skin may restyle the window's labels, whose places are fixed.
QString textRules(const QWidget& window)
{
    QString rules;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->property(kTextHeight).isValid())
            continue;
        const QFont font = widget->font();
        QString rule = QStringLiteral("\n%1#%2 { font: %3%4px \"%5\";")
                           .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                                font.bold() ? QStringLiteral("bold ") : QString())
                           .arg(font.pixelSize())
                           .arg(font.family());
        if (qobject_cast<const QLabel*>(widget))
            rule += QStringLiteral(" color: %1;").arg(widget->palette().color(QPalette::WindowText).name());
        else if (qobject_cast<const QLineEdit*>(widget))
            rule += QStringLiteral(" background-color: %1;").arg(widget->palette().color(QPalette::Base).name());
        rules += rule + QStringLiteral(" }");
    }
    return rules;
}
}  // namespace

bool apply(QWidget& window, const QString& skinsDir, const QString& skinName)
{
    if (skinsDir.isEmpty())
        return false;
    QFile sheet(joinPath(skinsDir, skinName + QStringLiteral(".qss")));
    if (!sheet.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    window.setStyleSheet(QString::fromUtf8(sheet.readAll()) + textRules(window));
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

void sizeTexts(QWidget& window)
{
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        const QVariant height = widget->property(kTextHeight);
        if (!height.isValid())
            continue;
        QFont font = widget->font();
        font.setPixelSize(height.toInt());
        widget->setFont(font);
        QPalette colours = widget->palette();
        if (qobject_cast<QLabel*>(widget))
            colours.setColor(QPalette::WindowText, QColor(18, 18, 18));
        else if (qobject_cast<QLineEdit*>(widget))
            colours.setColor(QPalette::Base, Qt::white);
        widget->setPalette(colours);
    }
}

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
