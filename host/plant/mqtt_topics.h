// What each topic of a published plant should say and what the broker has
// yet to get: the latest state of every point and line, each waiting at most
// once, so that memory is bounded by the plant however long the broker is
// away. A state that replaces news still waiting is counted as superseded.
//
// Topics: "<prefix>/<port>/<point name>" (mqtt_payload.h), retained;
// "<prefix>/<port>/$line" with the port's line state ("open", "absent",
// "reopening"), retained; topics of points and ports that a reload removed
// are cleared (an empty retained message). The publisher owns
// "<prefix>/status" itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/plant/mqtt_payload.h"
#include "host/plant/served_plant.h"

namespace plant {

struct MqttMessage {
    std::string topic;
    std::string payload;  // empty: clears the topic's retained message
};

using LineStates = std::vector<std::pair<std::string, std::string>>;  // port, state

class MqttTopics {
public:
    explicit MqttTopics(std::string prefix) : prefix_(std::move(prefix)) {}

    const std::string& prefix() const { return prefix_; }

    // The plant published from now on. Every point and line is sent again
    // (a reload may have changed a unit or a scale); topics the new plant no
    // longer has are cleared.
    void Serve(std::shared_ptr<const ServedPlant> served);
    const std::shared_ptr<const ServedPlant>& served() const { return served_; }

    // Reads every point's outcome, judged at `clocks`: one with news (value,
    // quality or failure changed) waits to be sent, and so does one not sent
    // for `heartbeat`.
    void Scan(const Clocks& clocks, std::chrono::seconds heartbeat);
    // States of ports this plant has; others are ignored.
    void SetLineStates(const LineStates& states);
    // Every point and line waits to be sent again: after a (re)connection,
    // as the broker may have lost what it had.
    void SendAllAgain();
    // A clear that may not have reached the broker (its connection was lost).
    void ClearAgain(const std::string& topic);

    // The next message, lines and clears before points; false when nothing waits.
    bool Next(Clock::time_point now, MqttMessage* message);

    uint64_t superseded() const { return superseded_; }

private:
    struct PointTrack {
        std::string topic;
        uint32_t reads = UINT32_MAX;  // the outcome `read_time` belongs to
        WallClock::time_point read_time{};
        PointSample latest;
        bool waiting = false;  // in points_waiting_
        bool news = false;     // `latest` is news nobody was sent yet
        Clock::time_point sent{};
    };
    struct LineTrack {
        std::string port, topic, state;
        bool waiting = false;
    };

    std::string PointTopic(const Channel& channel, const Point& point) const;
    std::string LineTopic(const Channel& channel) const;
    std::set<std::string> AllTopics() const;
    void WaitPoint(PointId point);
    void WaitLine(size_t line);
    bool NextPoint(Clock::time_point now, MqttMessage* message);

    std::string prefix_;
    std::shared_ptr<const ServedPlant> served_;
    std::vector<PointTrack> points_;  // by PointId
    std::vector<LineTrack> lines_;    // by channel
    std::deque<PointId> points_waiting_;
    std::deque<size_t> lines_waiting_;
    std::vector<std::string> clears_;
    uint64_t superseded_ = 0;
};

}  // namespace plant
