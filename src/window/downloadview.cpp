#include "window/downloadview.h"

#include "window/errorbox.h"

#include <QSystemTrayIcon>

DownloadView::DownloadView(QWidget& panel, QProgressBar& bar, QSystemTrayIcon& tray, std::function<void()> waitingShown,
                           std::function<void(const updating::Report&)> reportShown)
    : panel_(panel), bar_(bar), tray_(tray), waitingShown_(std::move(waitingShown)), reportShown_(std::move(reportShown))
{
}

void DownloadView::transferred(const QString& fileName, qint64 received, qint64 total)
{
    if (!progress_)
        progress_.emplace(panel_, bar_, tray_, ErrorBox::applicationTitle(), fileName);
    progress_->show(received, total);
}

void DownloadView::transferEnded()
{
    progress_.reset();
}

void DownloadView::waiting(const QString& computer, const QString& fileName)
{
    if (waitingShown_)
        waitingShown_();
    tray_.setToolTip(QStringLiteral("%1 - aguardando %2 baixar %3").arg(ErrorBox::applicationTitle(), computer, fileName));
}

void DownloadView::reported(const updating::Report& report)
{
    if (reportShown_)
        reportShown_(report);
}
