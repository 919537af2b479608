// systemd's notification socket, as a test stands in for it: an AF_UNIX
// datagram socket in a private directory of its own. A moxhost given its
// path in NOTIFY_SOCKET sends READY=1, STATUS=..., WATCHDOG=1 here, one
// datagram per notification, and the test takes them as they come.
//
//     kenelec::testing::NotifySocket systemd;
//     options.environment = {systemd.EnvironmentEntry(), "WATCHDOG_USEC=2000000"};
//     ASSERT_TRUE(systemd.ReceiveWith("READY=1", 10s));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kenelec::testing {

class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;

    NotifySocket() {
        std::error_code no_temp;
        const std::filesystem::path root = std::filesystem::temp_directory_path(no_temp);
        std::string pattern = (no_temp ? std::string("/tmp") : root.string()) + "/kenelec-notify.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
        directory_ = pattern;
        path_ = directory_ + "/notify";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) Fail("socket path too long: " + path_);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) Fail("socket");
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind " + path_);
    }
    ~NotifySocket() { Close(); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // "NOTIFY_SOCKET=<path>", for a child's environment.
    std::string EnvironmentEntry() const { return "NOTIFY_SOCKET=" + path_; }

    // The next datagram, or nothing when none comes before `deadline`.
    std::optional<std::string> Receive(Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd wait{fd_, POLLIN, 0};
            const int ready = poll(&wait, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000)));
            if (ready < 0 && errno != EINTR) Fail("poll");
            if (ready <= 0 && Clock::now() < deadline) continue;
            if (ready <= 0) return std::nullopt;
            std::string datagram(64 * 1024, '\0');
            const ssize_t got = recv(fd_, datagram.data(), datagram.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) Fail("recv");
            datagram.resize(static_cast<size_t>(got));
            return datagram;
        }
    }
    std::optional<std::string> Receive(std::chrono::milliseconds within) { return Receive(Clock::now() + within); }

    // The next datagram with `line` as one of its lines ("READY=1",
    // "STATUS=polling"), the others before it passed over; nothing when none
    // comes within `within`.
    std::optional<std::string> ReceiveWith(std::string_view line, std::chrono::milliseconds within) {
        const Clock::time_point deadline = Clock::now() + within;
        while (std::optional<std::string> datagram = Receive(deadline)) {
            if (HasLine(*datagram, line)) return datagram;
        }
        return std::nullopt;
    }

    // Every datagram already queued, without waiting.
    std::vector<std::string> Drain() {
        std::vector<std::string> queued;
        while (std::optional<std::string> datagram = Receive(Clock::now())) queued.push_back(std::move(*datagram));
        return queued;
    }

    static bool HasLine(const std::string& datagram, std::string_view line) {
        std::istringstream lines(datagram);
        for (std::string each; std::getline(lines, each);) {
            if (each == line) return true;
        }
        return false;
    }

private:
    [[noreturn]] void Fail(const std::string& what) {
        const std::string reason = what + ": " + std::strerror(errno);
        Close();
        throw std::runtime_error("NotifySocket: " + reason);
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!path_.empty()) unlink(path_.c_str());
        if (!directory_.empty()) rmdir(directory_.c_str());
    }

    std::string directory_, path_;
    int fd_ = -1;
};

}  // namespace kenelec::testing
