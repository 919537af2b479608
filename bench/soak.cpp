// Fault soak: moxhost polls a moxsim process that mixes every fault kind
// into its answers, and every read is checked against the simulator's truth:
// each address holds values no other address can hold (constants and
// counters in ranges of their own), so a reply taken for the wrong request
// shows as a wrong value.
//   soak [--reads N] [--fault-rate P] [--late-rate P] [--seed S] [--timeout-ms T]
//        [--paced --baud B] [--while-busy queue|drop]
// Besides the fault kinds, a share of answers comes 1.2 to 4 read time-outs
// late, past the driver's byte wait and, before the line has shown it, past
// its horizon too. --paced puts the simulator's bytes on the line at wire
// speed, where late answers and the tails of cut ones arrive when they would
// on a cable; --while-busy picks a PLC that queues or drops what arrives
// while it answers.
// Prints a table and exits non-zero when an invariant fails.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host/support/port_directory.h"
#include "host/support/spawn.h"
#include "kenelec/line_timing.h"

namespace {

const std::map<std::string, std::string> kReportKinds = {
    {"[ZIZER] Fail to send msg to PLC (rc=104)", "send (104)"},
    {"[ZIZER] Fail to Receive msg from PLC (rc=150)", "receive (150)"},
    {"[ZIZER] Received ER from PLC (rc=145)", "ER (145)"},
    {"[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)", "checksum (172)"},
    {"[ZIZER] Received malformed reply from PLC (rc=173)", "malformed (173)"},
};

const char* kFaultKinds[] = {"checksum", "er",      "silence", "garbage",  "cut",      "nocr",   "missing",
                             "delay",    "dribble", "hangup",  "late",     "overlong", "trailing", "resume"};

// What each address may answer: a constant, or a counter's range. The ranges
// of different addresses never meet.
struct Truth {
    nlohmann::json config;  // the simulator's value rule
    uint64_t low[3];        // per number, inclusive
    uint64_t high[3];
    int count;
};

std::map<std::string, Truth> MakeTruth(uint64_t reads) {
    const uint64_t span = 5 * reads + 1000;  // counters advance on every answer, up to five a read
    return {
        {"1230", {{10, {{"counter", {{"start", 3000000000u}, {"step", 1}}}}, 30},
                  {10, 3000000000u, 30}, {10, 3000000000u + span, 30}, 3}},
        {"005C", {{{"counter", {{"start", 1000}, {"step", 1}}}}, {1000}, {1000 + span}, 1}},
        {"012S", {-2, {65534}, {65534}, 1}},
        {"020S", {60, {60}, {60}, 1}},
    };
}

// The value of a good row as numbers in the PLC's reply order.
std::vector<uint64_t> ValueNumbers(const nlohmann::json& value) {
    std::vector<uint64_t> numbers;
    if (value.is_number_unsigned()) numbers.push_back(value.get<uint64_t>());
    if (value.is_array()) {
        for (const auto& n : value) numbers.push_back(n.get<uint64_t>());
    }
    if (value.is_string()) {  // "a/b/c"
        std::stringstream text(value.get<std::string>());
        std::string part;
        while (std::getline(text, part, '/')) numbers.push_back(std::stoull(part));
    }
    return numbers;
}

bool Belongs(const Truth& truth, const nlohmann::json& value) {
    const auto numbers = ValueNumbers(value);
    if (static_cast<int>(numbers.size()) != truth.count) return false;
    for (int i = 0; i < truth.count; ++i) {
        if (numbers[i] < truth.low[i] || numbers[i] > truth.high[i]) return false;
    }
    return true;
}

// Late answers, in read time-outs, each kind taking an equal part of the
// late share.
constexpr double kLateTimeouts[] = {1.2, 1.5, 2.0, 2.5, 4.0};

// The simulator's fault rules, each meant for a share of all replies. Rules
// are tried in order and the first that fires wins, so each fires with its
// share of what the rules before it left.
nlohmann::json FaultRules(double fault_rate, double late_rate, uint32_t timeout_ms) {
    std::vector<std::pair<nlohmann::json, double>> shares;
    for (double late : kLateTimeouts) {
        shares.push_back({{{"kind", "delay"}, {"ms", std::lround(late * timeout_ms)}},
                          late_rate / std::size(kLateTimeouts)});
    }
    // Late answers and resumed ones come after the host's byte wait, but
    // within the two read time-outs in which the driver still catches them.
    const uint32_t late_ms = timeout_ms + timeout_ms / 4;
    const std::map<std::string, uint32_t> waits = {{"delay", timeout_ms / 2}, {"dribble", 2}, {"hangup", 20},
                                                   {"late", late_ms},         {"resume", late_ms}};
    const double each = fault_rate / (std::size(kFaultKinds) - 1 + 0.2);  // hangups rarer
    for (const char* kind : kFaultKinds) {
        const std::string name = kind;
        nlohmann::json rule = {{"kind", kind}};
        if (waits.count(name) != 0) rule["ms"] = waits.at(name);
        shares.push_back({rule, name == "hangup" ? each * 0.2 : each});
    }
    nlohmann::json rules = nlohmann::json::array();
    double left = 1.0;
    for (auto& [rule, share] : shares) {
        rule["probability"] = share / left;
        left -= share;
        rules.push_back(rule);
    }
    return rules;
}

// The longest a read may take on moxhost's line (the baud given, 7E1), by
// the driver's own reckoning.
double ReadBoundMs(uint32_t baud, uint32_t timeout_ms) {
    const LineParams line = {static_cast<uint16_t>(baud), 7, 0, 2};
    return static_cast<double>(kenelec::line_timing::ReadBoundsFor(line, timeout_ms).worst_ms);
}

bool Succeeded(const nlohmann::json& record) {
    const auto& result = record["result"];
    return result == 0 || result == "ok";
}

// Reads the kB figure of one line of /proc/<pid>/status.
long StatusKb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"soak: moxhost against a faulty moxsim, every read checked"};
    int reads = 3000;
    double fault_rate = 0.2;
    double late_rate = 0.3;
    std::string while_busy = "queue";
    uint64_t seed = 7;
    uint32_t timeout_ms = 50;
    bool paced = false;
    std::string trace_path;
    uint32_t baud = 57600;
    app.add_option("--reads", reads, "reads in all")->check(CLI::Range(4, 10000000));
    app.add_option("--fault-rate", fault_rate, "share of replies faulted")->check(CLI::Range(0.0, 0.9));
    app.add_option("--late-rate", late_rate, "share of replies 1.2 to 4 read time-outs late")
        ->check(CLI::Range(0.0, 0.5));
    app.add_option("--seed", seed, "simulator seed");
    app.add_option("--timeout-ms", timeout_ms, "read time-out per reply byte")->check(CLI::Range(10, 1000));
    app.add_flag("--paced", paced, "the simulator sends at wire speed");
    app.add_option("--baud", baud, "line speed when paced")->check(CLI::IsMember({9600, 19200, 38400, 57600}));
    app.add_option("--while-busy", while_busy, "what the PLC does with requests while it answers")
        ->check(CLI::IsMember({"queue", "drop"}));
    app.add_option("--trace", trace_path, "moxhost's frame trace and errors into this file, to see a wrong value's bytes");
    CLI11_PARSE(app, argc, argv);
    if (fault_rate + late_rate > 0.9) {
        fmt::print(stderr, "soak: --fault-rate and --late-rate together above 0.9 leave too few good answers\n");
        return 2;
    }
    timeout_ms = timeout_ms / 10 * 10;  // the driver counts in 10 ms ticks

    using namespace std::chrono_literals;
    using kenelec::host::Redirect;
    kenelec::host::PortDirectory port_dir;
    std::string error;
    if (!port_dir.Create("kenelec-soak", &error)) {
        fmt::print(stderr, "soak: {}\n", error);
        return 2;
    }
    const std::string dir = port_dir.path();
    const auto truth = MakeTruth(static_cast<uint64_t>(reads));
    nlohmann::json config = {{"seed", seed},
                             {"values", nlohmann::json::object()},
                             {"faults", FaultRules(fault_rate, late_rate, timeout_ms)},
                             {"line", {{"while_busy", while_busy}}}};
    for (const auto& [address, value] : truth) config["values"][address] = value.config;
    if (paced) config["line"].update({{"paced", true}, {"baud", baud}, {"bits_per_char", 10}});
    std::ofstream(dir + "/sim.json") << config.dump();

    kenelec::host::Process sim, host;
    kenelec::host::SpawnOptions sim_options;
    sim_options.output = Redirect::Null();
    sim_options.errors = Redirect::File(dir + "/sim.err");
    sim_options.deadline = 24h;
    if (!sim.Start({MOXSIM_PATH, "--link", dir + "/PLC", "--config", dir + "/sim.json"}, sim_options, &error) ||
        !kenelec::host::WaitFor([&] { return access((dir + "/PLC").c_str(), F_OK) == 0; }, 10s)) {
        fmt::print(stderr, "soak: the simulator did not start: {}\n", error);
        return 2;
    }
    kenelec::host::SpawnOptions host_options;
    host_options.errors = Redirect::File(trace_path.empty() ? dir + "/host.err" : trace_path);
    host_options.deadline = 24h;
    std::vector<std::string> poll = {MOXHOST_PATH, "poll", "PLC"};
    for (const auto& [address, value] : truth) poll.push_back(address);
    const int rounds = reads / static_cast<int>(truth.size());
    const std::vector<std::string> options = {"--count",        std::to_string(rounds),
                                              "--interval",     paced ? "10" : "5",
                                              "--format",       "jsonl",
                                              "--reopen-after", "1",
                                              "--timeout-ms",   std::to_string(timeout_ms),
                                              "--baud",         std::to_string(paced ? baud : 9600)};
    poll.insert(poll.end(), options.begin(), options.end());
    if (!trace_path.empty()) poll.insert(poll.begin() + 1, "--trace");
    const auto started = std::chrono::steady_clock::now();
    if (!host.Start(poll, host_options, &error)) {
        fmt::print(stderr, "soak: {}\n", error);
        return 2;
    }

    const double bound_ms = ReadBoundMs(paced ? baud : 9600, timeout_ms);
    std::map<std::string, uint64_t> good_by_address;
    uint64_t total = 0, ok = 0, failed = 0, closed = 0, wrong = 0, bad_reports = 0, over_bound = 0;
    std::map<std::string, uint64_t> by_kind;
    long rss_early = -1, rss_late = -1, peak_kb = -1;
    std::string line;
    while (host.NextOutputLine(&line)) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || record.contains("event")) continue;  // a reopen, not a read
        ++total;
        const auto& reports = record["reports"];
        for (const auto& text : reports) {
            auto kind = kReportKinds.find(text.get<std::string>());
            if (kind == kReportKinds.end()) ++bad_reports; else ++by_kind[kind->second];
        }
        if (Succeeded(record)) {
            ++ok;
            const std::string address = record["address"].get<std::string>();
            ++good_by_address[address];
            if (!Belongs(truth.at(address), record["value"])) {
                ++wrong;
                fmt::print(stderr, "soak: wrong value: {}\n", line);
            }
            if (reports.size() > 4) ++bad_reports;
        } else if (record["result"] == "closed") {
            ++closed;  // the reopen after a hang-up found no line yet: not read at all
        } else {
            ++failed;
            if (reports.size() != 5) ++bad_reports;
        }
        if (record["latency_ms"].get<double>() > bound_ms) ++over_bound;
        if (total % 1000 == 0) fmt::print(stderr, "soak: {} reads, {} good, {} wrong\n", total, ok, wrong);
        if (total == static_cast<uint64_t>(reads) / 5) rss_early = StatusKb(host.pid(), "VmRSS:");
        if (total % 25 == 0) {  // the process is gone by the last line: sample as it runs
            const long rss = StatusKb(host.pid(), "VmRSS:");
            if (rss > 0) rss_late = rss;
            peak_kb = std::max(peak_kb, StatusKb(host.pid(), "VmHWM:"));
        }
    }
    host.Wait();
    sim.Signal(SIGTERM);
    if (!kenelec::host::WaitFor([&] { return !sim.Running(); }, 10s)) sim.Signal(SIGKILL);
    sim.Wait();
    std::ifstream sim_err(dir + "/sim.err");
    std::stringstream sim_counters;
    sim_counters << sim_err.rdbuf();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool flat = rss_early > 0 && rss_late > 0 && rss_late - rss_early <= 1024;
    fmt::print("fault soak: {} reads, fault rate {:.0f}%, late {:.0f}%, seed {}, read time-out {} ms, {}, {} while "
               "busy, {:.0f} s\n",
               total, fault_rate * 100, late_rate * 100, seed, timeout_ms,
               paced ? fmt::format("paced at {} baud", baud) : "unpaced", while_busy, seconds);
    fmt::print("  {:<28} {:>10}\n", "reads", total);
    fmt::print("  {:<28} {:>10}\n", "succeeded", ok);
    fmt::print("  {:<28} {:>10}\n", "failed (five attempts)", failed);
    fmt::print("  {:<28} {:>10}\n", "not read (port closed)", closed);
    for (const auto& [kind, count] : by_kind) fmt::print("  {:<28} {:>10}\n", "reports: " + kind, count);
    fmt::print("  {:<28} {:>10}\n", "wrong values (must be 0)", wrong);
    fmt::print("  {:<28} {:>10}\n", "report mismatches (0)", bad_reports);
    fmt::print("  {:<28} {:>10}\n", fmt::format("reads over {:.0f} ms (0)", bound_ms), over_bound);
    fmt::print("  {:<28} {:>7} kB\n", "moxhost peak RSS", peak_kb);
    fmt::print("  {:<28} {:>7} kB -> {} kB\n", "moxhost RSS 20% -> end", rss_early, rss_late);
    fmt::print("simulator: {}", sim_counters.str());
    const bool every_address_read = good_by_address.size() == truth.size();
    const bool pass = wrong == 0 && bad_reports == 0 && over_bound == 0 && flat && every_address_read &&
                      total == static_cast<uint64_t>(rounds) * truth.size();
    fmt::print("{}\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
