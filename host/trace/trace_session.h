// A frame trace for a program that loads the driver (POSIX): the serial
// layer's records come through a pipe the session makes and names in
// KENELEC_TRACE_FD, the driver's reports through Report(), the host's reads
// through ReadStarted() and ReadEnded(), and a reader thread prints them all
// as frames (frame_printer.h), in time order, a fraction of a second behind
// the line.
//
//   kenelec::host::TraceSession trace(stderr);   // or OpenTraceFile's; local times: (out, true)
//   if (!trace.Start(&error)) ...                 // before any port opens and before other threads start
//   kenelec::host::ReportListener listener([&](std::string_view text) { trace.Report(text); });
//   ... open channels; around each read: trace.ReadStarted("1230"); ... trace.ReadEnded(result);
//   ... close them ...
//   const kenelec::host::TraceTotals totals = trace.Stop();
//
// The driver's records carry the thread that made them; Report(),
// ReadStarted() and ReadEnded() must be called on the thread that raised
// the report or makes the read (as ReportListener does), so each lands on
// its port.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/trace/frame_printer.h"

namespace kenelec::host {

class TraceSession {
public:
    // Lines go to `out` (not closed), each flushed as it is written; their
    // times in UTC, or in local time with its offset.
    explicit TraceSession(std::FILE* out, bool local_time = false);
    explicit TraceSession(FramePrinter::Sink sink, bool local_time = false);
    ~TraceSession();  // stops the trace if it still runs
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;

    // Makes the pipe, sets the variable for this process only (setenv:
    // call it before other threads run) and starts the reader. Ports opened
    // from now on are traced. False with the reason when the pipe cannot be
    // made.
    bool Start(std::string* error);

    // One of the driver's reports, on the thread that raised it.
    void Report(std::string_view text);
    // The host's read of `address` (as the host wrote it), on the thread
    // that makes it: before the driver's request, and after with its result.
    void ReadStarted(std::string_view address);
    void ReadEnded(ResultCode result);

    // Puts the variable back, prints every record written so far and the
    // totals. Call it once the channels are closed: a port still open keeps
    // the descriptor's number, which stays taken (by /dev/null) for the rest
    // of the process, so its records go nowhere rather than into a file
    // opened later.
    TraceTotals Stop();

private:
    // At one time, in this order: a read's start (it came before its
    // records), records, then reports and a read's end (by arrival).
    enum class Kind { kReadStarted, kRecord, kReport, kReadEnded };
    struct Event {
        uint64_t time_us;  // when it happened: a record's stamp (never after its arrival), else its arrival
        uint64_t order;    // arrival
        Kind kind;
        SerialRecord record;
        uint64_t thread = 0;
        std::string text;  // a report's, or the address of a read
        ResultCode result = MOX_DONE;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const;
    };

    void FromHost(Kind kind, std::string_view text, ResultCode result);
    void ReadLoop();
    bool Drain();  // false at the pipe's end or on an error
    void TakeLines(const char* bytes, size_t count);
    void PrintDue(uint64_t until_us);
    void SetVariable();
    void RestoreVariable();
    void ParkWriteEnd();

    FramePrinter::Sink sink_;
    bool local_time_;
    std::unique_ptr<FramePrinter> printer_;
    int read_fd_ = -1, write_fd_ = -1;
    std::optional<std::string> previous_variable_;
    bool started_ = false, stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> output_failed_{false};
    std::thread reader_;
    std::string partial_;  // the reader's unfinished line

    std::mutex mutex_;  // guards the members below
    std::priority_queue<Event, std::vector<Event>, Later> pending_;
    uint64_t arrivals_ = 0;
    bool accepting_ = false;
    TraceTotals totals_;
};

}  // namespace kenelec::host
