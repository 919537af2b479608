// What a running plant has done so far, taken at one moment: the source of
// the metrics page, the periodic summary line in the log and the status
// line told to systemd, so that all three say the same as the summary at
// the end of the run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/moxhost/polling/poll_summary.h"

namespace moxhost {

// Durations of the good reads of one point, in fixed buckets (seconds), so
// that a scraper can add them up across points and hosts.
struct LatencyHistogram {
    static constexpr std::array<double, 10> kUpperBoundsS{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};
    std::array<uint64_t, kUpperBoundsS.size() + 1> counts{};  // per bucket, not cumulative; the last: above 10 s
    double sum_s = 0;

    void Add(uint64_t micros);
    uint64_t count() const;
};

struct PointFigures {
    std::string name;
    std::string address;  // "1230"
    std::string unit;
    uint64_t reads = 0;
    // The time of the last good read, if there was one.
    std::optional<std::chrono::system_clock::time_point> last_good;
    // The current shown values (one, three for D) when the point's latest
    // read was good and is younger than its max_age_ms; empty otherwise.
    std::vector<double> scaled;
    LatencyHistogram latency;
};

struct ChannelFigures {
    std::string port;
    const char* line_state = "absent";  // "absent", "open", "reopening"
    PortTotals totals;                  // as in the summary at the end
    std::vector<PointFigures> points;
};

struct GatewayFigures {
    uint64_t clients = 0;     // connected now
    uint64_t accepted = 0;    // since the start
    uint64_t refused = 0;     // over the limit
    uint64_t dropped = 0;     // for a malformed frame
    uint64_t requests = 0;    // answered, exceptions included
    std::array<uint64_t, 256> exceptions_by_code{};  // 0x01, 0x02, 0x03, 0x0B
};

struct PlantFigures {
    double seconds = 0;  // since polling started
    std::vector<ChannelFigures> channels;
    std::optional<GatewayFigures> gateway;  // serve only
    uint64_t reloads = 0, refused_reloads = 0;
};

// One line for the log and systemd's status: "3 channels (2 open, 1
// absent), 1200 reads, 1180 good, 20 failed (15 no answer, 5 checksum), 1
// reopen; gateway: 2 clients, 5400 requests, 12 exceptions".
std::string FiguresLine(const PlantFigures& figures);

}  // namespace moxhost
