/*
 * Keeps, per serial port, a ring of requests whose answers are still owed and a count of
 * written-off ones in doubt, and gives each answer end to one of them. RequestSent pushes onto the
 * ring. TakeByte times every received byte and, at a CR, pops the oldest owed request or one
 * doubt, returning whose the answer was and how late. WriteOff moves everything owed into doubt;
 * ExpireDoubt and ForgetAfterQuiet clear it. The ledgers sit in a fixed 64-slot table keyed by
 * port handle, claimed by atomic compare-exchange and reset when freed.
 */
#include "protocol/ha_ledger.h"

#include <algorithm>
#include <atomic>

#include "protocol/ha_codec.h"

namespace kenelec {
namespace {

// Marks an answer with no known request, so EndFor leaves its late_ms at 0.
constexpr uint64_t kNoRequest = UINT64_MAX;

// Clamped: 0 when the clock did not move forward, UINT32_MAX when the gap is wider than 32 bits.
uint32_t Elapsed(uint64_t from_ms, uint64_t to_ms) {
    return to_ms > from_ms ? static_cast<uint32_t>(std::min<uint64_t>(to_ms - from_ms, UINT32_MAX)) : 0;
}

}  // namespace

uint32_t HaLedger::BeginRead() {
    // 0 stands for "several reads" in doubt_read_, so the counter skips it when it wraps: after
    // 0xFFFFFFFF comes 1.
    if (++next_read_ == kManyReads) ++next_read_;
    return next_read_;
}

void HaLedger::RequestSent(uint64_t now_ms, uint32_t read) {
    if (owed_count_ == kMaxOwed) {
        // Never reached by reads that wait for what is owed; if it were, the
        // oldest stays in doubt rather than being forgotten.
        const uint32_t oldest_read = owed_read_[owed_head_];
        const uint64_t sent = PopOldest();
        AddDoubt(oldest_read, sent);
    }
    // The tail of the ring: with head 6 and 3 owed, the new entry goes to slot (6+3)%8 = 1.
    const uint32_t slot = (owed_head_ + owed_count_) % kMaxOwed;
    owed_sent_ms_[slot] = now_ms;
    owed_read_[slot] = read;
    ++owed_count_;
    last_request_ms_ = now_ms;
}

void HaLedger::AddDoubt(uint32_t read, uint64_t sent_ms) {
    // Once requests of two different reads are in doubt the mark becomes kManyReads, and stays so
    // until doubt_ falls back to 0.
    if (doubt_ == 0) {
        doubt_read_ = read;
    } else if (doubt_read_ != read) {
        doubt_read_ = kManyReads;
    }
    ++doubt_;
    // Only the newest written-off send time is kept.
    doubt_sent_ms_ = std::max(doubt_sent_ms_, sent_ms);
}

uint64_t HaLedger::PopOldest() {
    const uint64_t sent = owed_sent_ms_[owed_head_];
    owed_head_ = (owed_head_ + 1) % kMaxOwed;
    --owed_count_;
    return sent;
}

HaAnswerEnd HaLedger::EndFor(HaWhose whose, uint64_t request_ms) {
    // late_ms runs from the request's send to the answer's first byte; the widest byte gap is a
    // floor for need_ms.
    HaAnswerEnd end{whose, 0, answer_gap_ms_};
    if (request_ms != kNoRequest) end.late_ms = Elapsed(request_ms, answer_first_ms_);
    end.need_ms = std::max(end.late_ms, answer_gap_ms_);
    // need_ms_ only grows, so a line that once answered late keeps that wait.
    need_ms_ = std::max(need_ms_, end.need_ms);
    return end;
}

bool HaLedger::TakeByte(uint8_t byte, uint64_t now_ms, bool in_window, HaAnswerEnd* end) {
    // The first byte of an answer starts its timing; each later byte can only widen the gap.
    if (!in_answer_) {
        in_answer_ = true;
        answer_first_ms_ = now_ms;
        answer_gap_ms_ = 0;
    } else {
        answer_gap_ms_ = std::max(answer_gap_ms_, Elapsed(answer_last_ms_, now_ms));
    }
    answer_last_ms_ = last_byte_ms_ = now_ms;
    if (byte != kHaCr) return false;

    // Read before Flushed clears them.
    const bool foreign = foreign_;
    const bool claimed = claimed_;
    Flushed();  // the answer ended
    if (claimed) {
        *end = EndFor(HaWhose::kClaimed, owed_count_ != 0 ? PopOldest() : kNoRequest);
    } else if (owed_count_ > 1) {
        *end = EndFor(HaWhose::kEarlier, PopOldest());
    } else if (owed_count_ == 1 && !foreign) {
        // The lone owed request and every one in doubt belong to one read, so this answer is that
        // address's whichever attempt it answers.
        if (in_window && doubt_ != 0 && doubt_read_ == owed_read_[owed_head_]) {
            // Whichever attempt of this read it answers, it is this address's.
            // Ours may still be coming: it takes the answered one's place.
            const uint64_t sent = owed_sent_ms_[owed_head_];
            *end = EndFor(HaWhose::kSameRead, PopOldest());
            doubt_sent_ms_ = std::max(doubt_sent_ms_, sent);
        } else if (in_window && doubt_ != 0) {
            // Popped only once the reader knows whose it is. Were it the
            // written-off request's, it came this late: the line may need that.
            *end = EndFor(HaWhose::kProvisional, owed_sent_ms_[owed_head_]);
            // Not popped. Measured from the newest written-off send: written off at 1000, first
            // byte at 1700, gives 700.
            end->written_off_late_ms = Elapsed(doubt_sent_ms_, answer_first_ms_);
            need_ms_ = std::max(need_ms_, end->written_off_late_ms);
        } else {
            *end = EndFor(HaWhose::kLatest, PopOldest());
        }
    } else if (doubt_ != 0) {
        // Nothing owed: the answer uses up one doubt.
        --doubt_;
        // Its request went out no later than the newest written-off one.
        *end = EndFor(HaWhose::kWrittenOff, doubt_sent_ms_);
    } else {
        *end = EndFor(HaWhose::kNobody, kNoRequest);
    }
    return true;
}

void HaLedger::ProvisionalWasStale() {
    if (doubt_ != 0) --doubt_;
}

void HaLedger::OwnReplyCame(uint32_t latency_ms, uint32_t wire_ms) {
    // One reply sooner than wire time breaks the rule for good; otherwise the count stops at
    // kWireTimeEvidence, which KeepsWireTime needs.
    if (latency_ms < wire_ms) {
        wire_time_broken_ = true;
    } else if (replies_in_wire_time_ < kWireTimeEvidence) {
        ++replies_in_wire_time_;
    }
}

void HaLedger::WriteOff() {
    if (owed_count_ == 0) return;
    while (owed_count_ != 0) {
        const uint32_t read = owed_read_[owed_head_];
        // Oldest first, each request joins the doubt with its read's mark.
        AddDoubt(read, PopOldest());
    }
    Flushed();
}

void HaLedger::ExpireDoubt(uint64_t now_ms, uint32_t horizon_ms) {
    // Quiet runs from the later of the newest written-off send and the last byte: sent at 1000,
    // last byte at 1500, horizon 800 clears it from 2300.
    if (doubt_ != 0 && Elapsed(std::max(doubt_sent_ms_, last_byte_ms_), now_ms) >= horizon_ms) {
        doubt_ = 0;
        doubt_sent_ms_ = 0;
    }
}

void HaLedger::WireTimeBroken() {
    wire_time_broken_ = true;
    // The answer set aside was this request's own, so it is no longer owed.
    if (owed_count_ != 0) PopOldest();
}

void HaLedger::ForgetAfterQuiet() {
    // Emptied by count alone; the head stays and the next request takes its slot.
    owed_count_ = 0;
    doubt_ = 0;
    doubt_sent_ms_ = 0;
    Flushed();
}

void HaLedger::CountDiscarded(const HaAnswerEnd& end) {
    ++late_.discarded;
    late_.latest_ms = std::max(late_.latest_ms, end.late_ms);
    late_.keep_ms = std::max(late_.keep_ms, end.need_ms);
}

// One ledger per open port in a fixed table. A slot is claimed by swapping
// its key from free to the handle; only the port's own reads use it after.
namespace {

constexpr uint32_t kLedgerSlots = 64;
// Usable refuses handle 0, so no port can take the free key.
constexpr ComHandle kFreeKey = 0;

// Each slot starts on its own 64-byte boundary.
struct alignas(64) LedgerSlot {
    std::atomic<ComHandle> key{kFreeKey};
    HaLedger ledger;
};

LedgerSlot g_ledgers[kLedgerSlots];

bool Usable(ComHandle port) { return port != 0 && port != kComInvalidHandle; }

LedgerSlot* Find(ComHandle port) {
    for (LedgerSlot& slot : g_ledgers) {
        // Acquire pairs with the release of a claim or a free.
        if (slot.key.load(std::memory_order_acquire) == port) return &slot;
    }
    return nullptr;
}

LedgerSlot* Claim(ComHandle port) {
    for (LedgerSlot& slot : g_ledgers) {
        ComHandle expected = kFreeKey;
        // The relaxed load skips taken slots without a read-modify-write; the compare-exchange
        // settles two claimers of one free slot.
        if (slot.key.load(std::memory_order_relaxed) == kFreeKey &&
            slot.key.compare_exchange_strong(expected, port, std::memory_order_acq_rel)) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

HaLedger* HaLedgerOf(ComHandle port) {
    if (!Usable(port)) return nullptr;
    LedgerSlot* slot = Find(port);
    // Found first, so one port never holds two slots; null when all 64 are taken.
    if (slot == nullptr) slot = Claim(port);
    return slot != nullptr ? &slot->ledger : nullptr;
}

void HaForgetLedger(ComHandle port) {
    if (!Usable(port)) return;
    if (LedgerSlot* slot = Find(port)) {
        // Reset before the key is freed, so the next claimer starts with an empty ledger.
        slot->ledger = HaLedger{};
        slot->key.store(kFreeKey, std::memory_order_release);
    }
}

bool HaCopyLedger(ComHandle port, HaLedger* out) {
    const LedgerSlot* slot = Usable(port) ? Find(port) : nullptr;
    if (slot == nullptr) return false;
    *out = slot->ledger;
    return true;
}

void HaPutLedger(ComHandle port, const HaLedger& ledger) {
    // Forgotten first so the port starts from a freed slot; with no slot free the copy is dropped.
    HaForgetLedger(port);
    if (HaLedger* slot = HaLedgerOf(port)) *slot = ledger;
}

void HaMoveLedger(ComHandle from, ComHandle to) {
    HaLedger ledger;
    // The same handle or no ledger: nothing moves. The source slot is freed before the target
    // claims one, so the move needs no spare slot.
    if (from == to || !HaCopyLedger(from, &ledger)) return;
    HaForgetLedger(from);
    HaPutLedger(to, ledger);
}

bool HaLateAnswersOf(ComHandle port, HaLateAnswers* out) {
    const LedgerSlot* slot = Usable(port) ? Find(port) : nullptr;
    if (slot == nullptr) return false;
    *out = slot->ledger.late();
    return true;
}

}  // namespace kenelec
