/*
 * Keeps one plant::MqttPublisher running for a plant run, across reloads. Each publisher is built
 * with hooks that send its messages to the event log and report every poller's line state. Start
 * builds a publisher from the plant's "mqtt" section. Reloaded either hands the unchanged
 * publisher the newly served plant, stops it when the section is gone, or starts a replacement
 * from the new settings and only then stops the old one, keeping the old one's figures in
 * earlier_. Stop tells the figures summed over every publisher of the run.
 */
#include "host/moxhost/output/mqtt_publishing.h"

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/event_log.h"

namespace moxhost {
namespace {

// The line_states hook captures the session by reference and reads its pollers each time it is
// called, so the session must outlive any publisher built with these hooks.
plant::MqttHooks HooksFor(const PlantSession& session) {
    plant::MqttHooks hooks;
    hooks.tell = [](plant::MqttSeverity severity, const std::string& text) {
        // Only a warning stays a warning; every other MqttSeverity is logged as a notice.
        Log(severity == plant::MqttSeverity::kWarning ? Severity::kWarning : Severity::kNotice, text);
    };
    hooks.line_states = [&session] {
        plant::LineStates states;
        for (const PlantSession::Poller& poller : session.pollers()) {
            states.emplace_back(poller->port(), LineStateName(poller->state()));
        }
        return states;
    };
    return hooks;
}

// Sums each counter of `more` into `total`, so the final summary covers publishers that a reload
// replaced.
void Add(plant::MqttStats* total, const plant::MqttStats& more) {
    total->connects += more.connects;
    total->failed_attempts += more.failed_attempts;
    total->published += more.published;
    total->superseded += more.superseded;
}

}  // namespace

std::unique_ptr<plant::MqttPublisher> MqttPublishing::StartWith(const plant::MqttSettings& settings,
                                                                 std::string* error) {
    auto publisher = std::make_unique<plant::MqttPublisher>(settings, HooksFor(session_));
    // On failure the publisher built here is destroyed and null is returned, with `error` as Start
    // filled it.
    if (!publisher->Start(session_.Served(), error)) return nullptr;
    return publisher;
}

bool MqttPublishing::Start() {
    const std::shared_ptr<const plant::Plant> plant = session_.plant();
    if (!plant->mqtt) return true;
    std::string error;
    publisher_ = StartWith(*plant->mqtt, &error);
    if (!publisher_) {
        Tell(fmt::format("moxhost: cannot publish to {}: {}", plant->mqtt->broker, error));
        return false;
    }
    settings_ = *plant->mqtt;
    return true;
}

void MqttPublishing::Reloaded() {
    const std::shared_ptr<const plant::Plant> plant = session_.plant();
    // Unchanged settings keep the connection: only the reloaded served plant is handed over.
    if (publisher_ && plant->mqtt && *plant->mqtt == settings_) {
        publisher_->Swap(session_.Served());
        return;
    }
    if (!plant->mqtt) {
        if (publisher_) Log(Severity::kNotice, "moxhost: the plant file has no \"mqtt\" section any more: publishing stops");
        Stop();
        return;
    }
    std::string error;
    // The new publisher starts before the old one stops, so settings that fail leave the old one
    // publishing.
    std::unique_ptr<plant::MqttPublisher> next = StartWith(*plant->mqtt, &error);
    if (!next) {
        Log(Severity::kError, fmt::format("moxhost: cannot publish to {}: {}; {}", plant->mqtt->broker, error,
                                          publisher_ ? "publishing goes on as before" : "not publishing"));
        if (publisher_) publisher_->Swap(session_.Served());
        return;
    }
    if (publisher_) {
        publisher_->Stop();
        // The figures are taken after Stop, so they include the old publisher's last moments.
        Add(&earlier_, publisher_->stats());
    }
    publisher_ = std::move(next);
    settings_ = *plant->mqtt;
}

void MqttPublishing::Stop() {
    if (!publisher_) return;
    publisher_->Stop();
    // Example: a replaced publisher with 2 connects plus the current one with 1 gives "3
    // connections".
    plant::MqttStats stats = earlier_;
    Add(&stats, publisher_->stats());
    Tell(fmt::format("--- MQTT {} ---\n{} connection{}, {} failed attempt{}; {} message{} published, {} update{} "
                     "superseded while the broker was away",
                     settings_.broker, stats.connects, stats.connects == 1 ? "" : "s", stats.failed_attempts,
                     stats.failed_attempts == 1 ? "" : "s", stats.published, stats.published == 1 ? "" : "s",
                     stats.superseded, stats.superseded == 1 ? "" : "s"));
    publisher_.reset();
    // Cleared so a later Start counts from zero.
    earlier_ = {};
}

}  // namespace moxhost
