#include "protocol/ha_exchange.h"

#include <algorithm>
#include <cstdint>

#include "kenelec/trace_record.h"

namespace kenelec {
namespace {

using namespace line_timing;

constexpr uint32_t kDiscardChunk = 64;
// Where a port has no read time-out of its own to measure quiet by.
constexpr uint32_t kFallbackTimeoutMs = kComDefaultReadTimeoutMs;

bool IsErAnswer(const uint8_t* reply, int32_t length) {
    return length >= 2 && reply[0] == 'E' && reply[1] == 'R';
}

}  // namespace

HaLink::HaLink(ComHandle port, const LineParams& line) : port_(port) {
    const uint32_t char_us = CharacterTimeUs(line);
    guard_ms_ = GuardMs(char_us);
    babble_limit_ms_ = BabbleLimitMs(char_us, guard_ms_);
    // Our 8 characters must cross the line before the PLC can answer; the
    // millisecond clock may read up to 1 ms short at either end. A line of
    // unknown speed gives no such bound.
    const uint32_t frame_ms = static_cast<uint32_t>(uint64_t{kHaFrameLength} * char_us / 1000);
    min_reply_ms_ = line.baud != 0 && frame_ms > 1 ? frame_ms - 1 : 0;
    ledger_ = HaLedgerOf(port);
    if (ledger_ == nullptr) ledger_ = &own_ledger_;
    read_ = ledger_->BeginRead();
}

uint32_t HaLink::TimeoutMs() {
    if (!timeout_known_) {
        if (ComReadTimeout(port_, &timeout_ms_) != ComResult::kOk || timeout_ms_ == 0) {
            timeout_ms_ = kFallbackTimeoutMs;
        }
        timeout_known_ = true;
    }
    return timeout_ms_;
}

bool HaLink::ReplyByte(uint8_t* byte) {
    uint32_t received = 0;
    return ComRead(port_, byte, 1, &received) == ComResult::kOk && received == 1;
}

// Whether another answer begins behind a held reply. A PLC that queues
// sends it after its own time for a request, and how long that is shows
// only once it has been: so the capped horizon, the longest any owed answer
// is given, not the lateness seen so far.
bool HaLink::FollowerByte(uint8_t* byte) {
    const uint32_t wait = HorizonCapMs(TimeoutMs());
    uint32_t received = 0;
    return ComReadAvailable(port_, byte, 1, wait, &received) == ComResult::kOk && received == 1;
}

// A reply cannot begin before its request has crossed the line: on a line
// that has shown it keeps wire time. A pseudo-terminal delivers at once, and
// there the rule is off.
uint32_t HaLink::EarliestReplyMs() const { return ledger_->KeepsWireTime() ? min_reply_ms_ : 0; }

struct HaLink::Reply {
    uint8_t bytes[kHaMaxReplyLength];
    int32_t length = 0;
    bool ended = false;  // by its CR
};

void HaLink::Discard(const HaAnswerEnd& end) {
    if (end.whose == HaWhose::kClaimed) return;
    ledger_->CountDiscarded(end);
    ComTraceNote(port_, KENELEC_TRACE_LATE, end.late_ms, end.need_ms);
}

// A held reply turned out to be, or may have been, the written-off request's.
void HaLink::DiscardHeld(const HaAnswerEnd& held_end) {
    ledger_->ProvisionalWasStale();
    HaAnswerEnd stale = held_end;
    stale.late_ms = held_end.written_off_late_ms;
    stale.need_ms = std::max(stale.need_ms, stale.late_ms);
    Discard(stale);
}

// Byte by byte, up to CR or 40 bytes, at most 40 reads. An answer that
// ends but is not the newest request's is discarded and the wait goes on.
// While a written-off answer of another read may still come, a reply is
// held until the capped horizon passes or another answer begins (one read
// more): if one does, the held reply was the written-off request's. If none
// does, the held reply may have been either: the written-off request's with
// ours dropped or never answered, or ours. It is not believed, and the
// attempt fails; the line has then been quiet for the capped horizon, the
// longest any answer is given, so nothing from before is owed any more and
// the next attempt starts clean. While only this
// read's own requests are in doubt, a reply is this address's whichever it
// answers, and is taken at once. False when no reply of its own came in time
// (or the line failed).
bool HaLink::Receive(Reply* reply, uint64_t sent_ms) {
    HaLedger& ledger = *ledger_;
    HaAnswerEnd held_end{};
    bool holding = false;
    bool discarded_too_soon = false;
    for (uint32_t reads = 0; reads < kMaxReplyCharacters || (holding && reads == kMaxReplyCharacters); ++reads) {
        uint8_t byte = 0;
        if (!(holding ? FollowerByte(&byte) : ReplyByte(&byte))) {
            if (holding) {
                DiscardHeld(held_end);
                ledger.ForgetAfterQuiet();
            } else if (discarded_too_soon) {
                ledger.WireTimeBroken();  // the answer that came too soon was the only one: it was ours
            }
            return false;
        }
        const uint64_t now = ComMonotonicMs();
        if (!ledger.in_answer()) {
            if (holding) {
                DiscardHeld(held_end);
                holding = false;
            }
            if (now < sent_ms + EarliestReplyMs()) {
                ledger.MarkForeign();
                discarded_too_soon = true;
            }
        }
        reply->bytes[reply->length++] = byte;
        HaAnswerEnd end{};
        if (ledger.TakeByte(byte, now, true, &end)) {
            if (end.whose == HaWhose::kLatest || end.whose == HaWhose::kSameRead) {
                if (end.whose == HaWhose::kLatest) ledger.OwnReplyCame(end.late_ms, min_reply_ms_);
                reply->ended = true;
                return true;
            }
            if (end.whose == HaWhose::kProvisional) {
                held_end = end;
                holding = true;
            } else {
                Discard(end);
            }
            reply->length = 0;
            continue;
        }
        // No answer of the PLC's has 40 bytes before its CR: such a reply is
        // taken as the attempt's own, and fails its checksum.
        const bool own = ledger.owed() == 1 && !ledger.foreign();
        if (own && (IsErAnswer(reply->bytes, reply->length) || reply->length == kHaMaxReplyLength)) {
            ledger.ClaimAnswer();
            return true;
        }
        if (reply->length == kHaMaxReplyLength) reply->length = 0;  // not ours: read on to its end
    }
    return false;
}

HaOutcome HaLink::Exchange(const uint8_t* frame, int32_t type, ReadResult* result) {
    AwaitOwed();
    ComFlushInput(port_);
    ledger_->Flushed();
    uint32_t written = 0;
    // Taken before the write: the frame cannot have left sooner, whereas a
    // thread held up as the write returns would date it later than its reply
    // and so take its own answer for an earlier request's.
    const uint64_t sent = ComMonotonicMs();
    if (ComWrite(port_, frame, kHaFrameLength, &written) != ComResult::kOk || written != kHaFrameLength) {
        return HaOutcome::kSendFailed;
    }
    ledger_->RequestSent(sent, read_);
    Reply reply;
    const bool complete = Receive(&reply, sent);

    HaOutcome outcome = HaOutcome::kDone;
    if (IsErAnswer(reply.bytes, reply.length)) {
        outcome = HaOutcome::kErAnswer;
    } else if (!complete) {
        outcome = HaOutcome::kNoAnswer;
    } else if (!HaCheckReply(reply.bytes, reply.length)) {
        outcome = HaOutcome::kBadChecksum;
    } else if (HaExtractValues(type, reply.bytes, reply.length, result) != HaExtractResult::kStored) {
        outcome = HaOutcome::kMalformed;
    }
    // The fast path ends here: a good reply that ended with its CR. After
    // anything else the PLC may still be sending: let it pass.
    if (outcome != HaOutcome::kDone || !reply.ended) DiscardUntilQuiet(guard_ms_, babble_limit_ms_);
    return outcome;
}

void HaLink::TakeDrained(const uint8_t* bytes, uint32_t count) {
    const uint64_t now = ComMonotonicMs();
    HaAnswerEnd end{};
    for (uint32_t i = 0; i < count; ++i) {
        if (ledger_->TakeByte(bytes[i], now, false, &end)) Discard(end);
    }
}

// Discards input until none came for `quiet_ms`, or for `limit_ms` at most.
void HaLink::DiscardUntilQuiet(uint32_t quiet_ms, uint32_t limit_ms) {
    const uint64_t deadline = ComMonotonicMs() + limit_ms;
    uint8_t chunk[kDiscardChunk];
    uint32_t received = 0;
    while (ComReadAvailable(port_, chunk, sizeof chunk, quiet_ms, &received) == ComResult::kOk && received != 0) {
        TakeDrained(chunk, received);
        if (ComMonotonicMs() >= deadline) return;
    }
}

// Before a request: every answer still owed is waited for. One whose answer
// has begun is given the horizon between bytes; one that has not begun is
// written off once the horizon since the last request has passed and the
// line has been quiet one read time-out. A line that never goes quiet holds
// this for the capped horizon and the babble limit at most; the request then
// goes out and the ledger keeps counting. Nothing owed: no call at all.
void HaLink::AwaitOwed() {
    HaLedger& ledger = *ledger_;
    if (ledger.owed() == 0 && ledger.doubt() == 0) return;
    const uint32_t timeout = TimeoutMs();
    const uint64_t start = ComMonotonicMs();
    ledger.ExpireDoubt(start, HorizonCapMs(timeout));
    if (ledger.owed() == 0) {
        // A written-off answer may be waiting: count it before the flush.
        DiscardUntilQuiet(0, babble_limit_ms_);
        return;
    }
    const uint64_t limit = start + HorizonCapMs(timeout) + babble_limit_ms_;
    while (ledger.owed() != 0) {
        const uint64_t now = ComMonotonicMs();
        const uint32_t horizon = HorizonMs(timeout, ledger.need_ms(), guard_ms_);
        const uint64_t until = ledger.in_answer()
                                   ? ledger.last_byte_ms() + horizon
                                   : std::max(ledger.last_request_ms() + horizon, ledger.last_byte_ms() + timeout);
        if (now >= until) {
            ComTraceNote(port_, KENELEC_TRACE_WRITEOFF, ledger.owed(), horizon);
            ledger.WriteOff();
            return;
        }
        if (now >= limit) return;
        uint8_t chunk[kDiscardChunk];
        uint32_t received = 0;
        const uint32_t wait = Saturated(std::min(until, limit) - now);
        if (ComReadAvailable(port_, chunk, sizeof chunk, wait, &received) != ComResult::kOk) {
            ledger.WriteOff();  // the line failed: nothing more will come on it
            return;
        }
        TakeDrained(chunk, received);
    }
    // Every owed answer came; one queued behind them would follow at once.
    DiscardUntilQuiet(guard_ms_, babble_limit_ms_);
}

void HaLink::Settle() {
    if (ledger_ != &own_ledger_) return;
    AwaitOwed();
}

}  // namespace kenelec
