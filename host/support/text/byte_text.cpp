/*
 * Formats byte strings for reading: space-separated uppercase hex pairs, a double-quoted form with
 * C-style escapes, and a two-digit hex sum modulo 256, all built with AppendHex.
 */
#include "host/support/text/byte_text.h"

namespace kenelec::host {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string* out, unsigned char byte) {
    // High nibble first: 0x3E gives "3E".
    out->push_back(kHexDigits[byte >> 4]);
    out->push_back(kHexDigits[byte & 0xF]);
}

}  // namespace

std::string HexBytes(std::string_view bytes) {
    std::string hex;
    // Three characters per byte cover each pair and its separator.
    hex.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        // A space goes before every pair but the first, so there is no trailing space.
        if (!hex.empty()) hex.push_back(' ');
        AppendHex(&hex, static_cast<unsigned char>(c));
    }
    return hex;
}

std::string QuotedText(std::string_view bytes) {
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\r': text += "\\r"; break;
            case '\n': text += "\\n"; break;
            case '\t': text += "\\t"; break;
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            default:
                // Only 0x20 through 0x7E pass unchanged; 0x7F becomes \x7F and 0x80 becomes \x80.
                if (byte >= 0x20 && byte < 0x7F) {
                    text.push_back(c);
                } else {
                    text += "\\x";
                    AppendHex(&text, byte);
                }
        }
    }
    return text + "\"";
}

std::string ChecksumText(std::string_view bytes) {
    unsigned char sum = 0;
    // unsigned char arithmetic wraps: ">12" sums 0x3E+0x31+0x32 = 0xA1, and 0xF0+0x20 gives 0x10;
    // no bytes give "00".
    for (const char c : bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    std::string hex;
    AppendHex(&hex, sum);
    return hex;
}

}  // namespace kenelec::host
