/*
 * Loads the driver with dlopen and resolves its MoxMain entry point; the destructor unloads the
 * library.
 */
#include <dlfcn.h>

#include "host/moxhost/driver_library.h"

namespace moxhost {

DriverLibrary::~DriverLibrary() {
    // Unloading closes no port: the host closes its channels before this.
    if (library_ != nullptr) dlclose(library_);
}

bool DriverLibrary::Load(const std::string& path, std::string* error) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here, not on the first
    // call; RTLD_LOCAL keeps the driver's symbols from later libraries.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : "cannot load " + path;
        return false;
    }
    // If this fails the library stays loaded until destruction and entry_ stays null, so Call must
    // not be used.
    entry_ = reinterpret_cast<MoxMainFn>(dlsym(library_, "MoxMain"));
    if (entry_ == nullptr) {
        *error = path + ": no MoxMain export";
        return false;
    }
    return true;
}

std::string DefaultDriverPath() { return KENELEC_DEFAULT_DRIVER; }

}  // namespace moxhost
