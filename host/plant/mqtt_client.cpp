/*
 * Wraps one libmosquitto session, and every library callback lands back on the MqttClient through
 * the user pointer given to mosquitto_new. Begin sets the options, credentials, will and TLS, then
 * starts a non-blocking connect. Exchange runs one library loop pass, and the connect, disconnect,
 * publish and log callbacks fired inside it move link_ between kConnecting, kUp and kDown and
 * lower the unconfirmed count. GoDown keeps only the first reason a link fell, and WhyFailed
 * builds text from a result code, errno and the last error line the library logged. Until Begin
 * gets past mosquitto_new the link stays kDown, which keeps Exchange, Publish and Disconnect off
 * the null handle.
 */
#include "host/plant/mqtt_client.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <mosquitto.h>

namespace plant {
namespace {

// What a CONNACK refusal means to the person who configured the client.
std::string RefusalText(int code) {
    // Only the refusal codes listed here get their own words; any other value, such as 6, reads
    // 'the broker refused the connection (code 6)'.
    switch (code) {
        case 1: return "the broker refused the connection: it does not take MQTT 3.1.1";
        case 2: return "the broker refused the connection: it does not take this client id";
        case 3: return "the broker refused the connection: it is unavailable";
        case 4: return "the broker refused the connection: bad user name or password";
        case 5:
            return "the broker refused the connection: not authorised (a wrong user name or password, or none "
                   "where it wants one)";
        default: return fmt::format("the broker refused the connection (code {})", code);
    }
}

// A library result as text; errno for a system call's failure.
std::string ResultText(int result, int error) {
    // MOSQ_ERR_ERRNO puts the cause in errno; callers clear errno first, so a zero here gets a
    // generic line rather than strerror(0).
    if (result == MOSQ_ERR_ERRNO) return error != 0 ? std::strerror(error) : "a system call failed";
    if (result == MOSQ_ERR_CONN_LOST) return "the connection was lost";
    if (result == MOSQ_ERR_KEEPALIVE) return "the broker stopped answering";
    if (result == MOSQ_ERR_EAI) return "the broker's host name does not resolve";
    // Every other code takes the library's own wording.
    return mosquitto_strerror(result);
}

std::string TlsText(int result, const MqttClientConfig& config) {
    if (result == MOSQ_ERR_INVAL) {
        // An INVAL result names the files given and leaves out cert_file and key_file when they
        // are empty, e.g. "cannot use the TLS files (ca_file 'ca.pem')".
        return fmt::format("cannot use the TLS files (ca_file '{}'{}{})", config.ca_file,
                           config.cert_file.empty() ? "" : ", cert_file '" + config.cert_file + "'",
                           config.key_file.empty() ? "" : ", key_file '" + config.key_file + "'");
    }
    return fmt::format("cannot set up TLS: {}", mosquitto_strerror(result));
}

// Turns an empty setting into a null pointer, so the library treats it as absent rather than as an
// empty path or password.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

MqttClient::MqttClient(std::function<void(int)> confirmed) : confirmed_(std::move(confirmed)) {
    static std::once_flag library;
    // The library is initialised once per process, however many clients are built; a new client is
    // built for each connection attempt.
    std::call_once(library, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() {
    // The handle is freed only if Begin created it.
    if (client_ != nullptr) mosquitto_destroy(client_);
}

bool MqttClient::Begin(const MqttClientConfig& config, std::string* error) {
    // The clean-session flag is true, and `this` becomes the user pointer that each static
    // callback casts back. On failure the reason is in errno.
    client_ = mosquitto_new(config.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // a change goes out now, not with the next
    // Caps the messages awaiting the broker's answer; any more wait inside the library.
    mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(config.max_inflight));
    mosquitto_connect_callback_set(client_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttClient::OnDisconnect);
    mosquitto_publish_callback_set(client_, &MqttClient::OnPublish);
    mosquitto_log_callback_set(client_, &MqttClient::OnLog);
    if (!config.username.empty()) {
        // The password goes out only with a user name, and an empty password goes as null.
        mosquitto_username_pw_set(client_, config.username.c_str(), OrNull(config.password));
    }
    if (!config.will_topic.empty()) {
        // The will is QoS 1 and retained, so after a dropped connection its payload stays as the
        // topic's value.
        mosquitto_will_set(client_, config.will_topic.c_str(), static_cast<int>(config.will_payload.size()),
                           config.will_payload.data(), 1, true);
    }
    if (config.tls) {
        // Only a CA file is given, with no CA directory and no key-password callback.
        const int result = mosquitto_tls_set(client_, config.ca_file.c_str(), nullptr, OrNull(config.cert_file),
                                             OrNull(config.key_file), nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            *error = TlsText(result, config);
            return false;
        }
    }
    // Cleared so that WhyFailed cannot mistake an old errno for this call's failure.
    errno = 0;
    link_ = MqttLink::kConnecting;  // on loopback, even the TLS handshake may begin (and fail) in the call
    // link_ must already be kConnecting here, because WhyFailed reads it to word a handshake that
    // was cut short.
    const int result = mosquitto_connect_async(client_, config.host.c_str(), config.port,
                                               static_cast<int>(config.keepalive_s));
    if (result == MOSQ_ERR_SUCCESS) return true;
    *error = WhyFailed(result, errno);
    // A connect that fails to start leaves why_down_ unchanged; the reason goes only to *error.
    link_ = MqttLink::kDown;
    return false;
}

void MqttClient::Exchange(std::chrono::milliseconds wait) {
    // Once down there is nothing to drive; the caller needs a new client.
    if (link_ == MqttLink::kDown) return;
    errno = 0;
    const int result = mosquitto_loop(client_, static_cast<int>(wait.count()), 1);
    // A failed pass counts as a loss only if the library has also closed the socket, and only if
    // no callback has set kDown already, so a callback's reason is kept.
    if (link_ != MqttLink::kDown && result != MOSQ_ERR_SUCCESS && mosquitto_socket(client_) < 0) {
        GoDown(WhyFailed(result, errno));
    }
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, int* message_id) {
    if (link_ != MqttLink::kUp) return false;
    ++unconfirmed_;  // before: a QoS 0 message may be confirmed inside the call
    // Retain is always set; the library writes the id it picks to *message_id.
    const int result = mosquitto_publish(client_, message_id, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), qos, true);
    if (result == MOSQ_ERR_SUCCESS) return true;
    // The count is undone on refusal, so unconfirmed() counts only messages the library took.
    --unconfirmed_;
    return false;
}

void MqttClient::Disconnect() {
    if (link_ == MqttLink::kDown) return;
    // Sends DISCONNECT; link_ goes to kDown only when the disconnect callback runs, so callers
    // keep calling Exchange until link() is kDown.
    mosquitto_disconnect(client_);
}

std::string MqttClient::WhyFailed(int result, int error) const {
    // A TLS read fails with EPROTO, and OpenSSL's own words say more.
    const bool tls_read = result == MOSQ_ERR_ERRNO && error == EPROTO;
    // E.g. MOSQ_ERR_ERRNO with EPROTO and a logged line gives "TLS failed: " followed by that
    // line.
    if ((result == MOSQ_ERR_TLS || tls_read) && !library_error_.empty()) return "TLS failed: " + library_error_;
    // A broker that closes in the middle of the handshake shows as any of
    // these, by timing.
    const bool cut_short = result == MOSQ_ERR_CONN_LOST || result == MOSQ_ERR_PROTOCOL || tls_read;
    // Only while connecting; the same codes on an established link fall through to ResultText.
    if (cut_short && link_ == MqttLink::kConnecting) {
        return "the broker closed the connection before accepting it (its log says why)";
    }
    return ResultText(result, error);
}

void MqttClient::GoDown(std::string why) {
    // The first reason wins: a later callback cannot overwrite why_down_.
    if (link_ == MqttLink::kDown) return;
    link_ = MqttLink::kDown;
    why_down_ = std::move(why);
}

void MqttClient::OnConnect(struct mosquitto*, void* self, int code) {
    auto* client = static_cast<MqttClient*>(self);
    if (code == 0) client->link_ = MqttLink::kUp;
    else client->GoDown(RefusalText(code));
}

void MqttClient::OnDisconnect(struct mosquitto*, void* self, int code) {
    // errno is captured first, before any later call here can change it.
    const int error = errno;
    auto* client = static_cast<MqttClient*>(self);
    // Code 0 is a disconnect that was asked for.
    client->GoDown(code == 0 ? "disconnected" : client->WhyFailed(code, error));
}

void MqttClient::OnLog(struct mosquitto*, void* self, int level, const char* text) {
    // Only error-level lines are kept, and each one replaces the last.
    if (level == MOSQ_LOG_ERR) static_cast<MqttClient*>(self)->library_error_ = text;
}

void MqttClient::OnPublish(struct mosquitto*, void* self, int message_id) {
    auto* client = static_cast<MqttClient*>(self);
    // The guard keeps the unsigned count from wrapping below zero.
    if (client->unconfirmed_ > 0) --client->unconfirmed_;
    if (client->confirmed_) client->confirmed_(message_id);
}

}  // namespace plant
