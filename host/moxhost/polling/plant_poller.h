// One channel of a plant on a thread of its own: its port opened with the
// channel's own line settings, each point read when it falls due (its own
// interval), every outcome kept in the value cache and, unless asked not to,
// written as a row with the point's name beside its address. A port that is
// absent at the start or lost later is tried again for as long as the run
// lasts, less often the longer it stays away; the other channels never wait
// for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/moxhost/output/event_log.h"
#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/plant_figures.h"
#include "host/moxhost/polling/port_poller.h"
#include "host/plant/plant.h"
#include "host/plant/value_cache.h"

namespace moxhost {

struct PlantPollOptions {
    RowStyle style;
    bool rows = true;    // false: the summary only (quiet, serve, watch)
    uint64_t count = 0;  // reads of each point; 0 until stopped
};

// When a port that is away is tried next: 1 s after the first failed open,
// then twice the last wait, up to 30 s; from the start again once it opens.
class OpenBackOff {
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{30000};

    // The wait before the next try, after a failed one.
    std::chrono::milliseconds Failed() {
        const auto wait = next_wait_;
        next_wait_ = std::min(next_wait_ * 2, kLongest);
        ++tries_;
        return wait;
    }
    void Opened() { *this = OpenBackOff(); }
    uint32_t tries() const { return tries_; }  // failed tries since the port was last open

private:
    std::chrono::milliseconds next_wait_ = kFirst;
    uint32_t tries_ = 0;
};

// What a live view shows of a channel's line.
enum class LineState { kAbsent, kOpen, kReopening };
const char* LineStateName(LineState state);  // "absent", "open", "reopening"

// What a live view shows of a point besides its cached value.
struct PointStatus {
    ReadOutcome last = ReadOutcome::kClosed;
    bool read = false;  // read at least once
    std::string last_reports;  // summarised: "5x no answer"
    uint64_t last_latency_us = 0;
    uint64_t reads = 0;
    FailureCounts failures{};
    std::optional<std::chrono::system_clock::time_point> last_good;
    plant::ReadOutcome good;   // the last good read's numbers and time, for a view; never read before one
    LatencyHistogram latency;  // of the good reads
};

class PlantChannelPoller : public PortPoller {
public:
    // `addresses` are the channel's points decoded by the driver, in the
    // order of the plant file. The poller keeps `plant` alive: a reload that
    // leaves this channel as it was keeps the poller, whatever else changed.
    // A port that does not open is tried again (OpenBackOff) while the
    // points get "closed" outcomes.
    PlantChannelPoller(const Driver& driver, std::shared_ptr<const plant::Plant> plant, size_t channel,
                       std::vector<Address> addresses, const PlantPollOptions& options);

    const plant::Channel& config() const { return channel_config_; }
    std::span<const plant::Point> point_configs() const { return plant_->PointsOf(channel_config_); }
    // The latest outcome of each point, by its place in the channel.
    const std::shared_ptr<plant::ValueCache>& cache() const { return cache_; }
    LineState state() const { return state_.load(); }
    std::vector<PointStatus> points() const;  // a snapshot, safe while Run goes on

private:
    void Poll(StopFlag& stop) override;
    void TellOpen(const PortEvent& event, const std::string& device) override;
    size_t NextDue() const;
    bool ReadOne(size_t index);  // false when the row could not be written
    bool Record(size_t index, ReadRow& row);
    void Keep(size_t index, const ReadRow& row, const plant::ReadOutcome& outcome);
    bool TryAgain(StopFlag& stop);
    bool RecordAllClosed();
    void TellAway(const PortEvent& event, const std::string& device);
    void TellBack(const PortEvent& event);
    void Announce(Severity severity, const PortEvent& event, const std::string& text);
    void UpdateState();

    std::shared_ptr<const plant::Plant> plant_;
    const plant::Channel& channel_config_;
    std::vector<Address> addresses_;
    const PlantPollOptions& options_;
    std::shared_ptr<plant::ValueCache> cache_;
    std::vector<StopFlag::Clock::time_point> due_;
    std::vector<uint64_t> reads_;
    mutable std::mutex status_lock_;
    std::vector<PointStatus> status_;
    OpenBackOff back_off_;
    StopFlag::Clock::time_point next_try_{};
    std::string told_why_;  // why the port is away, as last told; empty while it is open
    std::atomic<LineState> state_{LineState::kAbsent};
};

// The driver's line settings of a plant channel.
LineSettings LineOf(const plant::Channel& channel);

}  // namespace moxhost
