#include "host/moxhost/embedded_sim.h"

#include <stdlib.h>
#include <unistd.h>

#include "serial/posix/port_path.h"

namespace moxhost {

EmbeddedSimulators::~EmbeddedSimulators() {
    sims_.clear();  // stops each and removes its link
    if (!dir_.empty()) rmdir(dir_.c_str());
}

bool EmbeddedSimulators::Start(int count, const std::string& config_path, std::string* error) {
    char dir[] = "/tmp/moxhost-sim.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *error = "cannot create a directory for the simulator's ports";
        return false;
    }
    dir_ = dir;
    setenv(kenelec::posix::kPortDirVariable, dir, 1);
    for (int i = 0; i < count; ++i) {
        moxsim::SimConfig config;
        if (!config_path.empty() && !moxsim::LoadSimConfig(config_path, &config, error)) return false;
        const std::string name = "SIM" + std::to_string(i + 1);
        sims_.push_back(std::make_unique<moxsim::SimulatorThread>(std::move(config)));
        if (!sims_.back()->Start(dir_ + "/" + name, error)) return false;
        names_.push_back(name);
    }
    return true;
}

}  // namespace moxhost
