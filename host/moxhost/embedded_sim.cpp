/*
 * Starts simulators, each on a link named SIMn in a private directory; a name is recorded only
 * once its simulator started.
 */
#include "host/moxhost/embedded_sim.h"

namespace moxhost {

EmbeddedSimulators::~EmbeddedSimulators() {
    sims_.clear();  // stops each and removes its link, before the directory goes
}

bool EmbeddedSimulators::Start(int count, const std::string& config_path, std::string* error) {
    if (!dir_.Create("moxhost-sim", error)) return false;
    for (int i = 0; i < count; ++i) {
        moxsim::SimConfig config;
        // Loaded again for each simulator, since each takes its configuration by move.
        if (!config_path.empty() && !moxsim::LoadSimConfig(config_path, &config, error)) return false;
        const std::string name = "SIM" + std::to_string(i + 1);
        sims_.push_back(std::make_unique<moxsim::SimulatorThread>(std::move(config)));
        // On failure, simulators already started stay in sims_ until destruction, and names_ lacks
        // the failed name.
        if (!sims_.back()->Start(dir_.path() + "/" + name, error)) return false;
        names_.push_back(name);
    }
    return true;
}

}  // namespace moxhost
