// Opcodes 5 and 6: flush, request frame, byte-wise reply, checksum, values.
#include "protocol/read_transaction.h"

#include "kenelec/korvex.h"
#include "protocol/ha_codec.h"
#include "serial/com.h"

namespace kenelec {
namespace {

void Report(const char* text) { err(MOX_REPORT_CATEGORY, text); }

bool IsErAnswer(const uint8_t* reply) { return reply[0] == 'E' && reply[1] == 'R'; }

// A port with no time-out (0, or negative and so effectively endless) would
// let a silent PLC hold the host's thread: give it the layer's default.
void BoundByteWait(const ChannelRecord* channel) {
    if (channel->timeout_ticks <= 0) ComSetReadTimeout(channel->port, kHaFallbackTimeoutTicks);
}

// One exchange with a frame already built: send, receive, check, store.
ResultCode ExchangeFrame(const ChannelRecord* channel, const ReadBlock* block, const uint8_t* frame) {
    if (HaSendFrame(channel, frame, kHaFrameLength) != MOX_DONE) return MOX_FAILED;

    uint8_t reply[kHaMaxReplyLength];
    int32_t length = 0;
    if (HaReceiveReply(channel, reply, &length) != MOX_DONE) return MOX_FAILED;
    if (!HaCheckReply(reply, length)) {
        Report(kReportBadChecksum);
        return MOX_FAILED;
    }
    if (HaExtractValues(block->type, reply, length, block->result) != HaExtractResult::kStored) {
        Report(kReportMalformed);
        return MOX_FAILED;
    }
    return MOX_DONE;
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
    ResultCode result = MOX_FAILED;
    for (int32_t attempt = 0; attempt < kHaMaxAttempts && result != MOX_DONE; ++attempt) {
        result = ExchangeFrame(channel, block, frame);
    }
    return result;
}

}  // namespace

ResultCode HaSendFrame(const ChannelRecord* channel, const uint8_t* frame, int32_t length) {
    ComFlushInput(channel->port);
    uint32_t written = 0;
    const int32_t rc = ComWrite(channel->port, frame, static_cast<uint32_t>(length), &written);
    if (rc != kComOk || written != static_cast<uint32_t>(length)) {
        Report(kReportSendFailed);
        return MOX_FAILED;
    }
    return MOX_DONE;
}

ResultCode HaReceiveReply(const ChannelRecord* channel, uint8_t* reply, int32_t* length_out) {
    int32_t length = 0;
    for (;;) {
        uint32_t received = 0;
        const int32_t rc = ComRead(channel->port, reply + length, 1, &received);
        if (rc != kComOk || received != 1) {
            Report(kReportReceiveFailed);
            return MOX_FAILED;
        }
        if (length == 1 && IsErAnswer(reply)) {
            Report(kReportErAnswer);
            return MOX_FAILED;
        }
        const uint8_t byte = reply[length++];
        if (byte == kHaCr || length == kHaMaxReplyLength) {
            *length_out = length;
            return MOX_DONE;
        }
    }
}

ResultCode HaReadOnce(const ChannelRecord* channel, const ReadBlock* block) {
    uint8_t frame[kHaFrameLength];
    if (HaBuildRequest(block->type, block->address, frame) != HaBuildResult::kOk) return MOX_REFUSED;
    return ExchangeFrame(channel, block, frame);
}

ResultCode ReadMoxSC(MoxRequest* request) {
    const auto* block = static_cast<const ReadBlock*>(request->params);
    if (block->type != MOX_TYPE_S && block->type != MOX_TYPE_C) return MOX_REFUSED;
    return ReadWithRetries(request);
}

ResultCode ReadMoxAny(MoxRequest* request) { return ReadWithRetries(request); }

}  // namespace kenelec
