#pragma once

#include "platform/platform.h"

#include <QByteArray>
#include <QString>

// A small file replaced whole: the bytes are written beside it and renamed
// over it, so a stop or a full disk leaves the old file or the new one,
// never a part of either.
namespace wholefile {

// The file beside path the bytes are written to first.
QString besidePath(const QString& path);
// The OS error, 0 when done; on an error nothing is left beside.
platform::OsError replace(const QString& path, const QByteArray& bytes);

}  // namespace wholefile
