#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The skin changes the look only: a Qt style sheet named after the skin in
// the skins folder. Without one, the default look stays.
namespace skin {

// Returns whether the skin was found and applied. The texts keep the fonts
// and colours sizeTexts gave them; a skin that would set the window's
// properties is not applied, and the log says so.
bool apply(QWidget& window, const QString& skinsDir, const QString& skinName);
// The skin applied only while the window can be seen, from its first show:
// its rules are kept for every widget of the window, which a minimized one
// shows none of. It changes colours and borders only, so no size depends on it.
void follow(QWidget& window, const QString& skinsDir, const QString& skinName, bool seen);

}  // namespace skin

namespace skin {

// The layout file gives a text's height in pixels as "textHeight", which its
// fonts cannot say: the texts get it, the labels their colour and the edit
// boxes their white, set on each widget. A style sheet of each widget's own
// would give it a style and rule caches of its own, kept all day in a
// minimized window.
void sizeTexts(QWidget& window);
// Fonts and colours the window names that this system may lack.
void installFontSubstitutes();
QColor desktopBackgroundColour();

}  // namespace skin
