// moxhost: loads the driver as the supervisory host does and drives it from
// the command line.
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "host/korvex/korvex_reports.h"
#include "host/moxhost/commands.h"
#include "host/moxhost/diagnostics.h"
#include "host/moxhost/embedded_sim.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/poll_command.h"
#include "host/moxhost/port_checks.h"
#include "host/moxhost/port_list.h"
#include "host/moxhost/session.h"
#include "host/moxhost/stop_requests.h"

namespace {

using namespace moxhost;
using kenelec::host::DefaultDriverPath;
using kenelec::host::DriverLibrary;

const std::map<std::string, uint16_t> kParityNames = {
    {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4},
    {"n", 0},    {"o", 1},   {"e", 2},    {"m", 3},    {"s", 4}};
const std::map<std::string, uint16_t> kStopBitNames = {{"1", 0}, {"1.5", 1}, {"2", 2}};

struct LineOptions {
    uint32_t baud = 9600;
    uint16_t data_bits = 7;
    uint16_t parity = 2;
    uint16_t stop_bits = 0;
    uint32_t timeout_ms = 1000;

    void AddTo(CLI::App* command) {
        command->add_option("--baud", baud, "line speed in bits per second")->check(CLI::Range(1, 65535));
        command->add_option("--data-bits", data_bits, "data bits per character")->check(CLI::Range(5, 8));
        command->add_option("--parity", parity, "none, odd, even, mark or space")
            ->transform(CLI::CheckedTransformer(kParityNames, CLI::ignore_case));
        command->add_option("--stop-bits", stop_bits, "1, 1.5 or 2")
            ->transform(CLI::CheckedTransformer(kStopBitNames));
        command->add_option("--timeout-ms", timeout_ms, "read time-out per reply byte (10 ms steps)")
            ->check(CLI::Range(10, 600000));
    }

    LineSettings Settings() const {
        LineSettings line;
        line.params = {static_cast<uint16_t>(baud), data_bits, stop_bits, parity};
        line.timeout_ticks = static_cast<int32_t>(timeout_ms / 10);
        return line;
    }
};

bool LooksLikeConfigFile(const std::string& value) {
    FILE* file = std::fopen(value.c_str(), "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// Ports and addresses of a poll from its arguments; false after saying why.
bool PollTargets(std::vector<std::string> args, bool simulated, PollOptions* poll) {
    if (!simulated) {
        if (args.size() < 2) {
            Tell("moxhost: poll needs PORT and at least one ADDRESS");
            return false;
        }
        std::string error;
        if (!SplitPortList(args.front(), &poll->ports, &error)) {
            Tell("moxhost: " + error);
            return false;
        }
        args.erase(args.begin());
    }
    if (args.empty()) {
        Tell("moxhost: poll needs at least one ADDRESS");
        return false;
    }
    poll->address_texts = args;
    for (const std::string& port : poll->ports) {
        if (const std::string refusal = RefuseBeforeOpen(port); !refusal.empty()) {
            Tell("moxhost: " + refusal);
            return false;
        }
    }
    return true;
}

int Main(int argc, char** argv) {
    CLI::App app{"moxhost: drive the KENELEC driver as the supervisory host does"};
    app.require_subcommand(1);
    std::string driver_path = DefaultDriverPath();
    app.add_option("--driver", driver_path, "driver library to load")->capture_default_str();

    bool raw = false;
    auto* describe = app.add_subcommand("describe", "show the driver's description and banner");
    describe->add_flag("--raw", raw, "write the banner bytes unchanged (code page 437)");

    std::vector<std::string> check_texts;
    bool bit = false;
    auto* check = app.add_subcommand("check", "check and decode PLC address texts");
    check->add_option("ADDRESS", check_texts, "address texts, e.g. 1230 005C 012S")->required();
    check->add_flag("--bit", bit, "check as bit addresses");

    std::string read_port, read_address;
    LineOptions read_line;
    auto* read = app.add_subcommand("read", "open a port, read one address once, close");
    read->add_option("PORT", read_port, "port name (KENELEC_PORT_DIR/<name>)")->required();
    read->add_option("ADDRESS", read_address, "address text, e.g. 1230")->required();
    read_line.AddTo(read);

    PollOptions poll;
    std::vector<std::string> poll_args;
    std::string format = "table", simulate_config;
    LineOptions poll_line;
    int sim_channels = 1;
    bool simulate = false;
    auto* poll_cmd = app.add_subcommand("poll", "read addresses every interval and summarise");
    poll_cmd->add_option("ARGS", poll_args, "PORT[,PORT...] ADDRESS... (no PORT with --simulate)");
    poll_cmd->add_option("--interval", poll.interval_ms, "milliseconds between rounds")
        ->check(CLI::Range(0u, 86400000u))
        ->capture_default_str();
    poll_cmd->add_option("--count", poll.count, "rounds to poll, 0 until Ctrl-C")
        ->check(CLI::Range(uint64_t{0}, uint64_t{1} << 62))
        ->capture_default_str();
    poll_cmd->add_option("--format", format, "table, csv or jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}));
    poll_cmd->add_option("--reopen-after", poll.reopen_after, "reopen after N failed reads in a row")
        ->check(CLI::Range(0u, 1000000u));
    poll_cmd->add_flag("--quiet", poll.quiet, "print the summary only");
    auto* sim_flag = poll_cmd->add_option("--simulate", simulate_config,
                                          "poll simulated PLCs, optionally configured from a JSON file")
                         ->expected(0, 1);
    poll_cmd->add_option("--sim-channels", sim_channels, "simulated PLCs, one channel each")
        ->check(CLI::Range(1, 64));
    poll_line.AddTo(poll_cmd);

    CLI11_PARSE(app, argc, argv);

    DriverLibrary library;
    std::string error;
    if (!library.Load(driver_path, &error)) {
        Tell("moxhost: cannot load the driver: " + error);
        return 1;
    }
    korvex_set_echo(0);  // moxhost prints reports in its own place
    Driver driver(library);

    if (*describe) return Describe(driver, raw);
    if (*check) return Check(driver, check_texts, bit);
    if (*read) return ReadOnce(driver, read_port, read_address, read_line.Settings());

    simulate = sim_flag->count() > 0;
    // "--simulate 1230" reads as an address unless it names a file.
    if (simulate && !simulate_config.empty() && !LooksLikeConfigFile(simulate_config)) {
        poll_args.insert(poll_args.begin(), simulate_config);
        simulate_config.clear();
    }
    poll.line = poll_line.Settings();
    poll.format = format == "csv" ? OutputFormat::kCsv : format == "jsonl" ? OutputFormat::kJsonl : OutputFormat::kTable;
    EmbeddedSimulators sims;
    if (simulate) {
        if (!sims.Start(sim_channels, simulate_config, &error)) {
            Tell("moxhost: " + error);
            return kExitUsage;
        }
        poll.ports = sims.port_names();
    }
    if (!PollTargets(poll_args, simulate, &poll)) return kExitUsage;
    return RunPoll(driver, poll, [&sims] { sims.RemoveFilesNow(); });
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a Ctrl-C during start-up must not kill moxhost half-way.
    moxhost::InstallStopHandlers();
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        moxhost::Tell(std::string("moxhost: internal error: ") + error.what());
    } catch (...) {
        moxhost::Tell("moxhost: internal error");
    }
    return moxhost::kExitInternal;
}
