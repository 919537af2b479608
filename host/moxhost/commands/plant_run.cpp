/*
 * Wraps a running PlantSession with service-manager notices, a watchdog pinger and an optional
 * summary line in the event log. The constructor must run before anything is logged. Started must
 * be called once the session runs, because it stores the session pointer that Figures, the pinger
 * and the summary thread all read. The session's hooks report the reloading, ready and stopping
 * states to the manager. The destructor sets stop_ under lock_, joins the summary thread and then
 * drops the pinger.
 */
#include "host/moxhost/commands/plant_run.h"

#include <fmt/core.h>

#include "host/moxhost/commands/line_settings.h"
#include "host/moxhost/output/event_log.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {

PlantRun::PlantRun(const Invocation& invocation) : invocation_(invocation) {
    StartEventLog(invocation.poll.local_time);
    ReloadOnHangUp();
}

PlantRun::~PlantRun() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // stop_ is set under the lock so the summary thread's wait cannot miss it between checking
        // the predicate and going to sleep.
        stop_ = true;
    }
    stop_changed_.notify_all();
    // The thread was started only when log_every_min was not 0; otherwise it is not joinable and
    // this is skipped.
    if (summary_thread_.joinable()) summary_thread_.join();
    pinger_.reset();
}

void PlantRun::Started(PlantSession& session, GatewayFiguresSource gateway, std::function<void()> on_reload) {
    session_ = &session;
    gateway_ = std::move(gateway);
    // Three hooks: one before a reload, one after it with whether the new file was taken, and one
    // on stopping.
    session.SetHooks({[this] { manager_.Reloading("reloading the plant file"); },
                      [this, on_reload = std::move(on_reload)](bool taken) {
                          // on_reload runs only when the reload was taken, but Ready is sent after
                          // either outcome.
                          if (taken && on_reload) on_reload();
                          manager_.Ready(FiguresLine(Figures()));
                      },
                      [this] { manager_.Stopping("stopping after the current reads"); }});
    // Stamped by the main thread's log line instead of the bare notice.
    SetStopNotice("");
    WarnOfAShortWatchdog(*session.plant());
    manager_.Ready(FiguresLine(Figures()));
    pinger_.emplace(
        manager_, [this](std::chrono::microseconds limit) { return session_->Progressing(limit); },
        [this] { return FiguresLine(Figures()); });
    if (invocation_.log_every_min != 0) {
        // Minutes arrive as a double; for example, 0.5 becomes 30000 ms.
        const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double, std::ratio<60>>(invocation_.log_every_min));
        summary_thread_ = std::thread([this, every] { LogSummaryEvery(every); });
    }
}

// A read of a PLC that does not answer lasts longer than such a watchdog,
// which would then restart moxhost for a line fault rather than a hang.
void PlantRun::WarnOfAShortWatchdog(const plant::Plant& plant) const {
    const std::optional<std::chrono::microseconds> watchdog = manager_.watchdog_interval();
    if (!watchdog) return;
    for (const plant::Channel& channel : plant.channels) {
        const double worst_s = ReadDurationBounds(LineOf(channel)).worst_s;
        // Channels whose worst read fits inside the watchdog are skipped; for example, a 5 s
        // watchdog and a 7.5 s worst read give a warning.
        if (worst_s * 1e6 < static_cast<double>(watchdog->count())) continue;
        Log(Severity::kWarning, fmt::format("moxhost: the watchdog ({:.1f} s) is shorter than a read on {} can take "
                                            "({:.1f} s at worst): a PLC that stops answering gets moxhost restarted; "
                                            "set WatchdogSec= above that",
                                            static_cast<double>(watchdog->count()) / 1e6, channel.port, worst_s));
    }
}

PlantFigures PlantRun::Figures() const {
    PlantFigures figures = session_->Figures();
    // The gateway figures are filled only when a source was passed to Started.
    if (gateway_) figures.gateway = gateway_();
    return figures;
}

void PlantRun::LogSummaryEvery(std::chrono::milliseconds every) {
    std::unique_lock<std::mutex> hold(lock_);
    // Each deadline moves on by a fixed step from the previous one, so the time each log line
    // takes does not shift the cadence.
    auto next = std::chrono::steady_clock::now() + every;
    while (!stop_changed_.wait_until(hold, next, [this] { return stop_; })) {
        // The lock is released while logging, so the destructor can set stop_ without waiting for
        // Figures and Log.
        hold.unlock();
        Log(Severity::kInfo, "moxhost: summary: " + FiguresLine(Figures()));
        hold.lock();
        next += every;
    }
}

}  // namespace moxhost
