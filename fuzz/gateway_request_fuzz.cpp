// The gateway's request reader: the fuzzer's bytes are one client's stream,
// served over a socket pair by the code that serves every client (libmodbus's
// framing, the header checks, the answers). What comes back must be whole
// replies, one per request counted: a read's registers, or an exception under
// a code with the exception flag; the connection ends without hanging.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/plant/gateway_connection.h"
#include "host/plant/point_address.h"
#include "host/plant/register_assignment.h"

namespace {

using namespace std::chrono_literals;

// Says which check failed: a failure that does not replay needs its line.
void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "gateway_request_fuzz: check at line %d failed\n", line);
    std::abort();
}

// The whole stream is written before its replies are read, so it must fit in
// the socket's buffer; ten times the largest request is plenty to explore.
constexpr size_t kMaxStream = 4096;

// C at 0, S at 1, D at 2..7, all fresh; S at 8 stale; C at 9 failed.
plant::Plant FuzzPlant() {
    plant::Plant fuzz;
    for (const char* address : {"005C", "012S", "1230", "013S", "006C"}) {
        plant::Point point;
        point.name = address;
        plant::ParsePointAddress(address, &point.address);
        point.interval_ms = 1000;
        point.max_age_ms = 3000;
        fuzz.points.push_back(point);
    }
    fuzz.channels.push_back({"ttyS0", {}, 1000, 0, 0, static_cast<uint32_t>(fuzz.points.size())});
    plant::AssignRegisters(fuzz);
    return fuzz;
}

struct Fixture {
    Fixture() : plant(FuzzPlant()), cache(plant.points.size()), gateway(plant, cache, options) {
        const plant::Clock::time_point now = plant::Clock::now();
        cache.Store(0, plant::ReadOutcome::Ok({65535, 0, 0}, now + 24h));
        cache.Store(1, plant::ReadOutcome::Ok({4464, 0, 0}, now + 24h));
        cache.Store(2, plant::ReadOutcome::Ok({10, 0x12345678, 4294967291u}, now + 24h));
        cache.Store(3, plant::ReadOutcome::Ok({5, 0, 0}, now - 1h));
        cache.Store(4, plant::ReadOutcome::Failed(plant::ReadFailure::kNoAnswer, now));
    }

    // The stream ends with the input, so no wait is ever needed; limits all
    // the same, so that a wait would show as slowness, not a hang. Wide
    // ones: a run starved of the CPU between a frame's header and its body,
    // or while this side has yet to read the replies, must not see a frame
    // or send time-out the input did not cause (long runs at low priority
    // beside a busy machine lost replies to a 1 s and then to a 5 s send
    // time-out).
    static plant::GatewayOptions Options() {
        plant::GatewayOptions options;
        options.idle_timeout = 60s;
        options.frame_timeout = 60s;
        options.send_timeout = 60s;
        return options;
    }

    const plant::GatewayOptions options = Options();
    plant::Plant plant;
    plant::ValueCache cache;
    plant::Gateway gateway;
};

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

struct Replies {
    uint64_t count = 0;
    uint64_t exceptions = 0;
};

// Whole MBAP frames, each a read's registers or a flagged exception.
Replies CheckReplies(const std::vector<uint8_t>& bytes) {
    Replies replies;
    size_t at = 0;
    while (at < bytes.size()) {
        Check(bytes.size() - at >= 9);
        const uint8_t* reply = bytes.data() + at;
        const size_t length = Word(reply + 4);  // unit id and PDU
        Check(Word(reply + 2) == 0 && at + 6 + length <= bytes.size());
        const uint8_t function = reply[7];
        if (function & 0x80) {
            const uint8_t code = reply[8];
            Check(length == 3 && (code == 0x01 || code == 0x02 || code == 0x03 || code == 0x0B));
            ++replies.exceptions;
        } else {
            const size_t data = reply[8];
            Check(function == 0x03 || function == 0x04);
            Check(length == 3 + data && data >= 2 && data <= 250 && data % 2 == 0);
        }
        ++replies.count;
        at += 6 + length;
    }
    return replies;
}

std::vector<uint8_t> ReadToEnd(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxStream) return 0;
    static Fixture& fixture = *new Fixture;
    int ends[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int client = ends[0], server = ends[1];
    Check(size == 0 || send(client, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
    shutdown(client, SHUT_WR);

    plant::GatewayCounters counters;
    plant::ConnectionActivity activity;
    activity.Opened(plant::Clock::now());
    std::thread serving([&] {
        // As in moxhost, where signals are taken on a thread of their own:
        // libFuzzer's time-out alarm (every half time-out) would otherwise
        // break a send or receive here and close the connection.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        plant::ServeConnection(server, {fixture.gateway, fixture.options, counters, activity});
        shutdown(server, SHUT_WR);
    });
    const std::vector<uint8_t> replies = ReadToEnd(client);
    serving.join();
    close(client);
    close(server);

    const Replies seen = CheckReplies(replies);
    Check(seen.count == counters.requests.load() && seen.exceptions == counters.exceptions.load());
    return 0;
}
