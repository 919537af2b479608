// The values in mbpoll's output, by reference: its "[3]: \t100000" lines.
#pragma once

#include <map>
#include <regex>
#include <string>

namespace kenelec::testing {

inline std::map<int, long long> MbpollValues(const std::string& output) {
    std::map<int, long long> values;
    const std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        values[std::stoi((*it)[1])] = std::stoll((*it)[2]);
    }
    return values;
}

}  // namespace kenelec::testing
