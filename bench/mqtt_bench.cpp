// The MQTT publisher, measured: a thousand points changing ten times a
// second each, stored into the value cache as pollers would, published to a
// mosquitto broker of the bench's own and read back by a libmosquitto
// subscriber in the same process; once at QoS 0 and once at QoS 1.
//
// Figures per QoS: updates stored and received per second, updates the
// publisher superseded, the publisher thread's CPU share (from its
// /proc/self/task entry, by its name), and the latency from a value entering
// the cache to the subscriber receiving it (p50, p99, max). Fails when a
// point's last value never arrives.
//   mqtt_bench [--points N] [--hz N] [--seconds N] [--qos 0|1|both]
#include <dirent.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "host/plant/mqtt_publisher.h"
#include "host/plant/point_address.h"
#include "host/support/spawn.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using plant::Clock;

// Each run of 100 consecutive points forms one channel. With 1000 points that gives ten channels,
// P00 to P09, with first points 0, 100, …, 900.
constexpr size_t kPointsPerPort = 100;

struct Options {
    size_t points = 1000;
    unsigned hz = 10;
    unsigned seconds = 10;
    std::string qos = "both";
};

// Builds the bench plant. A new channel opens whenever the point id is a multiple of
// kPointsPerPort, and each point joins the channel opened last, raising its point_count. Id 250,
// for example, becomes "p00250" on channel 2, port P02, whose first point is 200. Every point gets
// the same address, interval and max age.
std::shared_ptr<const plant::Plant> MakePlant(size_t points) {
    auto made = std::make_shared<plant::Plant>();
    for (size_t id = 0; id < points; ++id) {
        if (id % kPointsPerPort == 0) {
            plant::Channel channel;
            channel.port = fmt::format("P{:02}", id / kPointsPerPort);
            channel.first_point = static_cast<plant::PointId>(id);
            made->channels.push_back(channel);
        }
        plant::Point point;
        point.name = fmt::format("p{:05}", id);
        plant::ParsePointAddress("012S", &point.address);
        point.interval_ms = 100;
        point.max_age_ms = 3600000;
        // The index is always valid, because id 0 opens a channel before any point is added.
        point.channel = made->channels.size() - 1;
        made->points.push_back(point);
        ++made->channels.back().point_count;
    }
    return made;
}

// When each value of each point entered the cache: values count up from 1.
class StoreTimes {
public:
    // Times are kept in one flat vector indexed by point * values_ + value. Run sizes values_ to
    // rounds + 2, so the last round's value fits. Slot 0 exists but is never set.
    StoreTimes(size_t points, size_t values) : values_(values), times_(points * values) {}
    void Set(size_t point, uint32_t value, Clock::time_point at) { times_[point * values_ + value] = at; }
    bool Get(size_t point, int64_t value, Clock::time_point* at) const {
        // Rejects 0, negative numbers and values past the table. A payload that parses to nothing,
        // or to a value no store made, therefore adds no latency instead of reading outside the
        // vector.
        if (value <= 0 || static_cast<size_t>(value) >= values_) return false;
        *at = times_[point * values_ + static_cast<size_t>(value)];
        return true;
    }

private:
    size_t values_;
    std::vector<Clock::time_point> times_;
};

// A libmosquitto subscriber on its own thread, timing every point message.
class Receiver {
public:
    // The client carries `this` as its userdata, which the static callbacks cast back. On every
    // connect it subscribes to prefix/# at QoS 1, and the subscribe acknowledgement sets the flag
    // Run waits on. The connect is issued here, but it completes, and the subscription follows,
    // only once the loop thread below runs mosquitto_loop.
    Receiver(const StoreTimes& times, size_t points, uint16_t port, const std::string& prefix)
        : times_(times), last_(points, 0), prefix_(prefix + "/") {
        client_ = mosquitto_new(("bench-sub-" + std::to_string(getpid())).c_str(), true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_message_callback_set(client_, &Receiver::OnMessage);
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Receiver*>(self)->subscribed_ = true;
        });
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void* self, int) {
            mosquitto_subscribe(client, nullptr, (static_cast<Receiver*>(self)->prefix_ + "#").c_str(), 1);
        });
        mosquitto_connect(client_, "127.0.0.1", port, 60);
        thread_ = std::thread([this] {
            while (!stop_) mosquitto_loop(client_, 10, 1);
        });
    }
    // The loop thread is stopped and joined before disconnect and destroy, so no mosquitto_loop
    // call can touch a destroyed client.
    ~Receiver() {
        stop_ = true;
        thread_.join();
        mosquitto_disconnect(client_);
        mosquitto_destroy(client_);
    }
    bool subscribed() const { return subscribed_; }
    // From each value's store to its arrival, in microseconds.
    std::vector<int64_t> latencies_us() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return latencies_us_;
    }
    int64_t last(size_t point) const {
        const std::lock_guard<std::mutex> hold(lock_);
        return last_[point];
    }

private:
    // The arrival time is taken before the topic and payload are parsed, so parsing is not counted
    // in the latency.
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
        const Clock::time_point now = Clock::now();
        static_cast<Receiver*>(self)->Take(message, now);
    }
    // The digits after the topic's last "/p" give the point: "…/p00321" gives 321, since strtoul
    // stops at the first non-digit. The number after `"value":` in the payload gives the value.
    // Empty payloads, topics without "/p", points past the plant and payloads without a value are
    // dropped. last_ is updated even when no store time matches.
    void Take(const mosquitto_message* message, Clock::time_point now) {
        const std::string topic = message->topic;
        const size_t name = topic.rfind("/p");
        if (name == std::string::npos || message->payloadlen == 0) return;
        const size_t point = std::strtoul(topic.c_str() + name + 2, nullptr, 10);
        const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        const size_t value_at = payload.find("\"value\":");
        if (point >= last_.size() || value_at == std::string::npos) return;
        // The offset 8 skips the eight characters of `"value":`.
        const int64_t value = std::strtoll(payload.c_str() + value_at + 8, nullptr, 10);
        Clock::time_point stored;
        // last_ and latencies_us_ are read by Run's thread through last() and latencies_us(), so
        // both are changed only under this lock.
        const std::lock_guard<std::mutex> hold(lock_);
        last_[point] = value;
        if (times_.Get(point, value, &stored)) {
            latencies_us_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - stored).count());
        }
    }

    const StoreTimes& times_;
    mutable std::mutex lock_;
    std::vector<int64_t> latencies_us_;
    std::vector<int64_t> last_;
    std::string prefix_;
    mosquitto* client_ = nullptr;
    // These flags cross threads: subscribed_ is set by the loop thread and read by Run, and stop_
    // is set by the destructor and read by the loop thread.
    std::atomic<bool> subscribed_{false}, stop_{false};
    std::thread thread_;
};

// CPU time (user + system) of this process's thread named `name`.
std::chrono::milliseconds ThreadCpu(const std::string& name) {
    // Walks /proc/self/task and sums utime and stime over every thread whose comm equals `name`,
    // converting clock ticks to milliseconds. If the directory can't be opened or no thread
    // matches, it returns 0.
    const long ticks = sysconf(_SC_CLK_TCK);
    DIR* tasks = opendir("/proc/self/task");
    std::chrono::milliseconds cpu{0};
    // With a null directory the condition yields null, so the loop never runs.
    while (const dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
        const std::string base = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // After "(comm)": state, then 10 fields, then utime and stime.
        const char* rest = stat.c_str() + stat.rfind(')') + 2;
        unsigned long utime = 0, stime = 0;
        std::sscanf(rest, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        // Multiplying before dividing keeps sub-tick precision. At 100 ticks per second, 250 ticks
        // give 2500 ms.
        cpu += std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long>(ticks));
    }
    if (tasks != nullptr) closedir(tasks);
    return cpu;
}

// Takes the element at floor(fraction * size), clamped to the last one. For 200 samples, p99 is
// index 198; for one sample, every percentile is that sample. Empty input gives 0. The caller
// sorts first.
int64_t Percentile(std::vector<int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())))];
}

// One run at `qos`; false when a point's last value never arrived.
bool Run(const Options& options, const kenelec::testing::MosquittoBroker& broker, int qos) {
    const auto made = MakePlant(options.points);
    const auto cache = std::make_shared<plant::ValueCache>(options.points);
    const auto served = std::make_shared<const plant::ServedPlant>(made, cache);
    // Values 1 to rounds are stored. At 10 Hz for 10 s that is 100 rounds, and StoreTimes holds
    // 102 slots per point.
    const size_t rounds = size_t{options.hz} * options.seconds;
    StoreTimes times(options.points, rounds + 2);
    // The pid and the QoS in the prefix keep each run's topics apart, so the subscription sees
    // only this run's messages.
    const std::string prefix = fmt::format("bench/{}/qos{}", getpid(), qos);

    // The subscriber is in place before the publisher starts, so no published value goes unseen.
    Receiver receiver(times, options.points, broker.port(), prefix);
    if (!kenelec::host::WaitFor([&] { return receiver.subscribed(); }, 20s)) {
        std::fprintf(stderr, "mqtt_bench: the subscriber never subscribed\n");
        return false;
    }
    plant::MqttSettings settings;
    std::string error;
    plant::ParseBrokerUrl(broker.url(), &settings, &error);
    settings.prefix = prefix;
    settings.qos = qos;
    // One day, far past the longest run --seconds allows.
    settings.heartbeat_s = 86400;
    plant::MqttPublisher publisher(settings);
    if (!publisher.Start(served, &error)) {
        std::fprintf(stderr, "mqtt_bench: %s\n", error.c_str());
        return false;
    }
    if (!kenelec::host::WaitFor([&] { return publisher.stats().connected; }, 20s)) {
        std::fprintf(stderr, "mqtt_bench: the publisher never connected\n");
        return false;
    }

    // The pollers' part: every point gets its next value once per round,
    // the round's stores spread over it in slices of ten points, so that
    // values enter the cache at every phase of the publisher's scans.
    const std::chrono::milliseconds cpu_before = ThreadCpu("mqtt-publisher");
    const Clock::time_point start = Clock::now();
    // One round is 1 s / hz, so 100 ms at 10 Hz.
    const auto round = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / options.hz;
    // A plant with 1000 points gives 100 slices of 10 points. The slices start 1 ms apart within a
    // 100 ms round.
    const size_t slices = std::max<size_t>(1, options.points / 10);
    for (size_t r = 1; r <= rounds; ++r) {
        for (size_t slice = 0; slice < slices; ++slice) {
            // Sleeping to absolute times keeps late wake-ups from adding up over the rounds.
            std::this_thread::sleep_until(start + round * (r - 1) + round * slice / slices);
            // The last slice takes the remainder. With 25 points and 2 slices, slice 0 stores
            // points 0 to 11 (end 25/2 = 12), and slice 1 stores points 12 to 24.
            const size_t end = slice + 1 == slices ? options.points : (slice + 1) * options.points / slices;
            for (size_t point = slice * options.points / slices; point < end; ++point) {
                const Clock::time_point now = Clock::now();
                // The time is recorded before the store, so a message cannot arrive before its
                // store time exists.
                times.Set(point, static_cast<uint32_t>(r), now);
                cache->Store(static_cast<plant::PointId>(point), plant::ReadOutcome::Ok({static_cast<uint32_t>(r), 0, 0}, now));
            }
        }
    }
    // The publisher may supersede values along the way, so only each point's final value, rounds,
    // must arrive. The check waits up to 30 s for it.
    const bool all_arrived = kenelec::host::WaitFor(
        [&] {
            for (size_t point = 0; point < options.points; ++point) {
                if (receiver.last(point) != static_cast<int64_t>(rounds)) return false;
            }
            return true;
        },
        30s);
    // This span includes the drain wait above, and the rates and CPU share below use it.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::chrono::milliseconds cpu = ThreadCpu("mqtt-publisher") - cpu_before;
    const plant::MqttStats stats = publisher.stats();
    // The stats are read before Stop.
    publisher.Stop();

    std::vector<int64_t> latencies = receiver.latencies_us();
    std::sort(latencies.begin(), latencies.end());
    // "Received" counts only messages whose value had a store time, meaning entries in latencies.
    const size_t stored = rounds * options.points;
    std::printf("mqtt_bench: %zu points at %u Hz for %u s, QoS %d\n", options.points, options.hz, options.seconds, qos);
    std::printf("  stored into the cache        %zu (%.0f/s)\n", stored, static_cast<double>(stored) / seconds);
    std::printf("  received by the subscriber   %zu (%.0f/s), %llu superseded by the publisher\n", latencies.size(),
                static_cast<double>(latencies.size()) / seconds, static_cast<unsigned long long>(stats.superseded));
    // Milliseconds divided by 1000, over the span, times 100. For example, 1500 ms over 12.0 s is
    // 12.5 %.
    std::printf("  publisher thread CPU         %.1f %% of one core (%lld ms in %.1f s)\n",
                100.0 * static_cast<double>(cpu.count()) / 1000.0 / seconds, static_cast<long long>(cpu.count()), seconds);
    std::printf("  cache to subscriber          p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                static_cast<double>(Percentile(latencies, 0.50)) / 1000, static_cast<double>(Percentile(latencies, 0.99)) / 1000,
                latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1000);
    if (!all_arrived) std::printf("  FAILED: some point's last value never arrived\n");
    return all_arrived;
}

}  // namespace

// Runs QoS 0 and then QoS 1, as --qos selects, all against one broker. It exits 1 if the broker
// won't start or any run fails.
int main(int argc, char** argv) {
    Options options;
    CLI::App app("The MQTT publisher: updates per second, its CPU share and latency to a subscriber");
    app.add_option("--points", options.points, "points in the plant")->check(CLI::Range(1, 100000));
    app.add_option("--hz", options.hz, "changes per point per second")->check(CLI::Range(1, 100));
    app.add_option("--seconds", options.seconds, "seconds of changes per QoS")->check(CLI::Range(1, 3600));
    app.add_option("--qos", options.qos, "0, 1 or both")->check(CLI::IsMember({"0", "1", "both"}));
    CLI11_PARSE(app, argc, argv);
    // Initialised once, before any client is created in Run.
    mosquitto_lib_init();

    // Nagle off on the broker too, so the latency is the publisher's, not delayed ACKs'.
    kenelec::testing::MosquittoBroker broker("allow_anonymous true\nmax_queued_messages 100000\nset_tcp_nodelay true\n", false);
    std::string error;
    if (!broker.Start(&error)) {
        std::fprintf(stderr, "mqtt_bench: %s\n", error.c_str());
        return 1;
    }
    bool good = true;
    for (const int qos : {0, 1}) {
        // Run comes first in the expression, so a failed QoS 0 run still lets QoS 1 run.
        if (options.qos == "both" || options.qos == std::to_string(qos)) good = Run(options, broker, qos) && good;
    }
    return good ? 0 : 1;
}
