#pragma once

#include "updating/watcher.h"
#include "window/transferprogress.h"

#include <functional>
#include <optional>

class QProgressBar;
class QSystemTrayIcon;
class QWidget;

// The update as the window shows it: the package's transfer in the
// progress panel and the tray icon's tooltip, the wait for another
// workstation in the tooltip and the workstation's row, the cycle's own
// waits (the site's trial, the watch of the started program) in the panel's
// bar and the tooltip, and the cycle's report for that row.
class DownloadView : public updating::Watcher {
public:
    DownloadView(QWidget& panel, QProgressBar& bar, QSystemTrayIcon& tray, std::function<void()> waitingShown,
                 std::function<void(const updating::Report&)> reportShown);

    void transferred(const QString& fileName, qint64 received, qint64 total) override;
    void transferEnded() override;
    void waiting(const QString& computer, const QString& fileName) override;
    void reported(const updating::Report& report) override;
    void watching(const QString& text, int done) override;
    // A wait's panel is hidden again and its tooltip given back.
    ~DownloadView() override;
    DownloadView(const DownloadView&) = delete;
    DownloadView& operator=(const DownloadView&) = delete;

private:
    QWidget& panel_;
    QProgressBar& bar_;
    QSystemTrayIcon& tray_;
    std::function<void()> waitingShown_;
    std::function<void(const updating::Report&)> reportShown_;
    std::optional<TransferProgress> progress_;
    std::optional<QString> toolTipBefore_;  // while a wait is shown
    QString formatBefore_;
};
