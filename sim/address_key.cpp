/*
 * Turns a four-character address into its frame key: the three leading digits are kept, and the
 * last character, upper-cased, picks the letter.
 */
#include "sim/address_key.h"

namespace moxsim {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> FrameKey(const std::string& address) {
    if (address.size() != 4 || !IsDigit(address[0]) || !IsDigit(address[1]) || !IsDigit(address[2])) {
        return std::nullopt;
    }
    const char last = Upper(address[3]);
    const std::string digits = address.substr(0, 3);
    // So "0121", "012d" and "012D" all give "012D", while "012c" gives "012C".
    if (last == '0' || last == '1' || last == '2' || last == 'D') return digits + 'D';
    if (last == 'C' || last == 'S') return digits + last;
    return std::nullopt;
}

}  // namespace moxsim
