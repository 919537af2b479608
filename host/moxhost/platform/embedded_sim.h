// Simulated PLCs inside moxhost: one pty each, named SIM1, SIM2, ... in a
// private port directory that the driver is pointed at. POSIX only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace moxhost {

class EmbeddedSimulators {
public:
    EmbeddedSimulators();
    ~EmbeddedSimulators();  // stops them all and removes their directory
    EmbeddedSimulators(const EmbeddedSimulators&) = delete;
    EmbeddedSimulators& operator=(const EmbeddedSimulators&) = delete;

    // Starts `count` simulators from the configuration file (may be empty).
    bool Start(int count, const std::string& config_path, std::string* error);
    const std::vector<std::string>& port_names() const { return names_; }

    // Stops every simulator at once (each waits for its own thread, side by
    // side), then removes the links and the directory.
    void Stop();
    // For an exit that cannot wait for the threads: removes the links and
    // the directory now.
    void RemoveFilesNow();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<std::string> names_;
};

}  // namespace moxhost
