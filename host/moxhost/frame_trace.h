// --trace: every byte on every channel, as frames with the reason each
// rejected attempt failed, on standard error.
#pragma once

#include <memory>
#include <string>

namespace moxhost {

class FrameTrace {
public:
    FrameTrace();
    ~FrameTrace();  // stops the trace: after the channels have closed
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Starts the trace before the driver opens any port; false with the
    // reason when it cannot (or, on Windows, where the driver has none).
    bool Start(std::string* error);

private:
    struct Running;
    std::unique_ptr<Running> running_;
};

}  // namespace moxhost
