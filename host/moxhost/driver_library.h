// The driver as the host sees it: a library loaded by path, one entry point.
#pragma once

#include <string>

#include "kenelec/mox.h"

namespace moxhost {

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Loads the library and finds MoxMain; on failure `error` says why.
    bool Load(const std::string& path, std::string* error);

    ResultCode Call(MoxRequest* request) const { return entry_(request); }

private:
    void* library_ = nullptr;
    MoxMainFn entry_ = nullptr;
};

// The library built beside moxhost.
std::string DefaultDriverPath();

}  // namespace moxhost
