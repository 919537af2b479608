// PLC address texts: three digits, then 0, 1, 2, C or S, then nothing or one
// space. Each parse works on its own copy of the text: parses may overlap.
#pragma once

#include <cstdint>

namespace kenelec {

enum class HaAddressCheck {
    kAccepted,
    kTooLong,       // six characters or more
    kBadCharacter,  // a position holds a character outside its set
};

struct HaAddressText {
    int32_t group = 0;   // the first three digits
    int32_t number = 0;  // three digits for C and S, four for a D address
    char kind = 0;       // the fourth character, upper-cased: 0, 1, 2, C or S
};

HaAddressCheck HaCheckAddressText(const char* text, HaAddressText* decoded);

// The type code (MOX_TYPE_*) a word address of this kind reads as.
int32_t HaAddressType(char kind);

}  // namespace kenelec
