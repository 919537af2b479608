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

char AddressScratch[kAddressLength + 1];  // the sixth byte stays 0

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

bool CounterOrSet(char kind) { return kind == 'C' || kind == 'S'; }

}  // namespace

HaAddressCheck HaCheckAddressText(const char* text, HaAddressText* decoded) {
    if (!FitsAddressLength(text)) return HaAddressCheck::kTooLong;
    CopyToScratch(text);
    if (!ScratchMatchesCharSets()) return HaAddressCheck::kBadCharacter;
    decoded->kind = AddressScratch[3];
    decoded->group = ScratchDecimal(3);
    decoded->number = ScratchDecimal(CounterOrSet(decoded->kind) ? 3 : 4);
    return HaAddressCheck::kAccepted;
}

int32_t HaAddressType(char kind) {
    if (kind == 'C') return MOX_TYPE_C;
    if (kind == 'S') return MOX_TYPE_S;
    return MOX_TYPE_D;
}

}  // namespace kenelec
