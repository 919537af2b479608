// A private directory of port links for one program or test: made with
// mkdtemp under $TMPDIR (or /tmp), pointed at by the driver's port directory
// variable while it lives, and removed with everything in it.
#pragma once

#include <optional>
#include <string>

namespace kenelec::host {

class PortDirectory {
public:
    // `prefix` starts the directory's name ("moxhost-sim" gives
    // $TMPDIR/moxhost-sim.XXXXXX). False with a message when it cannot be made.
    bool Create(const std::string& prefix, std::string* error);
    ~PortDirectory();  // removes the directory and restores the variable
    PortDirectory() = default;
    PortDirectory(const PortDirectory&) = delete;
    PortDirectory& operator=(const PortDirectory&) = delete;

    const std::string& path() const { return path_; }
    // "KENELEC_PORT_DIR=<path>", for a child's environment.
    std::string EnvironmentEntry() const;
    // Removes the directory now (also done by the destructor).
    void Remove();

private:
    std::string path_;
    std::optional<std::string> previous_;  // the variable's value before
    bool variable_set_ = false;
};

}  // namespace kenelec::host
