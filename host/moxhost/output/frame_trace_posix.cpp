#include <atomic>
#include <cstdio>
#include <optional>

#include "host/moxhost/output/frame_trace.h"
#include "host/support/reports.h"
#include "host/support/trace_file.h"
#include "host/trace/trace_session.h"

namespace moxhost {
namespace {

// The running trace, for the reads of every channel; set while one runs.
std::atomic<kenelec::host::TraceSession*> g_session{nullptr};

}  // namespace

// The serial layer's records through the session's pipe, the driver's
// reports through a listener on the thread that raised each. The file, if
// one, outlives the session that writes to it.
struct FrameTrace::Running {
    Running(std::FILE* out, bool local_time) : file(out != stderr ? out : nullptr, &std::fclose), session(out, local_time) {}

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
    kenelec::host::TraceSession session;
    std::optional<kenelec::host::ReportListener> listener;
};

FrameTrace::FrameTrace() = default;

FrameTrace::~FrameTrace() {
    if (!running_) return;
    g_session.store(nullptr);
    running_->listener.reset();
    running_->session.Stop();
}

bool FrameTrace::Start(const std::string& path, bool local_time, std::string* error) {
    std::FILE* out = path.empty() ? stderr : kenelec::host::OpenTraceFile(path, error);
    if (out == nullptr) {
        *error = path + ": " + *error;
        return false;
    }
    running_ = std::make_unique<Running>(out, local_time);
    if (!running_->session.Start(error)) {
        running_.reset();
        return false;
    }
    running_->listener.emplace([session = &running_->session](std::string_view text) { session->Report(text); });
    g_session.store(&running_->session);
    return true;
}

void TraceReadStarted(const std::string& address) {
    if (kenelec::host::TraceSession* session = g_session.load()) session->ReadStarted(address);
}

void TraceReadEnded(ResultCode result) {
    if (kenelec::host::TraceSession* session = g_session.load()) session->ReadEnded(result);
}

}  // namespace moxhost
