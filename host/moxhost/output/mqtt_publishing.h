// The plant published to the MQTT broker its file names, for as long as a
// plant run lasts: started with the run when the file has an "mqtt"
// section, given each reload's plant, restarted when a reload changes the
// section, and stopped with "offline" at the end.
#pragma once

#include <memory>
#include <optional>

#include "host/moxhost/polling/plant_session.h"
#include "host/plant/mqtt_publisher.h"

namespace moxhost {

class MqttPublishing {
public:
    explicit MqttPublishing(PlantSession& session) : session_(session) {}
    ~MqttPublishing() { Stop(); }
    MqttPublishing(const MqttPublishing&) = delete;
    MqttPublishing& operator=(const MqttPublishing&) = delete;

    // Starts publishing if the plant file has an "mqtt" section; false after
    // saying why its settings cannot work (an unreadable password file...).
    bool Start();
    // After a reload took effect: the new plant swapped in, or the publisher
    // started again with the section's new settings. New settings that
    // cannot work are told, and the old publisher goes on.
    void Reloaded();
    // "offline", then disconnected; the figures told on standard error.
    void Stop();

    bool publishing() const { return publisher_ != nullptr; }

private:
    std::unique_ptr<plant::MqttPublisher> StartWith(const plant::MqttSettings& settings, std::string* error);

    PlantSession& session_;
    std::unique_ptr<plant::MqttPublisher> publisher_;
    plant::MqttSettings settings_;
    plant::MqttStats earlier_;  // publishers a reload replaced
};

}  // namespace moxhost
