#pragma once

#include "workstation/locations.h"

// The updater's run, from the one-at-a-time check to the end of the message
// loop: the log, the window and the data module, and the clean stop when the
// system asks for one. Returns the exit code.
int runUpdater(const Locations& locations, const Timing& timing);
