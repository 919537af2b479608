/*
 * Runs the requested number of simulators as threads, each behind a link named SIM1, SIM2, ... in
 * one port directory that Start creates. The links and the directory are registered for emergency
 * cleanup. Stop destroys the simulators side by side, then RemoveFilesNow clears that registration
 * and deletes the links and the directory.
 */
#include "host/moxhost/platform/embedded_sim.h"

#include <unistd.h>

#include <thread>

#include "host/moxhost/platform/stop_requests.h"
#include "host/support/port_directory.h"
#include "sim/sim_thread.h"

namespace moxhost {

struct EmbeddedSimulators::State {
    kenelec::host::PortDirectory dir;  // declared first: outlives the links in it
    std::vector<std::unique_ptr<moxsim::SimulatorThread>> sims;
};

EmbeddedSimulators::EmbeddedSimulators() : state_(std::make_unique<State>()) {}

EmbeddedSimulators::~EmbeddedSimulators() { Stop(); }

bool EmbeddedSimulators::Start(int count, const std::string& config_path, std::string* error) {
    if (!state_->dir.Create("moxhost-sim", error)) return false;
    for (int i = 0; i < count; ++i) {
        moxsim::SimConfig config;
        // Loaded again on each pass because the previous config was moved into its simulator.
        if (!config_path.empty() && !moxsim::LoadSimConfig(config_path, &config, error)) return false;
        const std::string name = "SIM" + std::to_string(i + 1);
        const std::string link = state_->dir.path() + "/" + name;
        // Registered before Start, so a link left by a failing start is still cleaned up.
        AddEmergencyCleanup(link);
        state_->sims.push_back(std::make_unique<moxsim::SimulatorThread>(std::move(config)));
        if (!state_->sims.back()->Start(link, error)) return false;
        names_.push_back(name);
    }
    AddEmergencyCleanup(state_->dir.path());
    return true;
}

void EmbeddedSimulators::Stop() {
    std::vector<std::thread> stoppers;
    // Resetting destroys a simulator in its own thread, so their shutdowns overlap.
    for (auto& sim : state_->sims) stoppers.emplace_back([&sim] { sim.reset(); });
    for (auto& stopper : stoppers) stopper.join();
    state_->sims.clear();
    RemoveFilesNow();
}

void EmbeddedSimulators::RemoveFilesNow() {
    ClearEmergencyCleanup();
    if (state_->dir.path().empty()) return;
    for (const std::string& name : names_) unlink((state_->dir.path() + "/" + name).c_str());
    state_->dir.Remove();
}

}  // namespace moxhost
