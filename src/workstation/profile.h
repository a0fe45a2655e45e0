#pragma once

#include <QString>

// Reads one value of a Windows profile (INI) file the way the platform's
// profile-string reader does.
namespace profile {

// Section and key are matched without regard to case; the first match wins.
// The value is the text after the first '=', blanks around it removed and one
// pair of matching quotes stripped. A missing file, section or key gives
// the fallback. A file that is not a regular file or is larger than a
// workstation file may be is an error that names it (KvrError).
QString readString(const QString& path, const QString& section, const QString& key, const QString& fallback);

}  // namespace profile
