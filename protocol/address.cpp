// Address texts: five positions, each with its own set of allowed characters.
#include "protocol/address.h"

#include <cstddef>

#include "kenelec/mox.h"

namespace kenelec {
namespace {

constexpr std::size_t kAddressLength = 5;

constexpr const char* kAddressCharSets[kAddressLength] = {
    "1234567890", "0123456789", "0123456789", "012SC", " ",
};

// The text upper-cased and padded with spaces to five positions: each parse
// has its own, so parses on different threads never meet.
using Scratch = char[kAddressLength];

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

void CopyToScratch(const char* text, Scratch& scratch) {
    std::size_t i = 0;
    for (; text[i] != '\0'; ++i) scratch[i] = UpperCase(text[i]);
    for (; i < kAddressLength; ++i) scratch[i] = ' ';
}

bool ScratchMatchesCharSets(const Scratch& scratch) {
    for (std::size_t i = 0; i < kAddressLength; ++i) {
        if (!InSet(scratch[i], kAddressCharSets[i])) return false;
    }
    return true;
}

// The checked digits of the first `width` scratch positions as a number.
int32_t ScratchDecimal(const Scratch& scratch, std::size_t width) {
    int32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 10 + (scratch[i] - '0');
    return value;
}

bool CounterOrSet(char kind) { return kind == 'C' || kind == 'S'; }

}  // namespace

HaAddressCheck HaCheckAddressText(const char* text, HaAddressText* decoded) {
    if (!FitsAddressLength(text)) return HaAddressCheck::kTooLong;
    Scratch scratch;
    CopyToScratch(text, scratch);
    if (!ScratchMatchesCharSets(scratch)) return HaAddressCheck::kBadCharacter;
    decoded->kind = scratch[3];
    decoded->group = ScratchDecimal(scratch, 3);
    decoded->number = ScratchDecimal(scratch, CounterOrSet(decoded->kind) ? 3 : 4);
    return HaAddressCheck::kAccepted;
}

int32_t HaAddressType(char kind) {
    if (kind == 'C') return MOX_TYPE_C;
    if (kind == 'S') return MOX_TYPE_S;
    return MOX_TYPE_D;
}

}  // namespace kenelec
