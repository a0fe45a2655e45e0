#pragma once

#include "updating/updater.h"
#include "window/downloadview.h"
#include "window/errorbox.h"
#include "window/keptmemory.h"
#include "window/pictures.h"
#include "workstation/locations.h"
#include "workstation/statereport.h"

#include <QDateTime>
#include <QMainWindow>
#include <QString>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QSystemTrayIcon;
class QTimer;
class Tfdm;

namespace Ui {
class TF_Principal;
}

// The updater's window. The steps hand values to each other through the
// texts of its labels and edit boxes, and each step is an operation of this
// class, named as the KVR update procedure names it; what the update decides
// and keeps between steps (the cycle's delta, the index, the package's
// source) is the updating part's.
class TF_Principal : public QMainWindow {
    Q_OBJECT
public:
    TF_Principal(const Locations& locations, const Timing& timing, QWidget* parent = nullptr);
    ~TF_Principal() override;

    // The data module is made after the window and lives as long.
    void setDataModule(Tfdm& fdm);
    // Ends the updater as a close of the window does, also from inside the
    // error box: the message loops end once the step under way has finished.
    void stop();

    // Version lookup.
    void ConexaoTorvaliskExecute();
    void CarregaVersao_BancoDadosExecute();
    // Workstation files.
    void LeUltimaVersaoExecute();
    void LeDescompactaPastaExecute();
    void LeCaminhoWinrarExecute();
    void LerAbrirKVRExecute();
    void LimpaArquivoUltimaVersaoExecute();
    void Grava_UltimaVersaoExecute();
    // Package fetch, unpack and launch.
    // Whether this workstation takes the required version in this cycle (a
    // version rolled back here, held for the site, or tried on another
    // workstation first, is not): the installed one is started instead.
    bool Confere_LiberacaoExecute();
    void Download_VersaoSiteTorvaliskExecute();
    bool BaixarArquivo(const QString& url, const QString& path);
    void Descompacta_VersaoExecute();
    void Descompacta_Versao7zipExecute();
    void AbrirKVRExecute();

    void FormShow();
    void BarraProgresso();

    // The update cycle and the two buttons.
    void Timer1Timer();
    void btnbaixarClick();
    void btn7zipClick();

    // The application's default error handler: runs an event handler and shows
    // what it raised in the error box.
    void handle(void (TF_Principal::*handler)());
    const ErrorBox& errorBox() const { return errorBox_; }
    // How many handlers are on the stack: a cycle run by a tick while the
    // error box of an earlier one is open makes two, never more.
    int handlerDepth() const { return handlerDepth_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void AtualizaVersao();
    Tfdm& fdm();
    void buildLook();
    void buildTrayIcon();
    void buildActions();
    void buildTimer();
    void readField(const QString& fileName, bool trim, QLineEdit* field, QLabel* copy = nullptr);
    // What the cycle is asked for, as the window shows it.
    updating::Required required() const;
    // The download as this window shows it.
    DownloadView downloadView();
    // The workstation's row in the site's database after a handler, or while
    // it waits; never a reason to fail.
    void reportState(const std::optional<QString>& failure, std::optional<stationstate::Result> result = {});
    void showJudgement(const QString& judged);
    void followSight();
    // The tray icon's tooltip after a handler: the title and how it ended.
    void showOutcome(const std::optional<QString>& failure);

    // Found by their object names, as the form's controls are.
    QTimer* Timer1;
    QSystemTrayIcon* TrayIcon1;
    QList<QAction*> ActionList1;
    Ui::TF_Principal* ui;
    Locations locations_;
    Timing timing_;
    updating::Updater updater_;
    Tfdm* fdm_ = nullptr;
    ErrorBox errorBox_;
    Pictures pictures_;
    KeptMemory keptMemory_{timing_.workingSetTrim};
    StateReport stateReport_{timing_.stateInterval};
    updating::Report report_;  // of the cycle's package, for the state
    QString installed_;  // what the last handler installed, for the tooltip
    QDateTime siteClock_;  // the database server's, read with the version
    std::optional<QString> held_;  // why the last handler kept the installed version
    bool shown_ = false;
    bool closed_ = false;  // a closed window runs no further cycle
    bool stepsRunning_ = false;
    int handlerDepth_ = 0;
};
