/*
 * Drives the loop the main thread runs while pollers work, turning each wake into calls on the
 * PollerWait hooks.
 */
#include "host/moxhost/polling/wait_for_pollers.h"

#include <utility>

#include "host/moxhost/output/output.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {

bool PollerWait::WaitForNews() {
    WaitForWake();
    return false;
}

void WaitForPollers(const PollerWait& wait) {
    // While this is on, a second stop request wakes this loop so it can call end_now, instead of
    // exiting inside the signal handler.
    HandleSecondStopInMain(true);
    bool told = false;
    while (!wait.all_done()) {
        const bool quit = wait.wait_for_news();
        if (StopRequests() >= 2) wait.end_now();
        if (StopRequests() >= 1 && !std::exchange(told, true)) wait.tell_stopping();
        if (quit || StopRequests() >= 1 || StandardOutput().failed() || wait.must_stop()) wait.stop();
        wait.after_news();
    }
    HandleSecondStopInMain(false);
}

}  // namespace moxhost
