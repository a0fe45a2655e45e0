#include "window/UPrincipal.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/redact.h"
#include "platform/platform.h"
#include "window/skin.h"
#include "workstation/Ufdm.h"
#include "workstation/textfile.h"

#include "ui_UPrincipal.h"

#include <QAction>
#include <QCoreApplication>
#include <QDate>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTime>
#include <QTimer>

#include <utility>

namespace {
// The progress panel of a pause: painted at once, as no message is
// dispatched while the pause runs, and not at all in a minimized window,
// which shows nothing and stays minimized meanwhile; hidden again however
// the pause ends.
class PausePanel {
public:
    PausePanel(QFrame& panel, QProgressBar& bar, bool seen) : panel_(panel), bar_(bar)
    {
        panel_.show();
        bar_.setValue(0);
        bar_.setUpdatesEnabled(seen);
        if (seen)
            panel_.repaint();
    }
    ~PausePanel()
    {
        bar_.setUpdatesEnabled(true);
        panel_.hide();
    }
    PausePanel(const PausePanel&) = delete;
    PausePanel& operator=(const PausePanel&) = delete;

private:
    QFrame& panel_;
    QProgressBar& bar_;
};

// Windows' long time format carries no time zone; the system's may.
QString longTime(const QLocale& locale, const QTime& time)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return locale.toString(time, format.trimmed());
}
}  // namespace

namespace {
const QString kSkin = QStringLiteral("Elegant");
}  // namespace

static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

TF_Principal::TF_Principal(const Locations& locations, const Timing& timing, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TF_Principal), locations_(locations), timing_(timing),
      updater_(locations, timing)
{
    initResources();
    skin::installFontSubstitutes();
    ui->setupUi(this);
    buildLook();
    buildTrayIcon();
    buildActions();
    connect(ui->btnbaixar, &QPushButton::clicked, this, [this] { handle(&TF_Principal::btnbaixarClick); });
    connect(ui->btn7zip, &QPushButton::clicked, this, [this] { handle(&TF_Principal::btn7zipClick); });
    buildTimer();
}

// What the layout file cannot say: no border icons, sizes in pixels, system
// colours and the place in the middle of the desktop (the skin comes when
// the window is first seen).
void TF_Principal::buildLook()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowIcon(QIcon(QStringLiteral(":/AtualizaKVR.png")));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);
    skin::sizeTexts(*this);
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    for (QFrame* strip : {ui->Shape1, ui->Shape2, ui->Shape3, ui->Shape4, ui->Shape5, ui->Shape6, ui->Shape7}) {
        QPalette p = strip->palette();
        p.setColor(QPalette::Window, skin::desktopBackgroundColour());
        strip->setPalette(p);
    }
    for (QLabel* label : findChildren<QLabel*>())
        if (label != ui->Image1 && label != ui->Image2)
            label->adjustSize();
    pictures_.add(ui->Image1, QStringLiteral(":/fundo.jpg"));
    pictures_.add(ui->Image2, QStringLiteral(":/atualizacao.png"));
    adjustSize();
    if (const QScreen* desktop = screen())
        move(desktop->availableGeometry().center() - rect().center());
}

void TF_Principal::buildTrayIcon()
{
    TrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(ErrorBox::applicationTitle());
    TrayIcon1->show();
}

void TF_Principal::buildTimer()
{
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(timing_.tick);
    // Qt does not call a timer's slot again while it is still running, so the
    // cycle runs from a call of its own: ticks then still arrive while the
    // error box of a failed cycle is open.
    connect(Timer1, &QTimer::timeout, this,
            [this] { QTimer::singleShot(0, this, [this] { handle(&TF_Principal::Timer1Timer); }); });
    Timer1->start();
}

TF_Principal::~TF_Principal()
{
    delete ui;
}

void TF_Principal::setDataModule(Tfdm& fdm)
{
    fdm_ = &fdm;
}

Tfdm& TF_Principal::fdm()
{
    if (!fdm_)
        throw KvrError(QStringLiteral("The data module is not created"));
    return *fdm_;
}

namespace {
using Step = void (TF_Principal::*)();
const std::pair<const char*, Step> kSteps[] = {
    {"ConexaoTorvalisk", &TF_Principal::ConexaoTorvaliskExecute},
    {"CarregaVersao_BancoDados", &TF_Principal::CarregaVersao_BancoDadosExecute},
    {"LeUltimaVersao", &TF_Principal::LeUltimaVersaoExecute},
    {"LeDescompactaPasta", &TF_Principal::LeDescompactaPastaExecute},
    {"LeCaminhoWinrar", &TF_Principal::LeCaminhoWinrarExecute},
    {"LerAbrirKVR", &TF_Principal::LerAbrirKVRExecute},
    {"LimpaArquivoUltimaVersao", &TF_Principal::LimpaArquivoUltimaVersaoExecute},
    {"Grava_UltimaVersao", &TF_Principal::Grava_UltimaVersaoExecute},
    {"Download_VersaoSiteTorvalisk", &TF_Principal::Download_VersaoSiteTorvaliskExecute},
    {"Descompacta_Versao", &TF_Principal::Descompacta_VersaoExecute},
    {"Descompacta_Versao7zip", &TF_Principal::Descompacta_Versao7zipExecute},
    {"AbrirKVR", &TF_Principal::AbrirKVRExecute},
};
const std::pair<const char*, Step> kHandlers[] = {
    {"Timer1Timer", &TF_Principal::Timer1Timer},
    {"btnbaixarClick", &TF_Principal::btnbaixarClick},
    {"btn7zipClick", &TF_Principal::btn7zipClick},
};

// The name the window gives a handler, for the log.
QString nameOf(Step handler)
{
    for (const auto& [name, step] : kSteps)
        if (step == handler)
            return QString::fromLatin1(name);
    for (const auto& [name, step] : kHandlers)
        if (step == handler)
            return QString::fromLatin1(name);
    return QStringLiteral("handler");
}
}  // namespace

// Every step is also an action of the window, linked to no control.
void TF_Principal::buildActions()
{
    for (const auto& [name, step] : kSteps) {
        auto* action = new QAction(QString::fromLatin1(name), this);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, step = step] { handle(step); });
        ActionList1.append(action);
    }
}

// ---- The application's default error handler ----------------------------

void TF_Principal::handle(void (TF_Principal::*handler)())
{
    // Steps never wait in a message loop, so a handler can only start inside
    // another through the error box's loop, after the other's steps ended.
    if (stepsRunning_ || closed_)
        return;
    ++handlerDepth_;
    std::optional<QString> failure;
    held_.reset();
    stepsRunning_ = true;
    updater_.beginCycle();
    kvrlog::beginCycle(nameOf(handler));
    try {
        (this->*handler)();
    } catch (const KvrError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
    }
    // What the box, the tooltip, the log and the station's row show.
    if (failure)
        failure = redact::credentials(*failure);
    stepsRunning_ = false;
    if (failure)
        kvrlog::event(nameOf(handler), QStringLiteral("error: ") + ErrorBox::boxText(*failure));
    reportState(failure, !failure && held_ ? std::optional(stationstate::Result::Held) : std::nullopt);
    kvrlog::endCycle();
    keptMemory_.afterCycle(!installed_.isEmpty());
    showOutcome(failure);
    if (failure && !platform::stopRequested())
        errorBox_.show(this, *failure);  // one box: a further failure only updates its text
    else
        errorBox_.dismiss();  // the trouble is over, or the updater ends
    --handlerDepth_;
}

void TF_Principal::showOutcome(const std::optional<QString>& failure)
{
    const QString title = ErrorBox::applicationTitle();
    if (failure)
        TrayIcon1->setToolTip(title + QStringLiteral(" - erro: ") + *failure);
    else if (held_)
        TrayIcon1->setToolTip(title + QStringLiteral(" - ") + *held_);
    else if (!report_.stale.isEmpty())
        TrayIcon1->setToolTip(title + QStringLiteral(" - ") + report_.stale);
    else if (!installed_.isEmpty())
        TrayIcon1->setToolTip(title + QStringLiteral(" - ") + installed_);
    installed_.clear();
}

void TF_Principal::stop()
{
    Timer1->stop();
    errorBox_.dismiss();
    close();
    QCoreApplication::exit(0);  // also ends the error box's loop
}

// ---- Window ---------------------------------------------------------------

void TF_Principal::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    followSight();
    if (!shown_) {  // Qt shows the window again at every restore
        shown_ = true;
        FormShow();
    }
}

void TF_Principal::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (!closed_)  // a closed window's updater ends: nothing to give back
        followSight();
}

void TF_Principal::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        followSight();
}

// Pictures and memory held only while the window can be seen.
void TF_Principal::followSight()
{
    const bool seen = isVisible() && !isMinimized();
    pictures_.follow(seen);
    skin::follow(*this, locations_.skinsDir, kSkin, seen);
    if (seen)
        keptMemory_.inSight();
    else
        keptMemory_.outOfSight();
}

void TF_Principal::closeEvent(QCloseEvent* event)
{
    closed_ = true;
    Timer1->stop();
    QMainWindow::closeEvent(event);
}

void TF_Principal::keyPressEvent(QKeyEvent* event)
{
    // btnbaixar is the window's default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        ui->btnbaixar->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void TF_Principal::FormShow()
{
    const QLocale system = QLocale::system();
    ui->lbdata->setText(system.toString(QDate::currentDate(), QLocale::ShortFormat));
    ui->lbhora->setText(longTime(system, QTime::currentTime()));
    ui->lbdata->adjustSize();
    ui->lbhora->adjustSize();
}

void TF_Principal::BarraProgresso()
{
    const bool seen = !isMinimized();
    const PausePanel shown(*ui->pnbarra, *ui->barra, seen);
    // Unseen, the pause wakes five times less often: a stop is still seen
    // within a tenth of a second.
    const int stride = seen ? 1 : 5;
    pausing::watchingStop(100 / stride, timing_.pauseStep * stride,
                        [&](int done) { ui->barra->setValue(done * stride); });  // the bar repaints itself when seen
}

// ---- Version lookup -------------------------------------------------------

void TF_Principal::ConexaoTorvaliskExecute()
{
    // The settings file first: its errors come before the data module's.
    const Tfdm::Login login = Tfdm::loginFrom(locations_.settingsFile);
    fdm().connectTo(login);
}

void TF_Principal::CarregaVersao_BancoDadosExecute()
{
    ui->lbversaobancodadosatual->setText(fdm().versaoKvr());
    ui->lbversaobancodadosatual->adjustSize();
    siteClock_ = fdm().serverClock();
    LeUltimaVersaoExecute();
    kvrlog::event(QStringLiteral("CarregaVersao_BancoDados"),
                  QStringLiteral("required version \"%1\", last installed \"%2\"")
                      .arg(ui->lbversaobancodadosatual->text(), ui->lbultimaversao->text()));
}

// ---- Workstation files ----------------------------------------------------

void TF_Principal::readField(const QString& fileName, bool trim, QLineEdit* field, QLabel* copy)
{
    const auto line =
        textfile::lastLine(locations_.workstationFile(fileName), trim ? textfile::Trim::Yes : textfile::Trim::No);
    if (!line)
        return;  // an empty file leaves the field as it was
    field->setText(*line);
    if (copy)
        copy->setText(field->text());
}

void TF_Principal::LeUltimaVersaoExecute()
{
    readField(QStringLiteral("ultimaversao.txt"), false, ui->edultimaversao, ui->lbultimaversao);
}

void TF_Principal::LeDescompactaPastaExecute()
{
    readField(QStringLiteral("descompactapasta.txt"), true, ui->eddescompactapasta, ui->lbcaminhosistema);
}

void TF_Principal::LeCaminhoWinrarExecute()
{
    readField(QStringLiteral("caminhowinrar.txt"), true, ui->edcaminhowinrar);
}

void TF_Principal::LerAbrirKVRExecute()
{
    readField(QStringLiteral("abrirKVR.txt"), false, ui->edabrirKVR);
}

// The record is emptied in its replacement beside it: the version installed
// before stays in the file until Grava_UltimaVersao has the new one on disk.
void TF_Principal::LimpaArquivoUltimaVersaoExecute()
{
    textfile::rewrite(textfile::replacementPath(locations_.workstationFile(QStringLiteral("ultimaversao.txt"))));
}

void TF_Principal::Grava_UltimaVersaoExecute()
{
    const QString file = locations_.workstationFile(QStringLiteral("ultimaversao.txt"));
    const QString cleaned = textfile::replacementPath(file);
    QStringList lines = textfile::loadLines(QFileInfo::exists(cleaned) ? cleaned : file);
    lines.prepend(ui->lbversaobancodadosatual->text());
    textfile::saveLines(file, lines);
    kvrlog::event(QStringLiteral("Grava_UltimaVersao"), QStringLiteral("recorded \"%1\"").arg(lines.first()));
    installed_ =
        QStringLiteral("%1 instalada às %2").arg(lines.first(), QTime::currentTime().toString(QStringLiteral("HH:mm")));
}

// ---- Package fetch, unpack and launch --------------------------------------

updating::Required TF_Principal::required() const
{
    return {ui->lbversaobancodadosatual->text(), ui->lbultimaversao->text(), ui->eddescompactapasta->text(),
            siteClock_, ui->edabrirKVR->text() == QStringLiteral("sim"),
            fdm_ && fdm_->connected() ? fdm_->database() : QSqlDatabase()};
}

DownloadView TF_Principal::downloadView()
{
    return DownloadView(
        *ui->pnbarra, *ui->barra, *TrayIcon1, [this] { reportState(std::nullopt, stationstate::Result::Waiting); },
        [this](const updating::Report& report) { report_ = report; });
}

// As the procedure names it, the function answers whether the file came.
bool TF_Principal::BaixarArquivo(const QString& url, const QString& path)
{
    DownloadView view = downloadView();
    try {
        updater_.transfer(url, path, view);
        return true;
    } catch (const KvrError&) {
        return false;
    }
}

bool TF_Principal::Confere_LiberacaoExecute()
{
    // A workstation that starts the program may try a version for the site;
    // a flag file that cannot be read fails the cycle at its own step.
    try {
        LerAbrirKVRExecute();
    } catch (const KvrError&) {
    }
    DownloadView view = downloadView();
    held_ = updater_.holdBack(required(), view);
    LeUltimaVersaoExecute();  // a rollback cut short and finished now names the version put back
    return !held_;
}

void TF_Principal::Download_VersaoSiteTorvaliskExecute()
{
    DownloadView view = downloadView();
    updater_.bring(required(), view);
}

void TF_Principal::Descompacta_VersaoExecute()
{
    DownloadView view = downloadView();
    updater_.install(required(), {QStringLiteral("Descompacta_Versao"), ui->edcaminhowinrar->text()}, view);
}

void TF_Principal::Descompacta_Versao7zipExecute()
{
    DownloadView view = downloadView();
    updater_.install(required(), {QStringLiteral("Descompacta_Versao7zip"), std::nullopt}, view);
}

void TF_Principal::AbrirKVRExecute()
{
    LeDescompactaPastaExecute();
    BarraProgresso();
    const QString flag = ui->edabrirKVR->text();
    const QString step = QStringLiteral("AbrirKVR");
    if (flag == QStringLiteral("sim")) {
        DownloadView view = downloadView();
        const updating::Started started = updater_.startProgram(required(), view);
        kvrlog::event(step, QStringLiteral("started \"%1\"").arg(started.program));
        showJudgement(started.judged);
        BarraProgresso();
        close();
    }
    if (flag == QStringLiteral("nao")) {
        kvrlog::event(step, QStringLiteral("the flag \"nao\" closes the window"));
        close();
    }
    if (flag != QStringLiteral("sim") && flag != QStringLiteral("nao"))
        kvrlog::event(step, QStringLiteral("the flag \"%1\" keeps the window open").arg(flag));
}

// A start judged after an update: said in the tooltip; a version taken out
// again leaves the one put back in the fields and the workstation's row.
void TF_Principal::showJudgement(const QString& judged)
{
    if (judged.isEmpty() || judged.endsWith(QStringLiteral(" started well")))
        return;
    installed_ = judged;
    held_ = judged;
    LeUltimaVersaoExecute();
}

// ---- The update cycle ------------------------------------------------------

void TF_Principal::Timer1Timer()
{
    ConexaoTorvaliskExecute();
    CarregaVersao_BancoDadosExecute();
    AtualizaVersao();
}

void TF_Principal::btnbaixarClick()
{
    ConexaoTorvaliskExecute();
    CarregaVersao_BancoDadosExecute();
    if (ui->lbultimaversao->text() == ui->lbversaobancodadosatual->text()) {
        kvrlog::event(
            QStringLiteral("btnbaixarClick"),
            QStringLiteral("version \"%1\" is installed already; the window closes").arg(ui->lbultimaversao->text()));
        close();
        return;
    }
    AtualizaVersao();
}

// From the download to the launch: the part both forms of the cycle share.
void TF_Principal::AtualizaVersao()
{
    if (!Confere_LiberacaoExecute()) {
        AbrirKVRExecute();
        return;
    }
    try {
        Download_VersaoSiteTorvaliskExecute();
    } catch (const KeptBack&) {
        // Nothing to install: the version installed stays, and still runs.
        LerAbrirKVRExecute();
        AbrirKVRExecute();
        throw;
    }
    LeDescompactaPastaExecute();
    LeCaminhoWinrarExecute();
    Descompacta_VersaoExecute();
    LimpaArquivoUltimaVersaoExecute();
    Grava_UltimaVersaoExecute();
    BarraProgresso();
    BarraProgresso();
    LerAbrirKVRExecute();
    AbrirKVRExecute();
}

void TF_Principal::btn7zipClick()
{
    // A version held for the site, or rolled back here, is not unpacked by hand either.
    DownloadView view = downloadView();
    if (const std::optional<QString> held = updater_.holdBack(required(), view))
        throw KvrError(*held);
    Descompacta_Versao7zipExecute();
}
