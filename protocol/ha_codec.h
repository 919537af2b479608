// HA frames: the 8-byte request, the reply's checksum test and the numbers
// of an accepted reply. Pure functions over caller-owned bytes.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec {

inline constexpr int32_t kHaFrameLength = 8;
inline constexpr int32_t kHaMaxReplyLength = 40;
inline constexpr uint8_t kHaCr = 0x0D;

// Sum of `count` bytes modulo 256; a count of zero or less reads nothing.
uint8_t HaChecksum(const uint8_t* bytes, int32_t count);

enum class HaBuildResult {
    kOk,
    kUnknownType,      // not "C", "D" or "S"
    kQuotientTooWide,  // the frame quotient is outside 0..999
};

// Fills frame[0..7]; on refusal nothing is written.
HaBuildResult HaBuildRequest(int32_t type, int32_t address, uint8_t* frame);

// True when the two characters before the reply's last byte are the
// checksum of everything before them. Replies under 3 bytes are rejected.
bool HaCheckReply(const uint8_t* reply, int32_t length);

enum class HaExtractResult {
    kStored,       // every number the type needs was present and is stored
    kIncomplete,   // a number is missing: nothing stored
    kUnknownType,  // nothing stored
};

// Reads the numbers of the reply's text (the bytes before its checksum
// characters) into `result`, which is written only when all are present.
HaExtractResult HaExtractValues(int32_t type, const uint8_t* reply, int32_t length,
                                ReadResult* result);

}  // namespace kenelec
