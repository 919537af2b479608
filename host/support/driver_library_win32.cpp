#include <windows.h>

#include "host/support/driver_library.h"

namespace kenelec::host {

DriverLibrary::~DriverLibrary() {
    if (library_ != nullptr) FreeLibrary(static_cast<HMODULE>(library_));
}

bool DriverLibrary::Load(const std::string& path, std::string* error) {
    path_ = path;
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    library_ = module;
    entry_ = reinterpret_cast<MoxMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "MoxMain")));
    if (entry_ == nullptr) {
        *error = path + ": no MoxMain export";
        return false;
    }
    // Absent from the Windows driver: a tool then tells no late answers.
    late_answers_ = reinterpret_cast<KenelecLateAnswersFn>(
        reinterpret_cast<void*>(GetProcAddress(module, KENELEC_LATE_ANSWERS_SYMBOL)));
    return true;
}

// Windows looks beside the program first.
std::string DefaultDriverPath() { return "KENELEC.DLL"; }

}  // namespace kenelec::host
