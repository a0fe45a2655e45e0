#pragma once

#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

// The application's error box: the message with its full stop, the
// application title as caption, an error icon and an OK button.
class ErrorBox {
public:
    // The message as the box shows it: a full stop is added when the last
    // character sorts after '.'.
    static QString boxText(const QString& message);
    // The executable's file name up to its first full stop, every letter after
    // the first in lower case.
    static QString applicationTitle(const QString& executablePath);
    static QString applicationTitle();

    // Shows the message in a modal box and returns when the user closes it.
    // While a box is open, a further message replaces its text instead of
    // opening a second box, and this call returns at once.
    void show(QWidget* parent, const QString& message);
    // Closes the open box, if any.
    void dismiss();
    bool isOpen() const { return !box_.isNull(); }

private:
    QPointer<QMessageBox> box_;
};
