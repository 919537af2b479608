/*
 * Shows each failed attempt of the read running on a thread as a progress line. Begin records the
 * read in thread-local state, the listener (built only when wanted) calls Hear for each driver
 * report, and End clears the line.
 */
#include "host/moxhost/polling/read_progress.h"

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/platform/terminal.h"
#include "host/moxhost/polling/report_kinds.h"

namespace moxhost {
namespace {

constexpr int kAttempts = 5;

struct ReadInProgress {
    const std::string* port = nullptr;
    const std::string* address = nullptr;
    int failed_attempts = 0;
};

thread_local ReadInProgress t_read;

void Hear(std::string_view report) {
    if (t_read.port == nullptr) return;  // a report outside a read (an open): shown elsewhere
    // The first report shows "attempt 2 of 5"; the fifth shows nothing, as no attempt follows.
    ++t_read.failed_attempts;
    if (t_read.failed_attempts >= kAttempts) return;  // the read's own line says the rest
    ShowProgress(fmt::format("{} {}: {}, attempt {} of {}", *t_read.port, *t_read.address,
                             KindName(KindOfReport(report)), t_read.failed_attempts + 1, kAttempts));
}

}  // namespace

ReadProgress::ReadProgress(bool wanted) {
    if (wanted && StandardErrorIsTerminal()) listener_ = std::make_unique<kenelec::host::ReportListener>(Hear);
}

ReadProgress::~ReadProgress() = default;

// Only pointers are kept, so both strings must outlive the read until End.
void ReadProgress::Begin(const std::string& port, const std::string& address) { t_read = {&port, &address, 0}; }

void ReadProgress::End() {
    if (t_read.failed_attempts > 0) ClearProgress();
    t_read = {};
}

}  // namespace moxhost
