/*
 * Tracks, for one served plant, what each topic should say and what the broker has yet to receive.
 * It keeps one track per point (indexed by PointId) and one per port's line, plus three queues:
 * points waiting, lines waiting, and topics to clear. Scan, SetLineStates and SendAllAgain mark
 * tracks as waiting, and the waiting flag keeps each track in its queue at most once. Next drains
 * lines first, then clears, then points, and skips tracks that have nothing to say yet. Serve must
 * come before Scan or Next, since both read served_.
 */
#include "host/plant/mqtt_topics.h"

#include <algorithm>
#include <set>

#include "host/plant/mqtt_settings.h"

namespace plant {

std::string MqttTopics::PointTopic(const Channel& channel, const Point& point) const {
    // Names go into topics unescaped; the plant file has already refused names that cannot be
    // levels.
    return prefix_ + "/" + channel.port + "/" + point.name;
}

std::string MqttTopics::LineTopic(const Channel& channel) const {
    return prefix_ + "/" + channel.port + "/" + std::string(kLineTopicLevel);
}

std::set<std::string> MqttTopics::AllTopics() const {
    std::set<std::string> topics;
    for (const PointTrack& track : points_) topics.insert(track.topic);
    for (const LineTrack& track : lines_) topics.insert(track.topic);
    return topics;
}

void MqttTopics::Serve(std::shared_ptr<const ServedPlant> served) {
    // The old topics are taken before the tracks are replaced, so the ones a reload removed can be
    // found.
    const std::set<std::string> before = AllTopics();
    // Old lines are moved aside so that a port kept by the reload carries its last state over.
    const std::vector<LineTrack> old_lines = std::move(lines_);
    served_ = std::move(served);
    const Plant& plant = served_->plant();
    // Every point track is reset, and reads goes back to UINT32_MAX, so the first Scan treats each
    // outcome as new.
    points_.assign(plant.points.size(), {});
    lines_.clear();
    for (const Channel& channel : plant.channels) {
        // A kept port keeps its state till the line-state hook is next asked.
        const auto kept = std::find_if(old_lines.begin(), old_lines.end(),
                                       [&](const LineTrack& old) { return old.port == channel.port; });
        // A new port starts with an empty state, which Next skips until the hook reports one; a
        // kept port with "open" sends "open" again at once.
        lines_.push_back({channel.port, LineTopic(channel), kept != old_lines.end() ? kept->state : "", false});
        for (PointId id = channel.first_point; id < channel.first_point + channel.point_count; ++id) {
            points_[id].topic = PointTopic(channel, plant.points[id]);
        }
    }
    const std::set<std::string> now = AllTopics();
    // A topic that was removed and then restored by a later reload is dropped from the clears, so
    // an empty message cannot wipe its fresh one.
    std::erase_if(clears_, [&](const std::string& topic) { return now.contains(topic); });
    // For example, before {p/a/x, p/a/y} and now {p/a/x}: p/a/y is queued to be cleared.
    for (const std::string& topic : before) {
        if (!now.contains(topic)) clears_.push_back(topic);
    }
    // The queues hold indexes into the old tracks, so they are emptied. The new tracks' waiting
    // flags are already false, which lets SendAllAgain queue every one of them.
    points_waiting_.clear();
    lines_waiting_.clear();
    SendAllAgain();
}

void MqttTopics::Scan(const Clocks& clocks, std::chrono::seconds heartbeat) {
    const Plant& plant = served_->plant();
    for (PointId id = 0; id < points_.size(); ++id) {
        PointTrack& track = points_[id];
        const ReadOutcome outcome = served_->Load(id);
        // reads changes only with a new outcome, so the wall time is converted once per read and
        // repeated scans of one read keep one timestamp.
        if (outcome.reads != track.reads) {
            track.reads = outcome.reads;
            track.read_time = clocks.WallOf(outcome.read_at);
        }
        const PointSample sample = SamplePoint(plant.points[id], outcome, clocks.steady, track.read_time);
        if (!sample.SameNews(track.latest)) {
            // Only news that was still unsent counts as superseded; news that had already been
            // sent does not.
            if (track.news) ++superseded_;
            track.news = true;
            track.latest = sample;
            WaitPoint(id);
        } else {
            track.latest.time = sample.time;  // the same news, read again: sent with its latest time
            // An unread point never gets a heartbeat. With a heartbeat of 60 s, a point sent at
            // t=0 and unchanged since waits again on the first scan at or after t=60.
            if (track.latest.quality != Quality::kUnread && clocks.steady - track.sent >= heartbeat) WaitPoint(id);
        }
    }
}

void MqttTopics::SetLineStates(const LineStates& states) {
    for (const auto& told : states) {
        const auto line =
            std::find_if(lines_.begin(), lines_.end(), [&](const LineTrack& t) { return t.port == told.first; });
        // Unknown ports and unchanged states are skipped, so a line is sent only when its state
        // changes.
        if (line == lines_.end() || line->state == told.second) continue;
        line->state = told.second;
        WaitLine(static_cast<size_t>(line - lines_.begin()));
    }
}

void MqttTopics::SendAllAgain() {
    for (size_t line = 0; line < lines_.size(); ++line) WaitLine(line);
    for (PointId id = 0; id < points_.size(); ++id) WaitPoint(id);
}

void MqttTopics::ClearAgain(const std::string& topic) {
    const bool served = std::any_of(points_.begin(), points_.end(), [&](const PointTrack& t) { return t.topic == topic; }) ||
                        std::any_of(lines_.begin(), lines_.end(), [&](const LineTrack& t) { return t.topic == topic; });
    // A topic that is served now will get its real message instead of a clear, and one already
    // queued is not added twice.
    if (!served && std::find(clears_.begin(), clears_.end(), topic) == clears_.end()) clears_.push_back(topic);
}

void MqttTopics::WaitPoint(PointId point) {
    // The waiting flag bounds each queue by the plant's size, however many scans pass before Next
    // drains it.
    if (points_[point].waiting) return;
    points_[point].waiting = true;
    points_waiting_.push_back(point);
}

void MqttTopics::WaitLine(size_t line) {
    if (lines_[line].waiting) return;
    lines_[line].waiting = true;
    lines_waiting_.push_back(line);
}

bool MqttTopics::Next(Clock::time_point now, MqttMessage* message) {
    while (!lines_waiting_.empty()) {
        LineTrack& line = lines_[lines_waiting_.front()];
        lines_waiting_.pop_front();
        line.waiting = false;
        // The dropped line is not queued again here; SetLineStates queues it when its first state
        // arrives.
        if (line.state.empty()) continue;  // not told yet
        *message = {line.topic, line.state};
        return true;
    }
    if (!clears_.empty()) {
        *message = {std::move(clears_.back()), ""};
        clears_.pop_back();
        return true;
    }
    return NextPoint(now, message);
}

bool MqttTopics::NextPoint(Clock::time_point now, MqttMessage* message) {
    while (!points_waiting_.empty()) {
        const PointId id = points_waiting_.front();
        points_waiting_.pop_front();
        PointTrack& track = points_[id];
        track.waiting = false;
        // The point leaves the queue; its first read is news, and that news queues it again.
        if (track.latest.quality == Quality::kUnread) continue;  // nothing to say until its first read
        // Clearing news and noting the send time feed the superseded count and the heartbeat in
        // Scan.
        track.news = false;
        track.sent = now;
        *message = {track.topic, PointPayload(served_->plant().points[id], track.latest)};
        return true;
    }
    return false;
}

}  // namespace plant
