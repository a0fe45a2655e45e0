#include "window/keptmemory.h"

#include "platform/platform.h"

KeptMemory::KeptMemory(std::chrono::milliseconds trimEvery) : trimEvery_(trimEvery) {}

void KeptMemory::afterCycle(bool installed)
{
    platform::returnFreedMemory();
    if (installed || !sinceTrim_.isValid() || std::chrono::milliseconds(sinceTrim_.elapsed()) >= trimEvery_)
        trim();
}

void KeptMemory::outOfSight()
{
    if (out_)
        return;
    out_ = true;
    platform::returnFreedMemory();
    trim();
}

void KeptMemory::trim()
{
    platform::trimWorkingSet();
    sinceTrim_.start();
}
