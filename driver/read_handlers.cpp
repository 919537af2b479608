// Opcodes 5 and 6: up to five exchanges with the PLC, one report for each
// that fails, and a line left with nothing owed when the read returns.
#include "driver/handlers.h"
#include "driver/reports.h"
#include "protocol/ha_codec.h"
#include "protocol/ha_exchange.h"

namespace kenelec {
namespace {

constexpr int32_t kMaxAttempts = 5;

const char* ReportFor(HaOutcome outcome) {
    switch (outcome) {
        case HaOutcome::kSendFailed: return kReportSendFailed;
        case HaOutcome::kNoAnswer: return kReportReceiveFailed;
        case HaOutcome::kErAnswer: return kReportErAnswer;
        case HaOutcome::kBadChecksum: return kReportBadChecksum;
        case HaOutcome::kMalformed: return kReportMalformed;
        case HaOutcome::kDone: break;
    }
    return nullptr;
}

// A port with no time-out (0, or negative and so effectively endless) would
// let a silent PLC hold the host's thread: give it the layer's default.
void BoundByteWait(const ChannelRecord* channel) {
    if (channel->timeout_ticks <= 0) ComSetReadTimeout(channel->port, kComDefaultReadTimeoutMs, nullptr);
}

// Everything that can be refused is refused before the port is touched; the
// frame is the same for every attempt, so it is built once.
ResultCode ReadWithRetries(MoxRequest* request) {
    const auto* block = static_cast<const ReadBlock*>(request->params);
    uint8_t frame[kHaFrameLength];
    if (block->result == nullptr) return MOX_REFUSED;
    if (HaBuildRequest(block->type, block->address, frame) != HaBuildResult::kOk) return MOX_REFUSED;

    const ChannelRecord* channel = request->channel;
    BoundByteWait(channel);
    HaLink link(channel->port, channel->settings.line_params);
    HaOutcome outcome = HaOutcome::kSendFailed;
    for (int32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
        outcome = link.Exchange(frame, block->type, block->result);
        if (outcome == HaOutcome::kDone) break;
        Report(ReportFor(outcome));
    }
    link.Settle();
    return outcome == HaOutcome::kDone ? MOX_DONE : MOX_FAILED;
}

}  // namespace

ResultCode ReadMoxSC(MoxRequest* request) {
    const auto* block = static_cast<const ReadBlock*>(request->params);
    if (block->type != MOX_TYPE_S && block->type != MOX_TYPE_C) return MOX_REFUSED;
    return ReadWithRetries(request);
}

ResultCode ReadMoxAny(MoxRequest* request) { return ReadWithRetries(request); }

}  // namespace kenelec
