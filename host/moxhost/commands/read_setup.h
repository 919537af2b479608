// What read and poll do before the first open: the address texts decoded,
// the line settings checked, and the settings in use told on standard error
// (as mbpoll does), with how long one read can take.
#pragma once

#include <string>
#include <vector>

#include "host/moxhost/polling/session.h"

namespace moxhost {

// Decodes every text with opcode 3; false with a message saying why the
// first bad one was refused.
bool DecodeAddresses(const Driver& driver, const std::vector<std::string>& texts, std::vector<Address>* addresses,
                     std::string* error);

// False (after saying why) for a character format no line can have.
bool CheckLineFormat(const LineSettings& line);

// Refuses moxhost's own terminal; false after saying why.
bool CheckPortsUsable(const std::vector<std::string>& ports);

// "moxhost: COM8: 9600 baud, 7 data bits, even parity, 1 stop bit, time-out
// 1000 ms per byte" and the read's duration; also what Ctrl-C will say.
void TellSettings(const std::string& where, const LineSettings& line, bool quiet);

}  // namespace moxhost
