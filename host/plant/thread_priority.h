// The gateway's connection threads give way to the pollers: a client that
// hammers the cache may slow other clients, never the serial lines.
#pragma once

namespace plant {

// Puts the calling thread (only it) at idle priority (SCHED_IDLE): it runs
// on what CPU time the pollers and the rest of the machine leave, and the
// kernel still gives it a small share when none is left. False where the
// system has no such policy.
bool LowerThisThreadsPriority();

}  // namespace plant
