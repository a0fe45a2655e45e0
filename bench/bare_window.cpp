// The yardstick of the memory benchmark: a bare Qt Widgets program with what
// the kept-open updater shows, a minimized window, a tray icon and a
// 3-second timer, on the same toolkit and platform plugin.
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("bare window")));
    QPixmap picture(16, 16);
    picture.fill(Qt::darkGreen);
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setToolTip(QStringLiteral("bare window"));
    tray.show();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &window, [&] { tray.setToolTip(QString::number(++ticks)); });
    timer.start(3000);
    window.showMinimized();
    return QApplication::exec();
}
