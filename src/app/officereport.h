#pragma once

#include "workstation/sitetrial.h"
#include "workstation/stationstate.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The office at a glance, from the workstations' rows: what
// atualizakvr-estacoes prints and the exit code a monitoring check reads.
namespace officereport {

// A workstation not seen for this long has no news.
constexpr int kSilentDays = 7;

// A text anyone with the workstations' login may have written, on one line
// and without the control characters a terminal would obey.
QString printable(QString text);

// One line a workstation, those behind the required version, failing or
// silent first, then a summary line; then a line a version held or on
// trial (of the site's versions, newest first).
QString text(QList<stationstate::State> rows, const QString& required, const QDateTime& now,
             const QList<sitetrial::Version>& versions);
// The rows, and the versions held or on trial, for a monitoring tool.
QByteArray json(const QList<stationstate::State>& rows, const QString& required,
                const QList<sitetrial::Version>& versions);
// 0 when every workstation seen in the last 7 days runs the required
// version and no version is held, else 1; also 1 when none was seen in that time.
int exitCode(const QList<stationstate::State>& rows, const QString& required, const QDateTime& now,
             const QList<sitetrial::Version>& versions);

}  // namespace officereport
