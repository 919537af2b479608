// moxsim: a KENELEC 7400-series PLC on a pseudo-terminal, for commissioning
// and tests without hardware.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "sim/line_server.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

void PrintCounters(const moxsim::LineServer& server) {
    const auto& s = server.stats();
    fmt::print(stderr, "moxsim: {} frames, {} answered, {} faulted, {} bad frames, {} hangups\n",
               s.frames, s.answered, s.faulted, s.bad_frames, server.hangups());
    for (int i = 0; i < moxsim::kFaultKinds; ++i) {
        if (s.by_fault[i] != 0) {
            fmt::print(stderr, "moxsim:   {:<9} {}\n", moxsim::FaultName(static_cast<moxsim::FaultKind>(i)),
                       s.by_fault[i]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"moxsim: simulated KENELEC 7400-series PLC answering HA frames"};
    std::string config_path, link, device;
    std::vector<std::string> fault_specs;
    uint64_t seed = 0;
    bool paced = false;
    uint32_t baud = 0, bits = 0, turnaround = 0;
    app.add_option("--config", config_path, "JSON file with values, faults and line timing");
    app.add_option("--link", link, "symlink to create for the pty slave (e.g. /tmp/ports/COM7)");
    app.add_option("--device", device, "serve an existing serial device instead of a pty");
    app.add_option("--fault", fault_specs,
                   "kind[:every=N|:p=P][:ms=N][:times=N][:addr=123D]; kinds: checksum er silence garbage "
                   "cut nocr missing delay dribble hangup");
    app.add_option("--seed", seed, "random seed for probabilistic faults");
    app.add_flag("--paced", paced, "hold each byte for its wire time");
    app.add_option("--baud", baud, "line speed for pacing")->check(CLI::Range(50, 65535));
    app.add_option("--bits-per-char", bits, "bits per character for pacing (10 for 7E1)")
        ->check(CLI::Range(7, 12));
    app.add_option("--turnaround-ms", turnaround, "pause before each answer when paced");
    CLI11_PARSE(app, argc, argv);

    moxsim::SimConfig config;
    std::string error;
    if (!config_path.empty() && !moxsim::LoadSimConfig(config_path, &config, &error)) {
        fmt::print(stderr, "moxsim: {}\n", error);
        return 2;
    }
    if (seed != 0) config.faults = moxsim::FaultPlan(seed);
    for (const std::string& spec : fault_specs) {
        moxsim::FaultRule rule;
        if (!moxsim::ParseFaultSpec(spec, &rule, &error)) {
            fmt::print(stderr, "moxsim: {}\n", error);
            return 2;
        }
        config.faults.Add(rule);
    }
    if (paced) config.line.paced = true;
    if (baud != 0) config.line.baud = baud;
    if (bits != 0) config.line.bits_per_char = bits;
    if (turnaround != 0) config.line.turnaround_ms = turnaround;

    moxsim::LineServer server(config);
    const bool opened = device.empty() ? server.OpenPty(link, &error) : server.OpenDevice(device, &error);
    if (!opened) {
        fmt::print(stderr, "moxsim: {}\n", error);
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    fmt::print("{}\n", server.slave_path());
    std::fflush(stdout);
    const bool ok = server.Run(g_stop);
    PrintCounters(server);
    return ok ? 0 : 1;
}
