#include "window/skin.h"

#include "base/saidonce.h"
#include "workstation/locations.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <array>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace skin {

namespace {
const char* const kTextHeight = "textHeight";
// A refused skin is said once, not at every show and restore of the window.
kvrlog::SaidOnce refusal;

// A family name as a style sheet's string.
QString quoted(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Whether a style sheet sets widgets' properties ("qproperty-"), escapes
// undone: the window's fields carry the update's state, which a skin may not
// change.
bool setsProperties(const QString& sheet)
{
    QString plain;
    for (qsizetype i = 0; i < sheet.size(); ++i) {
        if (sheet[i] != QLatin1Char('\\') || i + 1 == sheet.size()) {
            plain += sheet[i];
            continue;
        }
        qsizetype end = i + 1;
        while (end < sheet.size() && end < i + 7 && QStringLiteral("0123456789abcdefABCDEF").contains(sheet[end]))
            ++end;
        if (end == i + 1) {  // an escaped character stands for itself
            plain += sheet[++i];
            continue;
        }
        plain += QString::fromUcs4(std::array{char32_t(sheet.mid(i + 1, end - i - 1).toUInt(nullptr, 16))}.data(), 1);
        i = end < sheet.size() && sheet[end].isSpace() ? end : end - 1;
    }
    return plain.contains(QStringLiteral("qproperty"), Qt::CaseInsensitive);
}

// Rules that keep each text's font and colours, as sizeTexts set them, above
// a skin's: a skin may restyle the window's labels, whose places are fixed.
QString textRules(const QWidget& window)
{
    QString rules;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->property(kTextHeight).isValid() || widget->objectName().isEmpty())
            continue;
        const QFont font = widget->font();
        QString rule = QStringLiteral("\n%1#%2 { font: %3%4px %5;")
                           .arg(QString::fromLatin1(widget->metaObject()->className())
                                    .replace(QStringLiteral("::"), QStringLiteral("--")),
                                widget->objectName(), font.bold() ? QStringLiteral("bold ") : QString())
                           .arg(font.pixelSize())
                           .arg(quoted(font.family()));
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
    const QString skin = QString::fromUtf8(sheet.readAll());
    if (setsProperties(skin)) {
        refusal.say(QStringLiteral("skin"),
                    QStringLiteral("\"%1\" sets the window's properties, not only its look: it is not applied")
                        .arg(QDir::toNativeSeparators(sheet.fileName())));
        return false;
    }
    // On both sides: a skin cut short (a rule, comment or string left open)
    // swallows what follows it.
    const QString texts = textRules(window);
    window.setStyleSheet(texts + QLatin1Char('\n') + skin + QLatin1Char('\n') + texts);
    return true;
}

void follow(QWidget& window, const QString& skinsDir, const QString& skinName, bool seen)
{
    if (!seen && !window.styleSheet().isEmpty()) {
        window.setStyleSheet(QString());
        // Qt leaves the controls without a font of their own on the
        // application's font then: the window's is given again.
        const QFont own = window.font();
        window.setFont(QFont());
        window.setFont(own);
    } else if (seen && window.styleSheet().isEmpty())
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
        Q_ASSERT(height.toInt() > 0);  // a number of pixels in the layout file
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
