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
// A rename cannot go over a folder: what stands under path or its beside
// name as one (a folder, a link to one) is taken away, an empty folder or a
// link removed, a folder with files moved aside whole, never deleted. What
// the log should say of it; empty when nothing was in the way or it went
// without a trace.
QString clearForReplace(const QString& path);

}  // namespace wholefile
