/*
 * Parses a four-character point address into its upper-cased text, its kind and its number;
 * anything else returns false and leaves the address unchanged.
 */
#include "host/plant/point_address.h"

namespace plant {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int Digits(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

bool ParsePointAddress(std::string_view text, PointAddress* address) {
    if (text.size() != 4 || !IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[2])) return false;
    const char last = Upper(text[3]);
    if (last == 'C' || last == 'S') {
        *address = {std::string(text.substr(0, 3)) + last, last, Digits(text.substr(0, 3))};
        return true;
    }
    if (last == '0' || last == '1' || last == '2') {
        *address = {std::string(text), 'D', Digits(text)};
        return true;
    }
    return false;
}

}  // namespace plant
