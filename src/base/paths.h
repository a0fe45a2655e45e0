#pragma once

#include <QString>

// The file names every part speaks of.

// The name of a version's update package, "update_kvrv5532y.7z": in the
// package folder, on the service and in the shared folder alike.
QString packageFileName(const QString& version);

// Joins a folder and a file name, adding the separator only when it is
// missing: the folder's own, '\' when it holds one, else '/'.
QString joinPath(const QString& folder, const QString& name);

// Whether name is one plain file name, as an installation's files are: no
// folder separator, drive or control character, not "." or "..".
bool isPlainFileName(const QString& name);
