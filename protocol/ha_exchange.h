// One read's traffic with the PLC: request frames out, replies in, and the
// line kept in step across attempts.
//
// A reply carries no address, so only timing tells whose answer it is. The
// link counts the requests it sent and the answers it saw end (their CR).
// After an attempt that fails it lets whatever the PLC may still be sending
// pass before the next request. Before the read returns it makes sure the
// PLC owes nothing: every answer came, or the line stayed quiet for one read
// time-out past the moment the last request's answer was due, so a late
// answer never reaches the next read.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"
#include "serial/com.h"

namespace kenelec {

enum class HaOutcome {
    kDone,         // values stored
    kSendFailed,   // the frame did not go out whole
    kNoAnswer,     // a reply byte did not come within the read time-out
    kErAnswer,     // the PLC answered "ER"
    kBadChecksum,  // the reply's checksum characters do not match
    kMalformed,    // checksum good, but a number the type needs is missing
};

// The shortest quiet that counts as "the PLC has stopped": a few character
// times, never under the floor (USB adapters hold bytes back for up to 16 ms).
inline constexpr uint32_t kHaGuardFloorMs = 20;
inline constexpr uint32_t kHaGuardCharacters = 4;
// A babbling line holds a quiet wait at most this long, or two replies' time.
inline constexpr uint32_t kHaBabbleFloorMs = 200;

// Microseconds that one character takes on the line (start, data, parity
// and stop bits), rounded up; a speed of 0 counts as the slowest usual one.
uint32_t HaCharacterTimeUs(const LineParams& line);

class HaLink {
public:
    HaLink(ComHandle port, const LineParams& line);

    // One attempt: flush, send the 8-byte frame, receive up to CR or 40
    // bytes, check, and store the values into `result` when all is good.
    HaOutcome Exchange(const uint8_t* frame, int32_t type, ReadResult* result);

    // Ends the read: while an answer is still owed, discards input until the
    // line has been quiet for one read time-out, and at least until two read
    // time-outs after the last request (bounded). Makes no call at all when
    // nothing is owed.
    void Settle();

    uint32_t guard_ms() const { return guard_ms_; }
    uint32_t babble_limit_ms() const { return babble_limit_ms_; }

private:
    struct Reply;
    bool Receive(Reply* reply);
    struct Quiet {
        uint32_t quiet_ms;     // no byte for this long ends the wait...
        uint64_t not_before;   // ...but not before this moment
        uint64_t limit_ms;     // however much keeps arriving
        bool until_paid;       // once nothing is owed, the guard is enough
    };
    // Discards input until the line is quiet as `quiet` says.
    void DiscardUntilQuiet(const Quiet& quiet);
    uint32_t NextWaitMs(const Quiet& quiet) const;
    bool Owed() const { return requests_ > answers_; }

    ComHandle port_;
    uint32_t guard_ms_;
    uint32_t babble_limit_ms_;
    uint32_t requests_ = 0;          // frames that went out whole
    uint32_t answers_ = 0;           // answer ends (CR) seen since the first frame
    uint64_t last_request_ms_ = 0;   // when the last frame went out
};

}  // namespace kenelec
