#include "host/moxhost/polling/plant_poller.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/event_log.h"
#include "host/moxhost/output/output.h"
#include "host/plant/point_value.h"
#include "host/plant/read_outcome.h"
#include "host/support/reply_order.h"

namespace moxhost {
namespace {

using Clock = StopFlag::Clock;

// A failed read's kind in the value cache's terms.
plant::ReadFailure CacheFailure(FailureKind kind) {
    switch (kind) {
        case FailureKind::kNoAnswer: return plant::ReadFailure::kNoAnswer;
        case FailureKind::kEr: return plant::ReadFailure::kErAnswer;
        case FailureKind::kChecksum: return plant::ReadFailure::kBadChecksum;
        case FailureKind::kMalformed: return plant::ReadFailure::kMalformed;
        case FailureKind::kSend: return plant::ReadFailure::kSendFailed;
        case FailureKind::kClosed: return plant::ReadFailure::kPortClosed;
        case FailureKind::kOther: return plant::ReadFailure::kOther;
    }
    return plant::ReadFailure::kOther;
}

plant::ReadOutcome CacheOutcome(const ReadRow& row) {
    const plant::Clock::time_point now = plant::Clock::now();
    switch (row.outcome) {
        case ReadOutcome::kOk: return plant::ReadOutcome::Ok(kenelec::host::ReplyOrder(row.address->type, row.words), now);
        case ReadOutcome::kClosed:
        case ReadOutcome::kFailed: break;
    }
    return plant::ReadOutcome::Failed(CacheFailure(KindOfFailedRead(row)), now);
}

}  // namespace

const char* LineStateName(LineState state) {
    switch (state) {
        case LineState::kAbsent: return "absent";
        case LineState::kOpen: return "open";
        case LineState::kReopening: return "reopening";
    }
    return "absent";
}

LineSettings LineOf(const plant::Channel& channel) {
    LineSettings line;
    line.params = {channel.line.baud, channel.line.data_bits, static_cast<uint16_t>(channel.line.stop_bits),
                   static_cast<uint16_t>(channel.line.parity)};
    line.timeout_ticks = static_cast<int32_t>(channel.timeout_ms / 10);
    return line;
}

PlantChannelPoller::PlantChannelPoller(const Driver& driver, std::shared_ptr<const plant::Plant> plant, size_t channel,
                                       std::vector<Address> addresses, const PlantPollOptions& options)
    : PortPoller(driver, plant->channels.at(channel).port, LineOf(plant->channels.at(channel)),
                 plant->channels.at(channel).reopen_after),
      plant_(std::move(plant)),
      channel_config_(plant_->channels.at(channel)),
      addresses_(std::move(addresses)),
      options_(options),
      cache_(std::make_shared<plant::ValueCache>(addresses_.size())),
      due_(addresses_.size()),
      reads_(addresses_.size()),
      status_(addresses_.size()) {}

// Told once per change: the port going away (or why it stays away changing)
// and coming back; the tries in between are counted, not told.
void PlantChannelPoller::TellOpen(const PortEvent& event, const std::string& device) {
    UpdateState();
    if (event.opened) {
        TellBack(event);
        back_off_.Opened();
        told_why_.clear();
        return;
    }
    TellAway(event, device);
    next_try_ = Clock::now() + back_off_.Failed();
}

void PlantChannelPoller::TellAway(const PortEvent& event, const std::string& device) {
    if (event.why == told_why_) return;
    const bool first = told_why_.empty();
    told_why_ = event.why;
    if (!first) {
        Announce(Severity::kWarning, event, fmt::format("moxhost: {}: still cannot open it ({}): {}", port(), device, event.why));
        return;
    }
    const std::string retry = fmt::format("; trying again in {} s, then less often, at least every {} s",
                                          OpenBackOff::kFirst.count() / 1000, OpenBackOff::kLongest.count() / 1000);
    Announce(Severity::kWarning, event, PortEventText(event, device, 0) + retry);
}

void PlantChannelPoller::TellBack(const PortEvent& event) {
    if (told_why_.empty()) {
        // The usual start is not news; a reopen that worked at once is told as on the command line.
        if (event.after_failed_reads != 0) {
            Announce(Severity::kNotice, event, PortEventText(event, "", channel_config_.reopen_after));
        }
        return;
    }
    const uint32_t tries = back_off_.tries() + 1;
    Announce(Severity::kNotice, event, fmt::format("moxhost: {}: open again, at try {}", port(), tries));
}

void PlantChannelPoller::Announce(Severity severity, const PortEvent& event, const std::string& text) {
    Log(severity, text);
    if (options_.rows && options_.style.format == OutputFormat::kJsonl) StandardOutput().Write(EventJson(event, options_.style));
}

void PlantChannelPoller::UpdateState() {
    state_.store(channel_.IsOpen() ? LineState::kOpen : channel_.WasOpened() ? LineState::kReopening
                                                                             : LineState::kAbsent);
}

std::vector<PointStatus> PlantChannelPoller::points() const {
    std::lock_guard<std::mutex> hold(status_lock_);
    return status_;
}

// Every point has its own due time; the earliest due goes next (the first
// in file order on a tie). A point done with its count is left out.
size_t PlantChannelPoller::NextDue() const {
    size_t next = addresses_.size();
    for (size_t i = 0; i < addresses_.size(); ++i) {
        if (options_.count != 0 && reads_[i] >= options_.count) continue;
        if (next == addresses_.size() || due_[i] < due_[next]) next = i;
    }
    return next;
}

void PlantChannelPoller::Poll(StopFlag& stop) {
    std::fill(due_.begin(), due_.end(), Clock::now());
    while (!stop.requested()) {
        if (!channel_.IsOpen()) {
            if (!TryAgain(stop)) break;
            continue;
        }
        const size_t index = NextDue();
        if (index == addresses_.size() || !stop.SleepUntil(due_[index])) break;
        const auto started = Clock::now();
        ++reads_[index];
        if (!ReadOne(index)) stop.Request();
        due_[index] = NextPointRead(due_[index], started, std::chrono::milliseconds(point_configs()[index].interval_ms));
    }
}

// While the port is away: no reads, only a try to open it when the back-off
// says; every point not done with its count gets a "closed" outcome per
// failed try, so the cache and the rows say why there is no value. False
// when polling is over (a stop, every count reached, output failed).
bool PlantChannelPoller::TryAgain(StopFlag& stop) {
    if (NextDue() == addresses_.size() || !stop.SleepUntil(next_try_)) return false;
    if (OpenPort(0)) {
        std::fill(due_.begin(), due_.end(), Clock::now());
        return true;
    }
    return RecordAllClosed();
}

bool PlantChannelPoller::RecordAllClosed() {
    bool written = true;
    for (size_t i = 0; i < addresses_.size(); ++i) {
        if (options_.count != 0 && reads_[i] >= options_.count) continue;
        ++reads_[i];
        ReadRow row = Read(addresses_[i]);
        written = Record(i, row) && written;
    }
    return written;
}

bool PlantChannelPoller::ReadOne(size_t index) {
    ReadRow row = Read(addresses_[index]);
    const bool written = Record(index, row);
    MaybeReopen();
    UpdateState();
    return written;
}

// An outcome kept: the point's status, the value cache and, unless asked
// not to, a row; false when the row could not be written.
bool PlantChannelPoller::Record(size_t index, ReadRow& row) {
    const plant::Point& point = point_configs()[index];
    const plant::ReadOutcome outcome = CacheOutcome(row);
    plant::PointValue value = plant::ValueOf(point, outcome.numbers);
    row.point = PointReading{point.name, point.unit, value.count, value.numbers, value.scaled, value.decimals,
                             std::move(value.scaled_text), std::move(value.text)};
    Keep(index, row, outcome);
    cache_->Store(static_cast<plant::PointId>(index), outcome);
    return options_.rows ? StandardOutput().Write(RowText(row, options_.style)) : !StandardOutput().failed();
}

void PlantChannelPoller::Keep(size_t index, const ReadRow& row, const plant::ReadOutcome& outcome) {
    std::lock_guard<std::mutex> hold(status_lock_);
    PointStatus& status = status_[index];
    status.last = row.outcome;
    status.read = true;
    status.last_reports = row.outcome == ReadOutcome::kClosed ? "port closed" : SummariseReports(row.reports);
    status.last_latency_us = row.latency_us;
    ++status.reads;
    if (row.outcome == ReadOutcome::kOk) {
        status.last_good = row.ended;
        status.good = outcome;
        status.latency.Add(row.latency_us);
    } else {
        ++status.failures[static_cast<int>(KindOfFailedRead(row))];
    }
}

}  // namespace moxhost
