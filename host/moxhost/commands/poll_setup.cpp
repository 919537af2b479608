/*
 * Turns the poll command line into PollOptions and hands them to RunPoll. Targets come either from
 * PORT ADDRESS... or, with --simulate, from addresses alone, with embedded simulators supplying
 * the ports. The order is: addresses decoded, line format and ports checked, simulators started,
 * row style sized to the final port names, settings told, then the poll run. An immediate exit
 * gets a cleanup that removes the simulators' files and the port links.
 */
#include "host/moxhost/commands/poll_setup.h"

#include <fstream>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "host/moxhost/commands/address_text.h"
#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/poll_command.h"
#include "host/moxhost/commands/port_list.h"
#include "host/moxhost/commands/read_setup.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/platform/embedded_sim.h"
#include "host/moxhost/platform/port_links.h"
#include "host/moxhost/polling/read_progress.h"

namespace moxhost {
namespace {

// The file is opened for reading, so one that exists but cannot be read counts as missing.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// "--simulate 1230 005C" names no file: its value is the first address. A
// value that is no address is a configuration file, which must exist.
bool SplitSimulateValue(const Driver& driver, const PollChoice& choice, std::vector<std::string>* addresses,
                        std::string* config) {
    *addresses = choice.args;
    // A bare --simulate: the positional arguments are all addresses.
    if (choice.simulate_value.empty()) return true;
    AddressBlock block{};
    // Tried as an address first, so a value that is both a valid address and a file name is taken
    // as an address: "--simulate 1230 005C" gives addresses 1230 and 005C, in that order.
    if (driver.CheckAddress(choice.simulate_value, false, &block) == MOX_DONE) {
        addresses->insert(addresses->begin(), choice.simulate_value);
        return true;
    }
    if (!FileExists(choice.simulate_value)) {
        Tell(fmt::format("moxhost: --simulate {}: no such configuration file (nor a PLC address: {})",
                         choice.simulate_value, WhyAddressRefused(choice.simulate_value, false)));
        return false;
    }
    *config = choice.simulate_value;
    return true;
}

bool SplitPortsAndAddresses(const PollChoice& choice, std::vector<std::string>* ports,
                            std::vector<std::string>* addresses) {
    // "poll COM8" alone fails here, before any port name is looked at.
    if (choice.args.size() < 2) {
        Tell("moxhost: poll needs PORT and at least one ADDRESS (or --simulate and an ADDRESS)");
        return false;
    }
    std::string error;
    // Links are prepared only for a list that has already split cleanly.
    if (!SplitPortList(choice.args.front(), ports, &error) || !PreparePortLinks(*ports, false, &error)) {
        Tell("moxhost: " + error);
        return false;
    }
    // Every argument after the port list is an address text, decoded later.
    addresses->assign(choice.args.begin() + 1, choice.args.end());
    return true;
}

PollOptions OptionsOf(const Invocation& invocation) {
    const PollChoice& choice = invocation.poll;
    PollOptions options;
    options.line = invocation.line.Settings();
    options.interval_ms = choice.interval_ms;
    options.count = choice.count;
    options.reopen_after = choice.reopen_after;
    options.quiet = choice.quiet;
    return options;
}

}  // namespace

// Any format other than "csv" or "jsonl" gives a table. port_width is the longest port name: for
// COM8,COM10 it is 5.
RowStyle StyleOf(const PollChoice& choice, const std::vector<std::string>& ports) {
    RowStyle style;
    style.format = choice.format == "csv"     ? OutputFormat::kCsv
                   : choice.format == "jsonl" ? OutputFormat::kJsonl
                                              : OutputFormat::kTable;
    style.verbose = choice.verbose;
    style.local_time = choice.local_time;
    style.date = choice.date;
    for (const std::string& port : ports) style.port_width = std::max(style.port_width, port.size());
    return style;
}

int RunPollCommand(const Driver& driver, const Invocation& invocation) {
    const PollChoice& choice = invocation.poll;
    PollOptions options = OptionsOf(invocation);
    std::vector<std::string> address_texts;
    std::string config, error;
    const bool targets = choice.simulate ? SplitSimulateValue(driver, choice, &address_texts, &config)
                                         : SplitPortsAndAddresses(choice, &options.ports, &address_texts);
    if (!targets) return kExitUsage;
    // Reached with "--simulate" given no value and no arguments, the one way to arrive here with
    // no address.
    if (address_texts.empty()) {
        Tell("moxhost: poll needs at least one ADDRESS");
        return kExitUsage;
    }
    if (!DecodeAddresses(driver, address_texts, &options.addresses, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    // With --simulate, options.ports is still empty here, so the port check passes; the
    // simulators' names replace it below.
    if (!CheckLineFormat(options.line) || !CheckPortsUsable(options.ports)) return kExitUsage;
    EmbeddedSimulators sims;
    if (choice.simulate) {
        if (!sims.Start(choice.sim_channels, config, &error)) {
            Tell("moxhost: " + error);
            return kExitUsage;
        }
        options.ports = sims.port_names();
    }
    // Computed only now so that simulated names such as SIM1 set the column width.
    options.style = StyleOf(choice, options.ports);
    const std::string where = fmt::format("{}", fmt::join(options.ports, ","));
    TellSettings(choice.simulate ? where + " (simulated)" : where, options.line, choice.quiet);
    // Lives until RunPoll returns; shows read progress unless quiet.
    const ReadProgress progress(!choice.quiet);
    // Does by hand what destructors would do, since the immediate exit runs none; sims is captured
    // by reference and outlives RunPoll.
    return RunPoll(driver, options, [&sims] {
        sims.RemoveFilesNow();
        RemovePortLinks();
    });
}

}  // namespace moxhost
