#pragma once

#include "fetching/packagedownload.h"
#include "window/transferprogress.h"

#include <functional>
#include <optional>

class QProgressBar;
class QSystemTrayIcon;
class QWidget;

// The download as the window shows it: the package's transfer in the
// progress panel and the tray icon's tooltip, and the wait for another
// workstation in the tooltip and the workstation's row.
class DownloadView : public fetching::DownloadSink {
public:
    DownloadView(QWidget& panel, QProgressBar& bar, QSystemTrayIcon& tray, std::function<void()> waitingShown);

    void transferred(const QString& fileName, qint64 received, qint64 total) override;
    void transferEnded() override;
    void waiting(const QString& computer, const QString& fileName) override;

private:
    QWidget& panel_;
    QProgressBar& bar_;
    QSystemTrayIcon& tray_;
    std::function<void()> waitingShown_;
    std::optional<TransferProgress> progress_;
};
