// The workstation's row in the site's database, from what the window knows
// after a handler.
#include "window/UPrincipal.h"

#include "base/log.h"
#include "platform/platform.h"
#include "window/errorbox.h"
#include "workstation/Ufdm.h"

#include "ui_UPrincipal.h"


void TF_Principal::reportState(const std::optional<QString>& failure, std::optional<stationstate::Result> result)
{
    if (!fdm_ || !fdm_->connected() || ui->lbversaobancodadosatual->text().isEmpty())
        return;  // a database that cannot be reached is the cycle's own error
    stationstate::State state;
    state.computer = locations_.computer();
    state.user = platform::userName();
    state.updaterVersion = QStringLiteral(KVR_VERSION);
    state.required = ui->lbversaobancodadosatual->text();
    // An installed version whose maker's index expired is all this
    // workstation can run until the maker signs anew: held, saying why.
    const bool stale = !failure && !result && !report_.stale.isEmpty();
    state.result = result  ? *result
                   : failure ? stationstate::Result::Error
                   : stale   ? stationstate::Result::Held
                             : stationstate::Result::Ok;
    state.installed = state.result == stationstate::Result::Ok ? state.required : ui->lbultimaversao->text();
    state.error = failure ? ErrorBox::boxText(*failure) : stale ? report_.stale : held_.value_or(QString());
    state.source = report_.source;
    state.bytes = report_.bytes;
    stateReport_.report(fdm_->database(), state, [](const QString& text) { kvrlog::event(QStringLiteral("estado"), text); });
}
