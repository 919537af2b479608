// Turns the serial layer's records, the driver's reports and the host's
// reads, given in time order, into a frame trace a person reads, one line
// per event and port:
//
//   >> a request frame, with the read it belongs to and its attempt
//   << a reply, grouped until its CR (or 40 bytes)
//   == how a read ended (when the host says where its reads begin and end)
//   xx bytes thrown away        .. a quiet-line wait that found nothing
//   !! a failure, or an attempt the driver rejected, with its reason
//   -- the port opened or closed
//   xx a late answer the driver discarded
//   .. owed answers the driver gave up waiting for
//
// Each line starts with its wall-clock time, to the microsecond, in UTC or
// local time with its offset, as rows and log lines write it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/support/text/late_answers.h"
#include "host/support/text/wall_time.h"
#include "host/trace/serial_record.h"
#include "kenelec/mox.h"

namespace kenelec::host {

// How the trace tells the time. Records carry the monotonic clock; a line
// shows the wall-clock time of its moment, reckoned from one reading of both
// clocks at the start, so a system clock set meanwhile neither reorders nor
// stretches the trace.
struct TraceClock {
    uint64_t start_us = 0;  // the monotonic clock at the start
    WallTime start_wall;    // the wall clock at the same moment
    bool local_time = false;
};

struct TraceTotals {
    uint64_t records = 0;     // serial records read
    uint64_t lost = 0;        // records the driver could not hand over (gaps in their numbers)
    uint64_t unreadable = 0;  // lines that were not records
    uint64_t reports = 0;     // the driver's reports
    LateAnswerTotals late_answers;  // answers the driver discarded as late
    bool output_failed = false;  // the trace's own output could not be written
};

class FramePrinter {
public:
    using Sink = std::function<void(std::string_view line)>;

    FramePrinter(const TraceClock& clock, Sink sink);

    void Record(const SerialRecord& record);
    // A report the driver raised on `thread` at `time_us`.
    void Report(uint64_t time_us, uint64_t thread, std::string_view text);
    // The host's read of `address` (as the host wrote it) begins on `thread`,
    // before its request to the driver; and ends, with the driver's result.
    // Without them, reads are told apart by the driver's reports alone and
    // their ends go unsaid.
    void ReadStarted(uint64_t thread, std::string_view address);
    void ReadEnded(uint64_t time_us, uint64_t thread, ResultCode result);
    void Unreadable(std::string_view line);
    // Ends whatever is still open on every port and prints the totals.
    TraceTotals Finish();

private:
    struct Gap {
        size_t after;  // bytes before it
        uint64_t us;
    };
    struct Port {
        std::string label;
        uint64_t gap_us = 0;  // a silence longer than this inside a reply is shown
        uint64_t last_us = 0;
        uint64_t request_us = 0;
        uint32_t reply_bytes = 0;  // since the last request
        uint64_t reads = 0;        // reads begun on the port
        std::string read_address;  // the current read's: the host's text, else the request's frame key
        int attempt = 0;
        bool rejected = false;     // the last attempt drew a report
        const char* last_reason = nullptr;  // the last rejection's
        std::string last_reply;    // the attempt's last whole reply
        std::string reply;         // a reply in progress
        uint64_t reply_first_us = 0, reply_last_us = 0;
        std::vector<Gap> gaps;
        bool quiet = false;        // a quiet-line wait in progress
        uint64_t quiet_start_us = 0, quiet_last_us = 0;
        std::string discarded;
        uint64_t discarded_count = 0;
    };

    // A read the host said it began, on the thread that makes it.
    struct HostRead {
        std::string address;
        bool begun = false;   // its first request was written
        uint32_t handle = 0;  // on this port
    };

    Port& PortOf(uint32_t handle);
    void Print(uint64_t time_us, const Port& port, std::string_view body);
    void Opened(const SerialRecord& r, Port& port);
    void StartAttempt(const SerialRecord& r, Port& port);
    void Wrote(const SerialRecord& r, Port& port);
    void ReplyRead(const SerialRecord& r, Port& port);
    void QuietRead(const SerialRecord& r, Port& port);
    void Flushed(const SerialRecord& r, Port& port);
    void LateAnswer(const SerialRecord& r, const Port& port);
    void WrittenOff(const SerialRecord& r, const Port& port);
    void AddReplyBytes(const SerialRecord& r, Port& port);
    void EndReply(Port& port);
    void EndQuiet(Port& port, bool went_quiet, uint64_t end_us);
    void CountSequence(uint64_t sequence);

    TraceClock clock_;
    Sink sink_;
    std::map<uint32_t, Port> ports_;
    std::map<uint64_t, uint32_t> port_of_thread_;  // the port each thread used last
    std::map<uint64_t, HostRead> host_reads_;      // by thread
    TraceTotals totals_;
    uint64_t first_sequence_ = 0, last_sequence_ = 0;
};

}  // namespace kenelec::host
