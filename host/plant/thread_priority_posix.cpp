/*
 * Moves the calling thread to idle scheduling where the platform defines it.
 */
#include "host/plant/thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace plant {

bool LowerThisThreadsPriority() {
#if defined(SCHED_IDLE)
    // SCHED_IDLE takes priority 0, which the zeroed sched_param gives. Any nonzero return from
    // pthread_setschedparam becomes false.
    sched_param lowest{};
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest) == 0;
#else
    return false;
#endif
}

}  // namespace plant
