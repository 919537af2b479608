// HA exchanges over pseudo-terminals, measured in one run:
//   direct pty - an S read (8-byte frame, 8-byte reply) against a responder
//                on the master side: the plain exchange (one write, then poll
//                and read what is there until CR) as the reference, the
//                serial layer as the driver uses it, and opcode 6 through
//                MoxMain; p50 and p99 latency, system calls per read
//   trace on   - opcode 6 on the direct pty with the frame trace writing to
//                a pipe: its cost when a tool turns it on
//   simulator  - opcode 6 against moxsim's responder, unpaced and paced
// Ratios are against the plain exchange on the same responder.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/syscall_counter.h"
#include "host/korvex/korvex_reports.h"
#include "kenelec/mox.h"
#include "serial/com.h"
#include "sim/sim_thread.h"
#include "tests/support/alloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameLength = 8;
constexpr int kMaxReply = 40;

// The direct section's S read of address 5 and a good 8-byte answer.
constexpr char kDirectFrame[] = ">005SE8\r";
constexpr char kDirectReply[] = "1234,F6\r";
constexpr int32_t kDirectAddress = 5;
// The simulator sections read C at 123, which the simulator holds.
constexpr char kSimFrame[] = ">123CD9\r";
constexpr int32_t kSimAddress = 123;

// The machine is shared: each section runs this many rounds; the direct one
// reports their median, the unpaced simulator its best round.
constexpr int kRounds = 5;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// A private directory for port links under $TMPDIR (or /tmp).
std::string MakeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kenelec-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) Fail("mkdtemp failed");
    return dir;
}

// A pty whose slave is reachable as <dir>/<name>; the code under test opens
// it by that name once KENELEC_PORT_DIR points at <dir>.
struct PtyLine {
    int master = -1, slave = -1;
    std::string link;
    PtyLine(const std::string& dir, const char* name) : link(dir + "/" + name) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) Fail("openpty failed");
        if (symlink(ttyname(slave), link.c_str()) != 0) Fail("symlink failed");
    }
    ~PtyLine() {
        unlink(link.c_str());
        close(slave);
        close(master);
    }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;
};

// Answers every 8 bytes it receives on either line with `reply` at once, in
// one write. One thread serves both lines, so every contender waits on the
// same thread's wake-up.
class ImmediateResponder {
public:
    ImmediateResponder(int first_master, int second_master, const char* reply)
        : masters_{first_master, second_master}, reply_(reply), thread_([this] { Loop(); }) {}
    ~ImmediateResponder() {
        stop_ = true;
        thread_.join();
    }

private:
    void Loop() {
        int received[2] = {0, 0};
        char buffer[64];
        while (!stop_) {
            pollfd entries[2] = {{masters_[0], POLLIN, 0}, {masters_[1], POLLIN, 0}};
            if (poll(entries, 2, 20) <= 0) continue;
            for (int line = 0; line < 2; ++line) {
                if ((entries[line].revents & POLLIN) == 0) continue;
                const ssize_t n = read(masters_[line], buffer, sizeof buffer);
                if (n <= 0) continue;
                received[line] += static_cast<int>(n);
                for (; received[line] >= kFrameLength; received[line] -= kFrameLength) {
                    (void)!write(masters_[line], reply_, std::strlen(reply_));
                }
            }
        }
    }
    int masters_[2];
    const char* reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reference: what one exchange needs and nothing more. One write, then
// poll and read whatever is there until the reply's CR.
bool PlainExchange(int fd, const char* frame) {
    if (write(fd, frame, kFrameLength) != kFrameLength) return false;
    char reply[kMaxReply];
    size_t got = 0;
    while (got < sizeof reply) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) != 1) return false;
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        if (std::memchr(reply + got, '\r', static_cast<size_t>(n)) != nullptr) return true;
        got += static_cast<size_t>(n);
    }
    return false;
}

// The serial layer as the driver drives it: flush, write the frame, then one
// byte at a time up to CR.
bool LayerExchange(kenelec::ComHandle handle, const char* frame) {
    kenelec::ComFlushInput(handle);
    uint32_t moved = 0;
    if (kenelec::ComWrite(handle, frame, kFrameLength, &moved) != kenelec::ComResult::kOk) return false;
    for (int i = 0; i < kMaxReply; ++i) {
        char byte = 0;
        if (kenelec::ComRead(handle, &byte, 1, &moved) != kenelec::ComResult::kOk) return false;
        if (byte == '\r') return true;
    }
    return false;
}

MoxMainFn LoadDriver() {
    void* library = dlopen(KENELEC_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) Fail(dlerror());
    return reinterpret_cast<MoxMainFn>(dlsym(library, "MoxMain"));
}

struct DriverChannel {
    MoxMainFn moxmain;
    ChannelRecord record{};
    ReadResult words{};
    ReadBlock block{};

    bool Open(const char* name, int32_t type, int32_t address) {
        OpenBlock open{};
        std::snprintf(open.name, sizeof open.name, "%s", name);
        open.enabled = 1;
        open.timeout_ticks = 100;
        open.line_params = {9600, 7, 0, 2};
        MoxRequest request{&record, MOX_OP_OPEN, 0, 0, &open};
        block.type = type;
        block.address = address;
        block.result = &words;
        return moxmain(&request) == MOX_DONE;
    }
    bool Read() {
        MoxRequest request{&record, MOX_OP_READ_ANY, 0, 0, &block};
        return moxmain(&request) == MOX_DONE;
    }
    void Close() {
        MoxRequest request{&record, MOX_OP_CLOSE, 0, 0, nullptr};
        moxmain(&request);
    }
};

bool g_driver_allocated = false;

// ---- direct pty: latency percentiles, interleaved contenders ----

double Median(double* values, int count) {
    std::sort(values, values + count);
    return values[count / 2];
}

struct Contender {
    const char* name;
    std::function<bool()> exchange;
    std::vector<double> samples;  // this round's latencies, room reserved up front
    double p50[kRounds] = {};
    double p99[kRounds] = {};
    uint64_t allocations = 0;
    uint64_t exchanges = 0;
    double syscalls_per_read = -1;  // -1: not counted

    bool Timed() {
        alloc_counter::Start();
        const auto start = Clock::now();
        const bool ok = exchange();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        allocations += alloc_counter::Stop();
        ++exchanges;
        samples.push_back(us);
        return ok;
    }
    void EndRound(int round) {
        std::sort(samples.begin(), samples.end());
        const size_t n = samples.size();
        p50[round] = samples[n / 2];
        p99[round] = samples[std::min(n - 1, n * 99 / 100)];
        samples.clear();
    }
    double MedianP50() { return Median(p50, kRounds); }
    double MedianP99() { return Median(p99, kRounds); }
};

constexpr int kContenders = 3;
using Contenders = Contender[kContenders];

// The contenders take turns exchange by exchange, each going first in turn,
// so all of them see the same load.
void RunRounds(Contenders& contenders, int per_round) {
    for (Contender& c : contenders) {
        c.samples.reserve(static_cast<size_t>(per_round));
        for (int i = 0; i < per_round / 10; ++i) c.exchange();  // warm up
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < per_round; ++i) {
            for (int turn = 0; turn < kContenders; ++turn) {
                Contender& c = contenders[(i + turn) % kContenders];
                if (!c.Timed()) Fail(c.name);
            }
        }
        for (Contender& c : contenders) c.EndRound(round);
    }
}

// Counted apart from the timed rounds, each contender on its own. Returns
// why nothing was counted, or an empty text.
std::string CountSyscalls(Contenders& contenders, int runs) {
    bench::SyscallCounter counter;
    if (!counter.available()) return counter.reason();
    for (Contender& c : contenders) c.syscalls_per_read = counter.PerCall(runs, c.exchange);
    return {};
}

void PrintDirect(Contenders& contenders, int per_round) {
    std::printf("\ndirect pty, S read (8-byte frame, 8-byte reply), responder on the master side\n");
    std::printf("median of %d rounds of %d exchanges, the contenders taking turns exchange by exchange\n", kRounds,
                per_round);
    std::printf("%-40s %8s %8s %8s %8s %9s %7s\n", "", "p50 us", "p99 us", "p50/ref", "p99/ref", "syscalls",
                "allocs");
    const double ref_p50 = contenders[0].MedianP50(), ref_p99 = contenders[0].MedianP99();
    for (Contender& c : contenders) {
        const double p50 = c.MedianP50(), p99 = c.MedianP99();
        char calls[16] = "n/a";
        if (c.syscalls_per_read >= 0) std::snprintf(calls, sizeof calls, "%.2f", c.syscalls_per_read);
        std::printf("%-40s %8.1f %8.1f %7.2fx %7.2fx %9s %7.2f\n", c.name, p50, p99, p50 / ref_p50, p99 / ref_p99,
                    calls, static_cast<double>(c.allocations) / static_cast<double>(c.exchanges));
    }
}

// The layer and the driver each hold their port exclusively: the layer gets
// a line of its own, the reference shares the driver's; one responder thread
// answers on both.
void DirectSection(MoxMainFn moxmain, int count) {
    const std::string dir = MakeTempDir();
    setenv("KENELEC_PORT_DIR", dir.c_str(), 1);
    const int per_round = std::max(20, count / kRounds);
    {
        PtyLine shared(dir, "DIRECT"), own(dir, "LAYER");
        ImmediateResponder responder(shared.master, own.master, kDirectReply);
        const int fd = open(ttyname(shared.slave), O_RDWR | O_NOCTTY | O_NONBLOCK);
        DriverChannel channel{moxmain};
        kenelec::ComHandle handle = 0;
        const LineParams params{9600, 7, 0, 2};
        if (fd < 0 || !channel.Open("DIRECT", MOX_TYPE_S, kDirectAddress) ||
            kenelec::ComOpen("LAYER", &params, 8, &handle) != kenelec::ComResult::kOk) {
            Fail("direct section: a port did not open");
        }
        Contenders contenders = {
            {"plain exchange (write, poll, read to CR)", [fd] { return PlainExchange(fd, kDirectFrame); }, {}},
            {"com layer (flush, write, 1-byte reads)", [handle] { return LayerExchange(handle, kDirectFrame); }, {}},
            {"opcode 6 through MoxMain", [&channel] { return channel.Read(); }, {}},
        };
        RunRounds(contenders, per_round);
        const std::string not_counted = CountSyscalls(contenders, per_round);
        PrintDirect(contenders, per_round);
        if (!not_counted.empty()) std::printf("system calls not counted: %s\n", not_counted.c_str());
        if (contenders[2].allocations != 0) g_driver_allocated = true;
        kenelec::ComClose(handle);
        channel.Close();
        close(fd);
    }
    rmdir(dir.c_str());
}

// ---- direct pty with the frame trace on ----

// Records go to a non-blocking pipe that a thread drains, as a tool's trace
// session does. The trace is process-wide while its variable is set, so it
// runs apart from the contenders above; its figures compare with their
// opcode 6 row.
void TracedSection(MoxMainFn moxmain, int count) {
    int trace[2];
    if (pipe2(trace, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe2 failed");
    fcntl(trace[1], F_SETPIPE_SZ, 1 << 20);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char block[65536];
        while (!stop) {
            pollfd entry{trace[0], POLLIN, 0};
            poll(&entry, 1, 20);
            while (read(trace[0], block, sizeof block) > 0) {
            }
        }
    });
    const std::string dir = MakeTempDir();
    setenv("KENELEC_PORT_DIR", dir.c_str(), 1);
    setenv("KENELEC_TRACE_FD", std::to_string(trace[1]).c_str(), 1);
    const int per_round = std::max(20, count / kRounds);
    {
        PtyLine line(dir, "TRACED"), unused(dir, "UNUSED");
        ImmediateResponder responder(line.master, unused.master, kDirectReply);
        DriverChannel channel{moxmain};
        if (!channel.Open("TRACED", MOX_TYPE_S, kDirectAddress)) Fail("traced section: the port did not open");
        Contender traced{"opcode 6 through MoxMain, trace on", [&channel] { return channel.Read(); }, {}};
        traced.samples.reserve(static_cast<size_t>(per_round));
        for (int i = 0; i < per_round / 10; ++i) traced.exchange();  // warm up
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < per_round; ++i) {
                if (!traced.Timed()) Fail(traced.name);
            }
            traced.EndRound(round);
        }
        bench::SyscallCounter counter;
        if (counter.available()) traced.syscalls_per_read = counter.PerCall(per_round, traced.exchange);
        char calls[16] = "n/a";
        if (traced.syscalls_per_read >= 0) std::snprintf(calls, sizeof calls, "%.2f", traced.syscalls_per_read);
        std::printf("\ndirect pty, the frame trace on (records to a pipe a thread drains), median of %d rounds of %d\n",
                    kRounds, per_round);
        std::printf("%-40s %8.1f %8.1f %18s %9s %7.2f\n", traced.name, traced.MedianP50(), traced.MedianP99(), "",
                    calls, static_cast<double>(traced.allocations) / static_cast<double>(traced.exchanges));
        if (traced.allocations != 0) g_driver_allocated = true;
        channel.Close();
    }
    unsetenv("KENELEC_TRACE_FD");  // the next port opened turns the trace off
    rmdir(dir.c_str());
    stop = true;
    drain.join();
    close(trace[0]);
    close(trace[1]);
}

// ---- simulator: mean latency, best of rounds ----

struct Figures {
    double us_per_exchange;
    double allocs_per_exchange;
};

template <typename Exchange>
Figures Measure(int count, Exchange exchange) {
    for (int i = 0; i < count / 10; ++i) exchange();  // warm up
    alloc_counter::Start();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!exchange()) {
            std::fprintf(stderr, "exchange %d failed\n", i);
            std::exit(1);
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const uint64_t allocations = alloc_counter::Stop();
    return {us / count, static_cast<double>(allocations) / count};
}

void Row(const char* what, const Figures& f, double reference_us) {
    if (f.allocs_per_exchange != 0 && std::strncmp(what, "opcode", 6) == 0) g_driver_allocated = true;
    std::printf("%-34s %10.1f %10.0f %8.2fx %8.2f\n", what, f.us_per_exchange, 1e6 / f.us_per_exchange,
                f.us_per_exchange / reference_us, f.allocs_per_exchange);
}

Figures Best(const Figures& a, const Figures& b) { return a.us_per_exchange <= b.us_per_exchange ? a : b; }

void SimulatorSection(MoxMainFn moxmain, int count, bool paced) {
    moxsim::SimConfig config;
    std::string error;
    moxsim::ParseSimConfig(R"({"values": {"123C": 123}})", &config, &error);
    config.line.paced = paced;
    config.line.baud = 9600;
    config.line.bits_per_char = 10;  // 7E1: start, 7 data, parity, stop
    const std::string dir = MakeTempDir();
    setenv("KENELEC_PORT_DIR", dir.c_str(), 1);
    auto sim = std::make_unique<moxsim::SimulatorThread>(std::move(config));
    if (!sim->Start(dir + "/SIM", &error)) Fail(error.c_str());

    DriverChannel channel{moxmain};
    if (paced) {
        const int wire_bytes = kFrameLength + 7;  // "123,C2\r"
        const double wire_us = wire_bytes * 10 * 1e6 / 9600.0;
        if (!channel.Open("SIM", MOX_TYPE_C, kSimAddress)) Fail("simulator: the port did not open");
        const Figures f = Measure(count, [&channel] { return channel.Read(); });
        if (f.allocs_per_exchange != 0) g_driver_allocated = true;
        std::printf("\nsimulator paced at 9600 baud 7E1, %d reads (%d bytes on the wire per read)\n", count, wire_bytes);
        std::printf("  wire limit %.1f reads/s, achieved %.1f reads/s = %.1f%% of the limit, mean latency %.2f ms\n",
                    1e6 / wire_us, 1e6 / f.us_per_exchange, 100.0 * wire_us / f.us_per_exchange,
                    f.us_per_exchange / 1000.0);
    } else {
        // The reference client opens the simulator's line itself, raw.
        const int fd = open((dir + "/SIM").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        std::printf("\nsimulator unpaced, best of %d rounds of %d reads (mean per read)\n", kRounds, count / kRounds);
        std::printf("%-34s %10s %10s %9s %8s\n", "", "us/read", "reads/s", "vs ref", "allocs");
        Figures reference{1e9, 0}, driver{1e9, 0};
        for (int round = 0; round < kRounds; ++round) {
            reference = Best(reference, Measure(count / kRounds, [fd] { return PlainExchange(fd, kSimFrame); }));
            if (!channel.Open("SIM", MOX_TYPE_C, kSimAddress)) Fail("simulator: the port did not open");
            driver = Best(driver, Measure(count / kRounds, [&channel] { return channel.Read(); }));
            channel.Close();
        }
        close(fd);
        Row("plain exchange", reference, reference.us_per_exchange);
        Row("opcode 6 through MoxMain", driver, reference.us_per_exchange);
    }
    channel.Close();
    sim.reset();  // removes the link, so the directory can go
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    korvex_set_echo(0);
    const MoxMainFn moxmain = LoadDriver();
    DirectSection(moxmain, count);
    TracedSection(moxmain, count);
    SimulatorSection(moxmain, count, false);
    SimulatorSection(moxmain, std::max(20, count / 50), true);
    if (g_driver_allocated) {
        std::fprintf(stderr, "the driver allocated on the heap during reads\n");
        return 1;
    }
    if (korvex_total_reports() != 0) {
        std::fprintf(stderr, "%llu reports raised during the benchmark\n",
                     static_cast<unsigned long long>(korvex_total_reports()));
        return 1;
    }
    return 0;
}
