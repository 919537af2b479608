// What the moxsim tests share: a private directory, request frames, and the
// far end of the simulator's line opened raw with arrival times.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The request frame for a frame key: ">", the key, its checksum, CR.
inline std::string Frame(const std::string& key) {
    unsigned sum = 0;
    for (char c : key) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFFu);
    return ">" + key + checksum + "\r";
}

// A private directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/moxsim-test.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Arrival {
    double ms;  // since the last write
    char byte;
    Clock::time_point at;
};

inline std::string Bytes(const std::vector<Arrival>& arrivals) {
    std::string bytes;
    for (const Arrival& a : arrivals) bytes.push_back(a.byte);
    return bytes;
}

// The driver's end of the line, raw, as a test drives it.
class RawPort {
public:
    explicit RawPort(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios tio{};
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~RawPort() {
        if (fd_ >= 0) close(fd_);
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Arrival times count from the start of the last write.
    bool Write(const std::string& bytes) {
        written_ = Clock::now();
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    Clock::time_point written() const { return written_; }

    // Bytes as they arrive, until `count` have come or `limit` has passed.
    std::vector<Arrival> Read(size_t count, Clock::duration limit = 10s) {
        std::vector<Arrival> arrivals;
        const auto end = Clock::now() + limit;
        char buffer[256];
        while (arrivals.size() < count && Clock::now() < end) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 10) != 1) continue;
            const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, count - arrivals.size()));
            const auto at = Clock::now();
            const double ms = std::chrono::duration<double, std::milli>(at - written_).count();
            for (ssize_t i = 0; i < got; ++i) arrivals.push_back({ms, buffer[i], at});
        }
        return arrivals;
    }

private:
    int fd_;
    Clock::time_point written_ = Clock::now();
};

}  // namespace simtest
