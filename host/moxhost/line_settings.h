// The line settings of a channel as a person reads them, and what they cost
// in time.
#pragma once

#include <string>

#include "host/moxhost/session.h"

namespace moxhost {

// "9600 baud, 7 data bits, even parity, 1 stop bit"
std::string DescribeLine(const LineSettings& line);
// "7E1"
std::string LineShortForm(const LineSettings& line);

// How long one read can take: five attempts, each a request frame and its
// byte waits, then the driver's wait for a quiet line after a failed read
// (up to one more read time-out).
struct ReadDuration {
    double silent_s;  // a PLC that never answers: one time-out per attempt
    double worst_s;   // a PLC that sends a byte just before each time-out, 40 per attempt
};
ReadDuration ReadDurationBounds(const LineSettings& line);

// A character format no UART has (1.5 stop bits need 5 data bits, 2 stop
// bits do not go with 5); empty when the format is possible.
std::string FormatProblem(const LineSettings& line);

}  // namespace moxhost
