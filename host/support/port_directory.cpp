/*
 * Creates a uniquely named temporary directory with mkdtemp and exports its path in the driver's
 * port directory variable. Remove, or destruction, puts the variable back as it was and deletes
 * the directory tree. Create is called once, before path or EnvironmentEntry give anything useful.
 */
#include "host/support/port_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kenelec/port_dir.h"

namespace kenelec::host {
namespace {

std::string TempRoot() {
    std::error_code error;
    // Falls back to "/tmp" when the library cannot determine a temporary directory.
    const std::filesystem::path root = std::filesystem::temp_directory_path(error);  // $TMPDIR, else /tmp
    return error ? "/tmp" : root.string();
}

}  // namespace

bool PortDirectory::Create(const std::string& prefix, std::string* error) {
    const std::string pattern = TempRoot() + "/" + prefix + ".XXXXXX";
    // mkdtemp rewrites the six X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        *error = "cannot create a directory " + pattern + ": " + std::strerror(errno);
        return false;
    }
    path_ = name.data();
    // The earlier value is kept so Remove can restore it instead of unsetting the variable.
    if (const char* previous = getenv(KENELEC_PORT_DIR_VARIABLE)) previous_ = previous;
    setenv(KENELEC_PORT_DIR_VARIABLE, path_.c_str(), 1);
    variable_set_ = true;
    return true;
}

PortDirectory::~PortDirectory() { Remove(); }

std::string PortDirectory::EnvironmentEntry() const {
    return std::string(KENELEC_PORT_DIR_VARIABLE) + "=" + path_;
}

void PortDirectory::Remove() {
    // The variable is restored only if Create set it, and only once, because variable_set_ is then
    // cleared.
    if (variable_set_) {
        if (previous_) {
            setenv(KENELEC_PORT_DIR_VARIABLE, previous_->c_str(), 1);
        } else {
            unsetenv(KENELEC_PORT_DIR_VARIABLE);
        }
        variable_set_ = false;
    }
    // Empty when Create failed or Remove already ran, which makes a second call do nothing.
    if (path_.empty()) return;
    std::error_code ignored;  // what cannot be removed stays; nothing to do about it here
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace kenelec::host
