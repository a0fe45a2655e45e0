#pragma once

#include "fetching/proxy.h"

#include <QString>

namespace proxy {

// The system's answer for url: the user's Internet settings on Windows, or
// an application's proxy factory. It says something (source System) when its
// settings name a way (a manual proxy, a PAC, detection) or it names a proxy.
Route systemRoute(const QString& url);

}  // namespace proxy
