#include "sim/line_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace moxsim {
namespace {

uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Sleeps to an absolute point, so per-byte pacing does not drift.
void SleepUntilNs(uint64_t deadline) {
    timespec at{static_cast<time_t>(deadline / 1000000000u), static_cast<long>(deadline % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Sleeps in short steps so a stop request is seen quickly.
bool SleepMsUnlessStopped(uint32_t ms, const std::atomic<bool>& stop) {
    const uint64_t end = NowNs() + uint64_t{ms} * 1000000u;
    while (!stop.load()) {
        const uint64_t now = NowNs();
        if (now >= end) return true;
        SleepUntilNs(now + std::min<uint64_t>(end - now, 20000000u));
    }
    return false;
}

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
}

bool WriteFully(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = write(fd, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
        } else if (put < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 50);
        } else if (!(put < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// Points `link` at `target`, replacing what was there in one step.
bool ReplaceSymlink(const std::string& target, const std::string& link) {
    const std::string temp = link + ".new";
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) return false;
    return rename(temp.c_str(), link.c_str()) == 0;
}

}  // namespace

LineServer::LineServer(SimConfig& config) : config_(config), responder_(config.memory, config.faults) {}

LineServer::~LineServer() {
    CloseLine();
    if (!link_.empty()) unlink(link_.c_str());
}

void LineServer::CloseLine() {
    if (slave_keep_ >= 0) close(slave_keep_);
    if (master_ >= 0) close(master_);
    slave_keep_ = master_ = -1;
}

bool LineServer::OpenPty(const std::string& link, std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = "cannot create a pseudo-terminal";
        return false;
    }
    const char* name = ptsname(master_);
    slave_path_ = name != nullptr ? name : "";
    // Raw from the start: a default pty echoes, and the simulator would hear
    // its own replies before the driver has configured the line.
    slave_keep_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0) {
        *error = "cannot open " + slave_path_;
        return false;
    }
    MakeRaw(slave_keep_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    is_pty_ = true;
    link_ = link;
    if (!link_.empty() && !ReplaceSymlink(slave_path_, link_)) {
        *error = "cannot create the link " + link_;
        return false;
    }
    return true;
}

bool LineServer::OpenDevice(const std::string& path, std::string* error) {
    master_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        *error = "cannot open " + path;
        return false;
    }
    MakeRaw(master_);
    slave_path_ = path;
    return true;
}

uint64_t LineServer::ByteTimeNs() const {
    return uint64_t{1000000000u} * config_.line.bits_per_char / config_.line.baud;
}

bool LineServer::SendPaced(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop) {
    if (!config_.line.paced && gap_ms == 0) return WriteFully(master_, bytes.data(), bytes.size());
    const uint64_t byte_ns = config_.line.paced ? ByteTimeNs() : 0;
    uint64_t deadline = NowNs();
    for (char c : bytes) {
        if (stop.load()) return true;
        deadline += byte_ns;  // the byte is on the far side once its last bit is
        SleepUntilNs(deadline);
        if (!WriteFully(master_, &c, 1)) return false;
        if (gap_ms != 0 && !SleepMsUnlessStopped(gap_ms, stop)) return true;
        if (gap_ms != 0) deadline = NowNs();
    }
    return true;
}

bool LineServer::HangUp(uint32_t downtime_ms, const std::atomic<bool>& stop, std::string* error) {
    ++hangups_;
    CloseLine();
    if (!is_pty_) return false;
    SleepMsUnlessStopped(downtime_ms, stop);
    return OpenPty(link_, error);
}

bool LineServer::Serve(const Answer& answer, const std::atomic<bool>& stop) {
    if (answer.hangup) {
        std::string error;
        if (!HangUp(answer.downtime_ms, stop, &error)) {
            std::fprintf(stderr, "moxsim: %s\n", error.empty() ? "line lost" : error.c_str());
            return false;
        }
        return true;
    }
    if (config_.line.paced) {
        // The request took its wire time to arrive; answer after its last byte.
        SleepUntilNs(first_byte_ns_ + 8 * ByteTimeNs() + uint64_t{config_.line.turnaround_ms} * 1000000u);
    }
    if (answer.delay_ms != 0 && !SleepMsUnlessStopped(answer.delay_ms, stop)) return true;
    return SendPaced(answer.bytes, answer.gap_ms, stop);
}

bool LineServer::Run(const std::atomic<bool>& stop) {
    uint8_t buffer[256];
    while (!stop.load()) {
        pollfd entry{master_, POLLIN, 0};
        const int ready = poll(&entry, 1, 50);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (!(entry.revents & POLLIN)) {
            // No slave open on a pty reads as a hangup; wait for the driver.
            if (is_pty_) {
                SleepMsUnlessStopped(10, stop);
                continue;
            }
            return false;
        }
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) continue;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '>') first_byte_ns_ = NowNs();
            Answer answer;
            if (responder_.Feed(buffer[i], &answer) && !Serve(answer, stop)) return false;
        }
    }
    return true;
}

}  // namespace moxsim
