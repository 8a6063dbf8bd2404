#pragma once

#include <functional>

// One call's processor time and the memory it added at its peak.
struct CallUsage {
    bool measured = false;  // the child ran and reported
    bool ok = false;        // what the call itself returned
    double seconds = 0;
    double peakMb = 0;      // rise of the resident high-water mark, MiB
};

// Runs `call` once in a forked child and reports its usage. A `warmUp`, run
// in the child first, brings in what any first call pays once for a process
// (libraries' code, their one-time state), so that the mark shows what the
// call itself takes for its document.
CallUsage MeasureInChild(const std::function<bool()>& call, const std::function<void()>& warmUp = nullptr);
