#pragma once

#include <chrono>
#include <functional>

// The updater's pauses: the window's progress bar between steps, a wait for
// another workstation. No window message is dispatched meanwhile, but a stop
// asked for ends the pause at once.
namespace pausing {

// Sleeps steps times step, calling each after every step with how many are
// done. Throws KvrError when a stop is asked for meanwhile.
void watchingStop(int steps, std::chrono::milliseconds step, const std::function<void(int done)>& each = {});

}  // namespace pausing
