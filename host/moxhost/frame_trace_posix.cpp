#include <cstdio>
#include <optional>

#include "host/moxhost/frame_trace.h"
#include "host/support/reports.h"
#include "host/trace/trace_session.h"

namespace moxhost {

// The serial layer's records through the session's pipe, the driver's
// reports through a listener on the thread that raised each.
struct FrameTrace::Running {
    kenelec::host::TraceSession session{stderr};
    std::optional<kenelec::host::ReportListener> listener;
};

FrameTrace::FrameTrace() = default;

FrameTrace::~FrameTrace() {
    if (!running_) return;
    running_->listener.reset();
    running_->session.Stop();
}

bool FrameTrace::Start(std::string* error) {
    running_ = std::make_unique<Running>();
    if (!running_->session.Start(error)) {
        running_.reset();
        return false;
    }
    running_->listener.emplace([session = &running_->session](std::string_view text) { session->Report(text); });
    return true;
}

}  // namespace moxhost
