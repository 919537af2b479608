// A read's numbers in the PLC's reply order, from the words the driver
// filled. The driver leaves a D value's first number in word2, the second in
// word0 and the third in word1; a C or S value is one number, in word0.
#pragma once

#include <array>
#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec::host {

// `type` is the address's type letter (MOX_TYPE_C, MOX_TYPE_D, MOX_TYPE_S);
// the numbers a type does not have are 0.
constexpr std::array<uint32_t, 3> ReplyOrder(int32_t type, const ReadResult& words) {
    if (type == MOX_TYPE_D) return {words.word2, words.word0, words.word1};
    return {words.word0, 0, 0};
}

}  // namespace kenelec::host
