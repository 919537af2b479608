// One read's traffic with the PLC: request frames out, replies in, and every
// reply attributed to the request it answers.
//
// A reply carries no address; a PLC answers in order, so a reply belongs to
// the oldest request it has not answered. The port's ledger (ha_ledger.h)
// counts requests out and answer ends in, across reads. Before a request the
// link waits for every answer still owed (or writes it off once the line's
// horizon has passed in quiet), so it never piles requests onto a PLC that
// is still working; a read takes a value only from the reply to its own
// newest request, and every other reply is discarded, counted as late.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"
#include "protocol/ha_codec.h"
#include "protocol/ha_ledger.h"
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
// An owed answer is waited for at least this many read time-outs after its
// request; a line that answered late once is given twice that lateness, up
// to the cap (this many read time-outs, and never under the cap floor).
inline constexpr uint32_t kHaHorizonTimeouts = 2;
inline constexpr uint32_t kHaHorizonCapTimeouts = 10;
inline constexpr uint32_t kHaHorizonCapFloorMs = 1000;
// Byte reads one attempt may make: 40, and one more to see whether an
// answer follows a reply that may be a written-off request's.
inline constexpr uint32_t kHaMaxReplyLengthU = static_cast<uint32_t>(kHaMaxReplyLength);
inline constexpr uint32_t kHaReceiveReads = kHaMaxReplyLengthU + 1;

// Microseconds that one character takes on the line (start, data, parity
// and stop bits), rounded up; a speed of 0 counts as the slowest usual one.
uint32_t HaCharacterTimeUs(const LineParams& line);

// How long after a request its owed answer is waited for: kHaHorizonTimeouts
// read time-outs, or twice the longest wait this line's answers have needed
// (`need_ms`) and a guard, up to HaHorizonCapMs.
uint32_t HaHorizonMs(uint32_t timeout_ms, uint32_t need_ms, uint32_t guard_ms);
uint32_t HaHorizonCapMs(uint32_t timeout_ms);

// What one read can cost with a read time-out of `timeout_ms`.
struct HaReadBounds {
    uint64_t silent_ms;  // a PLC that never answers: each attempt waits out the horizon
    uint64_t worst_ms;   // the longest any line can hold a read
};
HaReadBounds HaReadBoundsFor(const LineParams& line, uint32_t timeout_ms);

class HaLink {
public:
    HaLink(ComHandle port, const LineParams& line);

    // One attempt: wait for what the line still owes, flush, send the 8-byte
    // frame, receive up to CR or 40 bytes of its own reply, check, and store
    // the values into `result` when all is good.
    HaOutcome Exchange(const uint8_t* frame, int32_t type, ReadResult* result);

    // Ends the read. The port's ledger keeps what is owed for the next
    // request, so this waits only when the port has none (every slot taken):
    // then for every owed answer, up to the horizon.
    void Settle();

    uint32_t guard_ms() const { return guard_ms_; }
    uint32_t babble_limit_ms() const { return babble_limit_ms_; }

private:
    struct Reply;
    bool Receive(Reply* reply, uint64_t sent_ms);
    void AwaitOwed();
    void DiscardUntilQuiet(uint32_t quiet_ms, uint32_t limit_ms);
    void TakeDrained(const uint8_t* bytes, uint32_t count);
    void Discard(const HaAnswerEnd& end);
    uint32_t TimeoutMs();
    uint32_t EarliestReplyMs() const;
    bool ReplyByte(uint8_t* byte);
    bool FollowerByte(uint8_t* byte);

    ComHandle port_;
    uint32_t guard_ms_;
    uint32_t babble_limit_ms_;
    uint32_t min_reply_ms_;  // a reply cannot begin sooner after its write
    HaLedger* ledger_;
    HaLedger own_ledger_;    // when the port has no slot of its own
    uint32_t timeout_ms_ = 0;
    bool timeout_known_ = false;
};

}  // namespace kenelec
