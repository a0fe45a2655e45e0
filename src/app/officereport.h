#pragma once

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

// One line a workstation, those behind the required version, failing or
// silent first, then a summary line.
QString text(QList<stationstate::State> rows, const QString& required, const QDateTime& now);
// The rows for a monitoring tool.
QByteArray json(const QList<stationstate::State>& rows, const QString& required);
// 0 when every workstation seen in the last 7 days runs the required
// version, else 1; also 1 when none was seen in that time.
int exitCode(const QList<stationstate::State>& rows, const QString& required, const QDateTime& now);

}  // namespace officereport
