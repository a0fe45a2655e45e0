#include "platform/proxysettings.h"

namespace platform {

void followSystemProxySettings() {}

QString systemProxyKind()
{
    return {};
}

}  // namespace platform
