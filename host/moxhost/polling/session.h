// Requests to the loaded driver, as the host would make them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/support/driver_library.h"
#include "host/support/reports.h"
#include "kenelec/mox.h"

namespace moxhost {

using kenelec::host::ReportsOf;
using kenelec::host::TakeReports;

struct Address {
    std::string text;
    int32_t type = 0;
    int32_t number = 0;
};

struct LineSettings {
    LineParams params{9600, 7, 0, 2};  // 9600 baud, 7 data bits, 1 stop bit, even parity
    int32_t timeout_ticks = 100;
};

class Driver {
public:
    explicit Driver(const kenelec::host::DriverLibrary& library) : library_(library) {}

    DriverInfo Describe() const;

    // Opcode 3 (or 4 with `bit`); safe from several threads at once.
    ResultCode CheckAddress(const std::string& text, bool bit, AddressBlock* block) const;

    ResultCode Call(MoxRequest* request) const { return library_.Call(request); }
    bool LateAnswers(MoxPortHandle port, KenelecLateAnswerCounts* out) const { return library_.LateAnswers(port, out); }

private:
    const kenelec::host::DriverLibrary& library_;
};

// One channel: its record lives here for as long as the object.
class Channel {
public:
    explicit Channel(const Driver& driver) : driver_(driver) {}
    ~Channel() { Close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Opcode 1 for the engineer's `port`, under the name the driver is given
    // for it (port_links.h).
    ResultCode Open(const std::string& port, const LineSettings& line);
    ResultCode Read(const Address& address, ReadResult* result);
    // Opcode 15 with the channel's own name and line: the driver closes the
    // held port first (its open is exclusive), opens again and puts back the
    // channel's read time-out.
    ResultCode Reopen();
    ResultCode Close();
    // The late answers the driver discarded on the channel's port since it
    // opened; none where the driver does not tell (no port, no such export).
    // On the thread that reads the channel, between reads.
    std::optional<KenelecLateAnswerCounts> LateAnswers() const;
    bool IsOpen() const { return record_.port != 0; }
    // An open succeeded once: the record holds the port's name and time-out.
    bool WasOpened() const { return record_.settings.name[0] != '\0'; }

private:
    ResultCode Request(int32_t opcode, void* params);

    const Driver& driver_;
    ChannelRecord record_{};
};

}  // namespace moxhost
