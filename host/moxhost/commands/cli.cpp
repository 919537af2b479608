/*
 * Builds moxhost's command line with CLI11. Define registers the top-level options and each
 * subcommand, binding them straight to Invocation fields, with validators that return error text,
 * and a formatter that keeps help within 80 columns. ParseCommandLine sets the default driver
 * path, defines the options, parses, and then applies rules CLI11 cannot express here. It returns
 * an exit code when the run should end at once, or nullopt when the Invocation is ready. Parse
 * errors caused by a mistyped command become a "did you mean" suggestion.
 */
#include "host/moxhost/commands/cli.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/platform/port_checks.h"
#include "host/support/driver_library.h"
#include "host/support/text/parity_names.h"

namespace moxhost {
namespace {

using kenelec::host::ParityCode;

// Maps the --stop-bits text to the code in the channel parameters; the keys match the OneOf
// choices for --stop-bits, so the at() in Settings finds each accepted value.
const std::map<std::string, uint16_t> kStopBits = {{"1", 0}, {"1.5", 1}, {"2", 2}};

constexpr size_t kHelpWidth = 80;
// Option and subcommand descriptions get kHelpWidth - kNameColumn = 50 columns beside the names.
constexpr size_t kNameColumn = 30;  // where option descriptions begin

constexpr std::string_view kPortNames = R"(A port NAME opens as $KENELEC_PORT_DIR/NAME, or /dev/NAME while
KENELEC_PORT_DIR is unset; a path starting with / opens as it stands.
)";

constexpr std::string_view kRowTimes = "Rows show the time each read ended, in UTC (--local-time for local time).\n";

constexpr std::string_view kExitCodes = R"(Exit codes:
    0  every read good (serve: stopped by Ctrl-C or SIGTERM)
    1  a read failed (check: an address refused)
    2  bad arguments, or a port that does not open
    3  the driver library cannot be loaded
    4  standard output could not be written (disk full, pipe closed), or its
       reader fell behind and poll rows were dropped
    5  an internal error of moxhost
  130  stopped at once by a second Ctrl-C)";

// Whether Footer adds the paragraph on how port names are opened.
enum class Ports { kNone, kOpened };

// The end of a command's help: its examples, how it names ports if it
// opens any, what else it must say, and the exit codes.
std::string Footer(std::string_view examples, Ports ports, std::string_view more = "") {
    // The footer reads: the examples, a blank line, the port paragraph if ports are opened, the
    // extra text, a blank line, then the exit codes.
    return fmt::format("{}\n{}{}\n{}", examples, ports == Ports::kOpened ? kPortNames : "", more, kExitCodes);
}

// Words wrapped to lines of at most `width` columns (a longer word, a path,
// stands alone), joined by newlines that CLI11 indents to the column.
std::string Wrap(const std::string& text, size_t width) {
    std::string wrapped, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // With width 10, "aa bbb cccc" breaks after "aa bbb", because 6 + 1 + 4 = 11 > 10. A word
        // longer than the width still lands alone on a line, since a break needs a non-empty line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            wrapped += line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line has no trailing newline; empty text gives an empty string.
    return wrapped + line;
}

// CLI11's help within 80 columns: descriptions wrapped beside the option
// names, and none of the notes CLI11 would add (validator ranges, Needs,
// Excludes): each description says in words what matters.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(kNameColumn);
        label("SUBCOMMAND", "COMMAND");
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        // Flags (type size 0) and positionals get no type text after their names.
        if (option->get_type_size() == 0 || option->get_positional()) return "";
        std::string text = " " + option->get_type_name();
        // The default appears as "=value", from the value captured by capture_default_str.
        if (!option->get_default_str().empty()) text += "=" + option->get_default_str();
        if (option->get_required()) text += " REQUIRED";
        return text;
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        return Wrap(option->get_description(), kHelpWidth - kNameColumn);
    }

    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        // Subcommand descriptions are wrapped to the same 50 columns as option descriptions.
        CLI::detail::format_help(out, command->get_name(), Wrap(command->get_description(), kHelpWidth - kNameColumn),
                                 kNameColumn);
        return out.str();
    }

    std::string make_description(const CLI::App* app) const override {
        // The program's own description spans the full 80 columns, since no name column sits
        // beside it.
        return Wrap(app->get_description(), kHelpWidth) + "\n";
    }
};

// Digits only, none of the sign or fraction the C library would wrap round
// or cut off; false for anything else or more than 64 bits hold.
bool ParseDigits(const std::string& text, uint64_t* value) {
    // At most 19 digits: 9999999999999999999 is below 2^64, so stoull cannot overflow, and the
    // digit test keeps out the "-1" that stoull would wrap round.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoull(text);
    return true;
}

// A speed the channel record can hold (16 bits) and the serial layer can set.
std::string CheckSpeed(const std::string& text) {
    uint64_t speed = 0;
    // Zero is refused along with non-digits.
    if (!ParseDigits(text, &speed) || speed == 0) return "'" + text + "' is not a speed in bits per second";
    if (speed > 65535) {
        return fmt::format("{} baud: the channel record holds the speed in 16 bits, so 65535 is the most the "
                           "driver can be given",
                           speed);
    }
    const std::vector<uint32_t>& speeds = SupportedSpeeds();
    // An empty list of supported speeds skips this check, leaving only the 16-bit limit.
    if (!speeds.empty() && std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
        return fmt::format("{} baud is not a speed the serial ports here have; use one of {}", speed,
                           fmt::join(speeds, " "));
    }
    // An empty string means accepted, as CLI11 validators expect.
    return "";
}

// Validators without a description: the help names each value's kind
// itself, and says its range in words.
CLI::Validator Check(std::function<std::string(std::string&)> check) { return CLI::Validator(std::move(check), ""); }

CLI::Validator WholeNumber(uint64_t low, uint64_t high) {
    return Check([low, high](std::string& text) -> std::string {
        uint64_t value = 0;
        if (ParseDigits(text, &value) && value >= low && value <= high) return "";
        return fmt::format("'{}' is not a whole number from {} to {}", text, low, high);
    });
}

// Minutes, fractions allowed (0.5: every 30 s); no sign, exponent, NaN or infinity.
CLI::Validator Minutes(double low, double high) {
    return Check([low, high](std::string& text) -> std::string {
        // Only digits and at most one dot, and not the dot alone: "0.5" and ".5" pass, "1.2.3"
        // fails because find and rfind differ, and "-1" or "1e3" fail on the character set.
        const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                           text.find('.') == text.rfind('.') && text != ".";
        // The 12-character cap bounds what stod is given.
        if (plain && text.size() <= 12) {
            const double value = std::stod(text);
            if (value >= low && value <= high) return "";
        }
        return fmt::format("'{}' is not a number of minutes from {} to {}", text, low, high);
    });
}

// The channel counts its time-out in ticks of 10 ms: anything else would be cut short.
CLI::Validator TimeoutMs() {
    return Check([](std::string& text) -> std::string {
        uint64_t ms = 0;
        if (!ParseDigits(text, &ms) || ms < 10 || ms > 600000) return "'" + text + "' is not a time-out from 10 to 600000 ms";
        // 25 is refused, because Settings divides by 10 and would send 2 ticks, cutting the
        // time-out to 20 ms.
        return ms % 10 == 0 ? "" : text + " ms is no whole number of the channel's 10 ms ticks";
    });
}

// Taken in any case, as a plant file takes it.
CLI::Validator Parity() {
    return Check([](std::string& text) -> std::string {
        // ParityCode returns an empty optional for an unknown name; Settings later takes its value
        // without a check.
        return ParityCode(text) ? "" : fmt::format("'{}' is not a parity: {}", text, kenelec::host::kParityChoices);
    });
}

// The empty description drops the list of choices that CLI11 would append.
CLI::Validator OneOf(std::vector<std::string> choices) { return CLI::IsMember(std::move(choices)).description(""); }

CLI::Validator ExistingFile() { return CLI::Validator(CLI::ExistingFile).description(""); }

void AddLineOptions(CLI::App* command, LineChoice* line) {
    command->add_option("-b,--baud", line->baud, "line speed in bits per second")
        ->check(Check(CheckSpeed))
        ->type_name("BAUD")
        ->capture_default_str();
    command->add_option("-d,--data-bits", line->data_bits, "data bits per character, 5 to 8")
        ->check(WholeNumber(5, 8))
        ->type_name("BITS")
        ->capture_default_str();
    command->add_option("-p,--parity", line->parity, "none, odd, even, mark or space (or n, o, e, m, s)")
        ->check(Parity())
        ->type_name("PARITY")
        ->capture_default_str();
    command->add_option("-s,--stop-bits", line->stop_bits, "1, 1.5 or 2")
        ->check(OneOf({"1", "1.5", "2"}))
        ->type_name("BITS")
        ->capture_default_str();
    command->add_option("-t,--timeout-ms", line->timeout_ms, "read time-out per reply byte in ms, a multiple of 10 up to 600000")
        ->check(TimeoutMs())
        ->type_name("MS")
        ->capture_default_str();
}

void AddPollOptions(CLI::App* poll, PollChoice* choice) {
    poll->add_option("ARGS", choice->args, "PORT[,PORT...] ADDRESS..., or only ADDRESS... with --simulate");
    poll->add_option("-i,--interval", choice->interval_ms, "milliseconds from the start of one round to the next")
        ->check(WholeNumber(0, 86400000))
        ->type_name("MS")
        ->capture_default_str();
    CLI::Option* count = poll->add_option("-c,--count", choice->count, "rounds to poll, 0 until Ctrl-C")
                             ->check(WholeNumber(0, uint64_t{1} << 62))
                             ->type_name("N")
                             ->capture_default_str();
    // -1 sets the count to 1 in a callback, and it excludes -c, so both cannot be given.
    poll->add_flag_callback("-1,--once", [choice] { choice->count = 1; }, "one round, as -c 1 (mbpoll's -1)")
        ->excludes(count);
    poll->add_option("-f,--format", choice->format, "table, csv or jsonl")
        ->check(OneOf({"table", "csv", "jsonl"}))
        ->type_name("FORMAT")
        ->capture_default_str();
    poll->add_option("--reopen-after", choice->reopen_after,
                     "failed reads in a row before the port opens again, also for a port that did not open; 0 "
                     "never, and a port that does not open ends the run")
        ->check(WholeNumber(0, 1000000))
        ->type_name("N")
        ->capture_default_str();
    poll->add_flag("-q,--quiet", choice->quiet, "print the summary only");
    poll->add_flag("-v,--verbose", choice->verbose, "table: the words and the full text of every report");
    poll->add_flag("--local-time", choice->local_time, "row times in local time instead of UTC");
    poll->add_flag("--date", choice->date, "table: the date before the time of day");
    // --simulate takes zero or one value, so whether it was given is read later from the option's
    // count, not from simulate_value.
    auto* simulate = poll->add_option("--simulate", choice->simulate_value,
                                      "poll simulated PLCs instead of ports, configured from CONFIG (JSON) if given")
                         ->type_name("[CONFIG]")
                         ->expected(0, 1);
    // --sim-channels is refused unless --simulate is also given.
    poll->add_option("--sim-channels", choice->sim_channels, "with --simulate: simulated PLCs, one channel each")
        ->check(WholeNumber(1, 64))
        ->type_name("N")
        ->needs(simulate)
        ->capture_default_str();
}

CLI::Option* AddLogEvery(CLI::App* command, Invocation* inv, const std::string& when = "") {
    return command
        ->add_option("--log-every", inv->log_every_min,
                     when + "a summary line in the log every MIN minutes (reads, failures by kind, reopens, clients)")
        ->type_name("MIN")
        ->check(Minutes(0.01, 10080));
}

// --plant takes the ports, addresses, line settings and rates from the file.
void AddPlantOption(CLI::App* poll, Invocation* inv) {
    CLI::Option* plant = poll->add_option("--plant", inv->plant_file,
                                          "poll the channels and points of a plant file, which then gives the "
                                          "ports, addresses, line settings and rates")
                             ->check(ExistingFile())
                             ->type_name("FILE");
    // get_option throws when a name is missing, so this must run after AddPollOptions and
    // AddLineOptions have added every option named here.
    for (const char* name : {"--simulate", "--sim-channels", "--interval", "--reopen-after", "--baud", "--data-bits",
                             "--parity", "--stop-bits", "--timeout-ms"}) {
        plant->excludes(poll->get_option(name));
    }
    // --watch and --log-every on poll each require --plant.
    poll->add_flag("--watch", inv->watch, "with --plant: the live view on a terminal")->needs(plant);
    AddLogEvery(poll, inv, "with --plant: ")->needs(plant);
}

void AddWatchOptions(CLI::App* watch, Invocation* inv) {
    watch->add_option("--plant", inv->plant_file, "the plant file")->required()->check(ExistingFile())->type_name("FILE");
    // watch writes into inv->poll, the same count and local_time fields that poll uses.
    watch->add_option("-c,--count", inv->poll.count, "reads of each point, 0 until q or Ctrl-C")
        ->check(WholeNumber(0, uint64_t{1} << 62))
        ->type_name("N")
        ->capture_default_str();
    watch->add_flag("--local-time", inv->poll.local_time, "log times in local time instead of UTC");
    AddLogEvery(watch, inv);
}

// What serve and publish share: a plant run as a service.
void AddServiceOptions(CLI::App* command, Invocation* inv) {
    command->add_option("--plant", inv->plant_file, "the plant file")
        ->required()
        ->check(ExistingFile())
        ->type_name("FILE");
    command->add_flag("-q,--quiet", inv->poll.quiet, "leave out the line settings at the start");
    command->add_option("--metrics", inv->metrics, "Prometheus metrics at http://HOST:PORT/metrics (PORT 9102 unless given)")
        ->type_name("HOST[:PORT]");
    command->add_flag("--local-time", inv->poll.local_time, "log times in local time instead of UTC");
    AddLogEvery(command, inv);
}

void AddServeOptions(CLI::App* serve, Invocation* inv) {
    AddServiceOptions(serve, inv);
    // The help shows inv->listen as it stands before parsing as the default.
    serve->add_option("--listen", inv->listen, "where to serve Modbus TCP (port 0: any free port)")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    serve->add_flag("--print-map", inv->print_map, "print the register map and exit");
}

// Pointers into the App, valid while it lives; a subcommand tests true when the command line chose
// it.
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

void DefineTopLevel(CLI::App& app, Invocation* inv) {
    // The help text embeds driver_path as it stands now, so ParseCommandLine sets the default
    // before calling Define.
    app.add_option("--driver", inv->driver_path, "driver library to load, by default " + inv->driver_path)
        ->type_name("PATH");
    app.add_flag("-V,--version", inv->version, "the tools' version and the driver's");
    // --trace may come without FILE, so ParseCommandLine reads its presence from app.count.
    app.add_option("--trace", inv->trace_path,
                   "every byte on every channel as frames, with the read each attempt belongs to, how the read "
                   "ended and why an attempt was rejected; on standard error, or in FILE (POSIX)")
        ->expected(0, 1)
        ->type_name("[FILE]");
    app.footer(Footer("Examples:\n"
                      "  moxhost poll --simulate 1230 005C -c 3   # no PLC needed\n"
                      "  moxhost read ttyUSB0 1230\n"
                      "  moxhost help poll\n",
                      Ports::kOpened, kRowTimes));
}

void DefineCheck(CLI::App& app, Commands* c, Invocation* inv) {
    c->check = app.add_subcommand("check", "check and decode PLC address texts, or a plant file as a reload would");
    CLI::Option* addresses = c->check->add_option("ADDRESS", inv->addresses, "address texts, e.g. 1230 005C 012S");
    // --bit requires addresses, and --plant excludes them, so check takes one form or the other.
    c->check->add_flag("--bit", inv->bit, "check as bit addresses")->needs(addresses);
    c->check->add_option("--plant", inv->plant_file, "check this plant file instead (opens no port); exit 0 or 2")
        ->check(ExistingFile())
        ->type_name("FILE")
        ->excludes(addresses);
    c->check->footer(Footer("Examples:\n"
                            "  moxhost check 1230 005C 012S\n"
                            "  moxhost check --plant /etc/kenelec/plant.json\n",
                            Ports::kNone));
}

void DefinePortCommands(CLI::App& app, Commands* c, Invocation* inv) {
    c->read = app.add_subcommand("read", "open a port, read one address once, close");
    c->read->add_option("PORT", inv->port, "port name, or the device's path")->required();
    c->read->add_option("ADDRESS", inv->address, "address text, e.g. 1230")->required();
    AddLineOptions(c->read, &inv->line);
    c->read->footer(Footer("Examples:\n"
                           "  moxhost read ttyUSB0 1230\n"
                           "  moxhost read /dev/serial/by-id/usb-Adapter_A1B2C3-if00-port0 005C -p none\n",
                           Ports::kOpened));
    c->poll = app.add_subcommand("poll", "read addresses every interval and summarise");
    AddPollOptions(c->poll, &inv->poll);
    AddLineOptions(c->poll, &inv->line);
    AddPlantOption(c->poll, inv);
    // The --simulate option is kept so ParseCommandLine can tell whether it was given, even
    // without a value.
    c->simulate = c->poll->get_option("--simulate");
    c->poll->footer(Footer("Examples:\n"
                           "  moxhost poll ttyUSB0,ttyUSB1 1230 005C -i 500 -c 10\n"
                           "  moxhost poll --simulate examples/sim.json 1230 005C -1\n"
                           "  moxhost poll --plant /etc/kenelec/plant.json -f jsonl\n",
                           Ports::kOpened, kRowTimes));
}

void DefinePlantCommands(CLI::App& app, Commands* c, Invocation* inv) {
    c->watch = app.add_subcommand("watch", "poll a plant file and show its points live, redrawn in place");
    AddWatchOptions(c->watch, inv);
    c->watch->footer(Footer("Example:\n  moxhost watch --plant /etc/kenelec/plant.json --log-every 60\n", Ports::kOpened));
    c->serve = app.add_subcommand("serve", "poll a plant file and serve its values over Modbus TCP");
    AddServeOptions(c->serve, inv);
    c->serve->footer(Footer("Example:\n  moxhost serve --plant /etc/kenelec/plant.json --listen 0.0.0.0:1502\n",
                            Ports::kOpened));
    c->publish = app.add_subcommand("publish", "poll a plant file and publish its values to its MQTT broker only");
    AddServiceOptions(c->publish, inv);
    c->publish->footer(Footer("Example:\n  moxhost publish --plant /etc/kenelec/plant.json --log-every 60\n",
                              Ports::kOpened));
}

Commands Define(CLI::App& app, Invocation* inv, std::string* help_topic) {
    Commands c{};
    app.formatter(std::make_shared<HelpFormatter>());
    DefineTopLevel(app, inv);
    c.describe = app.add_subcommand("describe", "show the driver's description and banner");
    c.describe->add_flag("--raw", inv->raw, "write the banner bytes unchanged (code page 437)");
    c.describe->footer(Footer("Example:\n  moxhost describe\n", Ports::kNone));
    DefineCheck(app, &c, inv);
    DefinePortCommands(app, &c, inv);
    DefinePlantCommands(app, &c, inv);
    c.help = app.add_subcommand("help", "show this help, or a command's");
    // The topic goes into help_topic and not into the Invocation; ShowHelp reads it from there.
    c.help->add_option("COMMAND", *help_topic, "describe, check, read, poll, watch, serve or publish");
    c.help->footer(Footer("Example:\n  moxhost help poll\n", Ports::kNone));
    // Every subcommand is placed in one "Commands" group, so they share a single heading in help.
    for (CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) command->group("Commands");
    return c;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    return names;
}

// Edits from one word to the other, a swap of neighbours counting as one.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap of neighbours costs one: "plol" to "poll" is distance 1, where plain edits
            // would count 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// "moxhost: no command 'pol'; did you mean poll?": the command that the word
// begins, or one slip away (two for longer words); else the list.
std::string NoSuchCommand(const std::string& word, const std::vector<std::string>& commands) {
    std::string nearest;
    // Words of up to four letters need distance 1, because only distances below 2 are taken;
    // longer words accept up to 2.
    size_t nearest_distance = word.size() <= 4 ? 2 : 3;
    for (const std::string& command : commands) {
        // A prefix of at least two letters counts as distance 1, so "po" suggests poll. With a
        // strict <, a tie keeps the command registered first.
        const size_t distance = word.size() >= 2 && command.starts_with(word) ? 1 : EditDistance(word, command);
        if (distance < nearest_distance) {
            nearest = command;
            nearest_distance = distance;
        }
    }
    if (!nearest.empty()) return fmt::format("moxhost: no command '{}'; did you mean {}?", word, nearest);
    return fmt::format("moxhost: no command '{}'; the commands are {}", word, fmt::join(commands, ", "));
}

// The first word that is neither an option nor the value of --driver: the
// command, as the user meant it.
std::string FirstWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--driver") {
            // The value of --driver is skipped so that a library path is not taken for the
            // command.
            ++i;
        } else if (!arg.starts_with('-')) {
            return std::string(arg);
        }
    }
    return "";
}

// The help of the program or one command, whichever command line chose it.
int PrintHelp(const CLI::App& app, const CLI::App* command) {
    const std::string name = command == &app ? "moxhost" : "moxhost " + command->get_name();
    const std::string text = app.get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
    // A failed write of the help yields the output-failure exit code.
    return StandardOutput().Write(text) ? kExitOk : kExitOutputFailed;
}

void TellHowToUse() { Tell("Run 'moxhost --help' or 'moxhost help COMMAND' for how to use it."); }

int ShowHelp(const CLI::App& app, const std::string& topic) {
    if (topic.empty()) return PrintHelp(app, &app);
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (command->get_name() == topic) return PrintHelp(app, command);
    }
    Tell(NoSuchCommand(topic, CommandNames(app)));
    return kExitUsage;
}

std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // --help after a subcommand shows that subcommand's help, not the program's.
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        return PrintHelp(app, chosen.empty() ? &app : chosen.front());
    } catch (const CLI::ParseError& error) {
        const std::string word = FirstWord(argc, argv);
        const std::vector<std::string> commands = CommandNames(app);
        // A suggestion is made only when no subcommand was recognised and the first word is not a
        // command name; otherwise CLI11's own message is shown.
        const bool mistyped = app.get_subcommands().empty() && !word.empty() &&
                              std::find(commands.begin(), commands.end(), word) == commands.end();
        Tell(mistyped ? NoSuchCommand(word, commands) : std::string("moxhost: ") + error.what());
        TellHowToUse();
        return kExitUsage;
    }
    return std::nullopt;
}

CommandName Chosen(const Commands& c) {
    // Poll is the fallback, and it is reached only after ParseCommandLine has made sure that some
    // subcommand other than help was chosen.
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
    // The 16-bit cast relies on CheckSpeed's 65535 limit, and value() relies on the parity having
    // been accepted as a known name.
    line.params = {static_cast<uint16_t>(baud), data_bits, kStopBits.at(stop_bits), ParityCode(parity).value()};
    // Milliseconds become 10 ms ticks: 250 ms gives 25 ticks.
    line.timeout_ticks = static_cast<int32_t>(timeout_ms / 10);
    return line;
}

std::optional<int> ParseCommandLine(int argc, char** argv, Invocation* invocation) {
    CLI::App app{"moxhost: drive the KENELEC driver as the supervisory host does", "moxhost"};
    // At most one subcommand; having none is handled below, after --version.
    app.require_subcommand(0, 1);
    invocation->driver_path = kenelec::host::DefaultDriverPath();
    std::string help_topic;
    const Commands commands = Define(app, invocation, &help_topic);
    if (std::optional<int> done = Parse(app, argc, argv)) return done;
    // trace is set whether or not a FILE followed --trace.
    invocation->trace = app.count("--trace") != 0;
    if (*commands.help) return ShowHelp(app, help_topic);
    // --version takes precedence over any subcommand except help.
    if (invocation->version) {
        invocation->command = CommandName::kVersion;
        return std::nullopt;
    }
    if (app.get_subcommands().empty()) {
        Tell("moxhost: a command is needed: describe, check, read, poll, watch, serve, publish or help");
        TellHowToUse();
        return kExitUsage;
    }
    invocation->command = Chosen(commands);
    if (invocation->command == CommandName::kCheck && invocation->addresses.empty() && invocation->plant_file.empty()) {
        Tell("moxhost check: give ADDRESS texts, or --plant FILE");
        TellHowToUse();
        return kExitUsage;
    }
    invocation->poll.simulate = commands.simulate->count() > 0;
    // A plant file supplies the ports and addresses, so positional ARGS given with --plant are
    // refused.
    if (!invocation->plant_file.empty() && !invocation->poll.args.empty()) {
        Tell("moxhost: --plant names the ports and addresses; give no PORT or ADDRESS with it");
        return kExitUsage;
    }
    // The live view covers the terminal: a trace on standard error would be drawn over.
    if ((invocation->command == CommandName::kWatch || invocation->watch) && invocation->trace &&
        invocation->trace_path.empty()) {
        Tell("moxhost: watch covers the terminal: give --trace a FILE (moxhost --trace FILE watch --plant PLANT)");
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace moxhost
