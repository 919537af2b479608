// A simulated PLC answering on its own pseudo-terminal from a background
// thread, for programs and tests that host one in-process.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "sim/line_server.h"

namespace moxsim {

class SimulatorThread {
public:
    explicit SimulatorThread(SimConfig config) : config_(std::move(config)), server_(config_) {}
    ~SimulatorThread();  // stops the thread, closes the line, removes the link
    SimulatorThread(const SimulatorThread&) = delete;
    SimulatorThread& operator=(const SimulatorThread&) = delete;

    // Creates the pty, links it at `link` (may be empty) and starts answering.
    bool Start(const std::string& link, std::string* error);

    const LineServer& server() const { return server_; }

private:
    SimConfig config_;
    LineServer server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace moxsim
