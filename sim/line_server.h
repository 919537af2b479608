// Puts the simulated PLC on a line: a pseudo-terminal it creates (with an
// optional symlink under a short name) or an existing serial device.
//
// The line is half-duplex, as the PLC's is: a request is answered once its
// CR has arrived. The PLC is busy from that CR until the last byte of its
// answer is out (a silent answer leaves it free); what arrives meanwhile is
// either answered after that answer, in order of arrival (WhileBusy::kQueue),
// or thrown away when the answer ends (WhileBusy::kDrop).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/responder.h"
#include "sim/sim_config.h"

namespace moxsim {

class LineTrace;

class LineServer {
public:
    explicit LineServer(SimConfig& config);
    ~LineServer();  // closes the line; removes the link if it is still ours
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Creates a pty; `link` (may be empty) becomes a symlink to its slave,
    // where nothing else is (see pty_link.h).
    bool OpenPty(const std::string& link, std::string* error);
    // Serves an existing terminal device instead (raw, 8 bits as the line says).
    bool OpenDevice(const std::string& path, std::string* error);

    const std::string& slave_path() const { return slave_path_; }

    // Answers frames until `stop` is set; every wait ends promptly when it
    // is. Returns false on a fatal line error, which error() describes.
    bool Run(const std::atomic<bool>& stop);
    const std::string& error() const { return error_; }

    const ResponderStats& stats() const { return responder_.stats(); }
    uint64_t hangups() const { return hangups_; }
    // Requests (their ">") thrown away because they came while the PLC was
    // busy: always 0 unless the line drops what comes then.
    uint64_t ignored_requests() const { return ignored_requests_; }

    // Every read, answer, wait and hangup also goes to `trace` (null: none),
    // which must outlive the serving.
    void SetTrace(LineTrace* trace) { trace_ = trace; }

private:
    // What of one part of an answer went out, and when it began.
    struct Part {
        size_t sent = 0;
        uint64_t first_ns = 0;
    };

    bool Feed(const uint8_t* bytes, size_t count, const std::atomic<bool>& stop);
    bool Serve(const Answer& answer, uint64_t request_end_ns, const std::atomic<bool>& stop);
    void IgnoreWhileBusy(const uint8_t* rest, size_t count);
    void ReadPending(std::string* into);
    bool Send(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop, bool ends_answer);
    bool WritePart(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop, Part* part);
    bool Wait(const char* what, uint32_t ms, const std::atomic<bool>& stop);
    bool WriteAll(const char* bytes, size_t count, const std::atomic<bool>& stop);
    bool HangUp(uint32_t downtime_ms, const std::atomic<bool>& stop);
    bool LineError(const std::string& text);
    void CloseLine();
    uint64_t ByteTimeNs() const;

    SimConfig& config_;
    Responder responder_;
    int master_ = -1;
    int slave_keep_ = -1;  // keeps the pty alive between the driver's opens
    bool is_pty_ = false;
    std::string link_;  // the name claimed for the pty; empty while none is ours
    std::string slave_path_;
    std::string error_;
    uint64_t frame_start_ns_ = 0;  // arrival of the current frame's ">"
    uint64_t hangups_ = 0;
    uint64_t ignored_requests_ = 0;
    std::string arrived_while_busy_;  // taken as the last answer ended (drop mode)
    LineTrace* trace_ = nullptr;
};

}  // namespace moxsim
