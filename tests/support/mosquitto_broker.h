// Debian's mosquitto broker and mosquitto_sub, run by a test: a broker on a
// free loopback port with a configuration of its own (no persistence) in a
// private directory, which the test can kill and start again on the same
// port; and a subscriber whose messages the test reads as they come.
//
// Waits are on things the programs show (the broker's log saying it runs,
// its SUBACK to the subscriber, the subscriber's output), never sleeps.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/support/spawn.h"

#ifndef MOSQUITTO_PATH
#define MOSQUITTO_PATH "/usr/sbin/mosquitto"
#endif
#ifndef MOSQUITTO_SUB_PATH
#define MOSQUITTO_SUB_PATH "/usr/bin/mosquitto_sub"
#endif
#ifndef MOSQUITTO_PASSWD_PATH
#define MOSQUITTO_PASSWD_PATH "/usr/bin/mosquitto_passwd"
#endif

namespace kenelec::testing {

namespace mosquitto_detail {

inline std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A loopback port nobody listens on now (the broker may still lose it to
// another program before it binds: Start() then tries another).
inline uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

inline kenelec::host::SpawnOptions SystemProgram(const std::string& out, const std::string& err) {
    kenelec::host::SpawnOptions options;
    options.built_program = false;
    options.output = kenelec::host::Redirect::File(out);
    options.errors = kenelec::host::Redirect::File(err);
    options.deadline = std::chrono::minutes(10);
    return options;
}

}  // namespace mosquitto_detail

// A directory of the test's own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kenelec-mqtt-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string path_;
};

// A password file for one user, as mosquitto_passwd makes it; its path.
inline std::string MakePasswordFile(const std::string& path, const std::string& user, const std::string& password) {
    kenelec::host::SpawnOptions options;
    options.built_program = false;
    kenelec::host::Run({MOSQUITTO_PASSWD_PATH, "-b", "-c", path, user, password}, options);
    return path;
}

class MosquittoBroker {
public:
    // `settings`: configuration lines beyond the listener and logging, e.g.
    // "allow_anonymous false\npassword_file /x\n". `verbose` logs every
    // packet, which Subscriber::Start needs to see its SUBACK.
    explicit MosquittoBroker(std::string settings = "allow_anonymous true\n", bool verbose = true)
        : settings_(std::move(settings)), verbose_(verbose) {}
    ~MosquittoBroker() { Kill(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // On a free port; returns once the broker listens.
    bool Start(std::string* error) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = mosquitto_detail::FreePort();
            if (port_ != 0 && Run(error)) return true;
        }
        return false;
    }
    // On the port it had: a broker that restarted, its retained messages gone.
    bool StartAgain(std::string* error) { return Run(error); }
    void Kill() { End(SIGKILL); }
    void Stop() { End(SIGTERM); }
    // A broker that stops answering (SIGSTOP), and its return (SIGCONT).
    void Pause() const { process_->Signal(SIGSTOP); }
    void Resume() const { process_->Signal(SIGCONT); }
    bool running() { return process_ && process_->Running(); }

    uint16_t port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const TempDir& dir() const { return dir_; }
    std::string log() const { return mosquitto_detail::ReadAll(LogPath()); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
        return kenelec::host::WaitFor([&] { return log().find(text) != std::string::npos; }, limit);
    }

private:
    // Started by root, mosquitto would become the user "mosquitto", who
    // cannot read the test's files: it stays whoever started it.
    // Enough for its "running" line, without a line per packet.
    static constexpr char kQuietLog[] =
        "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";

    static std::string AsUser() {
        const passwd* user = getpwuid(geteuid());
        return geteuid() == 0 && user != nullptr ? "user " + std::string(user->pw_name) + "\n" : "";
    }

    std::string LogPath() const { return dir_.path() + "/broker-" + std::to_string(runs_) + ".log"; }

    bool Run(std::string* error) {
        End(SIGKILL);
        ++runs_;
        std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n";
        text += "persistence false\nlog_dest stderr\n";
        text += verbose_ ? "log_type all\n" : kQuietLog;
        text += AsUser() + settings_;
        const std::string config = dir_.Write("mosquitto.conf", text);
        process_ = std::make_unique<kenelec::host::Process>();
        const auto options = mosquitto_detail::SystemProgram("/dev/null", LogPath());
        if (!process_->Start({MOSQUITTO_PATH, "-c", config}, options, error)) return false;
        const bool runs = kenelec::host::WaitFor(
            [&] { return log().find(" running") != std::string::npos || !process_->Running(); },
            std::chrono::seconds(20));
        if (runs && process_->Running()) return true;
        *error = "mosquitto did not start on port " + std::to_string(port_) + ": " + log();
        End(SIGKILL);
        return false;
    }

    void End(int signal) {
        if (!process_) return;
        process_->Signal(SIGCONT);
        process_->Signal(signal);
        process_->Wait();
        process_.reset();
    }

    TempDir dir_;
    std::string settings_;
    bool verbose_;
    uint16_t port_ = 0;
    int runs_ = 0;
    std::unique_ptr<kenelec::host::Process> process_;
};

// One message as mosquitto_sub showed it.
struct SeenMessage {
    std::string topic;
    std::string payload;  // empty for an empty message (a cleared topic)
    bool retained = false;
};

class Subscriber {
public:
    // Subscribes to `filter` (QoS 1) on a broker started with verbose logs.
    Subscriber(const MosquittoBroker& broker, std::string filter) : broker_(broker), filter_(std::move(filter)) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Returns once the broker has confirmed the subscription.
    bool Start(std::string* error) {
        static int count = 0;
        id_ = "test-sub-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        out_ = broker_.dir().path() + "/" + id_ + ".out";
        const std::vector<std::string> argv = {MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p",
                                               std::to_string(broker_.port()), "-q", "1", "-i", id_, "-t",
                                               filter_, "-F", "%j"};
        if (!process_.Start(argv, mosquitto_detail::SystemProgram(out_, out_ + ".err"), error)) return false;
        if (broker_.WaitForLog("Sending SUBACK to " + id_, std::chrono::seconds(20))) return true;
        *error = "no SUBACK for " + id_ + ": " + mosquitto_detail::ReadAll(out_ + ".err");
        return false;
    }

    // Every message so far, in order.
    const std::vector<SeenMessage>& messages() {
        const std::string text = mosquitto_detail::ReadAll(out_);
        size_t end = 0;
        while ((end = text.find('\n', read_)) != std::string::npos) {
            const auto line = nlohmann::json::parse(text.substr(read_, end - read_), nullptr, false);
            read_ = end + 1;
            if (line.is_discarded()) continue;
            const auto& payload = line["payload"];
            seen_.push_back({line.value("topic", ""), payload.is_string() ? payload.get<std::string>() : "",
                             line.value("retain", 0) != 0});
        }
        return seen_;
    }
    // The last message of each topic.
    std::map<std::string, SeenMessage> Latest() {
        std::map<std::string, SeenMessage> latest;
        for (const SeenMessage& message : messages()) latest[message.topic] = message;
        return latest;
    }
    std::vector<SeenMessage> On(const std::string& topic) {
        std::vector<SeenMessage> on;
        for (const SeenMessage& message : messages()) {
            if (message.topic == topic) on.push_back(message);
        }
        return on;
    }
    bool WaitUntil(const std::function<bool(Subscriber&)>& done, std::chrono::milliseconds limit) {
        return kenelec::host::WaitFor([&] { return done(*this); }, limit);
    }

private:
    const MosquittoBroker& broker_;
    std::string filter_, id_, out_;
    kenelec::host::Process process_;
    size_t read_ = 0;
    std::vector<SeenMessage> seen_;
};

}  // namespace kenelec::testing
