// Register reads per second served on loopback by the gateway, against two
// plain libmodbus servers (modbus_mapping_new + modbus_reply) serving the
// same registers, with the same request pattern, in the same run: the select
// loop of libmodbus's own many-client example, and one thread per client as
// the gateway has, which leaves the gateway's own work as the difference. The
// gateway runs as moxhost serve runs it, its clients' threads at idle priority.
// Then the serial side: a simulated line storing into the cache, with and
// without eight clients reading the cache through the gateway.
//   gateway_bench [REQUESTS_PER_RUN]      (default 4000)
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/plant/modbus_gateway.h"
#include "host/plant/net.h"
#include "host/plant/point_address.h"
#include "host/plant/point_value.h"
#include "host/plant/register_assignment.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 10 S points (registers 0..9), then 5 D points (10..39).
plant::Plant BenchPlant() {
    // Builds fifteen points, then one channel that covers all of them; AssignRegisters runs last,
    // once every point is in place, because main writes each point's encoding at the
    // first_register it assigns.
    plant::Plant bench;
    for (int i = 0; i < 15; ++i) {
        plant::Point point;
        point.name = "p" + std::to_string(i);
        plant::ParsePointAddress(i < 10 ? std::to_string(100 + i) + "S" : std::to_string(200 + i) + "0",
                                 &point.address);
        point.interval_ms = 1000;
        point.max_age_ms = 3000;
        bench.points.push_back(point);
    }
    // The last field is the channel's point count, taken from the vector so it tracks the loop's
    // fifteen points.
    bench.channels.push_back({"ttyS0", {}, 1000, 0, 0, static_cast<uint32_t>(bench.points.size())});
    plant::AssignRegisters(bench);
    return bench;
}

// Gives each point three numbers unique to its id, so a reply carrying another point's registers
// fails the comparison in RunClient. For id 3 they are 1003, 70003 and 4000000003; the last two do
// not fit in 16 bits, so each point's encoding spans more than one register per number.
std::array<uint32_t, 3> NumbersOf(plant::PointId id) { return {1000 + id, 70000 + id, 4000000000u + id}; }

// One read in the request pattern: the Modbus function code, the first register and how many
// registers it reads.
struct Request {
    int function;
    int first;
    int count;
};
// RunClient cycles these three reads: all the S registers, all the D registers, then a holding
// read of 4..15 that crosses from S points into D points.
constexpr Request kPattern[] = {{MODBUS_FC_READ_INPUT_REGISTERS, 0, 10},
                                {MODBUS_FC_READ_INPUT_REGISTERS, 10, 30},
                                {MODBUS_FC_READ_HOLDING_REGISTERS, 4, 12}};

// The libmodbus example server: one thread, select over every client.
class PlainServer {
public:
    // Both register tables get the same words, so input and holding reads of a range return the
    // same values, as kPattern expects. Port 0 lets the system choose the port, which LocalPort
    // then reads back.
    explicit PlainServer(const std::vector<uint16_t>& registers) {
        const int count = static_cast<int>(registers.size());
        mapping_ = modbus_mapping_new(0, 0, count, count);
        std::copy(registers.begin(), registers.end(), mapping_->tab_registers);
        std::copy(registers.begin(), registers.end(), mapping_->tab_input_registers);
        context_ = modbus_new_tcp("127.0.0.1", 0);
        listener_ = modbus_tcp_listen(context_, 16);
        port_ = plant::net::LocalPort(listener_);
        thread_ = std::thread([this] { Loop(); });
    }
    // The waker has to end the loop and the thread has to be joined before the listener, context
    // and mapping it uses are released.
    ~PlainServer() {
        waker_.Wake();
        thread_.join();
        close(listener_);
        modbus_free(context_);
        modbus_mapping_free(mapping_);
    }
    uint16_t port() const { return port_; }

private:
    // The select has no timeout, so only a client, a new connection or the waker wakes it. A
    // failed select is simply retried. The waker is checked first, so a stop request ends the loop
    // before any pending query is served.
    void Loop() {
        fd_set clients;
        FD_ZERO(&clients);
        int highest = std::max(listener_, waker_.fd());
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (true) {
            fd_set ready = clients;
            FD_SET(listener_, &ready);
            FD_SET(waker_.fd(), &ready);
            if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
            if (FD_ISSET(waker_.fd(), &ready)) break;
            if (FD_ISSET(listener_, &ready)) {
                const int fd = modbus_tcp_accept(context_, &listener_);
                if (fd >= 0) {
                    FD_SET(fd, &clients);
                    highest = std::max(highest, fd);
                }
            }
            // highest only grows, so closed descriptors are scanned but skipped by the clients
            // check. The waker's descriptor is never in clients, so it is skipped too.
            for (int fd = 0; fd <= highest; ++fd) {
                if (fd == listener_ || !FD_ISSET(fd, &ready) || !FD_ISSET(fd, &clients)) continue;
                // One context serves every client, so it is pointed at this client's socket before
                // each receive.
                modbus_set_socket(context_, fd);
                const int length = modbus_receive(context_, query);
                if (length > 0) {
                    modbus_reply(context_, query, length, mapping_);
                } else if (length == -1) {
                    close(fd);
                    FD_CLR(fd, &clients);
                }
            }
        }
        // Once the loop ends, every client still connected is closed.
        for (int fd = 0; fd <= highest; ++fd) {
            if (FD_ISSET(fd, &clients)) close(fd);
        }
    }

    modbus_mapping_t* mapping_ = nullptr;
    modbus_t* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    plant::net::Waker waker_;
    std::thread thread_;
};

// modbus_reply on one shared mapping, a thread per client.
class PlainThreadedServer {
public:
    // Same register tables as PlainServer. The listener comes from the gateway's net helpers
    // instead of libmodbus, and their error text is not checked.
    explicit PlainThreadedServer(const std::vector<uint16_t>& registers) {
        const int count = static_cast<int>(registers.size());
        mapping_ = modbus_mapping_new(0, 0, count, count);
        std::copy(registers.begin(), registers.end(), mapping_->tab_registers);
        std::copy(registers.begin(), registers.end(), mapping_->tab_input_registers);
        std::string error;
        listener_ = plant::net::ListenTcp("127.0.0.1", 0, 16, &error);
        port_ = plant::net::LocalPort(listener_);
        thread_ = std::thread([this] { Loop(); });
    }
    // Blocks until every client thread has returned, so it must run after all clients have
    // disconnected.
    ~PlainThreadedServer() {
        waker_.Wake();
        thread_.join();
        for (std::thread& client : clients_) client.join();  // each ends when its client leaves
        close(listener_);
        modbus_mapping_free(mapping_);
    }
    uint16_t port() const { return port_; }

private:
    // Accepting goes on while WaitForEither reports the listener; any other result, such as the
    // waker, ends the loop. Each accepted client gets its own thread.
    void Loop() {
        while (plant::net::WaitForEither(listener_, waker_.fd(), std::chrono::hours(1)) ==
               plant::net::Ready::kListener) {
            const int fd = plant::net::Accept(listener_);
            if (fd >= 0) clients_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        // Each client thread builds its own context around its socket, so only the mapping is
        // shared between threads.
        modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(context, fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        int length;
        while ((length = modbus_receive(context, query)) != -1) {
            if (length > 0) modbus_reply(context, query, length, mapping_);
        }
        close(fd);
        modbus_free(context);
    }

    modbus_mapping_t* mapping_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    plant::net::Waker waker_;
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// `requests` reads in the pattern; every reply checked against `expected`.
bool RunClient(uint16_t port, int requests, const std::vector<uint16_t>& expected) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(client, 5, 0);
    bool good = modbus_connect(client) == 0;
    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    for (int i = 0; good && i < requests; ++i) {
        const Request& r = kPattern[i % std::size(kPattern)];
        const int got = r.function == MODBUS_FC_READ_INPUT_REGISTERS
                            ? modbus_read_input_registers(client, r.first, r.count, registers)
                            : modbus_read_registers(client, r.first, r.count, registers);
        good = got == r.count && std::equal(registers, registers + r.count, expected.begin() + r.first);
    }
    if (!good) std::fprintf(stderr, "client on port %u: %s\n", port, modbus_strerror(errno));
    modbus_close(client);
    modbus_free(client);
    return good;
}

// Requests per second with `clients` clients sharing `requests`.
double Measure(uint16_t port, int clients, int requests, const std::vector<uint16_t>& expected) {
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] { good = RunClient(port, requests / clients, expected) && good; });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!good) std::exit(1);
    return (requests / clients) * clients / seconds;
}

// Takes its argument by value, so the caller's order is kept. With an even count it returns the
// upper of the two middle values; main's 11 rounds give index 5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A line that takes 2 ms per read and stores each outcome, for `duration`.
double SimulatedLineReadsPerSecond(plant::ValueCache& cache, std::chrono::milliseconds duration) {
    const auto start = Clock::now();
    auto next = start;
    uint64_t reads = 0;
    while (Clock::now() - start < duration) {
        next += 2ms;
        std::this_thread::sleep_until(next);
        const plant::PointId id = static_cast<plant::PointId>(reads % cache.size());
        cache.Store(id, plant::ReadOutcome::Ok(NumbersOf(id), Clock::now() + 1h));
        ++reads;
    }
    return reads / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A given count is raised to at least 16, so an unparsable argument, which atoi turns into 0,
    // becomes 16.
    const int requests = argc > 1 ? std::max(16, std::atoi(argv[1])) : 4000;
    const plant::Plant bench = BenchPlant();
    plant::ValueCache cache(bench.points.size());
    // Sized to the register map's end, one word per register, so each point's encoding can be
    // written at its first_register.
    std::vector<uint16_t> registers(plant::RegisterMap(bench).end());
    for (plant::PointId id = 0; id < bench.points.size(); ++id) {
        cache.Store(id, plant::ReadOutcome::Ok(NumbersOf(id), Clock::now() + 1h));  // fresh throughout
        plant::EncodeRegisters(bench.points[id], NumbersOf(id),
                               registers.data() + bench.points[id].first_register);
    }
    // Port 0 lets the system choose the gateway's port, which gateway.port() reports once Listen
    // has succeeded.
    plant::GatewayOptions options{"127.0.0.1", 0};
    options.below_pollers = true;  // as moxhost serve runs it
    plant::Gateway gateway(bench, cache, options);
    std::string error;
    if (!gateway.Listen(&error)) {
        std::fprintf(stderr, "gateway_bench: %s\n", error.c_str());
        return 1;
    }
    // Serve runs on its own thread until RequestStop, and Listen must already have succeeded.
    std::thread serving([&] { gateway.Serve(); });
    PlainServer plain(registers);
    PlainThreadedServer threaded(registers);

    // Short runs of the three servers back to back, in turn, so that the
    // load of a shared machine falls on all three alike; medians of the rounds.
    constexpr int kRounds = 11;
    std::printf("register reads on loopback, %d requests per run (10, 30 and 12 registers in turn), "
                "median of %d rounds\n",
                requests, kRounds);
    // getloadavg returns how many samples it filled, so the load line is printed only when it got
    // one.
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) {
        std::printf("load average %.2f on %u cores\n", load[0], std::thread::hardware_concurrency());
    }
    std::printf("%-8s %14s %14s %14s %12s %12s\n", "clients", "select loop", "thread each", "gateway",
                "vs select", "vs threads");
    const uint16_t ports[3] = {plain.port(), threaded.port(), gateway.port()};
    for (int clients : {1, 8}) {
        std::vector<double> rates[3], versus_select, versus_threads;
        for (int round = 0; round < kRounds; ++round) {
            double rate[3];
            // The starting server rotates each round: 0,1,2, then 1,2,0, then 2,0,1.
            for (int k = 0; k < 3; ++k) {
                const int server = (round + k) % 3;
                rate[server] = Measure(ports[server], clients, requests, registers);
            }
            for (int server = 0; server < 3; ++server) rates[server].push_back(rate[server]);
            // Ratios are taken within each round and their median reported, so one round's load
            // spike cannot pair one server's median with another's.
            versus_select.push_back(rate[2] / rate[0]);
            versus_threads.push_back(rate[2] / rate[1]);
        }
        std::printf("%-8d %10.0f r/s %10.0f r/s %10.0f r/s %11.2fx %11.2fx\n", clients, Median(rates[0]),
                    Median(rates[1]), Median(rates[2]), Median(versus_select), Median(versus_threads));
    }

    // The line runs for requests/40 ms clamped to 200..2000 ms; the default 4000 requests gives
    // 100, so 200 ms.
    const auto line_time = std::chrono::milliseconds(std::clamp(requests / 40, 200, 2000));
    const double alone = SimulatedLineReadsPerSecond(cache, line_time);
    std::atomic<bool> hammering{true};
    std::vector<std::thread> hammer;
    // Eight threads keep opening clients of 200 reads against the gateway until hammering clears.
    // Their results are ignored, since only the load they add matters.
    for (int i = 0; i < 8; ++i) {
        hammer.emplace_back([&] {
            while (hammering) RunClient(gateway.port(), 200, registers);
        });
    }
    const double hammered = SimulatedLineReadsPerSecond(cache, line_time);
    hammering = false;
    for (std::thread& thread : hammer) thread.join();
    std::printf("serial side (simulated line, 2 ms per read): %.0f reads/s alone, %.0f reads/s with 8 clients "
                "reading (%.2fx)\n",
                alone, hammered, hammered / alone);

    // Stops the gateway and joins its thread before main returns. The plain servers are destroyed
    // after that, once every client has disconnected.
    gateway.RequestStop();
    serving.join();
    return 0;
}
