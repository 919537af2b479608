/*
 * Turns address texts into the form the driver reads and explains refusals in words.
 * WhyAddressRefused first rules out empty, over-long and short texts, then hands a four-place
 * text, or five places ending in a space, to WhyPlacesRefused. That helper checks the three digits
 * and then the type in the fourth place.
 */
#include "host/moxhost/commands/address_text.h"

#include <algorithm>
#include <cctype>

namespace moxhost {
namespace {

constexpr char kShape[] = "an address is three digits and a type: 0, 1 or 2 for D, C or S (1230, 005C, 012S)";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The four places, once the length and the trailing space are accepted.
std::string WhyPlacesRefused(const std::string& text, bool bit) {
    // The callers guarantee at least four characters, so indexing the first three places and
    // text[3] stays in range.
    if (!std::all_of(text.begin(), text.begin() + 3, IsDigit)) return "the first three places must be digits; " + std::string(kShape);
    const char type = Upper(text[3]);
    if (type == 'D') {
        return "D is never written as a letter: a D address has the digit 0, 1 or 2 in its fourth place (1230)";
    }
    // For a bit address, every text that has three digits and a non-D fourth place ends here.
    if (bit) return "a bit address ends in 0 (1230)";
    if (type != '0' && type != '1' && type != '2' && type != 'C' && type != 'S') {
        return "the fourth place must be 0, 1 or 2 (a D address), C or S";
    }
    // The shape passes every check made here, so the reason the driver gives no result lies beyond
    // the shape.
    return "refused by the driver";
}

}  // namespace

std::string CanonicalAddress(const std::string& text) {
    // Only a five-character text whose fifth character is a space is trimmed ("005c " becomes
    // "005C"); every other length is only upper-cased.
    std::string canonical = text.size() == 5 && text[4] == ' ' ? text.substr(0, 4) : text;
    std::transform(canonical.begin(), canonical.end(), canonical.begin(), Upper);
    return canonical;
}

std::string WhyAddressRefused(const std::string& text, bool bit) {
    if (text.empty()) return "the address is empty; " + std::string(kShape);
    // Five characters are allowed only when the fifth is the trailing space; "1230X" is too long.
    if (text.size() > 5 || (text.size() == 5 && text[4] != ' ')) return "too long; " + std::string(kShape);
    if (text.size() < 4) return "too short; " + std::string(kShape);
    return WhyPlacesRefused(text, bit);
}

}  // namespace moxhost
