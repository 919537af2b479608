// A gateway serving a fixed cache, for tests that read it with other
// clients. Listens on 127.0.0.1, or the host given as its argument, at a free
// port; once it listens prints "listening on ADDRESS:PORT" (as bound) and
// "loopback only" or "reachable from other machines", then serves until
// SIGTERM or SIGINT.
//   registers 0: S 215   1: C 65535   2..7: D 100000, 2, 3
//   8: S read an hour ago (stale)   9: C whose last read failed
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "host/plant/modbus_gateway.h"
#include "host/plant/point_address.h"
#include "host/plant/register_assignment.h"

namespace {

// SIGTERM and SIGINT blocked in every thread, taken by one that waits for
// them: no handler interrupts a thread serving a client.
sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

plant::Plant FixedPlant() {
    plant::Plant fixed;
    const char* const points[][2] = {
        {"temperature", "012S"}, {"starts", "005C"}, {"totals", "1230"}, {"stale", "013S"}, {"failed", "006C"}};
    for (const auto& [name, address] : points) {
        plant::Point point;
        point.name = name;
        plant::ParsePointAddress(address, &point.address);
        point.interval_ms = 1000;
        point.max_age_ms = 3000;
        fixed.points.push_back(point);
    }
    fixed.channels.push_back({"ttyS0", {}, 1000, 0, 0, static_cast<uint32_t>(fixed.points.size())});
    plant::AssignRegisters(fixed);
    return fixed;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const sigset_t stop_signals = BlockStopSignals();
    const plant::Plant fixed = FixedPlant();
    plant::ValueCache cache(fixed.points.size());
    // Fresh for a day, however slowly the test runs.
    const plant::Clock::time_point now = plant::Clock::now();
    cache.Store(0, plant::ReadOutcome::Ok({215, 0, 0}, now + 24h));
    cache.Store(1, plant::ReadOutcome::Ok({65535, 0, 0}, now + 24h));
    cache.Store(2, plant::ReadOutcome::Ok({100000, 2, 3}, now + 24h));
    cache.Store(3, plant::ReadOutcome::Ok({1, 0, 0}, now - 1h));
    cache.Store(4, plant::ReadOutcome::Failed(plant::ReadFailure::kNoAnswer, now));

    plant::Gateway gateway(fixed, cache, plant::GatewayOptions{argc > 1 ? argv[1] : "127.0.0.1", 0});
    std::string error;
    if (!gateway.Listen(&error)) {
        std::fprintf(stderr, "plant_test_server: %s\n", error.c_str());
        return 2;
    }
    std::thread stopper([&gateway, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        gateway.RequestStop();
    });
    std::printf("listening on %s\n%s\n", gateway.address().c_str(),
                gateway.loopback_only() ? "loopback only" : "reachable from other machines");
    std::fflush(stdout);
    gateway.Serve();
    stopper.join();  // it has woken the gateway, the only way Serve returns
    std::printf("stopped\n");
    return 0;
}
