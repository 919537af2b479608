/*
 * Splits the comma-separated port argument, refusing empty and repeated names before the
 * platform's own name check.
 */
#include "host/moxhost/commands/port_list.h"

#include <algorithm>

#include "host/moxhost/platform/port_links.h"

namespace moxhost {
namespace {

bool CheckListedName(const std::string& port, const std::vector<std::string>& earlier, const std::string& list,
                     std::string* error) {
    if (port.empty()) {
        *error = "empty port name in '" + list + "'";
        return false;
    }
    // Names are compared exactly, so "COM8" and "com8" are not treated as the same port here.
    if (std::find(earlier.begin(), earlier.end(), port) != earlier.end()) {
        *error = "port '" + port + "' is named twice (a port opens for one channel only)";
        return false;
    }
    return CheckPortName(port, error);
}

}  // namespace

bool CheckPortName(const std::string& port, std::string* error) {
    *error = PortNameProblem(port);
    return error->empty();
}

bool SplitPortList(const std::string& list, std::vector<std::string>* ports, std::string* error) {
    error->clear();
    ports->clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // "A,B" yields "A" then "B"; "A," yields an empty second name and fails; an empty list
        // fails on its first, empty, name.
        const std::string port = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!CheckListedName(port, *ports, list, error)) return false;
        ports->push_back(port);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace moxhost
