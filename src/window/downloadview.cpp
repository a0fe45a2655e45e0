#include "window/downloadview.h"

#include "window/errorbox.h"

#include <QProgressBar>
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

void DownloadView::watching(const QString& text, int done)
{
    if (!toolTipBefore_) {
        toolTipBefore_ = tray_.toolTip();
        formatBefore_ = bar_.format();
        panel_.show();
    }
    tray_.setToolTip(ErrorBox::applicationTitle() + QStringLiteral(" - ") + text);
    bar_.setFormat(text);
    bar_.setValue(done < 0 ? 0 : done);
    // Painted now: no message is dispatched while the cycle waits.
    if (!panel_.window()->isMinimized())
        panel_.repaint();
}

DownloadView::~DownloadView()
{
    if (!toolTipBefore_)
        return;
    bar_.setFormat(formatBefore_);
    panel_.hide();
    tray_.setToolTip(*toolTipBefore_);
}
