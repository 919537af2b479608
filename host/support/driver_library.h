// The driver as a host sees it: a library loaded by path, one entry point.
#pragma once

#include <string>

#include "kenelec/late_answers.h"
#include "kenelec/mox.h"

namespace kenelec::host {

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Loads the library and finds MoxMain; on failure `error` says why.
    bool Load(const std::string& path, std::string* error);

    ResultCode Call(MoxRequest* request) const { return entry_(request); }
    // The late answers the driver discarded on `port` since it opened
    // (kenelec/late_answers.h), asked on the thread that reads the port,
    // between its reads. False where the driver has no such export (the
    // Windows driver) or does not know the port.
    bool LateAnswers(MoxPortHandle port, KenelecLateAnswerCounts* out) const {
        return late_answers_ != nullptr && late_answers_(port, out) == 1;
    }
    const std::string& path() const { return path_; }

private:
    void* library_ = nullptr;
    MoxMainFn entry_ = nullptr;
    KenelecLateAnswersFn late_answers_ = nullptr;  // optional
    std::string path_;
};

// The driver a program loads when it is given none: the first that exists
// of the library beside the program, in the library directory next to the
// program's (an installed tree), and the one this build made.
std::string DefaultDriverPath();

}  // namespace kenelec::host
