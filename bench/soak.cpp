// Fault soak: moxhost polls a moxsim process that mixes every fault kind
// into its answers, and every read is checked against the simulator's truth.
//   soak [--reads N] [--fault-rate P] [--seed S]
// Prints a table and exits non-zero when an invariant fails.
#include <signal.h>
#include <unistd.h>

#include <chrono>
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

namespace {

const std::map<std::string, std::string> kReportKinds = {
    {"[ZIZER] Fail to send msg to PLC (rc=104)", "send (104)"},
    {"[ZIZER] Fail to Receive msg from PLC (rc=150)", "receive (150)"},
    {"[ZIZER] Received ER from PLC (rc=145)", "ER (145)"},
    {"[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)", "checksum (172)"},
    {"[ZIZER] Received malformed reply from PLC (rc=173)", "malformed (173)"},
};

const char* kFaultKinds[] = {"checksum", "er", "silence", "garbage", "cut", "nocr", "missing", "delay", "dribble", "hangup"};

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
    uint64_t seed = 7;
    uint32_t timeout_ms = 50;
    app.add_option("--reads", reads, "reads in all")->check(CLI::Range(3, 10000000));
    app.add_option("--fault-rate", fault_rate, "share of replies faulted")->check(CLI::Range(0.0, 0.9));
    app.add_option("--seed", seed, "simulator seed");
    app.add_option("--timeout-ms", timeout_ms, "read time-out per reply byte")->check(CLI::Range(10, 1000));
    CLI11_PARSE(app, argc, argv);

    using namespace std::chrono_literals;
    using kenelec::host::Redirect;
    kenelec::host::PortDirectory port_dir;
    std::string error;
    if (!port_dir.Create("kenelec-soak", &error)) {
        fmt::print(stderr, "soak: {}\n", error);
        return 2;
    }
    const std::string dir = port_dir.path();
    nlohmann::json config = {{"seed", seed},
                             {"values", {{"123D", {10, 4000000000u, 30}}, {"005C", 4242}, {"012S", -2}}},
                             {"faults", nlohmann::json::array()}};
    const double each = fault_rate / (std::size(kFaultKinds) - 1 + 0.2);  // hangups rarer
    for (const char* kind : kFaultKinds) {
        const bool hangup = std::string(kind) == "hangup";
        config["faults"].push_back({{"kind", kind}, {"probability", hangup ? each * 0.2 : each},
                                    {"ms", hangup ? 20 : std::string(kind) == "delay" ? 20 : 2}});
    }
    std::ofstream(dir + "/sim.json") << config.dump();
    const std::map<std::string, nlohmann::json> truth = {
        {"1230", {10, 4000000000u, 30}}, {"005C", 4242}, {"012S", 65534}};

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
    host_options.errors = Redirect::File(dir + "/host.err");
    host_options.deadline = 24h;
    if (!host.Start({MOXHOST_PATH, "poll", "PLC", "1230", "005C", "012S", "--count", std::to_string(reads / 3),
                     "--interval", "5", "--format", "jsonl", "--reopen-after", "1", "--timeout-ms",
                     std::to_string(timeout_ms)},
                    host_options, &error)) {
        fmt::print(stderr, "soak: {}\n", error);
        return 2;
    }

    // Five attempts, each ending at the first byte wait that runs out: a
    // generous bound of a second each (moxhost's reopen keeps the channel's
    // own time-out, so a read after one is no slower).
    const double bound_ms = 5.0 * (std::max<uint32_t>(timeout_ms, 1000) + 100.0);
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
        if (record["result"] == "ok") {
            ++ok;
            if (record["value"] != truth.at(record["address"].get<std::string>())) ++wrong;
            if (reports.size() > 4) ++bad_reports;
        } else if (record["result"] == "closed") {
            ++closed;  // the reopen after a hang-up found no line yet: not read at all
        } else {
            ++failed;
            if (reports.size() != 5) ++bad_reports;
        }
        if (record["latency_ms"].get<double>() > bound_ms) ++over_bound;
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

    const bool flat = rss_early > 0 && rss_late > 0 && rss_late - rss_early <= 1024;
    fmt::print("fault soak: {} reads, fault rate {:.0f}%, seed {}, read time-out {} ms\n", total, fault_rate * 100,
               seed, timeout_ms);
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
    const bool pass = wrong == 0 && bad_reports == 0 && over_bound == 0 && flat &&
                      total == static_cast<uint64_t>(reads / 3 * 3) && ok > 0;
    fmt::print("{}\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
