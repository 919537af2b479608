// Puts the simulated PLC on a line: a pseudo-terminal it creates (with an
// optional symlink under a short name) or an existing serial device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/responder.h"
#include "sim/sim_config.h"

namespace moxsim {

class LineServer {
public:
    explicit LineServer(SimConfig& config);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Creates a pty; `link` (may be empty) becomes a symlink to its slave.
    bool OpenPty(const std::string& link, std::string* error);
    // Serves an existing device instead (raw, 8 bits as the line says).
    bool OpenDevice(const std::string& path, std::string* error);

    const std::string& slave_path() const { return slave_path_; }

    // Answers frames until `stop` is set. Returns false on a fatal line error.
    bool Run(const std::atomic<bool>& stop);

    const ResponderStats& stats() const { return responder_.stats(); }
    uint64_t hangups() const { return hangups_; }

private:
    bool Serve(const Answer& answer, const std::atomic<bool>& stop);
    bool SendPaced(const std::string& bytes, uint32_t gap_ms, const std::atomic<bool>& stop);
    bool HangUp(uint32_t downtime_ms, const std::atomic<bool>& stop, std::string* error);
    void CloseLine();
    uint64_t ByteTimeNs() const;

    SimConfig& config_;
    Responder responder_;
    int master_ = -1;
    int slave_keep_ = -1;  // keeps the pty alive between the driver's opens
    bool is_pty_ = false;
    std::string link_;
    std::string slave_path_;
    uint64_t first_byte_ns_ = 0;  // arrival of the current frame's first byte
    uint64_t hangups_ = 0;
};

}  // namespace moxsim
