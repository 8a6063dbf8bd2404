// The selection's child process as its parent sees it end: the outcome and the reason it is refused with.
#pragma once

#include <string>

#include "xpath_selection.h"

namespace marten_xml::xpath {

// How the child ended, as its parent saw it.
struct ChildOutcome {
    std::string data;       // its answer, without the length before it
    bool complete = false;  // the whole answer its length announced came
    bool timedOut = false;  // killed here at its wall-clock deadline
    bool tooLong = false;   // killed here: its answer would pass this process's share of the bound
    int status = 0;         // as wait reports it
    double cpuSeconds = 0;  // the processor time it used
};

// The wall-clock seconds a child may take: its processor limit's, with room
// for a machine that is busy.
inline double deadlineOf(const SelectionLimits& limits) { return 3.0 * limits.seconds + 10.0; }

// Why the selection is refused, as the child's end says it: its wall-clock
// deadline, this process's share of memory, its processor limit (SIGXCPU, or
// the hard limit's SIGKILL after the seconds), a kill from outside, another
// signal, a failed exit, an answer cut short. Empty when the child ended
// well with its whole answer.
std::string ChildEndReason(const ChildOutcome& outcome, const SelectionLimits& limits);

}  // namespace marten_xml::xpath
