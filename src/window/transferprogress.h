#pragma once

#include <QElapsedTimer>
#include <QString>

class QProgressBar;
class QSystemTrayIcon;
class QWidget;

// Shows a running transfer in the window's progress panel and in the tray
// icon's tooltip while it lives. Like the pause, it repaints the panel
// without dispatching any message, at most about ten times a second, so the
// transfer does not slow down.
class TransferProgress {
public:
    TransferProgress(QWidget& panel, QProgressBar& bar, QSystemTrayIcon& tray, const QString& title,
                     const QString& fileName);
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;
    // Hides the panel and gives the tooltip back.
    ~TransferProgress();

    // total is -1 when the service did not announce it.
    void show(qint64 received, qint64 total);

private:
    QWidget& panel_;
    QProgressBar& bar_;
    QSystemTrayIcon& tray_;
    QString title_;
    QString fileName_;
    QString toolTipBefore_;
    QElapsedTimer sincePaint_;
};
