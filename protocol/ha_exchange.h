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

#include "kenelec/line_timing.h"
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

// The line's timing rules (guard, babble bound, horizon, what a read can
// cost) are kenelec/line_timing.h, shared with the tools that tell them.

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

private:
    struct Reply;
    bool Receive(Reply* reply, uint64_t sent_ms);
    void AwaitOwed();
    void DiscardUntilQuiet(uint32_t quiet_ms, uint32_t limit_ms);
    void TakeDrained(const uint8_t* bytes, uint32_t count);
    void Discard(const HaAnswerEnd& end);
    void DiscardHeld(const HaAnswerEnd& held_end);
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
    uint32_t read_;          // the mark this read's requests carry in the ledger
    uint32_t timeout_ms_ = 0;
    bool timeout_known_ = false;
};

}  // namespace kenelec
