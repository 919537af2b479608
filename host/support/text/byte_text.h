// Bytes on a serial line as a person reads them: hexadecimal pairs, the
// same bytes as quoted text with everything unprintable escaped, and the
// checksum a reply's text should carry.
#pragma once

#include <string>
#include <string_view>

namespace kenelec::host {

// "3E 31 32 0D"
std::string HexBytes(std::string_view bytes);

// "\">12\\r\"": printable ASCII as it is; a quote and a backslash escaped;
// CR, LF and tab as \r, \n, \t; every other byte as \xNN.
std::string QuotedText(std::string_view bytes);

// "F8": the checksum an HA reply carries for `bytes`, their sum modulo 256
// in two hexadecimal digits.
std::string ChecksumText(std::string_view bytes);

}  // namespace kenelec::host
