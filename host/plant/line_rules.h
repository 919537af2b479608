// What a channel's line settings may be: speeds a 16-bit baud word can name
// and the serial layer can set, parity names as moxhost takes them, stop bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/plant/plant.h"

namespace plant {

bool IsLineSpeed(uint32_t baud);
std::string LineSpeedList();  // "50, 75, ..., 57600"

// "none", "odd", "even", "mark", "space" or their first letters, any case.
bool ParseParity(std::string_view text, Parity* parity);
// 1, 1.5 or 2.
bool ParseStopBits(double count, StopBits* stop_bits);
// A UART takes 1.5 stop bits only with 5 data bits, and 2 only with more.
bool StopBitsFit(StopBits stop_bits, uint16_t data_bits);

}  // namespace plant
