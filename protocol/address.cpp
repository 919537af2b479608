// Address texts: five positions, each with its own set of allowed characters.
//
// The scratch text and the mode flag are process-wide, as the host expects:
// requests of opcodes 3 and 4 must not overlap.
#include <cstddef>
#include <cstdint>

#include "protocol/address.h"

namespace kenelec {
namespace {

constexpr std::size_t kAddressLength = 5;
constexpr int32_t kWordKind = 5;
constexpr int32_t kBitKind = 3;
constexpr int32_t kPresetA = 255;
constexpr int32_t kPresetB = 32;

constexpr const char* kAddressCharSets[kAddressLength] = {
    "1234567890", "0123456789", "0123456789", "012SC", " ",
};

char AddressScratch[kAddressLength + 1];  // the sixth byte stays 0
unsigned char BitModeFlag;

bool InSet(char c, const char* set) {
    for (; *set != '\0'; ++set) {
        if (*set == c) return true;
    }
    return false;
}

// Bytes 0x61..0x7F lose 0x20; bytes from 0x80 (negative as signed char) stay.
char UpperCase(char c) {
    return static_cast<signed char>(c) >= 0x61 ? static_cast<char>(c - 0x20) : c;
}

// Length test without reading past the sixth byte.
bool FitsAddressLength(const char* text) {
    for (std::size_t i = 0; i <= kAddressLength; ++i) {
        if (text[i] == '\0') return true;
    }
    return false;
}

void CopyToScratch(const char* text) {
    std::size_t i = 0;
    for (; text[i] != '\0'; ++i) AddressScratch[i] = UpperCase(text[i]);
    for (; i < kAddressLength; ++i) AddressScratch[i] = ' ';
}

bool ScratchMatchesCharSets() {
    for (std::size_t i = 0; i < kAddressLength; ++i) {
        if (!InSet(AddressScratch[i], kAddressCharSets[i])) return false;
    }
    return true;
}

// The checked digits of the first `width` scratch positions as a number.
int32_t ScratchDecimal(std::size_t width) {
    int32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 10 + (AddressScratch[i] - '0');
    return value;
}

ResultCode ParseAddress(MoxRequest* request) {
    auto* block = static_cast<AddressBlock*>(request->params);
    if (block->text == nullptr) return MOX_REFUSED;
    if (!FitsAddressLength(block->text)) return MOX_REFUSED;
    CopyToScratch(block->text);
    if (!ScratchMatchesCharSets()) return MOX_REFUSED;

    block->group = ScratchDecimal(3);
    block->preset_a = kPresetA;
    block->preset_b = kPresetB;
    const bool bit_mode = BitModeFlag != 0;
    if (!bit_mode && block->word_kind != kWordKind) return MOX_REFUSED;

    const char kind = AddressScratch[3];
    const bool counter_or_set = kind == 'C' || kind == 'S';
    block->number = ScratchDecimal(counter_or_set ? 3 : 4);

    if (bit_mode) {
        if (kind != '0') return MOX_REFUSED;
        block->type = MOX_TYPE_D;
        return MOX_DONE;
    }
    block->type = kind == 'C' ? MOX_TYPE_C : kind == 'S' ? MOX_TYPE_S : MOX_TYPE_D;
    return MOX_DONE;
}

}  // namespace

ResultCode ParseMoxAddress(MoxRequest* request) { return ParseAddress(request); }

ResultCode ParseMoxBitAddress(MoxRequest* request) {
    BitModeFlag = 1;
    const ResultCode parsed = ParseAddress(request);
    BitModeFlag = 0;
    if (parsed != MOX_DONE) return parsed;
    const auto* block = static_cast<const AddressBlock*>(request->params);
    return block->bit_kind == kBitKind ? MOX_DONE : MOX_REFUSED;
}

}  // namespace kenelec
