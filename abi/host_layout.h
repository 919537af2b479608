// The records shared with the host, as the host's 32-bit Windows build lays
// them out: every record's size and every field's offset, in bytes. The
// driver must match this table byte for byte on a target with 4-byte
// pointers; host_layout_check.cpp holds such builds to it at compile time and
// tests/host_layout_test.cpp checks it in the test runs.
//
// RECORD(type, size, pointers)   pointers: kHoldsPointers when pointer width
//                                moves the record's later fields on 64-bit
//                                targets, else kNoPointers
// FIELD(type, field, offset)     in declaration order, covering the record
#pragma once

#include <cstddef>
#include <string_view>

#include "kenelec/mox.h"

#define KENELEC_HOST_LAYOUT(RECORD, FIELD)            \
    RECORD(MoxRequest, 20, kHoldsPointers)            \
    FIELD(MoxRequest, channel, 0)                     \
    FIELD(MoxRequest, opcode, 4)                      \
    FIELD(MoxRequest, host_word_a, 8)                 \
    FIELD(MoxRequest, host_word_b, 12)                \
    FIELD(MoxRequest, params, 16)                     \
    RECORD(ChannelRecord, 36, kNoPointers)            \
    FIELD(ChannelRecord, timeout_ticks, 0)            \
    FIELD(ChannelRecord, port, 4)                     \
    FIELD(ChannelRecord, active, 8)                   \
    FIELD(ChannelRecord, settings, 12)                \
    FIELD(ChannelRecord, reserved, 34)                \
    RECORD(PortSettings, 22, kNoPointers)             \
    FIELD(PortSettings, name, 0)                      \
    FIELD(PortSettings, line_params, 12)              \
    FIELD(PortSettings, line_flags, 20)               \
    RECORD(LineParams, 8, kNoPointers)                \
    FIELD(LineParams, baud, 0)                        \
    FIELD(LineParams, data_bits, 2)                   \
    FIELD(LineParams, stop_bits, 4)                   \
    FIELD(LineParams, parity, 6)                      \
    RECORD(OpenBlock, 28, kNoPointers)                \
    FIELD(OpenBlock, name, 0)                         \
    FIELD(OpenBlock, enabled, 12)                     \
    FIELD(OpenBlock, timeout_ticks, 16)               \
    FIELD(OpenBlock, line_params, 20)                 \
    RECORD(ChangeBlock, 24, kNoPointers)              \
    FIELD(ChangeBlock, name, 0)                       \
    FIELD(ChangeBlock, line_params, 16)               \
    RECORD(DriverInfo, 32, kHoldsPointers)            \
    FIELD(DriverInfo, version, 0)                     \
    FIELD(DriverInfo, name, 4)                        \
    FIELD(DriverInfo, banner, 8)                      \
    FIELD(DriverInfo, channel_size, 12)               \
    FIELD(DriverInfo, flag_a, 16)                     \
    FIELD(DriverInfo, host_word_a, 20)                \
    FIELD(DriverInfo, host_word_b, 24)                \
    FIELD(DriverInfo, flag_b, 28)                     \
    RECORD(AddressBlock, 36, kHoldsPointers)          \
    FIELD(AddressBlock, text, 0)                      \
    FIELD(AddressBlock, host_word, 4)                 \
    FIELD(AddressBlock, word_kind, 8)                 \
    FIELD(AddressBlock, bit_kind, 12)                 \
    FIELD(AddressBlock, group, 16)                    \
    FIELD(AddressBlock, type, 20)                     \
    FIELD(AddressBlock, number, 24)                   \
    FIELD(AddressBlock, preset_a, 28)                 \
    FIELD(AddressBlock, preset_b, 32)                 \
    RECORD(ReadResult, 12, kNoPointers)               \
    FIELD(ReadResult, word0, 0)                       \
    FIELD(ReadResult, word1, 4)                       \
    FIELD(ReadResult, word2, 8)                       \
    RECORD(ReadBlock, 44, kHoldsPointers)             \
    FIELD(ReadBlock, host_words_a, 0)                 \
    FIELD(ReadBlock, type, 12)                        \
    FIELD(ReadBlock, address, 16)                     \
    FIELD(ReadBlock, host_words_b, 20)                \
    FIELD(ReadBlock, result, 40)

namespace kenelec::host_layout {

enum Pointers { kNoPointers, kHoldsPointers };

// The host's figure beside this build's own.
struct Record {
    std::string_view name;
    std::size_t host_size;
    std::size_t size;
    Pointers pointers;
};

struct Field {
    std::string_view record;
    std::string_view name;
    std::size_t host_offset;
    std::size_t offset;
    std::size_t size;
};

#define KENELEC_LAYOUT_RECORD(type, host_size, pointers) Record{#type, host_size, sizeof(type), pointers},
#define KENELEC_LAYOUT_FIELD(type, field, host_offset) \
    Field{#type, #field, host_offset, offsetof(type, field), sizeof(type::field)},
#define KENELEC_LAYOUT_SKIP(...)

inline constexpr Record kRecords[] = {KENELEC_HOST_LAYOUT(KENELEC_LAYOUT_RECORD, KENELEC_LAYOUT_SKIP)};
inline constexpr Field kFields[] = {KENELEC_HOST_LAYOUT(KENELEC_LAYOUT_SKIP, KENELEC_LAYOUT_FIELD)};

#undef KENELEC_LAYOUT_RECORD
#undef KENELEC_LAYOUT_FIELD
#undef KENELEC_LAYOUT_SKIP

// With 4-byte pointers every record must match the host's; elsewhere only
// the records without pointers can.
constexpr bool HostLayoutApplies(Pointers pointers) { return sizeof(void*) == 4 || pointers == kNoPointers; }

}  // namespace kenelec::host_layout
