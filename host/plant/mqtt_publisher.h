// Publishes a served plant to an MQTT broker, on a thread of its own that
// only reads the value caches: the serial polling never waits for the broker.
//
// Every 10 ms it samples each point; a point whose value, quality or failure
// changed is published, and every point at least each heartbeat_s
// (mqtt_topics.h has the topics, mqtt_payload.h the messages). "<prefix>/status"
// says "online" once connected, "offline" on Stop(), and "offline" as the
// broker's will when the connection dies. Everything is retained.
//
// A lost or refused connection is tried again, 1 s doubling to 30 s; each
// new connection sends the status and every point and line again, as a
// broker that restarted without persistence has lost them. While the broker
// is away only each point's latest state is kept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/plant/host_lookup.h"
#include "host/plant/mqtt_client.h"
#include "host/plant/mqtt_settings.h"
#include "host/plant/mqtt_topics.h"
#include "host/plant/served_plant.h"

namespace plant {

enum class MqttSeverity { kNotice, kWarning };

struct MqttHooks {
    // Connections, losses and refusals, each told once (not once per retry).
    std::function<void(MqttSeverity, const std::string&)> tell;
    // Each port's line state ("open", "absent", "reopening"), asked ten
    // times a second from the publisher's thread: keep it quick.
    std::function<LineStates()> line_states;
};

struct MqttStats {
    bool connected = false;
    uint64_t connects = 0;         // connections the broker accepted
    uint64_t failed_attempts = 0;  // attempts that ended without one
    uint64_t published = 0;        // messages the broker confirmed (QoS 1) or that left for it (QoS 0)
    uint64_t superseded = 0;       // point states replaced by a newer one before they were sent
};

class MqttPublisher {
public:
    MqttPublisher(MqttSettings settings, MqttHooks hooks = {});
    ~MqttPublisher();  // Stop()
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Reads the password (password_file or password_env), checks the TLS
    // files and starts the thread, which connects on its own; false with
    // the reason when the settings cannot work. A broker that is away is
    // no error: it is tried until it answers.
    bool Start(std::shared_ptr<const ServedPlant> served, std::string* error);
    // A reload: the plant published from the next scan on. Points and ports
    // it no longer has have their topics cleared.
    void Swap(std::shared_ptr<const ServedPlant> served);
    // Publishes "offline" if connected (waiting at most a second for the
    // broker to confirm it; unconfirmed, the connection is dropped so the
    // broker sends the will), disconnects and joins. Prompt when the broker
    // is unreachable.
    void Stop();

    MqttStats stats() const;
    // Known once Start() has succeeded: the settings', or the defaults made
    // from the host name.
    const std::string& prefix() const { return prefix_; }
    const std::string& client_id() const { return config_.client_id; }

private:
    bool Configure(std::string* error);
    void Run(std::shared_ptr<const ServedPlant> served);
    void TakeSwap(MqttTopics* topics);
    void Attempt(MqttTopics* topics, Clock::time_point now);
    void Drive(MqttTopics* topics, Clock::time_point until);
    void SendWaiting(MqttTopics* topics);
    void WentUp(MqttTopics* topics);
    void WentDown(MqttTopics* topics, std::string why);
    void Farewell();
    void Confirmed(int message_id);
    void Tell(MqttSeverity severity, const std::string& text) const;

    const MqttSettings settings_;
    const MqttHooks hooks_;
    std::string prefix_;
    std::string status_topic_;
    MqttClientConfig config_;

    std::thread thread_;
    mutable std::mutex lock_;  // guards stop_ and swapped_
    std::condition_variable wake_;
    bool stop_ = false;
    std::shared_ptr<const ServedPlant> swapped_;

    // The thread's own.
    std::unique_ptr<HostLookup> lookup_;  // the broker's host, before a connection attempt
    std::unique_ptr<MqttClient> client_;
    bool up_ = false;
    Clock::time_point attempt_began_{}, up_since_{}, next_attempt_{};
    uint32_t tries_ = 0;            // attempts since the last lasting connection
    std::string told_failure_;      // the last failure told, not told again while it repeats
    std::map<int, std::string> unconfirmed_clears_;  // by message id
    int farewell_id_ = -1;
    bool farewell_confirmed_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> connects_{0}, failed_attempts_{0}, published_{0}, superseded_{0};
};

}  // namespace plant
