/*
 * Runs a plant poll in a fixed order. Open decodes each channel's addresses, checks the ports,
 * tells the settings and builds one poller per channel, all writing into one shared value cache.
 * Run starts a thread per poller, and all of them share the stop flag stop_. WaitUntilDone turns
 * outside stop requests into stop_ until every poller is done. Finish joins the threads, prints
 * the summary and gives the exit code, and the destructor also requests a stop and joins any
 * thread still joinable.
 */
#include "host/moxhost/plant_session.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/line_settings.h"
#include "host/moxhost/output.h"
#include "host/moxhost/read_setup.h"
#include "host/moxhost/stop_requests.h"
#include "host/plant/plant_file.h"

namespace moxhost {

int LoadPlant(const std::string& path, plant::Plant* plant) {
    std::vector<plant::PlantError> errors;
    // The callback lets a stop request cut a long load short; a lone error marked stopped is that
    // interruption, not a fault in the file.
    if (plant::LoadPlantFile(path, plant, &errors, [] { return StopRequests() > 0; })) return kExitOk;
    if (errors.size() == 1 && errors.front().stopped) {
        Tell("moxhost: stopped while loading " + path);
        return kExitStoppedNow;
    }
    for (const plant::PlantError& error : errors) Tell(plant::FormatPlantError(path, error));
    // A failed load that listed no errors still says why.
    if (errors.empty()) Tell("moxhost: " + path + ": not a plant file");
    return kExitUsage;
}

RowStyle PlantRowStyle(const plant::Plant& plant, RowStyle style) {
    style.points = true;
    // Widths only grow: a port or point name longer than the given width widens its column.
    for (const plant::Channel& channel : plant.channels) style.port_width = std::max(style.port_width, channel.port.size());
    for (const plant::Point& point : plant.points) style.point_width = std::max(style.point_width, point.name.size());
    return style;
}

PlantSession::PlantSession(const Driver& driver, const plant::Plant& plant, const PlantPollOptions& options)
    : driver_(driver), plant_(plant), options_(options), cache_(plant.points.size()) {}

PlantSession::~PlantSession() {
    stop_.Request();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

// Pushes one address list per channel before decoding into it, so entry i stays channel i's; Open
// moves addresses[i] to poller i.
bool PlantSession::DecodeAll(std::vector<std::vector<Address>>* addresses) const {
    for (const plant::Channel& channel : plant_.channels) {
        std::vector<std::string> texts;
        for (const plant::Point& point : plant_.PointsOf(channel)) texts.push_back(point.address.text);
        std::string error;
        addresses->emplace_back();
        if (!DecodeAddresses(driver_, texts, &addresses->back(), &error)) {
            Tell("moxhost: " + error);
            return false;
        }
    }
    return true;
}

bool PlantSession::Open(bool quiet) {
    std::vector<std::vector<Address>> addresses;
    if (!DecodeAll(&addresses)) return false;
    std::vector<std::string> ports;
    for (const plant::Channel& channel : plant_.channels) ports.push_back(channel.port);
    if (!CheckPortsUsable(ports)) return false;
    // The stop notice is that of the slowest line: told last.
    std::vector<size_t> order(plant_.channels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so equal worst times keep file order; channels whose worst times are 0.5 s and 0.2 s
    // are told as 0.2 then 0.5.
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return ReadDurationBounds(LineOf(plant_.channels[a])).worst_s <
               ReadDurationBounds(LineOf(plant_.channels[b])).worst_s;
    });
    for (size_t index : order) {
        const plant::Channel& channel = plant_.channels[index];
        // Labels such as "/dev/ttyS0 (1 point)" or "/dev/ttyS1 (3 points)".
        TellSettings(fmt::format("{} ({} point{})", channel.port, channel.point_count, channel.point_count == 1 ? "" : "s"), LineOf(channel), quiet);
    }
    for (size_t i = 0; i < plant_.channels.size(); ++i) {
        pollers_.push_back(
            std::make_unique<PlantChannelPoller>(driver_, plant_, i, std::move(addresses[i]), options_, cache_));
        pollers_.back()->Open();  // a port that does not open is tried again by its poller
    }
    return true;
}

void PlantSession::Run() {
    // A stop asked before Run sets stop_ first, so the pollers start already stopping.
    if (StopRequests() > 0) stop_.Request();
    start_ = StopFlag::Clock::now();
    // Each thread holds a reference into pollers_, which must not change size while the threads
    // run.
    for (auto& poller : pollers_) threads_.emplace_back([&poller, this] { poller->Run(stop_); });
}

bool PlantSession::AllDone() const {
    return std::all_of(pollers_.begin(), pollers_.end(), [](const auto& poller) { return poller->done(); });
}

double PlantSession::Seconds() const {
    return std::chrono::duration<double>(StopFlag::Clock::now() - start_).count();
}

void PlantSession::PrintSummaryNow() const {
    std::vector<PortSummary> summaries;
    for (const auto& poller : pollers_) summaries.push_back({poller->port(), poller->totals()});
    PrintSummary(summaries, Seconds());
}

void PlantSession::EndNow() const {
    ClearProgress();
    PrintSummaryNow();
    // _Exit skips destructors, so the poller threads are not joined; the summary is printed first
    // because nothing runs after.
    std::_Exit(kExitStoppedNow);
}

void PlantSession::WaitUntilDone() {
    HandleSecondStopInMain(true);
    while (!AllDone()) {
        // Each wake rechecks the stop count: two requests end moxhost now, while one request or a
        // failed standard output stops the pollers after their current reads.
        WaitForWake();
        if (StopRequests() >= 2) EndNow();
        if (StopRequests() >= 1 || StandardOutput().failed()) stop_.Request();
    }
    HandleSecondStopInMain(false);
}

int PlantSession::Finish() {
    stop_.Request();
    // Stop first so every thread ends its loop; the cleared list leaves the destructor nothing to
    // join.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    PrintSummaryNow();
    std::string error;
    bool failed = false;
    for (const auto& poller : pollers_) {
        // Keeps the first non-empty error in channel order; any poller with failed reads marks the
        // run failed.
        if (error.empty()) error = poller->error();
        failed = failed || poller->totals().failed != 0;
    }
    return RunExitCode(error, failed);
}

}  // namespace moxhost
