// What every plant command (poll --plant, watch, serve) does around its
// session: stamped log lines, SIGHUP taken as a reload, the summary line
// every --log-every minutes, and systemd told when the plant is ready,
// reloading, stopping and still polling (the watchdog).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "host/moxhost/commands/cli.h"
#include "host/moxhost/platform/service_notify.h"
#include "host/moxhost/polling/plant_figures.h"
#include "host/moxhost/polling/plant_session.h"

namespace moxhost {

class PlantRun {
public:
    using GatewayFiguresSource = std::function<GatewayFigures()>;

    // Before anything is logged: log stamps, and SIGHUP as a reload.
    explicit PlantRun(const Invocation& invocation);
    ~PlantRun();
    PlantRun(const PlantRun&) = delete;
    PlantRun& operator=(const PlantRun&) = delete;

    // Once the session runs (and serve listens): READY=1, the watchdog, the
    // summary line. `on_reload` runs after a reload took effect, before
    // systemd hears that moxhost is ready again (serve swaps its map there).
    void Started(PlantSession& session, GatewayFiguresSource gateway = {}, std::function<void()> on_reload = {});
    // The plant's figures, the gateway's included: for metrics and the log.
    PlantFigures Figures() const;

private:
    void WarnOfAShortWatchdog(const plant::Plant& plant) const;
    void LogSummaryEvery(std::chrono::milliseconds every);

    const Invocation& invocation_;
    ServiceManager manager_;
    PlantSession* session_ = nullptr;
    GatewayFiguresSource gateway_;
    std::optional<WatchdogPinger> pinger_;
    std::mutex lock_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread summary_thread_;
};

}  // namespace moxhost
