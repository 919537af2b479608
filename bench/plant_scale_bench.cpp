// A big plant on one machine: does `moxhost serve` poll N paced channels of
// P points each at N times the rate of one channel, without failed reads, in
// flat memory? Each channel has a moxsim of its own at wire speed (7E1), and
// every point is due every millisecond, so each line is as busy as it can be.
//
// First one channel alone gives the floor (reads/s of one paced line), then
// the whole plant runs. Over the plant's run, after a warm-up, moxhost's
// resident memory and thread count are sampled every few seconds, and the CPU
// time of moxhost and of the simulators is taken from /proc. Reads are
// counted by moxhost's own summary, printed when it stops.
//   plant_scale_bench [--channels N] [--points N] [--seconds S] [--baud B] ...
// Exits 1 when the plant falls short of --min-ratio of N x the floor, any
// read failed, or memory grew more than --max-growth-kb after the warm-up;
// 2 when it could not run.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host/support/port_directory.h"
#include "host/support/spawn.h"

namespace {

using kenelec::host::Process;
using kenelec::host::Redirect;
using kenelec::host::SpawnOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int channels = 64;
    int points = 8;
    int seconds = 600;
    int baud = 9600;
    int floor_seconds = 30;
    int warmup_seconds = 60;
    int sample_seconds = 5;
    double min_ratio = 0.95;
    long max_growth_kb = 1024;
};

// ---- What the machine gives -------------------------------------------------

long ReadNumber(const std::string& path) {
    std::ifstream file(path);
    long value = -1;
    file >> value;
    return value;
}

// Every channel needs a pseudo-terminal (its simulator's) and a descriptor in
// moxhost; moxhost also needs its own few and one per Modbus client. A soft
// descriptor limit below that is raised to what the hard limit allows.
bool CheckLimits(int channels) {
    const long pty_max = ReadNumber("/proc/sys/kernel/pty/max");
    const long pty_used = ReadNumber("/proc/sys/kernel/pty/nr");
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t files_needed = static_cast<rlim_t>(channels) + 64;
    if (files.rlim_cur < files_needed && files.rlim_max >= files_needed) {
        files.rlim_cur = files_needed;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    rlimit tasks{};
    getrlimit(RLIMIT_NPROC, &tasks);
    fmt::print("limits: {} of {} pseudo-terminals in use, {} needed; open files {} (soft), {} needed by moxhost; "
               "tasks {} (soft), about {} needed\n",
               pty_used, pty_max, channels, files.rlim_cur, files_needed,
               tasks.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(tasks.rlim_cur),
               2 * channels + 8);
    if (pty_max >= 0 && pty_used >= 0 && pty_max - pty_used < channels) {
        fmt::print(stderr, "plant_scale_bench: only {} pseudo-terminals free, {} needed: raise kernel.pty.max\n",
                   pty_max - pty_used, channels);
        return false;
    }
    if (files.rlim_cur < files_needed) {
        fmt::print(stderr, "plant_scale_bench: open files limited to {}, {} needed: raise ulimit -n\n",
                   files.rlim_cur, files_needed);
        return false;
    }
    return true;
}

// ---- /proc ----------------------------------------------------------------

// utime + stime of a process, in seconds; 0 once it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));  // from field 3, the state
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One figure of /proc/PID/status ("VmRSS" in kB, "Threads"); -1 when absent.
long StatusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// The whole machine's CPU time so far, busy and in all, from /proc/stat's
// first line, in clock ticks.
struct MachineCpu {
    uint64_t busy = 0, all = 0;
};

MachineCpu ReadMachineCpu() {
    std::ifstream file("/proc/stat");
    std::string label;
    file >> label;  // "cpu"
    MachineCpu cpu;
    uint64_t ticks = 0;
    for (int column = 0; column < 8 && file >> ticks; ++column) {
        cpu.all += ticks;
        if (column != 3 && column != 4) cpu.busy += ticks;  // idle and iowait are not work
    }
    return cpu;
}

// ---- The simulators and the plant file ------------------------------------

std::string PortName(int channel) { return fmt::format("P{:02}", channel); }

// Points of every kind a plant reads, S, C and D in turn; D answers are the
// longest.
std::string PointAddress(int point) {
    static constexpr char kEnding[] = {'S', 'C', '0'};
    return fmt::format("{:03}{}", point, kEnding[point % 3]);
}

std::string WritePlantFile(const std::string& dir, const Options& options, int channels) {
    nlohmann::json list = nlohmann::json::array();
    for (int c = 0; c < channels; ++c) {
        nlohmann::json points = nlohmann::json::array();
        for (int p = 0; p < options.points; ++p) {
            points.push_back({{"name", fmt::format("c{:02}_p{}", c, p)}, {"address", PointAddress(p)}, {"interval_ms", 1}});
        }
        list.push_back({{"port", PortName(c)}, {"baud", options.baud}, {"points", points}});
    }
    const std::string path = fmt::format("{}/plant{}.json", dir, channels);
    std::ofstream(path) << nlohmann::json{{"channels", list}}.dump(1);
    return path;
}

class Simulators {
public:
    Simulators(std::string dir, int baud, std::chrono::seconds lifetime)
        : dir_(std::move(dir)), baud_(baud), lifetime_(lifetime) {}
    ~Simulators() { Stop(); }

    // Starts simulators until there are `count`, each at its link.
    bool Grow(int count) {
        for (int channel = static_cast<int>(running_.size()); channel < count; ++channel) {
            const std::string link = dir_ + "/" + PortName(channel);
            SpawnOptions options;
            options.output = Redirect::Null();
            options.errors = Redirect::File(fmt::format("{}/sim{:02}.err", dir_, channel));
            options.deadline = lifetime_;
            std::string error;
            running_.push_back(std::make_unique<Process>());
            if (!running_.back()->Start({MOXSIM_PATH, "--paced", "--baud", std::to_string(baud_), "--link", link},
                                        options, &error)) {
                fmt::print(stderr, "plant_scale_bench: moxsim: {}\n", error);
                return false;
            }
        }
        for (int channel = 0; channel < count; ++channel) {
            const std::string link = dir_ + "/" + PortName(channel);
            if (!kenelec::host::WaitFor([&] { return access(link.c_str(), F_OK) == 0; }, 30s)) {
                fmt::print(stderr, "plant_scale_bench: moxsim for {} did not make its link\n", link);
                return false;
            }
        }
        return true;
    }

    double TotalCpuSeconds() const {
        double total = 0;
        for (const auto& sim : running_) total += CpuSeconds(sim->pid());
        return total;
    }

    void Stop() {
        for (const auto& sim : running_) sim->Signal(SIGTERM);
        for (const auto& sim : running_) sim->Wait();
        running_.clear();
    }

private:
    std::string dir_;
    int baud_;
    std::chrono::seconds lifetime_;
    std::vector<std::unique_ptr<Process>> running_;
};

// ---- moxhost's summary ----------------------------------------------------

// One block of the summary moxhost prints when it stops.
struct PollBlock {
    std::string title;
    uint64_t sent = 0, succeeded = 0, failed = 0, late_answers = 0;
    double seconds = 0, slowest_read_ms = 0, reads_per_s = 0;
};

// Every block in order: each port's (when there are several), then the total.
std::vector<PollBlock> ParseSummary(const std::string& text) {
    static const std::regex title(R"(^--- (.+) poll statistics ---$)");
    static const std::regex counts(R"(^(\d+) requests? sent, (\d+) succeeded, (\d+) failed, .* time (\d+) ms)");
    static const std::regex latency(R"(^latency min/avg/max/p99 = [0-9.]+/[0-9.]+/([0-9.]+)/)");
    static const std::regex rate(R"(([0-9.]+) reads/s$)");
    static const std::regex late(R"(^late answers: (\d+) discarded)");
    std::vector<PollBlock> blocks;
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, title)) {
            blocks.push_back({});
            blocks.back().title = match[1];
            continue;
        }
        if (blocks.empty()) continue;
        PollBlock& block = blocks.back();
        if (std::regex_search(line, match, counts)) {
            block.sent = std::stoull(match[1]);
            block.succeeded = std::stoull(match[2]);
            block.failed = std::stoull(match[3]);
            block.seconds = std::stod(match[4]) / 1000.0;
        }
        if (std::regex_search(line, match, latency)) block.slowest_read_ms = std::stod(match[1]);
        if (std::regex_search(line, match, rate)) block.reads_per_s = std::stod(match[1]);
        if (std::regex_search(line, match, late)) block.late_answers = std::stoull(match[1]);
    }
    return blocks;
}

// ---- One run of moxhost serve ---------------------------------------------

struct Sample {
    long rss_kb;
    long threads;
};

struct RunFigures {
    PollBlock total;
    double slowest_channel = 0, fastest_channel = 0;  // reads/s
    std::vector<Sample> samples;                       // after the warm-up
    double window_s = 0;                               // from the warm-up's end to the last sample
    double host_cpu_s = 0, sims_cpu_s = 0;             // within that window
    double machine_busy = 0;                           // share of all cores, likewise
};

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool Listening(const std::string& errors_path) {
    return FileText(errors_path).find("moxhost: listening on") != std::string::npos;
}

bool StartServe(Process& serve, const std::string& plant, const std::string& errors, int seconds) {
    SpawnOptions options;
    options.output = Redirect::Null();
    options.errors = Redirect::File(errors);  // read when it ends: a pipe left unread could stall it
    options.deadline = std::chrono::seconds(seconds + 300);
    std::string error;
    if (!serve.Start({MOXHOST_PATH, "serve", "--plant", plant, "--listen", "127.0.0.1:0", "-q"}, options, &error)) {
        fmt::print(stderr, "plant_scale_bench: {}\n", error);
        return false;
    }
    if (!kenelec::host::WaitFor([&] { return Listening(errors) || !serve.Running(); }, 60s) || !Listening(errors)) {
        fmt::print(stderr, "plant_scale_bench: moxhost serve did not start:\n{}", FileText(errors));
        return false;
    }
    return true;
}

// From the warm-up's end to `seconds`: memory and threads every
// `sample_every`, and the CPU time taken over that window.
void Measure(Process& serve, const Simulators& sims, int seconds, int warmup, int sample_every,
             RunFigures* figures) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next = start + std::chrono::seconds(warmup);
    std::this_thread::sleep_until(next);
    const double host_cpu_start = CpuSeconds(serve.pid()), sims_cpu_start = sims.TotalCpuSeconds();
    const MachineCpu machine_start = ReadMachineCpu();
    for (;;) {
        figures->samples.push_back({StatusField(serve.pid(), "VmRSS"), StatusField(serve.pid(), "Threads")});
        if (Clock::now() >= end || !serve.Running()) break;
        next = std::min(end, next + std::chrono::seconds(sample_every));
        std::this_thread::sleep_until(next);
    }
    figures->window_s = std::chrono::duration<double>(Clock::now() - start).count() - warmup;
    figures->host_cpu_s = CpuSeconds(serve.pid()) - host_cpu_start;
    figures->sims_cpu_s = sims.TotalCpuSeconds() - sims_cpu_start;
    const MachineCpu machine_end = ReadMachineCpu();
    if (machine_end.all > machine_start.all) {
        figures->machine_busy = static_cast<double>(machine_end.busy - machine_start.busy) /
                                static_cast<double>(machine_end.all - machine_start.all);
    }
}

// Stops moxhost as an operator would and takes the reads from its summary.
bool StopAndCount(Process& serve, const std::string& errors, RunFigures* figures) {
    serve.Signal(SIGTERM);
    const auto status = serve.Wait();
    const std::string text = FileText(errors);
    const std::vector<PollBlock> blocks = ParseSummary(text);
    if (status.code != 0 || blocks.empty()) {
        fmt::print(stderr, "plant_scale_bench: moxhost serve ended with {} (signal {}):\n{}", status.code,
                   status.signal, text);
        return false;
    }
    figures->total = blocks.back();
    figures->slowest_channel = figures->fastest_channel = figures->total.reads_per_s;
    if (blocks.size() > 1) {
        const auto [slowest, fastest] = std::minmax_element(
            blocks.begin(), blocks.end() - 1,
            [](const PollBlock& a, const PollBlock& b) { return a.reads_per_s < b.reads_per_s; });
        figures->slowest_channel = slowest->reads_per_s;
        figures->fastest_channel = fastest->reads_per_s;
    }
    return true;
}

// One run of `moxhost serve` on `plant` for `seconds`, measured after `warmup`.
bool RunServe(const std::string& dir, const std::string& plant, int seconds, int warmup, int sample_every,
              const Simulators& sims, RunFigures* figures) {
    const std::string errors = dir + "/serve.err";
    Process serve;
    if (!StartServe(serve, plant, errors, seconds)) return false;
    Measure(serve, sims, seconds, std::min(warmup, seconds), sample_every, figures);
    return StopAndCount(serve, errors, figures);
}

// ---- The report -----------------------------------------------------------

struct Verdict {
    bool rate = true, failures = true, memory = true;
    bool Passed() const { return rate && failures && memory; }
};

void PrintReads(const char* what, const PollBlock& reads) {
    fmt::print("{:<18}{:9.1f} reads/s ({} reads in {:.1f} s; slowest read {:.0f} ms, {} late answers discarded)\n",
               what, reads.reads_per_s, reads.sent, reads.seconds, reads.slowest_read_ms, reads.late_answers);
}

void PrintMemory(const Options& options, const RunFigures& plant, bool within_bound) {
    const long first = plant.samples.front().rss_kb, last = plant.samples.back().rss_kb;
    long most = 0, threads = 0;
    for (const Sample& sample : plant.samples) {
        most = std::max(most, sample.rss_kb);
        threads = std::max(threads, sample.threads);
    }
    fmt::print("moxhost RSS:      first {} kB, last {} kB, max {} kB, growth {:+} kB over {:.0f} s after a {} s "
               "warm-up ({} samples; bound {} kB) {}\n",
               first, last, most, last - first, plant.window_s, options.warmup_seconds, plant.samples.size(),
               options.max_growth_kb, within_bound ? "ok" : "MISSED");
    fmt::print("moxhost threads:  {:9}\n", threads);
}

void PrintCpu(const Options& options, const RunFigures& plant) {
    const double minutes = plant.window_s / 60.0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    fmt::print("CPU s per channel per minute: moxhost {:.3f}, simulators {:.3f} ({:.1f} s a minute in all)\n",
               plant.host_cpu_s / options.channels / minutes, plant.sims_cpu_s / options.channels / minutes,
               plant.sims_cpu_s / minutes);
    fmt::print("machine:          {:.0f}% busy over {} cores, moxhost and the simulators {:.0f}% of it\n",
               100 * plant.machine_busy, cores,
               100 * (plant.host_cpu_s + plant.sims_cpu_s) / (plant.window_s * cores));
}

Verdict Report(const Options& options, const RunFigures& floor, const RunFigures& plant) {
    Verdict verdict;
    const double floor_rate = floor.total.reads_per_s;
    const double ratio = floor_rate > 0 ? plant.total.reads_per_s / (options.channels * floor_rate) : 0;
    verdict.rate = ratio >= options.min_ratio;
    const uint64_t failed = floor.total.failed + plant.total.failed;
    verdict.failures = failed == 0;
    PrintReads("one channel:", floor.total);
    PrintReads("plant:", plant.total);
    fmt::print("per channel:      {:9.1f} to {:.1f} reads/s\n", plant.slowest_channel, plant.fastest_channel);
    fmt::print("ratio to {:<8}{:9.3f} (target >= {:.2f}) {}\n", fmt::format("{}x:", options.channels), ratio,
               options.min_ratio, verdict.rate ? "ok" : "MISSED");
    fmt::print("failed reads:     {:9} (one channel {}, plant {}) {}\n", failed, floor.total.failed,
               plant.total.failed, verdict.failures ? "ok" : "MISSED");
    if (plant.samples.empty() || plant.window_s <= 0) return verdict;
    verdict.memory = plant.samples.back().rss_kb - plant.samples.front().rss_kb <= options.max_growth_kb;
    PrintMemory(options, plant, verdict.memory);
    PrintCpu(options, plant);
    return verdict;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"plant_scale_bench: moxhost serve on a plant of paced simulated channels, against one channel"};
    Options options;
    app.add_option("--channels", options.channels, "channels, one simulator each")->check(CLI::Range(1, 1000));
    app.add_option("--points", options.points, "points per channel, each due every 1 ms")->check(CLI::Range(1, 1000));
    app.add_option("--seconds", options.seconds, "the plant's run")->check(CLI::Range(5, 86400));
    app.add_option("--baud", options.baud, "line speed, 7E1")
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600}));
    app.add_option("--floor-seconds", options.floor_seconds, "the single channel's run")->check(CLI::Range(2, 3600));
    app.add_option("--warmup-seconds", options.warmup_seconds, "the plant's run before memory is sampled")
        ->check(CLI::Range(0, 3600));
    app.add_option("--sample-seconds", options.sample_seconds, "between memory samples")->check(CLI::Range(1, 600));
    app.add_option("--min-ratio", options.min_ratio, "the plant's reads/s against channels x one channel's")
        ->check(CLI::Range(0.0, 2.0));
    app.add_option("--max-growth-kb", options.max_growth_kb, "moxhost's RSS growth allowed after the warm-up");
    CLI11_PARSE(app, argc, argv);
    if (options.warmup_seconds >= options.seconds) {
        fmt::print(stderr, "plant_scale_bench: --warmup-seconds must be shorter than --seconds\n");
        return 2;
    }
    if (!CheckLimits(options.channels)) return 2;

    kenelec::host::PortDirectory port_dir;
    std::string error;
    if (!port_dir.Create("plant-scale", &error)) {
        fmt::print(stderr, "plant_scale_bench: {}\n", error);
        return 2;
    }
    const std::string dir = port_dir.path();
    fmt::print("moxhost serve, {} channels x {} points due every 1 ms, each a moxsim paced at {} 7E1; "
               "one channel for {} s, then the plant for {} s\n",
               options.channels, options.points, options.baud, options.floor_seconds, options.seconds);
    std::fflush(stdout);

    Simulators sims(dir, options.baud, std::chrono::seconds(options.floor_seconds + options.seconds + 600));
    RunFigures floor, plant;
    // The floor runs with its simulator alone, the others not yet started.
    const bool ran = sims.Grow(1) &&
                     RunServe(dir, WritePlantFile(dir, options, 1), options.floor_seconds, 0, options.floor_seconds,
                              sims, &floor) &&
                     sims.Grow(options.channels) &&
                     RunServe(dir, WritePlantFile(dir, options, options.channels), options.seconds,
                              options.warmup_seconds, options.sample_seconds, sims, &plant);
    sims.Stop();
    if (!ran) return 2;
    return Report(options, floor, plant).Passed() ? 0 : 1;
}
