// LineParams and line_flags onto termios and the modem-control lines.
#pragma once

#include <termios.h>

#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec::posix {

// The termios speed constant for a rate in bits per second; false when the
// rate has no standard constant.
bool BaudConstant(uint32_t baud, speed_t* speed);

// Raw mode with the line's speed, character format and parity; false when
// a value has no termios equivalent (the caller's "settings refused").
bool ApplyLineParams(const LineParams& params, uint16_t line_flags, termios* tio);

// DTR and RTS levels; errors are ignored, as a pseudo-terminal has no lines.
void ApplyModemLines(int fd, uint16_t line_flags);

}  // namespace kenelec::posix
