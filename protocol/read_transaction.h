// One read of a PLC address over a channel's port: up to five attempts.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec {

inline constexpr int32_t kHaMaxAttempts = 5;
// Byte wait used when the channel has no positive read time-out of its own.
inline constexpr int32_t kHaFallbackTimeoutTicks = 100;

// Report texts, passed to err as the format with no arguments.
inline constexpr char kReportSendFailed[] = "[ZIZER] Fail to send msg to PLC (rc=104)";
inline constexpr char kReportReceiveFailed[] = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
inline constexpr char kReportErAnswer[] = "[ZIZER] Received ER from PLC (rc=145)";
inline constexpr char kReportBadChecksum[] =
    "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";
inline constexpr char kReportMalformed[] = "[ZIZER] Received malformed reply from PLC (rc=173)";

// Opcodes 5 ("S" and "C" only) and 6 (any type).
ResultCode ReadMoxSC(MoxRequest* request);
ResultCode ReadMoxAny(MoxRequest* request);

// One attempt: 0 when the values are stored, 2 when it failed (reported).
ResultCode HaReadOnce(const ChannelRecord* channel, const ReadBlock* block);
ResultCode HaSendFrame(const ChannelRecord* channel, const uint8_t* frame, int32_t length);
ResultCode HaReceiveReply(const ChannelRecord* channel, uint8_t* reply, int32_t* length_out);

}  // namespace kenelec
