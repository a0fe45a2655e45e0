#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The skin changes the look only: a Qt style sheet named after the skin in
// the skins folder. Without one, the default look stays.
namespace skin {

// Returns whether the skin was found and applied.
bool apply(QWidget& window, const QString& skinsDir, const QString& skinName);

}  // namespace skin

namespace skin {

// Fonts and colours the window names that this system may lack.
void installFontSubstitutes();
QColor desktopBackgroundColour();

}  // namespace skin
