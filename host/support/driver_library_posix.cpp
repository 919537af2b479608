/*
 * Loads the driver with dlopen and finds its entry points with dlsym, and picks the default driver
 * path by checking candidate files relative to the running executable's directory, found through
 * /proc/self/exe. Load must succeed before Call is used, and the destructor closes whatever handle
 * Load opened.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "host/support/driver_library.h"

namespace kenelec::host {
namespace {

constexpr char kLibraryName[] = "libkenelec.so";

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    // readlink does not terminate its text, so one byte is kept back and the returned length
    // builds the string; when it fails, "." is used.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string executable(path, static_cast<size_t>(length));
    // Cuts at the last slash: "/opt/k/bin/moxhost" gives "/opt/k/bin".
    return executable.substr(0, executable.rfind('/'));
}

}  // namespace

DriverLibrary::~DriverLibrary() {
    // Unloading closes no port: the host closes its channels before this.
    if (library_ != nullptr) dlclose(library_);
}

bool DriverLibrary::Load(const std::string& path, std::string* error) {
    path_ = path;
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved symbol fails here
    // rather than at a later call.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : "cannot load " + path;
        return false;
    }
    entry_ = reinterpret_cast<MoxMainFn>(dlsym(library_, "MoxMain"));
    if (entry_ == nullptr) {
        *error = path + ": no MoxMain export";
        return false;
    }
    // No check follows: a missing export leaves late_answers_ null, which LateAnswers reports as
    // false.
    late_answers_ = reinterpret_cast<KenelecLateAnswersFn>(dlsym(library_, KENELEC_LATE_ANSWERS_SYMBOL));
    return true;
}

std::string DefaultDriverPath() {
    const std::string directory = ExecutableDirectory();
    const std::string candidates[] = {
        directory + "/" + kLibraryName,
        directory + "/" KENELEC_LIBDIR_FROM_BINDIR "/" + kLibraryName,
    };
    for (const std::string& candidate : candidates) {
        // The first existing candidate wins, normalised so a "bin/../lib" path collapses; when
        // none exists, the build's driver path is returned without a check.
        if (access(candidate.c_str(), F_OK) == 0) return std::filesystem::path(candidate).lexically_normal().string();
    }
    return KENELEC_BUILD_DRIVER;
}

}  // namespace kenelec::host
