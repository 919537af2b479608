/*
 * Runs one background thread that keeps a broker connection going and publishes the point topics
 * through MqttClient. Start copies the settings into the client config, then Run loops: it scans
 * the served plant every 10 ms, polls line states, looks the host up, builds a new MqttClient for
 * each attempt and drives it with Exchange until the next scan. WentUp and WentDown handle link
 * changes, with doubling back-off between attempts and id tracking for empty (clearing) messages.
 * Farewell publishes offline on stop. Swap and Stop meet Run under lock_, and stats() reads atomic
 * counters.
 */
#include "host/plant/mqtt_publisher.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "host/plant/file_text.h"

namespace plant {
namespace {

using namespace std::chrono_literals;

// Also bounds how long Drive lets one Exchange wait, so scans keep their beat while connected.
constexpr auto kScanEvery = 10ms;
constexpr auto kLinesEvery = 100ms;
constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 30s;
constexpr auto kLasting = 30s;        // a connection that lasted this long starts the back-off afresh
constexpr auto kAnswerWithin = 10s;   // from beginning to connect to the broker's CONNACK
constexpr auto kFarewellWithin = 1s;  // for the broker to confirm "offline"
constexpr auto kDisconnectWithin = 500ms;
constexpr size_t kUnconfirmedAtMost = 500;  // handed to the library, not yet confirmed
constexpr size_t kMaxPasswordBytes = 65535;

constexpr char kThreadName[] = "mqtt-publisher";
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

Clock::duration RetryDelay(uint32_t tries) {
    // The shift is capped at 5, then the result is clamped to 30 s: tries 0 to 4 give 1, 2, 4, 8
    // and 16 s, and 5 onward give 30 s.
    return std::min<Clock::duration>(kFirstRetry * (int64_t{1} << std::min<uint32_t>(tries, 5)), kLastRetry);
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back so the name stays terminated even if it is cut short; a failure or an
    // empty name falls back to localhost.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The password file's first line: the file as written, without its line end.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    const FileText file = ReadFileText(path, kMaxPasswordBytes, {});
    if (file.status == FileTextStatus::kCannotRead) {
        *error = fmt::format("cannot read password_file '{}': {}", path, std::strerror(file.error));
        return false;
    }
    // Any status other than kRead or kCannotRead is reported as too long.
    if (file.status != FileTextStatus::kRead) {
        *error = fmt::format("password_file '{}' is longer than {} bytes", path, kMaxPasswordBytes);
        return false;
    }
    *password = file.text.substr(0, file.text.find_first_of("\r\n"));
    if (password->empty()) *error = fmt::format("password_file '{}' holds no password", path);
    return !password->empty();
}

bool ReadPassword(const MqttSettings& settings, std::string* password, std::string* error) {
    // password_file comes before password_env; with neither, the password stays empty.
    if (!settings.password_file.empty()) return ReadPasswordFile(settings.password_file, password, error);
    if (settings.password_env.empty()) return true;
    const char* value = std::getenv(settings.password_env.c_str());
    if (value == nullptr || *value == '\0') {
        *error = fmt::format("the environment variable {} (password_env) is not set", settings.password_env);
        return false;
    }
    *password = value;
    return true;
}

bool CheckReadable(const char* key, const std::string& path, std::string* error) {
    // Empty paths are skipped. A missing file is reported at start rather than on every attempt.
    if (path.empty() || access(path.c_str(), R_OK) == 0) return true;
    *error = fmt::format("cannot read {} '{}': {}", key, path, std::strerror(errno));
    return false;
}

}  // namespace

MqttPublisher::MqttPublisher(MqttSettings settings, MqttHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

MqttPublisher::~MqttPublisher() { Stop(); }

bool MqttPublisher::Configure(std::string* error) {
    const std::string host = HostName();
    prefix_ = settings_.prefix.empty() ? DefaultMqttPrefix(host) : settings_.prefix;
    if (const std::string problem = TopicPrefixProblem(prefix_); !problem.empty()) {
        *error = fmt::format("the topic prefix '{}' {}", prefix_, problem);
        return false;
    }
    // The same topic serves as the will topic, so "online" and "offline" share one retained topic.
    status_topic_ = prefix_ + "/" + std::string(kStatusTopicLevel);
    config_.host = settings_.host;
    config_.port = settings_.port;
    config_.tls = settings_.tls;
    config_.ca_file = settings_.ca_file;
    config_.cert_file = settings_.cert_file;
    config_.key_file = settings_.key_file;
    config_.client_id = settings_.client_id.empty() ? DefaultMqttClientId(host, prefix_) : settings_.client_id;
    config_.username = settings_.username;
    config_.keepalive_s = settings_.keepalive_s;
    config_.will_topic = status_topic_;
    // The broker announces "offline" itself when the connection drops without a DISCONNECT.
    config_.will_payload = kOffline;
    // Short-circuits, so *error keeps the first failing check's message.
    return ReadPassword(settings_, &config_.password, error) && CheckReadable("ca_file", config_.ca_file, error) &&
           CheckReadable("cert_file", config_.cert_file, error) && CheckReadable("key_file", config_.key_file, error);
}

bool MqttPublisher::Start(std::shared_ptr<const ServedPlant> served, std::string* error) {
    if (thread_.joinable()) {
        *error = "the publisher has started already";
        return false;
    }
    if (!served) {
        *error = "no plant to publish";
        return false;
    }
    if (!Configure(error)) return false;
    // Reset so that an earlier Stop does not end the new thread at once.
    stop_ = false;
    thread_ = std::thread([this, served = std::move(served)]() mutable { Run(std::move(served)); });
    return true;
}

void MqttPublisher::Swap(std::shared_ptr<const ServedPlant> served) {
    const std::lock_guard<std::mutex> hold(lock_);
    // Only the latest plant is kept: a swap that Run has not yet taken is replaced.
    swapped_ = std::move(served);
}

void MqttPublisher::Stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock so the wait predicate in Run cannot miss it between its check and its
        // sleep.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

MqttStats MqttPublisher::stats() const {
    return {connected_.load(), connects_.load(), failed_attempts_.load(), published_.load(), superseded_.load()};
}

void MqttPublisher::Tell(MqttSeverity severity, const std::string& text) const {
    if (hooks_.tell) hooks_.tell(severity, "MQTT: " + text);
}

void MqttPublisher::Run(std::shared_ptr<const ServedPlant> served) {
    pthread_setname_np(pthread_self(), kThreadName);  // for top -H, and the benchmark's CPU share
    MqttTopics topics(prefix_);
    topics.Serve(std::move(served));
    Clock::time_point next_scan = Clock::now(), next_lines = next_scan;
    next_attempt_ = next_scan;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            // With a client the loop does not sleep here; the Exchange inside Drive does the
            // waiting.
            if (!client_) {
                // While a lookup is pending, next_attempt_ is already past and would spin the
                // loop, so the scan beat paces the polling instead.
                const Clock::time_point until = lookup_ ? next_scan : std::min(next_scan, next_attempt_);
                wake_.wait_until(hold, until, [this] { return stop_; });
            }
            if (stop_) break;
        }
        TakeSwap(&topics);
        const Clock::time_point now = Clock::now();
        if (now >= next_scan) {
            topics.Scan(Clocks::Now(), std::chrono::seconds(settings_.heartbeat_s));
            superseded_ = topics.superseded();
            next_scan = std::max(next_scan + kScanEvery, now);  // a steady beat; none made up after a stall
        }
        if (hooks_.line_states && now >= next_lines) {
            topics.SetLineStates(hooks_.line_states());
            next_lines = now + kLinesEvery;
        }
        if (!client_ && now >= next_attempt_) Attempt(&topics, now);
        // Attempt may have just built the client, so it is driven in the same pass.
        if (client_) Drive(&topics, next_scan);
    }
    Farewell();
}

void MqttPublisher::TakeSwap(MqttTopics* topics) {
    std::shared_ptr<const ServedPlant> swapped;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Moving out leaves swapped_ null, so each plant is served once.
        swapped = std::move(swapped_);
    }
    if (swapped) topics->Serve(std::move(swapped));
}

// Looks the broker's host up first, on a thread of its own: a name server
// gone quiet then holds up neither the scans nor a stop.
void MqttPublisher::Attempt(MqttTopics* topics, Clock::time_point now) {
    if (!lookup_) {
        // attempt_began_ dates the whole attempt, so kAnswerWithin covers the lookup and the
        // connect together.
        lookup_ = std::make_unique<HostLookup>(config_.host);
        attempt_began_ = now;
    }
    switch (lookup_->state()) {
        case HostLookup::State::kPending:
            if (now - attempt_began_ <= kAnswerWithin) return;
            lookup_.reset();
            WentDown(topics, fmt::format("no answer from the name server within {} s",
                                         std::chrono::seconds(kAnswerWithin).count()));
            return;
        case HostLookup::State::kFailed: {
            const std::string error = lookup_->error();
            lookup_.reset();
            WentDown(topics, error);
            return;
        }
        // The lookup is dropped and the client connects by the same host name.
        case HostLookup::State::kFound: lookup_.reset(); break;
    }
    // The confirmation callback runs on this thread, inside Publish or Exchange.
    client_ = std::make_unique<MqttClient>([this](int message_id) { Confirmed(message_id); });
    std::string error;
    // On failure WentDown destroys the client and schedules the retry.
    if (!client_->Begin(config_, &error)) WentDown(topics, error);
}

void MqttPublisher::Drive(MqttTopics* topics, Clock::time_point until) {
    // Queued messages go out before the wait, so they leave in this pass.
    if (up_) SendWaiting(topics);
    // Waits at most until the next scan, rounded up to whole milliseconds and never negative.
    client_->Exchange(std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(until - Clock::now(), 0ms)));
    if (client_->link() == MqttLink::kUp && !up_) WentUp(topics);
    if (client_->link() == MqttLink::kDown) {
        WentDown(topics, client_->why_down());
    } else if (!up_ && Clock::now() - attempt_began_ > kAnswerWithin) {
        WentDown(topics, fmt::format("no answer within {} s", std::chrono::seconds(kAnswerWithin).count()));
    }
}

void MqttPublisher::SendWaiting(MqttTopics* topics) {
    const Clock::time_point now = Clock::now();
    MqttMessage message;
    // Stops when kUnconfirmedAtMost messages are in flight or when no topic has a message due.
    while (client_->unconfirmed() < kUnconfirmedAtMost && topics->Next(now, &message)) {
        int id = 0;
        if (!client_->Publish(message.topic, message.payload, settings_.qos, &id)) {
            // The link went down under it: the next connection sends everything again.
            if (message.payload.empty()) topics->ClearAgain(message.topic);
            return;
        }
        // A clear (empty payload) is remembered by id until it is confirmed, so that WentDown can
        // queue it again if the link drops first.
        if (message.payload.empty()) unconfirmed_clears_.emplace(id, std::move(message.topic));
    }
}

void MqttPublisher::WentUp(MqttTopics* topics) {
    up_ = true;
    up_since_ = Clock::now();
    connected_ = true;
    ++connects_;
    // After a success, the next failure is told even if it repeats the last reason.
    told_failure_.clear();
    const std::string where = fmt::format("{} as '{}', topics under '{}/'", settings_.broker, config_.client_id, prefix_);
    if (connects_ == 1) {
        Tell(MqttSeverity::kNotice, "publishing to " + where);
    } else {
        Tell(MqttSeverity::kNotice,
             fmt::format("connected again to {} ({} updates superseded so far)", where, superseded_.load()));
    }
    int id = 0;
    // Replaces the retained "offline" that the will or a farewell left behind.
    client_->Publish(status_topic_, std::string(kOnline), settings_.qos, &id);
    // Every topic is queued again because the new client carries nothing over from the last one.
    topics->SendAllAgain();
    SendWaiting(topics);
}

void MqttPublisher::WentDown(MqttTopics* topics, std::string why) {
    const bool was_up = up_;
    up_ = false;
    connected_ = false;
    client_.reset();
    // Clears still unconfirmed are queued again for the next connection.
    for (const auto& [id, topic] : unconfirmed_clears_) topics->ClearAgain(topic);
    unconfirmed_clears_.clear();
    const Clock::time_point now = Clock::now();
    // Back-off restarts only after a link that held for kLasting; a link that drops sooner keeps
    // doubling.
    if (was_up && now - up_since_ >= kLasting) tries_ = 0;
    // The delay is taken before tries_ grows, so the first retry after a reset waits 1 s.
    next_attempt_ = now + RetryDelay(tries_);
    ++tries_;
    if (was_up) {
        Tell(MqttSeverity::kWarning, fmt::format("lost {}: {}; connecting again", settings_.broker, why));
        return;
    }
    ++failed_attempts_;
    // Repeated identical failures are counted but told only once, until the reason changes or a
    // connection succeeds.
    if (why == told_failure_) return;
    told_failure_ = why;
    const std::string user = config_.username.empty() ? "" : fmt::format(" (user '{}')", config_.username);
    Tell(MqttSeverity::kWarning, fmt::format("cannot connect to {}{}: {}; trying again, 1 s doubling to 30 s",
                                             settings_.broker, user, why));
}

void MqttPublisher::Farewell() {
    if (client_ && up_) {
        farewell_confirmed_ = false;
        if (client_->Publish(status_topic_, std::string(kOffline), settings_.qos, &farewell_id_)) {
            const Clock::time_point until = Clock::now() + kFarewellWithin;
            // Waits up to kFarewellWithin; Confirmed sets farewell_confirmed_ from inside
            // Exchange.
            while (!farewell_confirmed_ && client_->link() == MqttLink::kUp && Clock::now() < until) {
                client_->Exchange(10ms);
            }
        }
        // Unconfirmed, the connection is dropped without a word: the broker then sends the will.
        if (farewell_confirmed_) {
            // Only a confirmed farewell ends with DISCONNECT, which keeps the broker from
            // publishing the will over it.
            client_->Disconnect();
            const Clock::time_point until = Clock::now() + kDisconnectWithin;
            while (client_->link() != MqttLink::kDown && Clock::now() < until) client_->Exchange(10ms);
        }
    }
    client_.reset();
    up_ = false;
    connected_ = false;
}

void MqttPublisher::Confirmed(int message_id) {
    ++published_;
    // Every confirmation counts as published, including the status messages.
    if (message_id == farewell_id_) farewell_confirmed_ = true;
    // Erasing an id that is not held does nothing, so ids that are not clears pass through.
    unconfirmed_clears_.erase(message_id);
}

}  // namespace plant
