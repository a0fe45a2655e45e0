#pragma once

#include "fetching/packagedownload.h"
#include "fetching/trust.h"
#include "installing/extraction.h"
#include "installing/installation.h"
#include "window/downloadview.h"
#include "window/errorbox.h"
#include "workstation/locations.h"
#include "workstation/statereport.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QElapsedTimer;
class QLabel;
class QLineEdit;
class QSystemTrayIcon;
class QTimer;
class Tfdm;

namespace Ui {
class TF_Principal;
}

// The updater's window. It is also the only store of the update's state: the
// steps hand values to each other through the texts of its labels and edit
// boxes, and each step is an operation of this class, named as the KVR
// update procedure names it.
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
    QString requiredVersion() const;
    QString requiredPackage() const;
    // The installation folder as the window holds it, or before the run's
    // first read, as the workstation file names it.
    std::optional<QString> installationFolder() const;
    bool requiredInstalled();
    // What a delta would start from: the release the installation's record names.
    fetching::Base installedBase() const;
    void noteOutcome(const fetching::Outcome& outcome);
    // The download as this window shows it.
    DownloadView downloadView();
    // The workstation's row in the site's database after a handler, or while
    // it waits; never a reason to fail.
    void reportState(const std::optional<QString>& failure, std::optional<stationstate::Result> result = {});
    // Both unpacking steps: nothing to do when the installation holds the
    // package already; else the cycle's delta is applied, or, without one
    // or when it fails, the package is installed: it must be signed, and one
    // the archiver could not read is dropped.
    using UnpackWith = std::function<installation::Unpack(const QString& archive)>;
    void installPackage(const QString& step, const QString& archiver, const UnpackWith& unpackWith);
    bool installDelta(const QString& step, const QString& archiver, const UnpackWith& unpackWith,
                      const QElapsedTimer& clock);
    void dropIfBroken(const QString& package);
    void logUnpack(const QString& step, const QString& archiver, const QString& package, const QElapsedTimer& clock,
                   const QString& how = {});
    // The tray icon's tooltip after a handler: the title and how it ended.
    void showOutcome(const std::optional<QString>& failure);
    extraction::Archivers archivers() const;
    installation::Target installTarget() const;

    // Found by their object names, as the form's controls are.
    QTimer* Timer1;
    QSystemTrayIcon* TrayIcon1;
    QList<QAction*> ActionList1;
    Ui::TF_Principal* ui;
    Locations locations_;
    Timing timing_;
    trust::Trust trust_;
    fetching::PackageDownload download_;
    Tfdm* fdm_ = nullptr;
    ErrorBox errorBox_;
    StateReport stateReport_{timing_.stateInterval};
    stationstate::Source packageSource_ = stationstate::Source::None;  // this cycle's package, for the state
    qint64 packageBytes_ = 0;
    QString delta_;  // this cycle's delta, in place of the package
    QString installed_;  // what the last handler installed, for the tooltip
    bool shown_ = false;
    bool closed_ = false;  // a closed window runs no further cycle
    bool stepsRunning_ = false;
    int handlerDepth_ = 0;
};
