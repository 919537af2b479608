/*
 * Reads the plant file's "mqtt" section through an ObjectReader that knows only its twelve keys,
 * and fills MqttSettings in four passes: broker, topics, sign-in, then TLS. Each problem is
 * reported with reader.Wrong, and every pass still runs, so one reading can report several
 * mistakes. The order matters: the TLS pass judges its keys by the host and tls that the broker
 * pass sets, and it judges nothing when the broker was not understood. The two topic checks at the
 * end phrase the level rules for port and point names in the plant file's terms.
 */
#include "host/plant/mqtt_section.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

namespace plant {
namespace {

constexpr size_t kMaxUrlLength = 255;
constexpr size_t kMaxPrefixLength = 200;
constexpr size_t kMaxIdLength = 128;  // brokers must take 23; most take far more
constexpr size_t kMaxPathLength = 4096;

// A path the publisher opens: absolute, since a service's working directory
// is rarely the one its engineer has in mind.
bool ReadPath(const ObjectReader& reader, const char* key, std::string* path) {
    // A relative path is cleared before it is reported, so the settings never keep one. ReadSignIn
    // uses the result to learn whether a password file was given.
    if (!reader.Text(key, Need::kOptional, kMaxPathLength, path)) return false;
    if (path->starts_with('/')) return true;
    path->clear();
    return reader.Wrong(key, "must be an absolute path (beginning with '/')");
}

bool IsEnvironmentName(const std::string& name) {
    // The cast to unsigned char keeps the ctype calls defined for bytes above 127.
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    // For example, "MQTT_PASSWORD" passes, while "1PASS" (leading digit) and "MY-PASS" ('-') fail.
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
           std::all_of(name.begin(), name.end(), word);
}

void ReadBroker(const ObjectReader& reader, MqttSettings* settings) {
    std::string url, error;
    // ParseBrokerUrl runs only on text that was read, and its reason is reported under "broker".
    // It writes settings only on success, so after a failure host stays empty, and ReadTls relies
    // on that.
    if (reader.Text("broker", Need::kRequired, kMaxUrlLength, &url) && !ParseBrokerUrl(url, settings, &error)) {
        reader.Wrong("broker", error);
    }
}

void ReadTopics(const ObjectReader& reader, MqttSettings* settings) {
    // The prefix is judged only when given; a given but empty prefix gets "must not be empty" from
    // TopicPrefixProblem.
    if (reader.Text("prefix", Need::kOptional, kMaxPrefixLength, &settings->prefix)) {
        const std::string problem = TopicPrefixProblem(settings->prefix);
        if (!problem.empty()) reader.Wrong("prefix", problem);
    }
    // An empty client_id is refused because empty in MqttSettings means the default made from the
    // host name.
    if (reader.Text("client_id", Need::kOptional, kMaxIdLength, &settings->client_id) &&
        settings->client_id.empty()) {
        reader.Wrong("client_id", "must not be empty (leave it out for one made from the host name and prefix)");
    }
    // The value is read into a uint32_t and then narrowed. Its range of 0 to 1 refuses QoS 2, and
    // the default of 1 stays when the key is absent.
    uint32_t qos = 1;
    if (reader.Whole("qos", Need::kOptional, 0, 1, &qos)) settings->qos = static_cast<int>(qos);
    // 65535 is the largest keep-alive that MQTT's two-byte field can carry.
    reader.Whole("keepalive_s", Need::kOptional, 5, 65535, &settings->keepalive_s);
    reader.Whole("heartbeat_s", Need::kOptional, 1, 86400, &settings->heartbeat_s);
}

// The password from a file or the environment, never the plant file or the
// command line; MQTT sends none without a user name.
void ReadSignIn(const ObjectReader& reader, MqttSettings* settings) {
    // An empty username is refused, since empty means "no user name" to the check below.
    if (reader.Text("username", Need::kOptional, kMaxIdLength, &settings->username) && settings->username.empty()) {
        reader.Wrong("username", "must not be empty");
    }
    const bool from_file = ReadPath(reader, "password_file", &settings->password_file);
    if (reader.Text("password_env", Need::kOptional, kMaxIdLength, &settings->password_env)) {
        if (!IsEnvironmentName(settings->password_env)) {
            reader.Wrong("password_env", "must be an environment variable's name: letters, digits and '_'");
        } else if (from_file) {
            reader.Wrong("password_env", "give password_file or password_env, not both");
        }
    }
    // Presence is tested with Find rather than by the read result, so a password key is reported
    // as lacking a username even when its own value was also wrong.
    for (const char* key : {"password_file", "password_env"}) {
        if (reader.Find(key, Need::kOptional) != nullptr && settings->username.empty()) {
            reader.Wrong(key, "goes with a username");
        }
    }
}

void ReadTls(const ObjectReader& reader, MqttSettings* settings) {
    // All three paths are read first, so a relative path is reported even when the broker is
    // wrong.
    ReadPath(reader, "ca_file", &settings->ca_file);
    ReadPath(reader, "cert_file", &settings->cert_file);
    ReadPath(reader, "key_file", &settings->key_file);
    if (settings->host.empty()) return;  // the broker is wrong: nothing to judge these by
    if (settings->tls && reader.Find("ca_file", Need::kOptional) == nullptr) {
        reader.Wrong("broker", "an mqtts:// broker needs ca_file, the authority that signed its certificate");
    }
    for (const char* key : {"ca_file", "cert_file", "key_file"}) {
        if (!settings->tls && reader.Find(key, Need::kOptional) != nullptr) {
            reader.Wrong(key, "goes with an mqtts:// broker");
        }
    }
    const bool cert = reader.Find("cert_file", Need::kOptional) != nullptr;
    const bool key = reader.Find("key_file", Need::kOptional) != nullptr;
    // The key that was given is the one blamed: cert_file alone gives cert true and key false, so
    // the message goes to "cert_file".
    if (settings->tls && cert != key) reader.Wrong(cert ? "cert_file" : "key_file", "cert_file and key_file go together");
}

}  // namespace

void ReadMqttSection(const nlohmann::json& section, const std::string& path, ErrorList& errors,
                     MqttSettings* settings) {
    // Any key outside this list is refused by the reader.
    const ObjectReader reader(section, path, errors,
                              {"broker", "prefix", "client_id", "qos", "keepalive_s", "heartbeat_s", "username",
                               "password_file", "password_env", "ca_file", "cert_file", "key_file"});
    ReadBroker(reader, settings);
    ReadTopics(reader, settings);
    ReadSignIn(reader, settings);
    ReadTls(reader, settings);
}

std::string PortTopicProblem(const std::string& port) {
    const std::string problem = TopicLevelProblem(port);
    return problem.empty() ? "" : fmt::format("{}, so it cannot be a level of the MQTT topics", problem);
}

std::string PointTopicProblem(const std::string& name) {
    // A point named "$line" would share its port's line-state topic. Refusing every '$' name also
    // keeps that level free for the publisher.
    if (name.starts_with('$')) {
        return fmt::format("begins with '$', which MQTT topics keep for the publisher's own levels ({})",
                           kLineTopicLevel);
    }
    const std::string problem = TopicLevelProblem(name);
    return problem.empty() ? "" : fmt::format("{}, so it cannot be a level of the MQTT topics", problem);
}

}  // namespace plant
