// A plant polled: the file loaded and checked, every point's address decoded
// by the driver, one channel poller per channel, each on its own thread (the
// requests of one channel never overlap), and the summary at the end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/moxhost/plant_poller.h"
#include "host/moxhost/session.h"
#include "host/moxhost/stop_flag.h"
#include "host/plant/plant.h"
#include "host/plant/value_cache.h"

namespace moxhost {

// Reads and checks the plant file: kExitOk, or the code to end with after
// telling every error found ("plant.json:3:39: channels[0].points[0].address:
// ..."), kExitUsage; a stop request while it loads ends the load, 130.
int LoadPlant(const std::string& path, plant::Plant* plant);

// The table's column widths and the point column for a plant's rows.
RowStyle PlantRowStyle(const plant::Plant& plant, RowStyle style);

class PlantSession {
public:
    using Pollers = std::vector<std::unique_ptr<PlantChannelPoller>>;

    PlantSession(const Driver& driver, const plant::Plant& plant, const PlantPollOptions& options);
    ~PlantSession();
    PlantSession(const PlantSession&) = delete;
    PlantSession& operator=(const PlantSession&) = delete;

    // Decodes the addresses, refuses moxhost's own terminal as a port, tells
    // each channel's settings (unless `quiet`) and opens every port. False
    // after saying why when the plant cannot be polled as written; a port
    // that does not open is not such a reason (its poller tries it again).
    bool Open(bool quiet);
    // Starts a thread per channel.
    void Run();

    // Waits until every poller is done, passing stop requests on; a second
    // request prints the summary so far and ends moxhost at once.
    void WaitUntilDone();
    // Asks the pollers to stop after their current reads.
    void RequestStop() { stop_.Request(); }
    bool stopping() const { return stop_.requested(); }
    bool AllDone() const;
    // The summary so far, then exit at once (a second Ctrl-C).
    [[noreturn]] void EndNow() const;

    // Joins the threads, prints the summary; the exit code of a poll.
    int Finish();

    const Pollers& pollers() const { return pollers_; }
    const plant::ValueCache& cache() const { return cache_; }
    double Seconds() const;

private:
    bool DecodeAll(std::vector<std::vector<Address>>* addresses) const;
    void PrintSummaryNow() const;

    const Driver& driver_;
    const plant::Plant& plant_;
    const PlantPollOptions& options_;
    plant::ValueCache cache_;
    Pollers pollers_;
    std::vector<std::thread> threads_;
    StopFlag stop_;
    StopFlag::Clock::time_point start_{};
};

}  // namespace moxhost
