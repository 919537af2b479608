// moxsim: a KENELEC 7400-series PLC on a pseudo-terminal, for commissioning
// and tests without hardware.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "host/support/text/tool_version.h"
#include "host/support/trace_file.h"
#include "sim/line_server.h"
#include "sim/line_trace.h"
#include "sim/pty_link.h"

namespace {

// The process's exit statuses; Main and main return only these.
constexpr int kExitStopped = 0;
constexpr int kExitLineFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitInternal = 3;

// Total help width; HelpFormatter wraps descriptions into what the option-name column leaves of
// it.
constexpr size_t kHelpColumns = 80;
constexpr char kFooter[] = R"(The pty's path is the first line on standard output; the counters go to
standard error at the end.

Example: a PLC under the port name COM7 for moxhost, on a paced 9600-baud
line, that answers ER once and then well:
  mkdir -p /tmp/ports
  moxsim --link /tmp/ports/COM7 --paced --fault er:times=1 &
  KENELEC_PORT_DIR=/tmp/ports moxhost poll COM7 1230 --count 3

Exit codes: 0 stopped by SIGINT or SIGTERM, 1 the line could not be opened
or failed, 2 bad arguments, configuration, --link or --trace path, 3 an
internal error.)";

// Set by the signal handler and polled by LineServer::Run through the reference Serve passes it.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// No SA_RESTART: a signal cuts the current wait short at once.
void CatchStopSignals() {
    // Value-initialized, so sa_flags is 0 and the handler runs with no extra flags.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a peer or trace reader that has gone fails with EPIPE
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// The option library's own conversion takes "-1" as its wrapped value and
// saturates what does not fit.
const CLI::Validator kUnsigned64(
    [](const std::string& text) {
        // The whole text must parse: "-1" and "12x" fail, and so does a value above the uint64_t
        // range, which from_chars reports as out of range.
        uint64_t value = 0;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
        return status == std::errc() && end == text.data() + text.size()
                   ? std::string()
                   : "'" + text + "' is not a whole number from 0 to 18446744073709551615";
    },
    "");

// Greedy word wrap that folds all runs of whitespace into one space. With width 10, "aaa bbb cccc"
// gives "aaa bbb" and then "cccc", because 7 + 1 + 4 exceeds 10. A word longer than the width
// stays whole on its own line, and no newline follows the last line.
std::string Wrapped(const std::string& text, size_t width) {
    std::string wrapped, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            wrapped += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return wrapped + line;
}

// Help within 80 columns: descriptions wrapped under their column. Each
// option names its value itself (option_text), so no parser type names or
// "Excludes:" notes show.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_desc(const CLI::Option* option) const override {
        // Each description wraps to what remains of 80 columns after the option column.
        return Wrapped(option->get_description(), kHelpColumns - get_column_width());
    }
};

std::string Between(uint32_t min, uint32_t max) { return fmt::format("{} to {}", min, max); }

// Raw parser values. The numbers mean something only where app.count shows the option was given,
// so the zeros here are never applied as settings.
struct Options {
    std::string config_path, link, device, trace_path;
    std::vector<std::string> fault_rules;
    uint64_t seed = 0;
    bool paced = false;
    uint32_t baud = 0, bits = 0, turnaround = 0;
    std::string while_busy;
};

const CLI::Validator kWhileBusy(
    [](const std::string& text) { return moxsim::ParseWhileBusy(text) ? std::string() : moxsim::WhileBusyError(text); },
    "");

// A range check whose bounds the description says, not the option's type.
CLI::Validator InRange(uint32_t min, uint32_t max) { return CLI::Range(min, max).description(""); }

void DefineOptions(CLI::App& app, Options& o) {
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(27);
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("-V,--version", kenelec::host::ToolVersion("moxsim"), "print the version and exit");
    app.footer(kFooter);
    app.add_option("--config", o.config_path, "JSON file with values, faults and line timing")->option_text("FILE");
    // Kept so --device can exclude it: the parser refuses the two together.
    auto* link = app.add_option("--link", o.link,
                                "make PATH a symlink to the pty (e.g. /tmp/ports/COM7); a link left by a "
                                "simulator that has gone is taken over")
                     ->option_text("PATH");
    app.add_option("--device", o.device, "serve an existing serial device instead of a pty")
        ->excludes(link)
        ->option_text("PATH");
    app.add_option("--fault", o.fault_rules,
                   "kind[:every=N|:p=P][:ms=N][:times=N][:addr=1230], repeatable; kinds: " + moxsim::FaultKindList() +
                       "; ms (" + Between(1, moxsim::kMaxFaultMs) + ") for " + moxsim::FaultKindList(true))
        ->option_text("RULE");
    app.add_option("--seed", o.seed,
                   "random seed for faults given by chance, 0 to 18446744073709551615 (replaces the "
                   "configuration's)")
        ->check(kUnsigned64)
        ->option_text("N");
    app.add_flag("--paced", o.paced, "hold each byte for its wire time");
    app.add_option("--baud", o.baud, "line speed when paced, " + Between(moxsim::kMinBaud, moxsim::kMaxBaud))
        ->check(InRange(moxsim::kMinBaud, moxsim::kMaxBaud))
        ->option_text("BAUD");
    app.add_option("--bits-per-char", o.bits,
                   "bits per character when paced, " + Between(moxsim::kMinBitsPerChar, moxsim::kMaxBitsPerChar) +
                       " (10 for 7E1)")
        ->check(InRange(moxsim::kMinBitsPerChar, moxsim::kMaxBitsPerChar))
        ->option_text("N");
    app.add_option("--turnaround-ms", o.turnaround,
                   "pause before each answer when paced, " + Between(0, moxsim::kMaxTurnaroundMs))
        ->check(InRange(0, moxsim::kMaxTurnaroundMs))
        ->option_text("MS");
    app.add_option("--while-busy", o.while_busy,
                   "requests that come while the PLC is busy with an answer: queue (answer them after it, "
                   "the default) or drop (ignore them)")
        ->check(kWhileBusy)
        ->option_text("queue|drop");
    // With expected(0, 1), a bare --trace leaves trace_path empty, which OpenTrace takes as
    // standard error.
    app.add_option("--trace", o.trace_path,
                   "trace the line: what arrives, each answer with its fault, when each part goes out; to "
                   "standard error, or to FILE, written anew (a named pipe must have its reader already: "
                   "moxsim does not wait for one)")
        ->expected(0, 1)
        ->option_text("[FILE]");
}

// The first bad rule stops the loop with the rule's text prefixed to the parser's error. Rules
// before it are already in the plan, but the caller gives up anyway.
bool AddFaultRules(const Options& o, moxsim::FaultPlan* plan, std::string* error) {
    for (const std::string& text : o.fault_rules) {
        moxsim::FaultRule rule;
        if (!moxsim::ParseFaultRule(text, &rule, error)) {
            *error = "--fault " + text + ": " + *error;
            return false;
        }
        plan->Add(rule);
    }
    return true;
}

// Command-line pacing only makes sense on a paced line; what the PLC does
// while busy is the PLC's, paced or not.
bool ApplyLineOptions(const CLI::App& app, const Options& o, moxsim::LineTiming* line, std::string* error) {
    // The flag can only turn pacing on, never off a line the configuration paces.
    if (o.paced) line->paced = true;
    // The kWhileBusy validator has already accepted this text, so the optional holds a value here.
    if (app.count("--while-busy") != 0) line->while_busy = *moxsim::ParseWhileBusy(o.while_busy);
    // Checked after --paced and the configuration are both applied, so a file that sets paced lets
    // --baud stand without --paced.
    for (const char* name : {"--baud", "--bits-per-char", "--turnaround-ms"}) {
        if (app.count(name) != 0 && !line->paced) {
            *error = std::string(name) + " sets the pace of a paced line: add --paced";
            return false;
        }
    }
    if (app.count("--baud") != 0) line->baud = o.baud;
    if (app.count("--bits-per-char") != 0) line->bits_per_char = o.bits;
    if (app.count("--turnaround-ms") != 0) line->turnaround_ms = o.turnaround;
    return true;
}

bool PathsGiven(const CLI::App& app, const Options& o, std::string* error) {
    // Only an explicit empty value is refused, as with --link "". Elsewhere an empty path means
    // the option was not given.
    for (const auto& [name, path] : {std::pair{"--config", &o.config_path}, {"--link", &o.link}, {"--device", &o.device}}) {
        if (app.count(name) != 0 && path->empty()) {
            *error = std::string(name) + " needs a path";
            return false;
        }
    }
    return true;
}

// The file goes in first, then the command line on top of it. --seed replaces the seed in both the
// configuration and the fault plan the file filled.
bool BuildConfig(const CLI::App& app, const Options& o, moxsim::SimConfig* config, std::string* error) {
    if (!PathsGiven(app, o, error)) return false;
    if (!o.config_path.empty() && !moxsim::LoadSimConfig(o.config_path, config, error)) return false;
    if (app.count("--seed") != 0) {
        config->seed = o.seed;
        config->faults.Reseed(o.seed);
    }
    if (!AddFaultRules(o, &config->faults, error) || !ApplyLineOptions(app, o, &config->line, error)) return false;
    // Checked once rules from both the file and --fault are in the plan.
    if (!o.device.empty() && config->faults.Uses(moxsim::FaultKind::kHangup)) {
        *error = "hangup faults need the simulator's own pseudo-terminal, not --device";
        return false;
    }
    // The link is checked here, before any trace file is opened, so a taken name fails as bad
    // input.
    if (!o.link.empty() && !moxsim::LinkPathFree(o.link, error)) {
        *error = "--link: " + *error;
        return false;
    }
    return true;
}

// The totals line comes first, then one indented line for each fault kind that occurred, in kind
// order.
void PrintCounters(const moxsim::LineServer& server) {
    const auto& s = server.stats();
    fmt::print(stderr, "moxsim: {} frames, {} answered, {} faulted, {} bad frames, {} hangups, {} ignored while busy\n",
               s.frames, s.answered, s.faulted, s.bad_frames, server.hangups(), server.ignored_requests());
    for (int i = 0; i < moxsim::kFaultKinds; ++i) {
        if (s.by_fault[i] != 0) {
            fmt::print(stderr, "moxsim:   {:<9} {}\n", moxsim::FaultName(static_cast<moxsim::FaultKind>(i)),
                       s.by_fault[i]);
        }
    }
}

// Standard error, or the file given, written anew.
std::FILE* OpenTrace(const Options& o, std::string* error) {
    // An empty path is a bare --trace.
    if (o.trace_path.empty()) return stderr;
    std::FILE* file = kenelec::host::OpenTraceFile(o.trace_path, error);
    if (file == nullptr) *error = fmt::format("--trace {}: {}", o.trace_path, *error);
    return file;
}

int Serve(moxsim::SimConfig& config, const Options& o, std::FILE* trace_out) {
    moxsim::LineServer server(config);
    std::optional<moxsim::LineTrace> trace;
    if (trace_out != nullptr) {
        trace.emplace(trace_out);
        server.SetTrace(&*trace);
    }
    std::string error;
    // On failure, nothing is printed on standard output, so a script that reads the first line
    // gets no path.
    const bool opened = o.device.empty() ? server.OpenPty(o.link, &error) : server.OpenDevice(o.device, &error);
    if (!opened) {
        fmt::print(stderr, "moxsim: {}\n", error);
        return kExitLineFailure;
    }
    // The path is flushed before serving starts, so a reader of a pipe gets it while Run blocks.
    fmt::print("{}\n", server.slave_path());
    std::fflush(stdout);
    const bool ok = server.Run(g_stop);
    if (!ok) fmt::print(stderr, "moxsim: {}\n", server.error());
    PrintCounters(server);
    // Run returns true only once stop is set, which is the signal case.
    return ok ? kExitStopped : kExitLineFailure;
}

int Main(int argc, char** argv) {
    CatchStopSignals();
    CLI::App app{"moxsim: a simulated KENELEC 7400-series PLC answering HA frames on a pty", "moxsim"};
    Options options;
    DefineOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as parse errors with status 0; app.exit prints them and returns
        // that status.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        fmt::print(stderr, "moxsim: {}\n", e.what());
        return kExitBadInput;
    }
    moxsim::SimConfig config;
    std::string error;
    if (!BuildConfig(app, options, &config, &error)) {
        fmt::print(stderr, "moxsim: {}\n", error);
        return kExitBadInput;
    }
    std::FILE* trace_out = nullptr;
    // The trace opens only after the configuration is built, so bad input never creates or
    // truncates a trace file.
    if (app.count("--trace") != 0 && (trace_out = OpenTrace(options, &error)) == nullptr) {
        fmt::print(stderr, "moxsim: {}\n", error);
        return kExitBadInput;
    }
    const int code = Serve(config, options, trace_out);
    // Standard error is left open; only a file opened here is closed.
    if (trace_out != nullptr && trace_out != stderr) std::fclose(trace_out);
    return code;
}

}  // namespace

// An exception that escapes anywhere in Main becomes exit status 3 with its message, if it has
// one.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "moxsim: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "moxsim: internal error\n");
    }
    return kExitInternal;
}
