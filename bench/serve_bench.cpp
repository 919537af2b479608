// The serial side of `moxhost serve` with and without Modbus clients: moxhost
// serve polls a simulated PLC (unpaced, then paced at 9600 7E1) as fast as
// its points' 1 ms intervals allow, alone and then with eight libmodbus
// clients reading the cache, politely and as fast as they can. The reads per
// second are moxhost's own summary; the clients' requests per second are
// counted here.
//
// A plant's SCADA clients run on other machines. Here they share this one,
// so they stand in for remote machines by running at idle priority: they
// take only CPU time nobody else wants, and the figure shows what moxhost's
// own gateway takes from its pollers. The last run has them at normal
// priority, competing with the simulator and moxhost as clients on the same
// machine would. A last run publishes every read to a local mosquitto
// instead (the PLC counts up, so every read is a new value): the serial
// side should not notice.
//   serve_bench [SECONDS_PER_RUN]   (default 3)
#include <modbus.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/support/port_directory.h"
#include "host/support/spawn.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using kenelec::host::Process;
using kenelec::host::Redirect;
using kenelec::host::SpawnOptions;
using namespace std::chrono_literals;

constexpr int kClients = 8;
constexpr std::chrono::microseconds kPoliteClientPeriod{10000};  // 100 requests/s each

// Four points on one channel, each due every millisecond: the line is busy
// all the time. Values stay servable for 10 s, so clients read values, not
// exceptions, even on the paced line. With a broker, published too.
constexpr char kChannels[] = R"("channels": [{"port": "PLC", "points": [
  {"name": "a", "address": "012S", "interval_ms": 1, "max_age_ms": 10000},
  {"name": "b", "address": "005C", "interval_ms": 1, "max_age_ms": 10000},
  {"name": "c", "address": "1230", "interval_ms": 1, "max_age_ms": 10000},
  {"name": "d", "address": "200S", "interval_ms": 1, "max_age_ms": 10000}]}])";

std::string PlantText(const std::string& broker) {
    const std::string mqtt = broker.empty() ? "" : R"("mqtt": {"broker": ")" + broker + R"(", "prefix": "bench"}, )";
    return "{" + mqtt + kChannels + "}";
}

// Counters, so that every read changes a value and, when publishing, is published.
constexpr char kSimValues[] = R"({"values": {"012S": {"counter": {"start": 1, "step": 1}},
  "005C": {"counter": {"start": 1, "step": 1}}, "200S": {"counter": {"start": 1, "step": 1}}}})";

// Clients: none (period < 0), flat out (0), or one request per period each.
struct ClientLoad {
    std::chrono::microseconds period;
    bool remote = true;  // at idle priority, standing in for another machine
};

struct Figures {
    double serial_reads_per_s = 0;
    double modbus_requests_per_s = 0;
};

void RunAtIdlePriority() {
    sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
}

// One client: registers 0..8 (every point) over and over until `stop`, as
// fast as it can (period 0) or once a period, as a busy SCADA polls.
void Hammer(int port, ClientLoad load, const std::atomic<bool>& stop, std::atomic<uint64_t>& answered) {
    if (load.remote) RunAtIdlePriority();
    const std::chrono::microseconds period = load.period;
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (context == nullptr || modbus_connect(context) != 0) {
        if (context != nullptr) modbus_free(context);
        return;
    }
    uint16_t registers[9];
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
        if (period.count() != 0) std::this_thread::sleep_until(next += period);
        // An exception is an answer too: the gateway served it from the cache.
        if (modbus_read_input_registers(context, 0, 9, registers) == 9 || errno >= MODBUS_ENOBASE) ++answered;
    }
    modbus_close(context);
    modbus_free(context);
}

double LastReadsPerSecond(const std::string& summary) {
    static const std::regex rate(R"(([0-9.]+) reads/s)");
    double last = 0;
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), rate); it != std::sregex_iterator(); ++it) {
        last = std::stod((*it)[1]);
    }
    return last;
}

bool Run(const std::string& plant, int seconds, ClientLoad load, Figures* figures) {
    Process serve;
    SpawnOptions options;
    options.output = Redirect::Null();
    options.deadline = std::chrono::seconds(seconds + 60);
    std::string error;
    if (!serve.Start({MOXHOST_PATH, "serve", "--plant", plant, "--listen", "127.0.0.1:0", "-q"}, options, &error)) {
        std::fprintf(stderr, "serve_bench: %s\n", error.c_str());
        return false;
    }
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    std::smatch match;
    if (!serve.Collect([&](const Process& p) { return std::regex_search(p.err(), match, listening); })) {
        std::fprintf(stderr, "serve_bench: moxhost serve did not start:\n%s", serve.err().c_str());
        return false;
    }
    const int port = std::stoi(match[1]);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> clients;
    if (load.period.count() >= 0) {
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(Hammer, port, load, std::cref(stop), std::ref(answered));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::thread& client : clients) client.join();
    serve.Signal(SIGINT);
    const auto status = serve.Wait();
    if (status.code != 0) {
        std::fprintf(stderr, "serve_bench: moxhost serve ended with %d:\n%s", status.code, serve.err().c_str());
        return false;
    }
    figures->serial_reads_per_s = LastReadsPerSecond(serve.err());
    figures->modbus_requests_per_s = answered.load() / elapsed;
    return true;
}

bool Line(const std::string& dir, const char* title, const std::string& sim_args, int seconds,
          const std::string& broker) {
    const std::string link = dir + "/PLC";
    const std::string values = dir + "/plc.json";
    std::ofstream(values) << kSimValues;
    Process sim;
    SpawnOptions options;
    options.output = Redirect::Null();
    options.deadline = std::chrono::seconds(5 * seconds + 120);
    std::vector<std::string> argv = {MOXSIM_PATH, "--link", link, "--config", values};
    if (!sim_args.empty()) argv.push_back(sim_args);
    std::string error;
    if (!sim.Start(argv, options, &error) ||
        !kenelec::host::WaitFor([&] { return access(link.c_str(), F_OK) == 0; }, 10s)) {
        std::fprintf(stderr, "serve_bench: moxsim did not start: %s\n", error.c_str());
        return false;
    }
    const std::string plant = dir + "/plant.json";
    std::ofstream(plant) << PlantText("");
    const std::string published = dir + "/published.json";
    std::ofstream(published) << PlantText(broker);
    Figures alone, polite, flat_out, local, publishing;
    const bool ok = Run(plant, seconds, {-1us}, &alone) && Run(plant, seconds, {kPoliteClientPeriod}, &polite) &&
                    Run(plant, seconds, {0us}, &flat_out) && Run(plant, seconds, {0us, false}, &local) &&
                    Run(published, seconds, {-1us}, &publishing);
    sim.Signal(SIGTERM);
    sim.Wait();
    if (!ok) return false;
    const auto change = [&alone](const Figures& loaded) {
        if (alone.serial_reads_per_s <= 0) return 0.0;
        return 100.0 * (loaded.serial_reads_per_s - alone.serial_reads_per_s) / alone.serial_reads_per_s;
    };
    std::printf("%-15s %7.1f", title, alone.serial_reads_per_s);
    for (const Figures* loaded : {&polite, &flat_out, &local}) {
        std::printf(" %8.1f %+6.1f%% %7.0f", loaded->serial_reads_per_s, change(*loaded),
                    loaded->modbus_requests_per_s);
    }
    std::printf(" %8.1f %+6.1f%%\n", publishing.serial_reads_per_s, change(publishing));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: serve_bench [SECONDS_PER_RUN]\n");
        return 2;
    }
    kenelec::host::PortDirectory dir;
    std::string error;
    if (!dir.Create("serve-bench", &error)) {
        std::fprintf(stderr, "serve_bench: %s\n", error.c_str());
        return 1;
    }
    kenelec::testing::MosquittoBroker broker("allow_anonymous true\n", false);
    if (!broker.Start(&error)) {
        std::fprintf(stderr, "serve_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("moxhost serve, one channel, 4 points due every 1 ms, %d s per run; serial reads/s alone, then with\n"
                "%d Modbus clients at 100 requests/s each, then as fast as they can go (remote: at idle priority,\n"
                "standing in for other machines; local: at normal priority on this machine), then alone again\n"
                "publishing every read's new value to a local mosquitto (QoS 1)\n",
                seconds, kClients);
    std::printf("%-15s %7s %8s %7s %7s %8s %7s %7s %8s %7s %7s %8s %7s\n", "line", "alone", "8x100/s", "change",
                "modbus/s", "8x max", "change", "modbus/s", "local", "change", "modbus/s", "mqtt", "change");
    const bool ok = Line(dir.path(), "unpaced pty", "", seconds, broker.url()) &&
                    Line(dir.path(), "paced 9600 7E1", "--paced", seconds, broker.url());
    return ok ? 0 : 1;
}
