// --trace [FILE]: every byte on every channel, as frames with the read each
// attempt belongs to, how each read ended and the reason each rejected
// attempt failed; on standard error or in FILE, stamped in UTC or local time.
#pragma once

#include <memory>
#include <string>

#include "kenelec/mox.h"

namespace moxhost {

class FrameTrace {
public:
    FrameTrace();
    ~FrameTrace();  // stops the trace: after the channels have closed
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Starts the trace before the driver opens any port, to `path` (empty:
    // standard error); false with the reason when it cannot (or, on
    // Windows, where the driver has none).
    bool Start(const std::string& path, bool local_time, std::string* error);

private:
    struct Running;
    std::unique_ptr<Running> running_;
};

// A channel's read of `address` (as the engineer wrote it) begins, and ends
// with `result`: on the thread that reads, around the driver's request. Told
// to the trace while one runs; nothing otherwise.
void TraceReadStarted(const std::string& address);
void TraceReadEnded(ResultCode result);

}  // namespace moxhost
