/*
 * The trace on Windows: Start always fails with its reason, and the two read hooks do nothing.
 */
#include "host/moxhost/output/frame_trace.h"

namespace moxhost {

struct FrameTrace::Running {};

FrameTrace::FrameTrace() = default;
FrameTrace::~FrameTrace() = default;

bool FrameTrace::Start(const std::string&, bool, std::string* error) {
    *error = "--trace needs the POSIX build: the Windows driver keeps no frame trace";
    return false;
}

void TraceReadStarted(const std::string&) {}
void TraceReadEnded(ResultCode) {}

}  // namespace moxhost
