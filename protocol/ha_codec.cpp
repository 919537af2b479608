// HA request frames, reply checksum test and value scanner.
#include "protocol/ha_codec.h"

#include <cstddef>

namespace kenelec {
namespace {

// Indexed by a nibble from 0 to 15, so these 16 characters cover every value WriteHexByte can
// pass.
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint8_t kFrameStart = '>';
// The request carries the quotient as three decimal characters, so 999 is the widest it can hold.
constexpr int32_t kMaxQuotient = 999;

// Per type: the frame's letter, the divisor that turns an address into the frame's quotient, and
// how many numbers its reply carries.
struct TypeTraits {
    char letter;
    int32_t divisor;
    int32_t numbers;  // numbers a reply carries
};

bool LookUpType(int32_t type, TypeTraits* traits) {
    switch (type) {
        // C and S addresses go out as they are and answer one number; a D address goes out divided
        // by 10 and answers three.
        case MOX_TYPE_C: *traits = {'C', 1, 1}; return true;
        case MOX_TYPE_S: *traits = {'S', 1, 1}; return true;
        case MOX_TYPE_D: *traits = {'D', 10, 3}; return true;
        default: return false;
    }
}

// Upper-case hex, high nibble first: 0xDA becomes 'D' then 'A'.
void WriteHexByte(uint8_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(kHexDigits[value >> 4]);
    out[1] = static_cast<uint8_t>(kHexDigits[value & 0x0F]);
}

// A bounded cursor over the reply text: never reads at or past `end`.
class TextScanner {
public:
    TextScanner(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

    // Optional white space, optional sign, one or more digits, value modulo 2^32.
    bool ReadNumber(uint32_t* value) {
        while (at_ < end_ && IsSpace(*at_)) ++at_;
        bool negative = false;
        if (at_ < end_ && (*at_ == '+' || *at_ == '-')) negative = *at_++ == '-';
        // A sign with no digit after it is refused.
        if (at_ == end_ || !IsDigit(*at_)) return false;
        uint32_t v = 0;
        while (at_ < end_ && IsDigit(*at_)) v = v * 10u + static_cast<uint32_t>(*at_++ - '0');
        *value = negative ? 0u - v : v;
        return true;
    }

    bool ReadComma() {
        if (at_ == end_ || *at_ != ',') return false;
        ++at_;
        return true;
    }

private:
    static bool IsSpace(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
    static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

    const uint8_t* at_;
    const uint8_t* end_;
};

// Reads up to `wanted` numbers, each but the last followed by ",".
int32_t ScanNumbers(const uint8_t* text, int32_t text_length, uint32_t* numbers, int32_t wanted) {
    TextScanner scanner(text, text + text_length);
    int32_t found = 0;
    // Stops at the first missing number or the first number without a comma after it: "1,2" with
    // three wanted gives 2. After the last wanted number no comma is needed.
    while (found < wanted && scanner.ReadNumber(&numbers[found])) {
        ++found;
        if (!scanner.ReadComma()) break;
    }
    return found;
}

}  // namespace

uint8_t HaChecksum(const uint8_t* bytes, int32_t count) {
    uint8_t sum = 0;
    // Wraps modulo 256 at each addition.
    for (int32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

HaBuildResult HaBuildRequest(int32_t type, int32_t address, uint8_t* frame) {
    TypeTraits traits{};
    if (!LookUpType(type, &traits)) return HaBuildResult::kUnknownType;
    // Integer division: D address 1234 gives quotient 123. A C or S address above 999 or below 0
    // is refused before any frame byte is written.
    const int32_t quotient = address / traits.divisor;
    if (quotient < 0 || quotient > kMaxQuotient) return HaBuildResult::kQuotientTooWide;

    frame[0] = kFrameStart;
    frame[1] = static_cast<uint8_t>('0' + quotient / 100);
    frame[2] = static_cast<uint8_t>('0' + quotient / 10 % 10);
    frame[3] = static_cast<uint8_t>('0' + quotient % 10);
    frame[4] = static_cast<uint8_t>(traits.letter);
    // The checksum covers the four characters after '>': for ">123D" it is 0x31+0x32+0x33+0x44 =
    // 0xDA, so the frame reads ">123DDA" and CR.
    WriteHexByte(HaChecksum(frame + 1, 4), frame + 5);
    frame[7] = kHaCr;
    return HaBuildResult::kOk;
}

bool HaCheckReply(const uint8_t* reply, int32_t length) {
    if (length < 3) return false;
    // The last three bytes are the two checksum characters and a terminator that is not tested
    // here; everything before them is summed.
    const int32_t text_length = length - 3;
    uint8_t expected[2];
    WriteHexByte(HaChecksum(reply, text_length), expected);
    return reply[text_length] == expected[0] && reply[text_length + 1] == expected[1];
}

HaExtractResult HaExtractValues(int32_t type, const uint8_t* reply, int32_t length,
                                ReadResult* result) {
    TypeTraits traits{};
    if (!LookUpType(type, &traits)) return HaExtractResult::kUnknownType;
    // A reply under 3 bytes scans nothing, so every type reports kIncomplete.
    const int32_t text_length = length >= 3 ? length - 3 : 0;
    uint32_t numbers[3] = {};
    if (ScanNumbers(reply, text_length, numbers, traits.numbers) < traits.numbers) {
        return HaExtractResult::kIncomplete;
    }
    if (traits.numbers == 1) {
        // A C or S value keeps only its low 16 bits: a reply of -1 stores 0xFFFF.
        result->word0 = numbers[0] & 0xFFFFu;
    } else {
        // A D reply lists word2 first: "5,6,7" stores word0 = 6, word1 = 7, word2 = 5.
        result->word0 = numbers[1];
        result->word1 = numbers[2];
        result->word2 = numbers[0];
    }
    return HaExtractResult::kStored;
}

}  // namespace kenelec
