// Simulated PLCs inside moxhost: one pty each, named SIM1, SIM2, ... in a
// private port directory that the driver is pointed at.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/support/port_directory.h"
#include "sim/sim_thread.h"

namespace moxhost {

class EmbeddedSimulators {
public:
    ~EmbeddedSimulators();

    // Starts `count` simulators from the configuration file (may be empty).
    bool Start(int count, const std::string& config_path, std::string* error);
    const std::vector<std::string>& port_names() const { return names_; }

private:
    kenelec::host::PortDirectory dir_;  // declared first: outlives the links in it
    std::vector<std::unique_ptr<moxsim::SimulatorThread>> sims_;
    std::vector<std::string> names_;
};

}  // namespace moxhost
