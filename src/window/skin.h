#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The skin changes the look only: a Qt style sheet named after the skin in
// the skins folder. Without one, the default look stays.
namespace skin {

// Returns whether the skin was found and applied.
bool apply(QWidget& window, const QString& skinsDir, const QString& skinName);
// The skin applied only while the window can be seen, from its first show:
// its rules are kept for every widget of the window, which a minimized one
// shows none of. It changes colours and borders only, so no size depends on it.
void follow(QWidget& window, const QString& skinsDir, const QString& skinName, bool seen);

}  // namespace skin

namespace skin {

// Fonts and colours the window names that this system may lack.
void installFontSubstitutes();
QColor desktopBackgroundColour();

}  // namespace skin
