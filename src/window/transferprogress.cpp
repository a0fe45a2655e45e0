#include "window/transferprogress.h"

#include <QLocale>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {
constexpr qint64 kPaintIntervalMs = 100;

// Whole MiB from 10 MiB on; below, one decimal, so a small package still moves.
QString mebibytes(qint64 bytes)
{
    static const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    const double mib = double(bytes) / double(1 << 20);
    return mib >= 10 ? brazil.toString(qint64(mib)) : brazil.toString(mib, 'f', 1);
}

// "baixando update_kvrv5532y.7z: 42% (42 de 100 MiB)", or the MiB received.
QString describe(const QString& fileName, qint64 received, qint64 total)
{
    if (total <= 0)
        return QStringLiteral("baixando %1: %2 MiB").arg(fileName, mebibytes(received));
    return QStringLiteral("baixando %1: %2% (%3 de %4 MiB)")
        .arg(fileName)
        .arg(received * 100 / total)
        .arg(mebibytes(received), mebibytes(total));
}
}  // namespace

TransferProgress::TransferProgress(QWidget& panel, QProgressBar& bar, QSystemTrayIcon& tray, const QString& title,
                                   const QString& fileName)
    : panel_(panel), bar_(bar), tray_(tray), title_(title), fileName_(fileName), toolTipBefore_(tray.toolTip())
{
}

TransferProgress::~TransferProgress()
{
    if (!sincePaint_.isValid())
        return;  // nothing was shown
    panel_.hide();
    bar_.setRange(0, 100);
    bar_.setValue(0);
    tray_.setToolTip(toolTipBefore_);
}

void TransferProgress::show(qint64 received, qint64 total)
{
    if (sincePaint_.isValid() && sincePaint_.elapsed() < kPaintIntervalMs)
        return;
    sincePaint_.start();
    tray_.setToolTip(title_ + QStringLiteral(" - ") + describe(fileName_, received, total));
    // The bar would repaint itself at each change; the panel is painted once.
    bar_.setUpdatesEnabled(false);
    if (total > 0) {
        bar_.setRange(0, 100);
        bar_.setValue(int(received * 100 / total));
    } else {
        bar_.setRange(0, 0);  // busy: how much is left is not known
    }
    bar_.setUpdatesEnabled(true);
    panel_.show();
    panel_.repaint();  // paints without dispatching any message
}
