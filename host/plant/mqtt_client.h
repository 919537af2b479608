// One connection to an MQTT broker through libmosquitto, driven from one
// thread (the publisher's) and never blocking it: the connection is begun
// without waiting, and Exchange() sends and receives for at most the time
// it is given. A fresh client for every attempt, so that nothing of a lost
// connection (messages queued in the library, a half-sent packet) reaches
// the next. With TLS, SIGPIPE must be ignored (moxhost does).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct mosquitto;

namespace plant {

struct MqttClientConfig {
    std::string host;
    uint16_t port = 1883;
    bool tls = false;
    std::string ca_file, cert_file, key_file;  // cert and key: empty for none
    std::string client_id;
    std::string username, password;  // empty: none
    uint32_t keepalive_s = 30;
    std::string will_topic, will_payload;  // retained, QoS 1; empty topic: none
    int max_inflight = 100;                // QoS 1 messages awaiting the broker's answer
};

enum class MqttLink { kConnecting, kUp, kDown };

class MqttClient {
public:
    // `confirmed` hears of every message the broker answered for (QoS 1) or
    // that left for it (QoS 0), by the id Publish gave.
    explicit MqttClient(std::function<void(int message_id)> confirmed);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Begins connecting; false with the reason when it cannot even begin (a
    // TLS file it cannot use, a host name that does not resolve, a refusal
    // the system gave at once).
    bool Begin(const MqttClientConfig& config, std::string* error);
    // Sends and receives for at most `wait`: the broker's answers, pings.
    void Exchange(std::chrono::milliseconds wait);

    MqttLink link() const { return link_; }
    // Why the link is down, or the attempt failed.
    const std::string& why_down() const { return why_down_; }
    // Messages handed over and not yet confirmed.
    size_t unconfirmed() const { return unconfirmed_; }

    // Only while the link is up; false when the library refused it.
    bool Publish(const std::string& topic, const std::string& payload, int qos, int* message_id);
    // An orderly end: the broker keeps the will to itself.
    void Disconnect();

private:
    static void OnConnect(struct mosquitto* client, void* self, int code);
    static void OnDisconnect(struct mosquitto* client, void* self, int code);
    static void OnPublish(struct mosquitto* client, void* self, int message_id);
    static void OnLog(struct mosquitto* client, void* self, int level, const char* text);
    std::string WhyFailed(int result, int error) const;
    void GoDown(std::string why);

    std::function<void(int)> confirmed_;
    struct mosquitto* client_ = nullptr;
    MqttLink link_ = MqttLink::kDown;
    std::string why_down_;
    std::string library_error_;  // the library's last error line, for a TLS failure
    size_t unconfirmed_ = 0;
};

}  // namespace plant
