#include "sim/line_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/line_trace.h"
#include "sim/pty_link.h"
#include "sim/waits.h"

namespace moxsim {
namespace {

constexpr size_t kRequestLength = 8;
constexpr int kPollMs = 50;
// The most thrown away at once after a busy period, so a far side that never
// stops sending cannot hold the PLC there; the rest is read as usual.
constexpr size_t kMaxIgnoredBytes = 65536;

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
}

std::string Cause(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

LineServer::LineServer(SimConfig& config) : config_(config), responder_(config.memory, config.faults) {}

LineServer::~LineServer() {
    CloseLine();
    ReleaseLink(link_, slave_path_);
}

void LineServer::CloseLine() {
    if (slave_keep_ >= 0) close(slave_keep_);
    if (master_ >= 0) close(master_);
    slave_keep_ = master_ = -1;
}

bool LineServer::LineError(const std::string& text) {
    error_ = text;
    return false;
}

bool LineServer::OpenPty(const std::string& link, std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        *error = Cause("cannot create a pseudo-terminal");
        return false;
    }
    slave_path_ = name;
    // Raw from the start: a default pty echoes, and the simulator would hear
    // its own replies before the driver has configured the line.
    slave_keep_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0) {
        *error = Cause("cannot open " + slave_path_);
        return false;
    }
    MakeRaw(slave_keep_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    is_pty_ = true;
    if (!link.empty() && !ClaimLink(link, slave_path_, error)) return false;
    link_ = link;
    return true;
}

bool LineServer::OpenDevice(const std::string& path, std::string* error) {
    master_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        *error = Cause("cannot open " + path);
        return false;
    }
    if (!isatty(master_)) {
        *error = "'" + path + "' is not a terminal device";
        return false;
    }
    MakeRaw(master_);
    slave_path_ = path;
    return true;
}

// Pacing values come checked from the configuration; an in-process caller's
// are held to the same ranges here.
uint64_t LineServer::ByteTimeNs() const {
    const uint64_t baud = std::clamp(config_.line.baud, kMinBaud, kMaxBaud);
    const uint64_t bits = std::clamp(config_.line.bits_per_char, kMinBitsPerChar, kMaxBitsPerChar);
    return uint64_t{1000000000u} * bits / baud;
}

bool LineServer::WriteAll(const char* bytes, size_t count, const std::atomic<bool>& stop) {
    while (count > 0 && !stop.load()) {
        const ssize_t put = write(master_, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
        } else if (put < 0 && errno == EAGAIN) {
            // Nobody reads the far side: wait for room, as a line waits for nothing.
            pollfd entry{master_, POLLOUT, 0};
            poll(&entry, 1, 10);
        } else if (!(put < 0 && errno == EINTR)) {
            return LineError(Cause("write to " + slave_path_));
        }
    }
    return true;
}

// A PLC that drops what comes while it is busy stops being busy with the
// answer's last byte: what the line holds then arrived meanwhile, and is
// taken before anything (the trace included) can let the far side send more.
bool LineServer::Send(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop, bool ends_answer) {
    Part part;
    const bool ok = WritePart(bytes, gap_ms, stop, &part);
    if (ok && ends_answer && config_.line.while_busy == WhileBusy::kDrop) ReadPending(&arrived_while_busy_);
    if (trace_ != nullptr && part.sent != 0) {
        trace_->Sent(std::string_view(bytes).substr(0, part.sent), bytes.size(), part.first_ns);
    }
    return ok;
}

// Each byte is written once its last bit would have reached the far side,
// on absolute deadlines so a long reply does not drift.
bool LineServer::WritePart(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop, Part* part) {
    if (!config_.line.paced && gap_ms == 0) {
        part->first_ns = NowNs();
        if (!WriteAll(bytes.data(), bytes.size(), stop)) return false;
        part->sent = stop.load() ? 0 : bytes.size();
        return true;
    }
    const uint64_t byte_ns = config_.line.paced ? ByteTimeNs() : 0;
    uint64_t deadline = NowNs();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && gap_ms != 0) {
            if (!WaitMs(gap_ms, stop)) return true;
            deadline = NowNs();
        }
        deadline += byte_ns;
        if (!WaitUntilNs(deadline, stop)) return true;
        if (!WriteAll(&bytes[i], 1, stop)) return false;
        if (i == 0) part->first_ns = NowNs();
        part->sent = i + 1;
    }
    return true;
}

bool LineServer::Wait(const char* what, uint32_t ms, const std::atomic<bool>& stop) {
    if (trace_ != nullptr) trace_->Waiting(what, ms);
    return WaitMs(ms, stop);
}

// The pty goes away (the driver's descriptor with it) and a new one comes
// back under the same link after the downtime.
bool LineServer::HangUp(uint32_t downtime_ms, const std::atomic<bool>& stop) {
    ++hangups_;
    if (trace_ != nullptr) trace_->HungUp(downtime_ms);
    CloseLine();
    const std::string link = link_;
    ReleaseLink(link_, slave_path_);
    link_.clear();
    responder_.Reset();
    if (!is_pty_) return LineError("a hangup needs a pseudo-terminal; a device cannot drop");
    if (!WaitMs(downtime_ms, stop)) return true;
    std::string error;
    if (!OpenPty(link, &error)) return LineError("after a hangup: " + error);
    if (trace_ != nullptr) trace_->LineBack(slave_path_);
    return true;
}

bool LineServer::Serve(const Answer& answer, uint64_t request_end_ns, const std::atomic<bool>& stop) {
    if (config_.line.paced) {
        const uint64_t turnaround_ns = uint64_t{config_.line.turnaround_ms} * 1000000u;
        if (!WaitUntilNs(request_end_ns + turnaround_ns, stop)) return true;
    }
    if (answer.delay_ms != 0 && !Wait("delay", answer.delay_ms, stop)) return true;
    const size_t first = answer.pause_ms != 0 ? std::min(answer.pause_at, answer.bytes.size()) : answer.bytes.size();
    const bool whole = first == answer.bytes.size();
    if (!Send(answer.bytes.substr(0, first), answer.gap_ms, stop, whole)) return false;
    if (whole) return true;
    if (!Wait("pause", answer.pause_ms, stop)) return true;
    return Send(answer.bytes.substr(first), answer.gap_ms, stop, true);
}

// Bytes that arrived while an answer was going out are read only after it:
// queued, their requests are answered in turn; dropped, they are thrown away.
// Once stopped, what was read is still counted, and every wait and write of
// its answer returns at once.
bool LineServer::Feed(const uint8_t* bytes, size_t count, const std::atomic<bool>& stop) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t now = NowNs();
        if (bytes[i] == '>') frame_start_ns_ = now;
        Answer answer;
        if (!responder_.Feed(bytes[i], &answer)) continue;
        if (trace_ != nullptr) trace_->Planned(answer);
        // On a paced line the CR arrives a frame's wire time after the ">".
        const uint64_t wire_end = config_.line.paced ? frame_start_ns_ + kRequestLength * ByteTimeNs() : now;
        if (answer.hangup) return HangUp(answer.downtime_ms, stop);  // the rest was on the old line
        if (answer.bytes.empty()) continue;  // silence: the PLC is not busy
        if (!Serve(answer, std::max(now, wire_end), stop)) return false;
        if (config_.line.while_busy == WhileBusy::kDrop) {
            IgnoreWhileBusy(bytes + i + 1, count - i - 1);
            return true;
        }
    }
    return true;
}

// The PLC was busy: the rest of this read and what the line held when the
// answer ended arrived meanwhile, and never reach it. No frame spans the
// busy period.
void LineServer::IgnoreWhileBusy(const uint8_t* rest, size_t count) {
    std::string ignored(reinterpret_cast<const char*>(rest), count);
    ignored += arrived_while_busy_;
    arrived_while_busy_.clear();
    responder_.Reset();
    if (ignored.empty()) return;
    ignored_requests_ += static_cast<uint64_t>(std::count(ignored.begin(), ignored.end(), '>'));
    if (trace_ != nullptr) trace_->Ignored(ignored);
}

// Without waiting: what the line holds at this moment. A read that fails is
// left for the serving loop to see again and report.
void LineServer::ReadPending(std::string* into) {
    char buffer[256];
    while (into->size() < kMaxIgnoredBytes) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        into->append(buffer, static_cast<size_t>(got));
    }
}

bool LineServer::Run(const std::atomic<bool>& stop) {
    uint8_t buffer[256];
    while (!stop.load()) {
        pollfd entry{master_, POLLIN, 0};
        const int ready = poll(&entry, 1, kPollMs);
        if (ready < 0 && errno != EINTR) return LineError(Cause("poll on " + slave_path_));
        if (ready <= 0) continue;
        if (entry.revents & POLLNVAL) return LineError("the line to " + slave_path_ + " is closed");
        if (!(entry.revents & POLLIN)) {
            if (!is_pty_) return LineError(slave_path_ + " hung up");
            WaitMs(10, stop);  // no slave open on a pty: wait for the driver
            continue;
        }
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got == 0) return LineError(slave_path_ + " reads end of file: not a serial line, or it went away");
        if (got < 0 && errno != EAGAIN && errno != EINTR) return LineError(Cause("read from " + slave_path_));
        if (got > 0 && trace_ != nullptr) trace_->Received(buffer, static_cast<size_t>(got));
        if (got > 0 && !Feed(buffer, static_cast<size_t>(got), stop)) return false;
    }
    return true;
}

}  // namespace moxsim
