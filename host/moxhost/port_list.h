// The PORT[,PORT...] argument of poll.
#pragma once

#include <string>
#include <vector>

namespace moxhost {

// A name that fits the channel record (at most 11 characters, not empty).
bool CheckPortName(const std::string& port, std::string* error);

// Splits at commas. An empty list, an empty name (",", "A,,B"), a name too
// long for the channel record or one named twice is an argument error.
bool SplitPortList(const std::string& list, std::vector<std::string>* ports, std::string* error);

}  // namespace moxhost
