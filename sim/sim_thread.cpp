/*
 * Opens the LineServer's pty, then runs its loop on a thread that the destructor stops through
 * stop_ and joins.
 */
#include "sim/sim_thread.h"

namespace moxsim {

SimulatorThread::~SimulatorThread() {
    // The flag is set before join so Run returns; a thread never started is not joinable.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool SimulatorThread::Start(const std::string& link, std::string* error) {
    if (!server_.OpenPty(link, error)) return false;
    // The thread starts only once the pty is open, so a failed open leaves nothing to join.
    thread_ = std::thread([this] { server_.Run(stop_); });
    return true;
}

}  // namespace moxsim
