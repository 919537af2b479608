// What a port's line owes: the requests that went out and whose answers have
// not ended, kept from one read to the next for as long as the port is open.
//
// A PLC answers in order and a reply carries no address, so an answer end
// (its CR) belongs to the oldest request still owed. An owed answer that does
// not come within the line's horizon is written off, but not forgotten: it
// stays "in doubt", and a reply that could be it is believed never: another
// answer following it shows it was the written-off one's, and no answer
// following it leaves it unknown (see HaLink). The horizon grows with the lateness
// the line has shown, so a PLC that once answered late is given that long.
// Each request is marked with the read that sent it: every attempt of one
// read sends the same frame, so while only that read's requests are in
// doubt, any answer to come is that address's.
//
// Plain data in a fixed table: no heap, and one port's ledger is touched
// only by that port's reads, which never overlap.
#pragma once

#include <cstdint>

#include "serial/com.h"

namespace kenelec {

// What the late answers of one line came to, for tools.
struct HaLateAnswers {
    uint32_t discarded = 0;  // answers that came after their request was given up, thrown away
    uint32_t latest_ms = 0;  // the latest of them: its first byte after its request
    uint32_t keep_ms = 0;    // a read time-out this long or longer would have kept each of them
};

// Who an answer end belongs to.
enum class HaWhose {
    kLatest,      // the newest request, the only one owed
    kSameRead,    // the newest request or an earlier attempt of the same read
    kProvisional, // in a reply window: the newest request, or one written off before it
    kClaimed,     // the rest of an answer an attempt already took (ER, or 40 bytes)
    kEarlier,     // an older request than the newest
    kWrittenOff,  // a request written off earlier (nothing else owed)
    kNobody,      // nothing owed and nothing in doubt
};

struct HaAnswerEnd {
    HaWhose whose;
    uint32_t late_ms;  // first byte after its request (0 when its request is not known)
    uint32_t need_ms;  // the longest wait it put on the reader: late_ms or its widest byte gap
    uint32_t written_off_late_ms = 0;  // kProvisional: late_ms were it the written-off request's
};

class HaLedger {
public:
    static constexpr uint32_t kMaxOwed = 8;
    static constexpr uint32_t kWireTimeEvidence = 8;

    // A read begins: the mark its requests carry (never 0).
    uint32_t BeginRead();
    // A request of `read` went out whole at `now_ms`.
    void RequestSent(uint64_t now_ms, uint32_t read);
    // One received byte at `now_ms`; at a CR, fills `end` and returns true.
    // `in_window`: an attempt is waiting for its reply, so an answer that
    // may be a written-off request's is only provisionally the newest's.
    bool TakeByte(uint8_t byte, uint64_t now_ms, bool in_window, HaAnswerEnd* end);
    // The answer in progress cannot be the newest request's: it began before
    // that request could have reached the PLC.
    void MarkForeign() { foreign_ = true; }
    // An attempt took the answer in progress before its end (an ER answer,
    // or 40 bytes without CR): its CR pays the newest request, quietly.
    void ClaimAnswer() { claimed_ = true; }
    // The newest request's reply began `latency_ms` after it. A line whose
    // replies have never come sooner than `wire_ms` keeps wire time; one
    // that delivered sooner (a pseudo-terminal) does not, for good.
    void OwnReplyCame(uint32_t latency_ms, uint32_t wire_ms);
    // A reply taken for someone else's because it came too soon was, it
    // turned out, the only one: this line does not keep wire time, and the
    // answer set aside was the newest request's own, answered, not owed.
    void WireTimeBroken();
    // Enough replies, none sooner than the wire allows.
    bool KeepsWireTime() const { return !wire_time_broken_ && replies_in_wire_time_ >= kWireTimeEvidence; }
    // Pending input was thrown away: an answer in progress is gone with it.
    void Flushed() { in_answer_ = foreign_ = claimed_ = false; }

    // A provisional answer was followed by another, so it was a written-off
    // request's; or none followed, and it may have been: it is not believed.
    void ProvisionalWasStale();

    // Gives up every owed answer: they are now in doubt.
    void WriteOff();
    // Forgets the doubt once the line has been quiet for `horizon_ms` since
    // the newest written-off request and the last byte.
    void ExpireDoubt(uint64_t now_ms, uint32_t horizon_ms);
    // The line has been quiet for the capped horizon after an answer: no
    // answer owed or in doubt from before can still come.
    void ForgetAfterQuiet();
    void CountDiscarded(const HaAnswerEnd& end);

    uint32_t owed() const { return owed_count_; }
    uint32_t doubt() const { return doubt_; }
    bool in_answer() const { return in_answer_; }
    bool foreign() const { return foreign_; }
    uint64_t last_request_ms() const { return last_request_ms_; }
    uint64_t last_byte_ms() const { return last_byte_ms_; }
    uint32_t need_ms() const { return need_ms_; }
    const HaLateAnswers& late() const { return late_; }

private:
    static constexpr uint32_t kManyReads = 0;

    uint64_t PopOldest();
    HaAnswerEnd EndFor(HaWhose whose, uint64_t request_ms);
    void AddDoubt(uint32_t read, uint64_t sent_ms);

    uint64_t owed_sent_ms_[kMaxOwed] = {};  // ring, oldest at owed_head_
    uint32_t owed_read_[kMaxOwed] = {};     // the read that sent each
    uint32_t owed_head_ = 0;
    uint32_t owed_count_ = 0;
    uint32_t next_read_ = 0;
    uint32_t doubt_ = 0;
    uint32_t doubt_read_ = kManyReads;  // the one read whose requests are in doubt, if one
    uint64_t doubt_sent_ms_ = 0;        // the newest written-off request
    uint64_t last_request_ms_ = 0;
    uint64_t last_byte_ms_ = 0;
    bool in_answer_ = false;      // bytes since the last CR
    bool foreign_ = false;
    bool claimed_ = false;
    uint64_t answer_first_ms_ = 0;
    uint64_t answer_last_ms_ = 0;
    uint32_t answer_gap_ms_ = 0;
    uint32_t need_ms_ = 0;        // the longest wait any answer on this line has needed
    uint32_t replies_in_wire_time_ = 0;
    bool wire_time_broken_ = false;
    HaLateAnswers late_;
};

// The ledger of `port`, claimed on first use; null for the null handle or
// when every slot is taken (the caller then keeps one for the read alone).
HaLedger* HaLedgerOf(ComHandle port);
// The port closed: its slot is free and starts empty for the next claimer.
void HaForgetLedger(ComHandle port);
// A channel's port was reopened: the PLC on the line still owes what it did.
void HaMoveLedger(ComHandle from, ComHandle to);
// For a reopen that closes before it opens: a copy of the port's ledger
// (false when it has none), and the copy put on the new port.
bool HaCopyLedger(ComHandle port, HaLedger* out);
void HaPutLedger(ComHandle port, const HaLedger& ledger);
// Late answers of an open port's line; false when it has no ledger.
bool HaLateAnswersOf(ComHandle port, HaLateAnswers* out);

}  // namespace kenelec
