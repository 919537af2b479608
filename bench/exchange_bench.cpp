// One HA exchange over a pseudo-terminal, measured four ways in one run:
//   reference  - write(8) and 7 one-byte reads straight on read/write/poll
//   com layer  - ComWrite and 7 ComRead calls of the serial layer
//   opcode 6   - the whole request through the loaded driver's MoxMain
//   simulator  - opcode 6 against moxsim's responder, unpaced and paced
// Prints a table; ratios are against the reference on the same responder.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kenelec/mox.h"
#include "host/korvex/korvex_reports.h"
#include "serial/com.h"
#include "sim/sim_thread.h"
#include "tests/support/alloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kReply[] = "123,C2\r";  // 7 bytes, a good "C" reply
constexpr int kReplyLength = 7;

// Answers every 8 bytes it receives with the 7-byte reply at once.
class ImmediateResponder {
public:
    explicit ImmediateResponder(int master) : master_(master), thread_([this] { Loop(); }) {}
    ~ImmediateResponder() {
        stop_ = true;
        thread_.join();
    }

private:
    void Loop() {
        int received = 0;
        char buffer[64];
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            received += static_cast<int>(n);
            while (received >= 8) {
                received -= 8;
                (void)!write(master_, kReply, kReplyLength);
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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

// The reference client: nothing but the system calls an exchange needs.
bool ReferenceExchange(int fd) {
    static const char frame[] = ">123CD9\r";
    if (write(fd, frame, 8) != 8) return false;
    char byte;
    for (int i = 0; i < kReplyLength; ++i) {
        for (;;) {
            const ssize_t n = read(fd, &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno != EAGAIN) return false;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 1000) <= 0) return false;
        }
    }
    return true;
}

bool LayerExchange(kenelec::ComHandle handle) {
    uint32_t moved = 0;
    if (kenelec::ComWrite(handle, ">123CD9\r", 8, &moved) != kenelec::ComResult::kOk || moved != 8) return false;
    char byte;
    for (int i = 0; i < kReplyLength; ++i) {
        if (kenelec::ComRead(handle, &byte, 1, &moved) != kenelec::ComResult::kOk) return false;
    }
    return true;
}

MoxMainFn LoadDriver() {
    void* library = dlopen(KENELEC_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return reinterpret_cast<MoxMainFn>(dlsym(library, "MoxMain"));
}

struct DriverChannel {
    MoxMainFn moxmain;
    ChannelRecord record{};
    ReadResult words{};
    ReadBlock block{};

    bool Open(const char* name) {
        OpenBlock open{};
        std::snprintf(open.name, sizeof open.name, "%s", name);
        open.enabled = 1;
        open.timeout_ticks = 100;
        open.line_params = {9600, 7, 0, 2};
        MoxRequest request{&record, MOX_OP_OPEN, 0, 0, &open};
        block.type = MOX_TYPE_C;
        block.address = 123;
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

void Row(const char* what, const Figures& f, double reference_us) {
    if (f.allocs_per_exchange != 0 && std::strncmp(what, "opcode", 6) == 0) g_driver_allocated = true;
    std::printf("%-34s %10.1f %10.0f %8.2fx %8.2f\n", what, f.us_per_exchange, 1e6 / f.us_per_exchange,
                f.us_per_exchange / reference_us, f.allocs_per_exchange);
}

// A pty with its slave reachable as <dir>/PLC; the bench opens it by name.
struct PtyLine {
    int master = -1, slave = -1;
    std::string dir;
    PtyLine() {
        termios raw{};
        cfmakeraw(&raw);
        openpty(&master, &slave, nullptr, &raw, nullptr);
        char temp[] = "/tmp/kenelec-bench.XXXXXX";
        dir = mkdtemp(temp);
        symlink(ttyname(slave), (dir + "/PLC").c_str());
        setenv("KENELEC_PORT_DIR", dir.c_str(), 1);
    }
    ~PtyLine() {
        unlink((dir + "/PLC").c_str());
        rmdir(dir.c_str());
        close(slave);
        close(master);
    }
};

Figures Best(const Figures& a, const Figures& b) { return a.us_per_exchange <= b.us_per_exchange ? a : b; }

// The machine is shared: alternate the contenders over several rounds and
// keep each one's best round.
constexpr int kRounds = 5;

void ImmediateSection(MoxMainFn moxmain, int count) {
    PtyLine line;
    ImmediateResponder responder(line.master);
    std::printf("\nimmediate responder, best of %d rounds of %d exchanges (8-byte frame, 7-byte reply)\n", kRounds,
                count / kRounds);
    std::printf("%-34s %10s %10s %9s %8s\n", "", "us/exch", "exch/s", "vs ref", "allocs");

    const int fd = open(ttyname(line.slave), O_RDWR | O_NOCTTY | O_NONBLOCK);
    kenelec::ComHandle handle = 0;
    const LineParams params{9600, 7, 0, 2};
    DriverChannel channel{moxmain};
    // The layer and the driver each need the port alone: measure the layer on
    // its own handle, then the driver on its channel, round after round.
    Figures reference{1e9, 0}, layer{1e9, 0}, driver{1e9, 0};
    for (int round = 0; round < kRounds; ++round) {
        reference = Best(reference, Measure(count / kRounds, [fd] { return ReferenceExchange(fd); }));
        if (kenelec::ComOpen("PLC", &params, 8, &handle) != kenelec::ComResult::kOk) std::exit(1);
        layer = Best(layer, Measure(count / kRounds, [handle] { return LayerExchange(handle); }));
        kenelec::ComClose(handle);
        if (!channel.Open("PLC")) std::exit(1);
        driver = Best(driver, Measure(count / kRounds, [&channel] { return channel.Read(); }));
        channel.Close();
    }
    close(fd);
    Row("reference (read/write/poll)", reference, reference.us_per_exchange);
    Row("com layer (ComWrite + 7 ComRead)", layer, reference.us_per_exchange);
    Row("opcode 6 through MoxMain", driver, reference.us_per_exchange);
}

void SimulatorSection(MoxMainFn moxmain, int count, bool paced) {
    moxsim::SimConfig config;
    std::string error;
    moxsim::ParseSimConfig(R"({"values": {"123C": 123}})", &config, &error);
    config.line.paced = paced;
    config.line.baud = 9600;
    config.line.bits_per_char = 10;  // 7E1: start, 7 data, parity, stop
    char temp[] = "/tmp/kenelec-bench.XXXXXX";
    const std::string dir = mkdtemp(temp);
    setenv("KENELEC_PORT_DIR", dir.c_str(), 1);
    auto sim = std::make_unique<moxsim::SimulatorThread>(std::move(config));
    if (!sim->Start(dir + "/SIM", &error)) std::exit(1);

    DriverChannel channel{moxmain};
    if (paced) {
        const int wire_bytes = 8 + kReplyLength;
        const double wire_us = wire_bytes * 10 * 1e6 / 9600.0;
        if (!channel.Open("SIM")) std::exit(1);
        const Figures f = Measure(count, [&channel] { return channel.Read(); });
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
        std::printf("\nsimulator unpaced, best of %d rounds of %d reads\n", kRounds, count / kRounds);
        std::printf("%-34s %10s %10s %9s %8s\n", "", "us/read", "reads/s", "vs ref", "allocs");
        Figures reference{1e9, 0}, driver{1e9, 0};
        for (int round = 0; round < kRounds; ++round) {
            reference = Best(reference, Measure(count / kRounds, [fd] { return ReferenceExchange(fd); }));
            if (!channel.Open("SIM")) std::exit(1);
            driver = Best(driver, Measure(count / kRounds, [&channel] { return channel.Read(); }));
            channel.Close();
        }
        close(fd);
        Row("reference exchange", reference, reference.us_per_exchange);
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
    ImmediateSection(moxmain, count);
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
