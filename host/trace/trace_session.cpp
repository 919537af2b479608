#include "host/trace/trace_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "kenelec/trace_record.h"

namespace kenelec::host {
namespace {

// Room for some seconds of records while the reader is held up; a system
// that refuses it leaves the pipe's default.
constexpr int kPipeBytes = 1 << 20;
constexpr int kPollMs = 50;
// Records and reports reach the reader by different roads: each is held
// this long, so those of one port come out in the order they happened.
constexpr uint64_t kReorderUs = 200000;
// Once the write end is given up, the last records are read within this.
constexpr uint64_t kFinalDrainUs = 2000000;
constexpr size_t kReadBlock = 65536;

// The driver's clock: its records are stamped with it.
uint64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t ThisThread() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace

bool TraceSession::Later::operator()(const Event& a, const Event& b) const {
    if (a.time_us != b.time_us) return a.time_us > b.time_us;
    // A report and a read's end, on one thread, keep their order of arrival.
    const auto rank = [](Kind kind) { return kind == Kind::kReadEnded ? Kind::kReport : kind; };
    if (rank(a.kind) != rank(b.kind)) return rank(a.kind) > rank(b.kind);
    return a.order > b.order;
}

TraceSession::TraceSession(std::FILE* out, bool local_time)
    : TraceSession(
          [this, out](std::string_view line) {
              const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size() &&
                                   std::fputc('\n', out) != EOF && std::fflush(out) == 0;
              if (!written) output_failed_ = true;
          },
          local_time) {}

TraceSession::TraceSession(FramePrinter::Sink sink, bool local_time)
    : sink_(std::move(sink)), local_time_(local_time) {}

TraceSession::~TraceSession() { Stop(); }

bool TraceSession::Start(std::string* error) {
    if (started_) {
        *error = "the trace was started before";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot make the trace pipe: ") + std::strerror(errno);
        return false;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(write_fd_, F_SETPIPE_SZ, kPipeBytes);
    printer_ = std::make_unique<FramePrinter>(TraceClock{MonotonicUs(), std::chrono::system_clock::now(), local_time_},
                                              sink_);
    SetVariable();
    accepting_ = true;
    started_ = true;
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
}

void TraceSession::SetVariable() {
    if (const char* previous = std::getenv(KENELEC_TRACE_FD_VARIABLE)) previous_variable_ = previous;
    // Bound to this process: a child inherits the variable, not the pipe.
    const std::string value = std::to_string(write_fd_) + ":" + std::to_string(getpid());
    setenv(KENELEC_TRACE_FD_VARIABLE, value.c_str(), 1);
}

void TraceSession::RestoreVariable() {
    if (previous_variable_) {
        setenv(KENELEC_TRACE_FD_VARIABLE, previous_variable_->c_str(), 1);
    } else {
        unsetenv(KENELEC_TRACE_FD_VARIABLE);
    }
}

// The number stays taken by /dev/null: a port still open writes its records
// nowhere, and the pipe, its last writer gone, reads to its end.
void TraceSession::ParkWriteEnd() {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup3(null_fd, write_fd_, O_CLOEXEC) < 0) close(write_fd_);
    if (null_fd >= 0) close(null_fd);
}

void TraceSession::Report(std::string_view text) { FromHost(Kind::kReport, text, MOX_DONE); }

void TraceSession::ReadStarted(std::string_view address) { FromHost(Kind::kReadStarted, address, MOX_DONE); }

void TraceSession::ReadEnded(ResultCode result) { FromHost(Kind::kReadEnded, "", result); }

void TraceSession::FromHost(Kind kind, std::string_view text, ResultCode result) {
    const uint64_t now = MonotonicUs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return;
    pending_.push(Event{now, arrivals_++, kind, {}, ThisThread(), std::string(text), result});
}

TraceTotals TraceSession::Stop() {
    if (!started_ || stopped_) return totals_;
    stopped_ = true;
    RestoreVariable();
    ParkWriteEnd();
    stopping_ = true;
    reader_.join();
    close(read_fd_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
    }
    PrintDue(std::numeric_limits<uint64_t>::max());
    totals_ = printer_->Finish();
    totals_.output_failed = output_failed_;
    return totals_;
}

void TraceSession::ReadLoop() {
    while (!stopping_) {
        pollfd entry{read_fd_, POLLIN, 0};
        poll(&entry, 1, kPollMs);
        if (!Drain()) break;
        const uint64_t now = MonotonicUs();
        if (now > kReorderUs) PrintDue(now - kReorderUs);
    }
    const uint64_t deadline = MonotonicUs() + kFinalDrainUs;
    while (Drain() && MonotonicUs() < deadline) {
        pollfd entry{read_fd_, POLLIN, 0};
        poll(&entry, 1, kPollMs);
    }
}

bool TraceSession::Drain() {
    char block[kReadBlock];
    for (;;) {
        const ssize_t got = read(read_fd_, block, sizeof block);
        if (got > 0) {
            TakeLines(block, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Whole lines become records; a line that never ends is cut at the longest
// a record can be and counted as unreadable.
void TraceSession::TakeLines(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != '\n') {
            if (partial_.size() <= KENELEC_TRACE_MAX_RECORD) partial_.push_back(bytes[i]);
            continue;
        }
        SerialRecord record;
        if (!ParseSerialRecord(partial_, &record)) {
            printer_->Unreadable(partial_);
        } else {
            // A record is stamped before it is written; one from the future
            // is ordered as arriving now rather than held to the end.
            const uint64_t at = std::min(record.time_us, MonotonicUs());
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push(Event{at, arrivals_++, Kind::kRecord, std::move(record), 0, {}, MOX_DONE});
        }
        partial_.clear();
    }
}

void TraceSession::PrintDue(uint64_t until_us) {
    std::vector<Event> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!pending_.empty() && pending_.top().time_us <= until_us) {
            due.push_back(pending_.top());
            pending_.pop();
        }
    }
    for (const Event& event : due) {
        switch (event.kind) {
            case Kind::kReadStarted: printer_->ReadStarted(event.thread, event.text); break;
            case Kind::kRecord: printer_->Record(event.record); break;
            case Kind::kReport: printer_->Report(event.time_us, event.thread, event.text); break;
            case Kind::kReadEnded: printer_->ReadEnded(event.time_us, event.thread, event.result); break;
        }
    }
}

}  // namespace kenelec::host
