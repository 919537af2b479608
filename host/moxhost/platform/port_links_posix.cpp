#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "host/moxhost/platform/port_links.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/support/port_directory.h"
#include "kenelec/mox.h"
#include "kenelec/port_dir.h"

namespace moxhost {
namespace {

constexpr char kNullDeviceName[] = "NUL";

bool IsAbsolute(const std::string& port) { return !port.empty() && port[0] == '/'; }

// What the driver takes as it stands, links or not: the null device, and a
// path that fits the channel record (the port directory plays no part).
bool PassesUnlinked(const std::string& port) {
    return port == kNullDeviceName || (IsAbsolute(port) && port.size() < MOX_PORT_NAME_SIZE);
}

std::string PortDirFromEnvironment() {
    const char* dir = std::getenv(KENELEC_PORT_DIR_VARIABLE);
    return dir != nullptr && dir[0] != '\0' ? dir : KENELEC_DEFAULT_PORT_DIR;
}

class PortLinks {
public:
    bool Prepare(const std::vector<std::string>& ports, bool for_reloads, std::string* error) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!dir_.path().empty()) return true;
        std::string long_name;
        for (const std::string& port : ports) {
            if (port.size() >= MOX_PORT_NAME_SIZE && long_name.empty()) long_name = port;
        }
        if (long_name.empty() && !for_reloads) return true;
        engineer_dir_ = PortDirFromEnvironment();
        if (!dir_.Create("moxhost-ports", &problem_)) {
            problem_ = "moxhost cannot make the directory for its short link to it: " + problem_;
            if (long_name.empty()) return true;
            *error = fmt::format("port '{}' is longer than the driver's {} characters, and {}", long_name,
                                 MOX_PORT_NAME_SIZE - 1, problem_);
            return false;
        }
        AddEmergencyCleanup(dir_.path());
        return true;
    }

    bool DriverName(const std::string& port, std::string* name, std::string* error) {
        std::lock_guard<std::mutex> hold(lock_);
        const bool active = !dir_.path().empty();
        if (PassesUnlinked(port) || (!active && port.size() < MOX_PORT_NAME_SIZE)) {
            *name = port;
            return true;
        }
        if (const auto known = names_.find(port); known != names_.end()) {
            *name = known->second;
            return true;
        }
        if (!active) return Fail(port, problem_.empty() ? "no link directory was made for it" : problem_, error);
        const std::string link = FreeLinkName(port);
        const std::string target = IsAbsolute(port) ? port : AbsoluteEngineerDir() + "/" + port;
        const std::string path = dir_.path() + "/" + link;
        if (symlink(target.c_str(), path.c_str()) != 0) {
            return Fail(port, fmt::format("moxhost cannot link {} to it: {}", path, std::strerror(errno)), error);
        }
        // Links before their directory: an immediate exit removes them in that order.
        AddEmergencyCleanup(path);
        AddEmergencyCleanup(dir_.path());
        problems_.erase(port);
        names_.emplace(port, link);
        taken_.insert(link);
        *name = link;
        return true;
    }

    std::string Problem(const std::string& port) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = problems_.find(port);
        return found == problems_.end() ? "" : found->second;
    }

    std::string DevicePath(const std::string& port) {
        if (port == kNullDeviceName) return "/dev/null";
        if (IsAbsolute(port)) return port;
        std::lock_guard<std::mutex> hold(lock_);
        return (dir_.path().empty() ? PortDirFromEnvironment() : engineer_dir_) + "/" + port;
    }

    void Remove() {
        std::lock_guard<std::mutex> hold(lock_);
        dir_.Remove();
    }

private:
    bool Fail(const std::string& port, const std::string& why, std::string* error) {
        problems_[port] = why;
        *error = why;
        return false;
    }

    // The port's own name where it can be a file of the directory; else
    // link1, link2, ... whichever is free.
    std::string FreeLinkName(const std::string& port) const {
        if (port.size() < MOX_PORT_NAME_SIZE && port.find('/') == std::string::npos && !taken_.contains(port)) {
            return port;
        }
        for (unsigned number = 1;; ++number) {
            std::string name = "link" + std::to_string(number);
            if (!taken_.contains(name)) return name;
        }
    }

    // A relative port directory, as the engineer's working directory saw it.
    std::string AbsoluteEngineerDir() const {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(engineer_dir_, error);
        return error ? engineer_dir_ : absolute.string();
    }

    std::mutex lock_;
    kenelec::host::PortDirectory dir_;  // empty path: no link directory
    std::string engineer_dir_;          // the port directory before the link directory took its place
    std::string problem_;               // why there is no link directory
    std::map<std::string, std::string> names_;     // the engineer's name -> the driver's
    std::set<std::string> taken_;                  // names in the link directory
    std::map<std::string, std::string> problems_;  // ports without the link they need, and why
};

PortLinks& Links() {
    static PortLinks links;
    return links;
}

}  // namespace

std::string PortNameProblem(const std::string& port) { return port.empty() ? "empty port name" : ""; }

bool PreparePortLinks(const std::vector<std::string>& ports, bool for_reloads, std::string* error) {
    return Links().Prepare(ports, for_reloads, error);
}

bool DriverPortName(const std::string& port, std::string* name, std::string* error) {
    return Links().DriverName(port, name, error);
}

std::string PortLinkProblem(const std::string& port) { return Links().Problem(port); }

std::string PortDevicePath(const std::string& port) { return Links().DevicePath(port); }

void RemovePortLinks() { Links().Remove(); }

}  // namespace moxhost
