// The line settings of a channel as a person reads them, and what they cost
// in time.
#pragma once

#include <string>

#include "host/moxhost/polling/session.h"

namespace moxhost {

// "9600 baud, 7 data bits, even parity, 1 stop bit"
std::string DescribeLine(const LineSettings& line);
// "7E1"
std::string LineShortForm(const LineSettings& line);

// How long one read can take, by the driver's own rules
// (kenelec/line_timing.h): five attempts, each waiting for the answers the
// line still owes before its request goes out.
struct ReadDuration {
    double silent_s;  // a PLC that never answers: each attempt waits out the horizon (two time-outs)
    double worst_s;   // the longest any line can hold a read
};
ReadDuration ReadDurationBounds(const LineSettings& line);

// A character format no UART has (1.5 stop bits need 5 data bits, 2 stop
// bits do not go with 5); empty when the format is possible.
std::string FormatProblem(const LineSettings& line);

}  // namespace moxhost
