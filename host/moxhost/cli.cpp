/*
 * Builds the moxhost command line with CLI11, binding each subcommand's options straight into an
 * Invocation, and each validator rejects bad text while the line is parsed. ParseCommandLine
 * defines the commands and parses the line. It then handles help and version, and the rules
 * between options that the needs and excludes calls do not express. It returns an exit code when
 * the run should stop now, or nullopt when the chosen command should run. LineChoice::Settings
 * later turns the checked line texts into the driver's numeric line parameters, relying on the
 * validators having admitted only texts its maps hold.
 */
#include "host/moxhost/cli.h"

#include <map>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/output.h"
#include "host/moxhost/port_checks.h"
#include "host/support/driver_library.h"

namespace moxhost {
namespace {

// Parity names and their one-letter forms map to the driver's parity codes; Settings looks them up
// with at, so the parity option's member list must hold only keys found here.
const std::map<std::string, uint16_t> kParities = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4},
                                                   {"n", 0},    {"o", 1},   {"e", 2},    {"m", 3},    {"s", 4}};
// Stop-bit texts map to codes: "1" gives 0, "1.5" gives 1, "2" gives 2.
const std::map<std::string, uint16_t> kStopBits = {{"1", 0}, {"1.5", 1}, {"2", 2}};

constexpr char kFooter[] = R"(Rows show the time each read ended, in UTC (--local-time for local time).
Exit codes:
    0  every read good (serve: stopped by Ctrl-C or SIGTERM)
    1  a read failed (check: an address refused)
    2  bad arguments, or a port that does not open
    3  the driver library cannot be loaded
    4  standard output could not be written (disk full, pipe closed), or its
       reader fell behind and poll rows were dropped
    5  an internal error of moxhost
  130  stopped at once by a second Ctrl-C)";

// Digits only, none of the sign or fraction the C library would wrap round
// or cut off; false for anything else or more than 64 bits hold.
bool ParseDigits(const std::string& text, uint64_t* value) {
    // Nineteen digits at most, so stoull never overflows: 9999999999999999999 is below 2^64, while
    // a twenty-digit text is refused even when it would fit.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoull(text);
    return true;
}

// A speed the channel record can hold (16 bits) and the serial layer can set.
std::string CheckSpeed(const std::string& text) {
    uint64_t speed = 0;
    // Zero passes ParseDigits but is refused here as a speed.
    if (!ParseDigits(text, &speed) || speed == 0) return "'" + text + "' is not a speed in bits per second";
    // The 16-bit limit is tested before the supported list, so 115200 gets this message whatever
    // the ports offer.
    if (speed > 65535) {
        return fmt::format("{} baud: the channel record holds the speed in 16 bits, so 65535 is the most the "
                           "driver can be given",
                           speed);
    }
    const std::vector<uint32_t>& speeds = SupportedSpeeds();
    // When SupportedSpeeds gives an empty list, any speed from 1 to 65535 is accepted.
    if (!speeds.empty() && std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
        return fmt::format("{} baud is not a speed the serial ports here have; use one of {}", speed,
                           fmt::join(speeds, " "));
    }
    return "";
}

CLI::Validator WholeNumber(uint64_t low, uint64_t high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            uint64_t value = 0;
            // Both bounds are inclusive: WholeNumber(5, 8) accepts 5 and 8 and refuses 9, -1 and
            // 5.0.
            if (ParseDigits(text, &value) && value >= low && value <= high) return "";
            return fmt::format("'{}' is not a whole number from {} to {}", text, low, high);
        },
        fmt::format("{} to {}", low, high));
}

// Minutes, fractions allowed (0.5: every 30 s); no sign, exponent, NaN or infinity.
CLI::Validator Minutes(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            // Plain means digits with at most one dot and not the dot alone, so "1." and ".5" pass
            // while "1e3", "-1" and "nan" do not.
            const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                               text.find('.') == text.rfind('.') && text != ".";
            // The length cap keeps stod away from very long digit strings; "0.5" gives 0.5, inside
            // the 0.01 to 10080 range that --log-every uses.
            if (plain && text.size() <= 12) {
                const double value = std::stod(text);
                if (value >= low && value <= high) return "";
            }
            return fmt::format("'{}' is not a number of minutes from {} to {}", text, low, high);
        },
        fmt::format("{} to {}", low, high));
}

// The channel counts its time-out in ticks of 10 ms: anything else would be cut short.
CLI::Validator TimeoutMs() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint64_t ms = 0;
            if (!ParseDigits(text, &ms) || ms < 10 || ms > 600000) {
                return "'" + text + "' is not a time-out from 10 to 600000 ms";
            }
            // Range first, then whole ticks: 25 is refused, and 250 becomes 25 ticks in Settings.
            return ms % 10 == 0 ? "" : text + " ms is no whole number of the channel's 10 ms ticks";
        },
        "10 to 600000, in 10s");
}

// Read and poll share these options; capture_default_str shows each field's current value as its
// default in the help.
void AddLineOptions(CLI::App* command, LineChoice* line) {
    command->add_option("-b,--baud", line->baud, "line speed in bits per second")
        ->check(CLI::Validator([](std::string& text) { return CheckSpeed(text); }, "SPEED"))
        ->capture_default_str();
    command->add_option("-d,--data-bits", line->data_bits, "data bits per character")
        ->check(WholeNumber(5, 8))
        ->capture_default_str();
    command->add_option("-p,--parity", line->parity, "none, odd, even, mark or space")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space", "n", "o", "e", "m", "s"}, CLI::ignore_case))
        ->capture_default_str();
    command->add_option("-s,--stop-bits", line->stop_bits, "1, 1.5 or 2")
        ->check(CLI::IsMember({"1", "1.5", "2"}))
        ->capture_default_str();
    command->add_option("-t,--timeout-ms", line->timeout_ms, "read time-out per reply byte, in ms (a multiple of 10)")
        ->check(TimeoutMs())
        ->capture_default_str();
}

void AddPollOptions(CLI::App* poll, PollChoice* choice) {
    // Every positional word lands in one list; per the help text, the port list comes first unless
    // --simulate is given.
    poll->add_option("ARGS", choice->args, "PORT[,PORT...] ADDRESS..., or only ADDRESS... with --simulate");
    poll->add_option("-i,--interval", choice->interval_ms, "milliseconds from the start of one round to the next")
        ->check(WholeNumber(0, 86400000))
        ->capture_default_str();
    poll->add_option("-c,--count", choice->count, "rounds to poll, 0 until Ctrl-C")
        ->check(WholeNumber(0, uint64_t{1} << 62))
        ->capture_default_str();
    poll->add_option("-f,--format", choice->format, "table, csv or jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}))
        ->capture_default_str();
    poll->add_option("--reopen-after", choice->reopen_after,
                     "failed reads in a row before the port is opened again (also for a port that does not "
                     "open); 0 never, and a port that does not open ends the run")
        ->check(WholeNumber(0, 1000000))
        ->capture_default_str();
    poll->add_flag("-q,--quiet", choice->quiet, "print the summary only");
    poll->add_flag("-v,--verbose", choice->verbose, "table: the words and the full text of every report");
    poll->add_flag("--local-time", choice->local_time, "row times in local time instead of UTC");
    poll->add_flag("--date", choice->date, "table: the date before the time of day");
    // --simulate may be given bare or with a file; the returned option lets --sim-channels need
    // it, and Define keeps it so its count can be read after parsing.
    auto* simulate = poll->add_option("--simulate", choice->simulate_value,
                                      "poll simulated PLCs, configured from the JSON file if one is given")
                         ->expected(0, 1);
    poll->add_option("--sim-channels", choice->sim_channels, "simulated PLCs, one channel each")
        ->check(WholeNumber(1, 64))
        ->needs(simulate)
        ->capture_default_str();
}

CLI::Option* AddLogEvery(CLI::App* command, Invocation* inv) {
    return command
        ->add_option("--log-every", inv->log_every_min,
                     "a summary line in the log every MIN minutes (reads, failures by kind, reopens, clients)")
        ->type_name("MIN")
        ->check(Minutes(0.01, 10080));
}

// --plant takes the ports, addresses, line settings and rates from the file.
void AddPlantOption(CLI::App* poll, Invocation* inv) {
    CLI::Option* plant = poll->add_option("--plant", inv->plant_file, "poll the channels and points of a plant file")
                             ->check(CLI::ExistingFile);
    // The plant file supplies these settings, so each excludes --plant; get_option needs them
    // already defined, so this must run after AddPollOptions and AddLineOptions, as Define orders
    // it.
    for (const char* name : {"--simulate", "--sim-channels", "--interval", "--reopen-after", "--baud", "--data-bits",
                             "--parity", "--stop-bits", "--timeout-ms"}) {
        plant->excludes(poll->get_option(name));
    }
    // On poll, --watch and --log-every are accepted only together with --plant.
    poll->add_flag("--watch", inv->watch, "with --plant: the live view on a terminal")->needs(plant);
    AddLogEvery(poll, inv)->needs(plant);
}

void AddWatchOptions(CLI::App* watch, Invocation* inv) {
    watch->add_option("--plant", inv->plant_file, "the plant file")->required()->check(CLI::ExistingFile);
    // Watch writes into the same poll fields that poll uses, so the code that runs it reads count
    // and local time from one place.
    watch->add_option("-c,--count", inv->poll.count, "reads of each point, 0 until q or Ctrl-C")
        ->check(WholeNumber(0, uint64_t{1} << 62))
        ->capture_default_str();
    watch->add_flag("--local-time", inv->poll.local_time, "log times in local time instead of UTC");
    AddLogEvery(watch, inv);
}

// What serve and publish share: a plant run as a service.
void AddServiceOptions(CLI::App* command, Invocation* inv) {
    // Serve and publish both require a plant file.
    command->add_option("--plant", inv->plant_file, "the plant file")->required()->check(CLI::ExistingFile);
    command->add_flag("-q,--quiet", inv->poll.quiet, "leave out the line settings at the start");
    command->add_option("--metrics", inv->metrics, "HOST[:PORT] to serve Prometheus metrics on, at /metrics (port 9102 unless given)");
    command->add_flag("--local-time", inv->poll.local_time, "log times in local time instead of UTC");
    AddLogEvery(command, inv);
}

void AddServeOptions(CLI::App* serve, Invocation* inv) {
    AddServiceOptions(serve, inv);
    // The help shows the current listen value as the default.
    serve->add_option("--listen", inv->listen, "HOST:PORT to serve Modbus TCP on (port 0: any free port)")
        ->capture_default_str();
    serve->add_flag("--print-map", inv->print_map, "print the register map and exit");
}

// Holds each subcommand so that Chosen and ParseCommandLine can test which one was parsed;
// simulate is kept to count its uses afterwards.
struct Commands {
    CLI::App* describe;
    CLI::App* check;
    CLI::App* read;
    CLI::App* poll;
    CLI::App* watch;
    CLI::App* serve;
    CLI::App* publish;
    CLI::App* help;
    CLI::Option* simulate;
};

Commands Define(CLI::App& app, Invocation* inv, std::string* help_topic) {
    Commands c{};
    app.add_option("--driver", inv->driver_path, "driver library to load")->capture_default_str();
    app.add_flag("-V,--version", inv->version, "the tools' version and the driver's");
    // With expected(0, 1), a bare --trace writes to standard error; whether it was given at all is
    // read later with app.count.
    app.add_option("--trace", inv->trace_path,
                   "every byte on every channel as frames, with the read each attempt belongs to, how the read "
                   "ended and why an attempt was rejected; on standard error, or in FILE (POSIX)")
        ->expected(0, 1)
        ->type_name("[FILE]");
    c.describe = app.add_subcommand("describe", "show the driver's description and banner");
    c.describe->add_flag("--raw", inv->raw, "write the banner bytes unchanged (code page 437)");
    c.check = app.add_subcommand("check", "check and decode PLC address texts, or a plant file as a reload would");
    CLI::Option* addresses = c.check->add_option("ADDRESS", inv->addresses, "address texts, e.g. 1230 005C 012S");
    // --bit needs at least one address, and --plant excludes addresses, so check takes one kind of
    // input or the other.
    c.check->add_flag("--bit", inv->bit, "check as bit addresses")->needs(addresses);
    c.check->add_option("--plant", inv->plant_file, "check this plant file (opens no port); exit 0 or 2")
        ->check(CLI::ExistingFile)
        ->excludes(addresses);
    c.read = app.add_subcommand("read", "open a port, read one address once, close");
    c.read->add_option("PORT", inv->port, "port name ($KENELEC_PORT_DIR/<name>, else /dev/<name>)")->required();
    c.read->add_option("ADDRESS", inv->address, "address text, e.g. 1230")->required();
    AddLineOptions(c.read, &inv->line);
    c.poll = app.add_subcommand("poll", "read addresses every interval and summarise");
    AddPollOptions(c.poll, &inv->poll);
    AddLineOptions(c.poll, &inv->line);
    AddPlantOption(c.poll, inv);
    c.simulate = c.poll->get_option("--simulate");
    c.watch = app.add_subcommand("watch", "poll a plant file and show its points live, redrawn in place");
    AddWatchOptions(c.watch, inv);
    c.serve = app.add_subcommand("serve", "poll a plant file and serve its values over Modbus TCP");
    AddServeOptions(c.serve, inv);
    c.publish = app.add_subcommand("publish", "poll a plant file and publish its values to its MQTT broker only");
    AddServiceOptions(c.publish, inv);
    c.help = app.add_subcommand("help", "show this help, or a command's");
    // The help command stores its topic in a plain string that ShowHelp reads.
    c.help->add_option("COMMAND", *help_topic, "describe, check, read, poll, watch, serve or publish");
    return c;
}

// The help of the program or one command, whichever command line chose it.
int PrintHelp(const CLI::App& app, const CLI::App* command) {
    // The usage line names the program, or the program and the command.
    const std::string name = command == &app ? "moxhost" : "moxhost " + command->get_name();
    const std::string text = app.get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
    // Whether the help text could be written decides the exit code.
    return StandardOutput().Write(text) ? kExitOk : kExitOutputFailed;
}

int ShowHelp(const CLI::App& app, const std::string& topic) {
    // An empty topic prints the program's help; "help" itself is refused as a topic.
    if (topic.empty()) return PrintHelp(app, &app);
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (command->get_name() == topic && topic != "help") return PrintHelp(app, command);
    }
    Tell("moxhost: no command '" + topic + "'; the commands are describe, check, read, poll, watch, serve and publish");
    return kExitUsage;
}

// A value returned means stop with that exit code; nullopt means go on.
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        return PrintHelp(app, chosen.empty() ? &app : chosen.front());
    } catch (const CLI::ParseError& error) {
        Tell(std::string("moxhost: ") + error.what());
        Tell("Run 'moxhost --help' or 'moxhost help COMMAND' for how to use it.");
        return kExitUsage;
    }
    return std::nullopt;
}

// Called only once help, version and no command are ruled out, and at most one subcommand is
// allowed, so reaching the end means poll.
CommandName Chosen(const Commands& c) {
    if (*c.describe) return CommandName::kDescribe;
    if (*c.check) return CommandName::kCheck;
    if (*c.read) return CommandName::kRead;
    if (*c.watch) return CommandName::kWatch;
    if (*c.serve) return CommandName::kServe;
    if (*c.publish) return CommandName::kPublish;
    return CommandName::kPoll;
}

}  // namespace

LineSettings LineChoice::Settings() const {
    LineSettings line;
    // at would throw for a key outside the maps, and the member checks keep the texts inside them;
    // CheckSpeed keeps a given speed at or below 65535, so the 16-bit cast cannot wrap it.
    line.params = {static_cast<uint16_t>(baud), data_bits, kStopBits.at(stop_bits), kParities.at(parity)};
    // The time-out in ms becomes 10 ms ticks: 500 gives 50.
    line.timeout_ticks = static_cast<int32_t>(timeout_ms / 10);
    return line;
}

std::optional<int> ParseCommandLine(int argc, char** argv, Invocation* invocation) {
    CLI::App app{"moxhost: drive the KENELEC driver as the supervisory host does", "moxhost"};
    // At most one subcommand; none is allowed by CLI11 so that --version and --help work alone.
    app.require_subcommand(0, 1);
    app.footer(kFooter);
    // The default path is set before Define, so the help shows it as the --driver default.
    invocation->driver_path = kenelec::host::DefaultDriverPath();
    std::string help_topic;
    const Commands commands = Define(app, invocation, &help_topic);
    if (std::optional<int> done = Parse(app, argc, argv)) return done;
    // A bare --trace still counts, so trace turns on with or without a file.
    invocation->trace = app.count("--trace") != 0;
    // The help command is handled before --version.
    if (*commands.help) return ShowHelp(app, help_topic);
    // --version is honoured before the missing-command check, so it needs no command.
    if (invocation->version) {
        invocation->command = CommandName::kVersion;
        return std::nullopt;
    }
    if (app.get_subcommands().empty()) {
        Tell("moxhost: a command is needed: describe, check, read, poll, watch, serve, publish or help");
        Tell("Run 'moxhost --help' or 'moxhost help COMMAND' for how to use it.");
        return kExitUsage;
    }
    invocation->command = Chosen(commands);
    // Check needs address texts or a plant file, and CLI11 alone cannot require one of the two.
    if (invocation->command == CommandName::kCheck && invocation->addresses.empty() && invocation->plant_file.empty()) {
        Tell("moxhost check: give ADDRESS texts, or --plant FILE");
        Tell("Run 'moxhost --help' or 'moxhost help COMMAND' for how to use it.");
        return kExitUsage;
    }
    // This is true for a bare --simulate as well as for one with a file.
    invocation->poll.simulate = commands.simulate->count() > 0;
    // Poll's excludes cover its options but not the positional words, so those are refused here.
    if (!invocation->plant_file.empty() && !invocation->poll.args.empty()) {
        Tell("moxhost: --plant names the ports and addresses; give no PORT or ADDRESS with it");
        return kExitUsage;
    }
    // The live view covers the terminal: a trace on standard error would be drawn over.
    if ((invocation->command == CommandName::kWatch || invocation->watch) && invocation->trace &&
        invocation->trace_path.empty()) {
        // The check covers both watch and poll --watch, and only a trace bound for standard error
        // is refused.
        Tell("moxhost: watch covers the terminal: give --trace a FILE (moxhost --trace FILE watch --plant PLANT)");
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace moxhost
