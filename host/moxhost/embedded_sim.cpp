#include "host/moxhost/embedded_sim.h"

#include <stdlib.h>
#include <unistd.h>

#include "serial/posix/port_path.h"

namespace moxhost {

EmbeddedSimulators::~EmbeddedSimulators() {
    stop_.store(true);
    for (auto& sim : sims_) {
        if (sim->thread.joinable()) sim->thread.join();
        sim->server.reset();  // removes its link
    }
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
        auto sim = std::make_unique<Sim>();
        if (!config_path.empty() && !moxsim::LoadSimConfig(config_path, &sim->config, error)) return false;
        sim->server = std::make_unique<moxsim::LineServer>(sim->config);
        const std::string name = "SIM" + std::to_string(i + 1);
        if (!sim->server->OpenPty(dir_ + "/" + name, error)) return false;
        Sim* raw = sim.get();
        sim->thread = std::thread([raw, this] { raw->server->Run(stop_); });
        sims_.push_back(std::move(sim));
        names_.push_back(name);
    }
    return true;
}

}  // namespace moxhost
