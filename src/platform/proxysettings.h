#pragma once

#include <QString>

// The system's proxy settings, apart from the rest of the platform: only the
// transfer program asks for them, and they load Qt's network module (and
// WinHTTP on Windows), which the updater kept open never needs.
namespace platform {

// Makes Qt's proxy factory answer with the user's own settings: the
// Internet settings on Windows (manual proxy, PAC, detection). Elsewhere the
// environment says, as libcurl reads it, and this does nothing.
void followSystemProxySettings();
// Which of those settings the user chose: "manual", "PAC", "auto-detect", or
// empty when none (always empty where the system has none).
QString systemProxyKind();

}  // namespace platform
