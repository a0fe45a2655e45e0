// The window as the user meets it: its controls, the progress pause, the date
// and time, the error box and the application's default error handler.
#include "testsupport.h"
#include "window/errorbox.h"

#include <QAction>
#include <QDate>
#include <QDir>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

TEST(Window, StartsWithTheStateFieldsAtTheirStartingTexts)
{
    Workstation ws;
    auto window = ws.window();
    const QLabel& required = widget<QLabel>(*window, "lbversaobancodadosatual");
    EXPECT_EQ(required.text(), QStringLiteral("VERSAO BANCO DADOS ATUAL "));
    EXPECT_EQ(widget<QLabel>(*window, "lbultimaversao").text(), QStringLiteral("ULTIMAVERSAO"));
    EXPECT_EQ(widget<QLabel>(*window, "lbcaminhosistema").text(), QStringLiteral("CAMINHOSISTEMA"));
    for (const char* name : {"edultimaversao", "eddescompactapasta", "edcaminhowinrar", "edabrirKVR"}) {
        const QLineEdit& field = widget<QLineEdit>(*window, name);
        EXPECT_EQ(field.text(), QString()) << name;
        EXPECT_TRUE(field.isReadOnly());
        EXPECT_TRUE(field.isHidden());
        EXPECT_EQ(field.font().family(), QStringLiteral("Arial Narrow")) << name;
        EXPECT_FALSE(field.font().bold()) << name;
        EXPECT_EQ(field.font().pixelSize(), 16) << name;
        // Set on the box, for every state of the window: a read-only box is otherwise the style's own colour.
        EXPECT_TRUE(field.palette().isBrushSet(QPalette::Inactive, QPalette::Base)) << name;
        EXPECT_EQ(field.palette().color(QPalette::Inactive, QPalette::Base), QColor(Qt::white)) << name;
    }
    // Every text the layout file sizes has that height in pixels.
    for (const QWidget* text : window->findChildren<QWidget*>()) {
        if (const QVariant height = text->property("textHeight"); height.isValid()) {
            EXPECT_EQ(text->font().pixelSize(), height.toInt()) << text->objectName().toStdString();
        }
    }
    EXPECT_TRUE(widget<QLabel>(*window, "lbultimaversao").isHidden());
    EXPECT_TRUE(widget<QLabel>(*window, "lbcaminhosistema").isHidden());
    EXPECT_FALSE(required.isHidden());
    EXPECT_TRUE(widget<QFrame>(*window, "pnbarra").isHidden());
}

TEST(Window, HasTheCaptionSizeAndNoBorderIcons)
{
    Workstation ws;
    TF_Principal window(ws.locations, Timing{});
    EXPECT_EQ(window.windowTitle(), QStringLiteral(".:: Atualiza TORVALISK ::. "));
    EXPECT_EQ(window.centralWidget()->size(), QSize(1077, 682));
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window.menuBar()->actions().isEmpty());
    EXPECT_EQ(window.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(window.font().pixelSize(), 11);
    EXPECT_TRUE(widget<QTimer>(window, "Timer1").isActive());
    EXPECT_EQ(widget<QTimer>(window, "Timer1").interval(), 3000);
    EXPECT_EQ(widget<QProgressBar>(window, "barra").minimum(), 0);
    EXPECT_EQ(widget<QProgressBar>(window, "barra").maximum(), 100);
    // The progress panel is a strip across the whole bottom of the window, the bar inside it.
    const QRect panel = widget<QFrame>(window, "pnbarra").geometry();
    EXPECT_EQ(panel.left(), 0);
    EXPECT_EQ(panel.width(), window.centralWidget()->width());
    EXPECT_EQ(panel.bottom(), window.centralWidget()->rect().bottom());
    const QRect bar = widget<QProgressBar>(window, "barra").geometry();
    EXPECT_TRUE(QRect(QPoint(), panel.size()).contains(bar)) << "the bar sticks out of its panel";
    EXPECT_GT(bar.width(), panel.width() / 2);
}

TEST(Window, TrayIconShowsTheApplicationIconAndTitle)
{
    Workstation ws;
    auto window = ws.window();
    EXPECT_TRUE(widget<QSystemTrayIcon>(*window, "TrayIcon1").isVisible());
    EXPECT_FALSE(widget<QSystemTrayIcon>(*window, "TrayIcon1").icon().isNull());
    EXPECT_EQ(widget<QSystemTrayIcon>(*window, "TrayIcon1").toolTip(), ErrorBox::applicationTitle());
    EXPECT_EQ(widget<QSystemTrayIcon>(*window, "TrayIcon1").contextMenu(), nullptr);
}

struct Placed {
    const char* name;
    int textHeight;
    const char* text;
};

// What the user reads: every text whole, inside the window, none over
// another, the labels in bold Arial Narrow.
TEST(Window, TextsAreWholeInsideTheWindowAndApart)
{
    const Placed labels[] = {
        {"sLabel8", 13, " SYSTEM  |  UPDATE   "},
        {"sLabel14", 13, "TORVALISK  |  SISTEMAS "},
        {"sLabel3", 16, "ATUALIZA\u00c7\u00c3O DE SISTEMA - KVR "},
        {"sLabel2", 19, "AGUARDE"},
        {"sLabel1", 19, "ATUALIZANDO SISTEMA"},
        {"lbversaobancodadosatual", 13, "VERSAO BANCO DADOS ATUAL "},
        {"sLabel4", 13, "DATA :"},
        {"lbdata", 13, "DATA "},
        {"sLabel5", 13, "  |  "},
        {"lbhora", 13, "HORA"},
    };
    Workstation ws;
    auto window = ws.window();
    for (const Placed& p : labels) {
        auto* label = window->findChild<QLabel*>(QString::fromLatin1(p.name));
        ASSERT_NE(label, nullptr) << p.name;
        label->ensurePolished();
        EXPECT_EQ(label->text(), QString::fromUtf8(p.text)) << p.name;
        EXPECT_EQ(label->font().family(), QStringLiteral("Arial Narrow")) << p.name;
        EXPECT_TRUE(label->font().bold()) << p.name;
        EXPECT_EQ(label->font().pixelSize(), p.textHeight) << p.name;
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(18, 18, 18)) << p.name;
    }
    const QPushButton& download = widget<QPushButton>(*window, "btnbaixar");
    EXPECT_EQ(download.text(), QStringLiteral("          Testando Baixar  |  * 01-10-2023 "));
    EXPECT_EQ(download.font().family(), QStringLiteral("Arial Narrow"));
    EXPECT_TRUE(download.font().bold());
    EXPECT_EQ(download.font().pixelSize(), 13);
    EXPECT_FALSE(download.icon().isNull());
    const QPushButton& sevenZip = widget<QPushButton>(*window, "btn7zip");
    EXPECT_EQ(sevenZip.text(), QStringLiteral("7.zip "));

    // The layout leaves room for the texts in Arial Narrow or its metric twin;
    // another font draws them wider than that.
    const QString drawn = QFontInfo(widget<QLabel>(*window, "sLabel8").font()).family();
    if (drawn != QStringLiteral("Arial Narrow") && drawn != QStringLiteral("Liberation Sans Narrow"))
        GTEST_SKIP() << "this system draws Arial Narrow with " << drawn.toStdString()
                     << ", which the layout has no room for";
    const QRect inside = window->centralWidget()->rect();
    std::vector<std::pair<QString, QRect>> placed;
    const auto place = [&](const QWidget& w) {
        EXPECT_TRUE(inside.contains(w.geometry())) << w.objectName() << " is not inside the window";
        for (const auto& [other, rect] : placed)
            EXPECT_FALSE(rect.intersects(w.geometry())) << w.objectName() << " covers " << other;
        placed.emplace_back(w.objectName(), w.geometry());
    };
    for (const Placed& p : labels) {
        const QLabel& label = widget<QLabel>(*window, p.name);
        place(label);
        EXPECT_GE(label.width(), label.fontMetrics().horizontalAdvance(label.text())) << p.name << " is cut";
    }
    for (const QPushButton* button : {&download, &sevenZip}) {
        place(*button);
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text().trimmed()))
            << button->objectName() << " is cut";
    }
    place(widget<QLabel>(*window, "Image2"));
}

// A window kept minimized all day holds no picture: they are decoded when it
// is shown and let go when it is minimized or hidden.
TEST(Window, HoldsItsPicturesOnlyWhileItCanBeSeen)
{
    Workstation ws;
    auto window = ws.window();
    const QLabel& background = widget<QLabel>(*window, "Image1");
    const QLabel& picture = widget<QLabel>(*window, "Image2");
    const auto held = [&] { return !background.pixmap().isNull() && !picture.pixmap().isNull(); };
    window->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(background.pixmap().isNull());
    EXPECT_TRUE(picture.pixmap().isNull());
    window->showNormal();
    QCoreApplication::processEvents();
    EXPECT_TRUE(held());
    EXPECT_EQ(background.pixmap().size(), QSize(1077, 682));
    window->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(background.pixmap().isNull());
    window->showNormal();
    QCoreApplication::processEvents();
    EXPECT_TRUE(held());
    window->hide();
    EXPECT_TRUE(background.pixmap().isNull());
    EXPECT_TRUE(picture.pixmap().isNull());
    window->show();  // its state never changed: only the show says it can be seen again
    QCoreApplication::processEvents();
    EXPECT_TRUE(held());
}

TEST(BarraProgresso, EndsAtOneHundredWithThePanelHiddenAndDispatchesNothing)
{
    Workstation ws;
    Timing timing = fastTiming();
    timing.pauseStep = std::chrono::milliseconds(1);
    auto window = ws.window(timing);
    widget<QProgressBar>(*window, "barra").setValue(57);
    bool dispatched = false;
    QTimer::singleShot(0, [&] { dispatched = true; });

    window->BarraProgresso();

    EXPECT_EQ(widget<QProgressBar>(*window, "barra").value(), 100);
    EXPECT_TRUE(widget<QFrame>(*window, "pnbarra").isHidden());
    EXPECT_FALSE(dispatched);
}

TEST(FormShow, WritesDateAndTimeOnceInTheSystemFormats)
{
    Workstation ws;
    auto window = ws.window();
    const QTime before = QTime::currentTime();
    window->show();
    const QTime after = QTime::currentTime();
    const QLocale system = QLocale::system();
    const QString date = system.toString(QDate::currentDate(), QLocale::ShortFormat);
    EXPECT_EQ(widget<QLabel>(*window, "lbdata").text(), date);
    // The time in the system's long format, to the second it was shown, without a time zone.
    QString format = system.timeFormat(QLocale::LongFormat);
    format = format.remove(QLatin1Char('t')).trimmed();
    const QString shown = widget<QLabel>(*window, "lbhora").text();
    QStringList expected;
    for (QTime t = before; t <= after.addMSecs(999); t = t.addSecs(1))
        expected << system.toString(t, format);
    EXPECT_TRUE(expected.contains(shown)) << shown << " is not one of " << expected.join(QStringLiteral(", "));
    EXPECT_FALSE(shown.contains(QStringLiteral("UTC")) || shown.contains(QStringLiteral("GMT"))) << shown;

    widget<QLabel>(*window, "lbdata").setText(QStringLiteral("restored"));
    window->hide();
    window->show();
    EXPECT_EQ(widget<QLabel>(*window, "lbdata").text(), QStringLiteral("restored"));
}

TEST(ErrorBox, TextGetsAFullStopWhenItsLastCharacterSortsAfterIt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"File not found", "File not found."},
        {"Done.", "Done."},
        {"", ""},
        {"Why?", "Why?."},
        {"Half (", "Half ("},
        {"Quote\"", "Quote\""},
        {"Path/", "Path/."},
        {"Stop,", "Stop,"},
        {"Um", "Um."},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(ErrorBox::boxText(QString::fromLatin1(message)), QString::fromLatin1(shown)) << message;
}

TEST(ErrorBox, CaptionIsTheExecutableNameCapitalisedOnce)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/kvr/AtualizaKVR", "Atualizakvr"},
        {"C:/KVR/AtualizaKVR.exe", "Atualizakvr"},
        {"/usr/bin/my.tool.bin", "my"},
        {"ATUALIZA", "Atualiza"},
        {"kvr", "kvr"},
    };
    for (const auto& [path, title] : cases)
        EXPECT_EQ(ErrorBox::applicationTitle(QString::fromLatin1(path)), QString::fromLatin1(title)) << path;
}

TEST(DefaultErrorHandler, ShowsTheErrorInAModalBoxAndKeepsRunning)
{
    Workstation ws;
    auto window = ws.window();
    const auto boxes = boxesShownBy([&] { window->handle(&TF_Principal::LerAbrirKVRExecute); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("File not found."));
    EXPECT_EQ(boxes[0].title, ErrorBox::applicationTitle());
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(window->handlerDepth(), 0);
    EXPECT_FALSE(window->errorBox().isOpen());
}

// Every way the user or the timer can start something, run with nothing set
// up: each ends in the error box, none lets an exception out.
TEST(DefaultErrorHandler, NoHandlerLetsAnExceptionEscape)
{
    Workstation ws;
    QDir(ws.locations.workstationDir()).removeRecursively();
    auto window = ws.window();
    std::vector<std::pair<QString, std::function<void()>>> starts = {
        {QStringLiteral("Timer1"),
         [&] {
             QMetaObject::invokeMethod(&widget<QTimer>(*window, "Timer1"), "timeout");
             QTest::qWait(50);  // the tick runs the cycle from the event loop
         }},
        {QStringLiteral("btnbaixar"), [&] { widget<QPushButton>(*window, "btnbaixar").click(); }},
        {QStringLiteral("btn7zip"), [&] { widget<QPushButton>(*window, "btn7zip").click(); }},
    };
    for (QAction* action : window->findChildren<QAction*>())
        starts.emplace_back(action->objectName(), [action] { action->trigger(); });

    for (const auto& [name, start] : starts) {
        const auto boxes = boxesShownBy(start);
        EXPECT_EQ(boxes.size(), 1u) << name.toStdString();
    }
    EXPECT_EQ(window->handlerDepth(), 0);
}

TEST(Window, EnterPressesTheDownloadButton)
{
    Workstation ws;
    auto window = ws.window();
    int clicks = 0;
    QObject::connect(&widget<QPushButton>(*window, "btnbaixar"), &QPushButton::clicked, [&] { ++clicks; });
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    boxesShownBy([&] { QApplication::sendEvent(window.get(), &enter); });
    EXPECT_EQ(clicks, 1);
}

TEST(Skin, AppliesTheElegantStyleSheetWhenTheSkinsFolderHasIt)
{
    Workstation ws;
    auto unskinned = ws.window();
    unskinned->show();
    EXPECT_TRUE(unskinned->styleSheet().isEmpty());
    // A skin that would also restyle the texts, whose places are fixed, and
    // whose last rule is left open.
    const QString skin = QStringLiteral("QPushButton { color: #123456; font-size: 30px; } "
                                        "QLabel { color: red; font-size: 30px; } QLineEdit { background-color: black;");
    writeFile(ws.locations.skinsDir + QStringLiteral("/Elegant.qss"), skin.toUtf8());
    auto window = ws.window();
    const auto skinned = [&] {
        EXPECT_TRUE(window->styleSheet().contains(skin));
        QPushButton& sevenZip = widget<QPushButton>(*window, "btn7zip");
        sevenZip.ensurePolished();
        EXPECT_EQ(sevenZip.palette().color(QPalette::ButtonText), QColor(0x12, 0x34, 0x56));
        EXPECT_EQ(sevenZip.font().pixelSize(), 30);  // a control without a text height of its own takes the skin's
        EXPECT_EQ(sevenZip.font().family(), QStringLiteral("Tahoma"));
        // The texts keep their fonts and colours.
        const std::pair<const char*, int> texts[] = {{"sLabel2", 19}, {"lbversaobancodadosatual", 13}};
        for (const auto& [name, height] : texts) {
            QLabel& label = widget<QLabel>(*window, name);
            label.ensurePolished();
            EXPECT_EQ(label.font().pixelSize(), height) << name;
            EXPECT_TRUE(label.font().bold()) << name;
            EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(18, 18, 18)) << name;
        }
        QLineEdit& field = widget<QLineEdit>(*window, "edabrirKVR");
        field.ensurePolished();
        EXPECT_EQ(field.font().pixelSize(), 16);
        EXPECT_EQ(field.palette().color(QPalette::Base), QColor(Qt::white));
        QPushButton& download = widget<QPushButton>(*window, "btnbaixar");
        download.ensurePolished();
        EXPECT_EQ(download.font().pixelSize(), 13);
    };
    window->show();
    skinned();
    // Held only while the window can be seen: a window kept minimized all day keeps no rules for its widgets.
    window->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->styleSheet().isEmpty());
    EXPECT_EQ(widget<QLabel>(*window, "sLabel2").palette().color(QPalette::WindowText), QColor(18, 18, 18));
    // The other controls are back on the window's font.
    EXPECT_EQ(widget<QPushButton>(*window, "btn7zip").font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(widget<QPushButton>(*window, "btn7zip").font().pixelSize(), 11);
    window->showNormal();
    QCoreApplication::processEvents();
    skinned();
}

// A skin changes the look only: one that would set the window's fields,
// which carry the update's state (the archiver the step runs among them), is
// not applied, however its words are escaped.
TEST(Skin, ThatSetsTheWindowsPropertiesIsNotApplied)
{
    const char* const skins[] = {
        "QPushButton { color: #123456; } QLineEdit#edcaminhowinrar { qproperty-text: \"C:/outro.exe\"; }",
        "QLineEdit { q\\70roperty-text: \"C:/outro.exe\"; }",
        "QLineEdit { q\\000070 roperty-text: \"C:/outro.exe\"; }",
        "QLineEdit { q\\70\r\nroperty-text: \"C:/outro.exe\"; }",  // CR LF: one blank, read as text
        "QLineEdit { q\\property-text: \"C:/outro.exe\"; }",
        "QLineEdit { QPROPERTY-text: \"C:/outro.exe\"; }",
    };
    for (const char* skin : skins) {
        SCOPED_TRACE(skin);
        Workstation ws;
        writeFile(ws.locations.skinsDir + QStringLiteral("/Elegant.qss"), skin);
        auto window = ws.window();
        window->show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->styleSheet().isEmpty());
        EXPECT_EQ(widget<QLineEdit>(*window, "edcaminhowinrar").text(), QString());
    }
}

}  // namespace

namespace {

// A window closed by its flag runs no further cycle: a tick that came due
// meanwhile, or a click, starts nothing.
TEST(Window, AClosedWindowRunsNoFurtherCycle)
{
    Workstation ws;
    QDir(ws.locations.workstationDir()).removeRecursively();  // any cycle would fail with a box
    auto window = ws.window();
    window->show();
    window->close();
    EXPECT_FALSE(widget<QTimer>(*window, "Timer1").isActive());
    const auto boxes = boxesShownBy([&] {
        QMetaObject::invokeMethod(&widget<QTimer>(*window, "Timer1"), "timeout");
        QTest::qWait(50);
        widget<QPushButton>(*window, "btnbaixar").click();
    });
    EXPECT_TRUE(boxes.empty()) << boxes.front().text;
}

}  // namespace
