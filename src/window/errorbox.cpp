#include "window/errorbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

QString ErrorBox::boxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ErrorBox::applicationTitle(const QString& executablePath)
{
    const QString name = QFileInfo(executablePath).fileName().section(QLatin1Char('.'), 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

QString ErrorBox::applicationTitle()
{
    return applicationTitle(QCoreApplication::applicationFilePath());
}

void ErrorBox::show(QWidget* parent, const QString& message)
{
    if (box_) {
        box_->setText(boxText(message));
        return;
    }
    QMessageBox box(QMessageBox::Critical, applicationTitle(), boxText(message), QMessageBox::Ok, parent);
    // What a server, a share or the maker wrote is shown as it is, never as markup.
    box.setTextFormat(Qt::PlainText);
    box_ = &box;
    box.exec();
}

void ErrorBox::dismiss()
{
    if (box_)
        box_->done(QMessageBox::Ok);
}
