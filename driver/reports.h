// Every text the driver reports through the host's err, with category 32.
#pragma once

#include "kenelec/korvex.h"

namespace kenelec {

inline constexpr char kReportOpenFailedFormat[] = "MOX%s : Fail to open %s";
inline constexpr char kReportChangeFailed[] = "[ZIZER] ChangeMoxParams() open new COM port failed";
inline constexpr char kReportSendFailed[] = "[ZIZER] Fail to send msg to PLC (rc=104)";
inline constexpr char kReportReceiveFailed[] = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
inline constexpr char kReportErAnswer[] = "[ZIZER] Received ER from PLC (rc=145)";
inline constexpr char kReportBadChecksum[] = "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";
inline constexpr char kReportMalformed[] = "[ZIZER] Received malformed reply from PLC (rc=173)";

// A fixed text, passed as the format with no arguments.
inline void Report(const char* text) { err(MOX_REPORT_CATEGORY, text); }

}  // namespace kenelec
