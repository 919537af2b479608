#include "protocol/ha_exchange.h"

#include <algorithm>
#include <cstdint>

#include "protocol/ha_codec.h"

namespace kenelec {
namespace {

constexpr uint32_t kSlowestBaud = 300;
constexpr uint32_t kDiscardChunk = 64;
// Where a port has no read time-out of its own to measure quiet by.
constexpr uint32_t kSettleFallbackMs = kComDefaultReadTimeoutMs;

uint32_t DataBits(const LineParams& line) {
    const uint32_t bits = line.data_bits & 0xFFu;
    return bits >= 5 && bits <= 8 ? bits : 8;
}

uint32_t StopBits(const LineParams& line) { return (line.stop_bits & 0xFFu) == 0 ? 1 : 2; }

uint32_t ParityBits(const LineParams& line) { return (line.parity & 0xFFu) == 0 ? 0 : 1; }

uint32_t CeilDiv(uint64_t value, uint64_t divisor) {
    return static_cast<uint32_t>((value + divisor - 1) / divisor);
}

bool IsErAnswer(const uint8_t* reply, int32_t length) {
    return length >= 2 && reply[0] == 'E' && reply[1] == 'R';
}

}  // namespace

uint32_t HaCharacterTimeUs(const LineParams& line) {
    const uint32_t bits = 1 + DataBits(line) + ParityBits(line) + StopBits(line);
    const uint32_t baud = line.baud != 0 ? line.baud : kSlowestBaud;
    return CeilDiv(uint64_t{bits} * 1000000u, baud);
}

HaLink::HaLink(ComHandle port, const LineParams& line) : port_(port) {
    const uint32_t char_us = HaCharacterTimeUs(line);
    guard_ms_ = std::max(kHaGuardFloorMs, CeilDiv(uint64_t{kHaGuardCharacters} * char_us, 1000));
    const uint32_t two_replies_ms = CeilDiv(uint64_t{2} * kHaMaxReplyLength * char_us, 1000);
    babble_limit_ms_ = std::max(kHaBabbleFloorMs, two_replies_ms + guard_ms_);
}

struct HaLink::Reply {
    uint8_t bytes[kHaMaxReplyLength];
    int32_t length = 0;
    bool ended = false;  // by its CR
};

// Byte by byte up to CR or 40 bytes. An ER answer is read to its end too,
// so its tail cannot be taken for the next request's reply. False when a
// byte did not come in time.
bool HaLink::Receive(Reply* reply) {
    while (reply->length < kHaMaxReplyLength) {
        uint32_t received = 0;
        uint8_t* at = reply->bytes + reply->length;
        if (ComRead(port_, at, 1, &received) != ComResult::kOk || received != 1) return false;
        ++reply->length;
        if (*at == kHaCr) {
            reply->ended = true;
            ++answers_;
            return true;
        }
    }
    return true;
}

HaOutcome HaLink::Exchange(const uint8_t* frame, int32_t type, ReadResult* result) {
    ComFlushInput(port_);
    uint32_t written = 0;
    if (ComWrite(port_, frame, kHaFrameLength, &written) != ComResult::kOk || written != kHaFrameLength) {
        return HaOutcome::kSendFailed;
    }
    ++requests_;
    last_request_ms_ = ComMonotonicMs();
    Reply reply;
    const bool complete = Receive(&reply);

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
    if (outcome != HaOutcome::kDone || !reply.ended) {
        DiscardUntilQuiet({guard_ms_, 0, babble_limit_ms_, false});
    }
    return outcome;
}

// How long the next wait for input may last before the line counts as quiet.
uint32_t HaLink::NextWaitMs(const Quiet& quiet) const {
    if (quiet.until_paid && !Owed()) return guard_ms_;
    const uint64_t now = ComMonotonicMs();
    const uint64_t until_floor = quiet.not_before > now ? quiet.not_before - now : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(quiet.quiet_ms, until_floor), UINT32_MAX));
}

void HaLink::DiscardUntilQuiet(const Quiet& quiet) {
    const uint64_t deadline = ComMonotonicMs() + quiet.limit_ms;
    uint8_t chunk[kDiscardChunk];
    uint32_t received = 0;
    while (ComReadAvailable(port_, chunk, sizeof chunk, NextWaitMs(quiet), &received) == ComResult::kOk &&
           received != 0) {
        answers_ += static_cast<uint32_t>(std::count(chunk, chunk + received, kHaCr));
        if (ComMonotonicMs() >= deadline) return;
    }
}

// The last request's answer was due one read time-out after it; the line
// must then stay quiet one read time-out more, so an answer up to two read
// time-outs late is caught here rather than by the next read.
void HaLink::Settle() {
    if (!Owed()) return;
    uint32_t timeout_ms = 0;
    if (ComReadTimeout(port_, &timeout_ms) != ComResult::kOk) return;
    if (timeout_ms == 0) timeout_ms = kSettleFallbackMs;
    const uint64_t due = last_request_ms_ + timeout_ms;
    DiscardUntilQuiet({timeout_ms, due + timeout_ms, uint64_t{3} * timeout_ms + babble_limit_ms_, true});
}

}  // namespace kenelec
