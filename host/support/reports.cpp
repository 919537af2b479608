/*
 * Takes korvex's held reports and fans its single report callback out to every live
 * ReportListener. The callback is registered when the first listener appears and cleared when the
 * last one goes, and one mutex guards the listener list for both.
 */
#include "host/support/reports.h"

#include <algorithm>
#include <mutex>

#include "host/korvex/korvex_reports.h"

namespace kenelec::host {
namespace {

using Hear = std::function<void(std::string_view)>;

// Every live listener hears every report: a progress line and a frame trace
// can listen at once.
std::mutex g_listeners_lock;
std::vector<const Hear*> g_listeners;

void TellListeners(void*, int32_t, const char* text) {
    std::lock_guard<std::mutex> hold(g_listeners_lock);
    // Listeners are called with the lock held, so a listener must not create or destroy a
    // ReportListener.
    for (const Hear* hear : g_listeners) (*hear)(text);
}

}  // namespace

std::vector<std::string> TakeReports(ReportsOf whose) {
    // Chooses between taking reports raised on the calling thread and taking those of any thread.
    const auto take = whose == ReportsOf::kThisThread ? korvex_take_own_report : korvex_take_report;
    std::vector<std::string> reports;
    char text[KORVEX_REPORT_SIZE];
    while (take(text, sizeof text, nullptr) >= 0) reports.emplace_back(text);
    return reports;
}

ReportListener::ReportListener(std::function<void(std::string_view)> hear) : hear_(std::move(hear)) {
    std::lock_guard<std::mutex> hold(g_listeners_lock);
    if (g_listeners.empty()) korvex_set_report_callback(TellListeners, nullptr);
    // The address of hear_ is stored, and it stays valid while the listener lives because the
    // class cannot be copied.
    g_listeners.push_back(&hear_);
}

ReportListener::~ReportListener() {
    std::lock_guard<std::mutex> hold(g_listeners_lock);
    g_listeners.erase(std::remove(g_listeners.begin(), g_listeners.end(), &hear_), g_listeners.end());
    if (g_listeners.empty()) korvex_set_report_callback(nullptr, nullptr);
}

}  // namespace kenelec::host
