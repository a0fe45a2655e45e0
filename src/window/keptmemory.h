#pragma once

#include <QElapsedTimer>

#include <chrono>

// What a window kept open all day gives back: the heap's free pages after
// every cycle, and the pages of code read once (the start, an install) when
// the window goes out of sight, after a cycle that
// installed, and otherwise at most every so often. Each trim makes the next
// cycle read its own pages back, so it is not done every cycle.
class KeptMemory {
public:
    explicit KeptMemory(std::chrono::milliseconds trimEvery);
    void afterCycle(bool installed);
    // Once a time the window goes out of sight (minimized or hidden), until inSight().
    void outOfSight();
    void inSight() { out_ = false; }

private:
    void trim();

    std::chrono::milliseconds trimEvery_;
    QElapsedTimer sinceTrim_;
    bool out_ = false;
};
