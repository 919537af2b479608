// A plant polled: one channel poller per channel, each on its own thread
// (the requests of one channel never overlap), the plant file read again on
// SIGHUP, and the summary at the end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/moxhost/commands/plant_check.h"
#include "host/moxhost/polling/plant_figures.h"
#include "host/moxhost/polling/plant_poller.h"
#include "host/moxhost/polling/session.h"
#include "host/moxhost/polling/stop_flag.h"
#include "host/plant/plant.h"
#include "host/plant/served_plant.h"

namespace moxhost {

// Checks the plant file as CheckPlant does and tells every error: kExitOk,
// or the code to end with (kExitUsage; 130 when stopped while loading).
int LoadCheckedPlant(const Driver& driver, const std::string& path, CheckedPlant* checked);

// The table's column widths and the point column for a plant's rows.
RowStyle PlantRowStyle(const plant::Plant& plant, RowStyle style);

// Whether a reload may leave a channel's poller running: the same port,
// line, time-out, reopen rule and points (name, address, rate, age limit,
// type and scaling). Where a point's registers lie is the map's business.
bool PollsAlike(const plant::Plant& old_plant, size_t old_channel, const plant::Plant& new_plant, size_t new_channel);

class PlantSession {
public:
    using Poller = std::shared_ptr<const PlantChannelPoller>;

    // `options` must outlive the session.
    PlantSession(const Driver& driver, std::string path, CheckedPlant checked, const PlantPollOptions& options);
    ~PlantSession();
    PlantSession(const PlantSession&) = delete;
    PlantSession& operator=(const PlantSession&) = delete;

    // Tells each channel's settings (unless `quiet`) and opens every port; a
    // port that does not open is tried again by its poller.
    void Open(bool quiet);
    // Starts a thread per channel.
    void Run();

    // Waits until every poller is done, passing stop requests on and
    // reloading on SIGHUP; a second stop request prints the summary so far
    // and ends moxhost at once. `wait_for_news` replaces the plain wait
    // (watch draws and reads a key; true when the person asked to quit).
    void WaitUntilDone(std::function<bool()> wait_for_news = {});
    // A reload when SIGHUP came since the last look; from the main thread.
    void ReloadIfAsked();
    // Reads the plant file again. Channels that poll alike keep polling
    // without a gap; changed ones stop and start again, with their points'
    // latest outcomes carried over; removed ones stop and close their
    // ports; new ones start. A file that fails its checks is refused with
    // every error logged, and the plant runs on as it was. From the main
    // thread; false when refused.
    bool Reload();
    // Called on the main thread: as a reload begins and once it is over,
    // taken (serve swaps in the new register map) or refused; and when a
    // stop request arrives.
    struct Hooks {
        std::function<void()> reload_begins;
        std::function<void(bool taken)> reload_ends;
        std::function<void()> stopping;
    };
    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Logs that a stop request arrived; the main thread's loop calls it.
    void TellStopping();
    // Asks the pollers to stop after their current reads.
    void RequestStop();
    bool stopping() const;
    bool AllDone() const;
    // The summary so far, then exit at once (a second Ctrl-C).
    [[noreturn]] void EndNow() const;

    // Joins the threads, prints the summary; the exit code of a poll.
    int Finish();

    // From any thread.
    std::vector<Poller> pollers() const;
    std::shared_ptr<const plant::Plant> plant() const;
    // The plant as it is served now: its map, and each channel's cache.
    std::shared_ptr<const plant::ServedPlant> Served() const;
    // What every channel has done so far, channels stopped by a reload
    // included in the totals of their port.
    PlantFigures Figures() const;
    // False while a poller is stuck in one driver call for longer than `limit`.
    bool Progressing(std::chrono::microseconds limit) const;
    double Seconds() const;

private:
    struct Running {
        std::shared_ptr<PlantChannelPoller> poller;
        std::unique_ptr<StopFlag> stop;
        std::thread thread;
    };
    struct ReloadPlan;

    Running StartChannel(const CheckedPlant& checked, size_t channel);
    void StartThread(Running& running);
    std::vector<PortSummary> SummariesLocked(bool removed_too) const;
    void PrintSummaryNow() const;
    std::string UnexpectedError() const;

    const Driver& driver_;
    const std::string path_;
    const PlantPollOptions& options_;
    mutable std::mutex lock_;  // plant_, running_ and retired_, changed only by the main thread
    std::shared_ptr<const plant::Plant> plant_;
    std::vector<Running> running_;      // by channel of plant_
    std::vector<PortSummary> retired_;  // channels a reload stopped
    bool started_ = false;
    bool stopping_ = false;
    int reloads_seen_;
    uint64_t reloads_ = 0, refused_reloads_ = 0;
    Hooks hooks_;
    bool ApplyReload();
    StopFlag::Clock::time_point start_;
};

}  // namespace moxhost
