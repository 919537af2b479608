// The PORT[,PORT...] argument of poll.
#pragma once

#include <string>
#include <vector>

namespace moxhost {

// A name moxhost can hand the driver (port_links.h): not empty, and on
// Windows at most the channel record's 11 characters.
bool CheckPortName(const std::string& port, std::string* error);

// Splits at commas. An empty list, an empty name (",", "A,,B"), a name
// CheckPortName refuses or one named twice is an argument error.
bool SplitPortList(const std::string& list, std::vector<std::string>* ports, std::string* error);

}  // namespace moxhost
