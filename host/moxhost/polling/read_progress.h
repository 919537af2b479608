// A silent PLC costs five time-outs per read. On a terminal, each failed
// attempt shows as it happens ("COM8 005C: no answer, attempt 2 of 5"), so
// moxhost never looks frozen. The driver's reports arrive through the
// korvex stand-in while its request runs, on the reading thread.
#pragma once

#include <memory>
#include <string>

#include "host/support/reports.h"

namespace moxhost {

class ReadProgress {
public:
    // Listens only when standard error is a terminal and `wanted`.
    explicit ReadProgress(bool wanted);
    ~ReadProgress();
    ReadProgress(const ReadProgress&) = delete;
    ReadProgress& operator=(const ReadProgress&) = delete;

    // The read this thread starts now: its failed attempts count until End.
    static void Begin(const std::string& port, const std::string& address);
    // The read is over: the progress line is blanked if it showed.
    static void End();

private:
    std::unique_ptr<kenelec::host::ReportListener> listener_;
};

}  // namespace moxhost
