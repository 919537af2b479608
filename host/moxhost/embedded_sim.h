// Simulated PLCs inside moxhost: one pty each, named SIM1, SIM2, ... in a
// private port directory that the driver is pointed at.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/line_server.h"

namespace moxhost {

class EmbeddedSimulators {
public:
    ~EmbeddedSimulators();

    // Starts `count` simulators from the configuration file (may be empty).
    bool Start(int count, const std::string& config_path, std::string* error);
    const std::vector<std::string>& port_names() const { return names_; }

private:
    struct Sim {
        moxsim::SimConfig config;
        std::unique_ptr<moxsim::LineServer> server;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Sim>> sims_;
    std::vector<std::string> names_;
    std::string dir_;
    std::atomic<bool> stop_{false};
};

}  // namespace moxhost
