/*
 * Runs a plant's channels side by side. The constructor builds one PlantChannelPoller per channel,
 * Open tells the line settings and opens the ports, Run gives each poller its own thread, and
 * WaitUntilDone waits on them while passing stop requests on and reloading when ReloadRequests
 * changes. A reload checks the file again and keeps the pollers whose channel polls alike. It
 * stops and joins the others before their replacements open, carries the last outcomes over by
 * address, and then swaps running_ and plant_ under lock_. retired_ keeps the totals of stopped
 * pollers so that summaries and figures fold them into their port, and Finish joins the threads
 * and picks the exit code.
 */
#include "host/moxhost/polling/plant_session.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/line_settings.h"
#include "host/moxhost/commands/read_setup.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/event_log.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/platform/port_links.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/moxhost/polling/wait_for_pollers.h"
#include "host/plant/point_value.h"
#include "host/plant/value_cache.h"

namespace moxhost {
namespace {

// Covers every field that shapes how the port is opened and how many points it carries; any
// difference forces a restart.
bool SameLine(const plant::Channel& a, const plant::Channel& b) {
    return a.port == b.port && a.line.baud == b.line.baud && a.line.data_bits == b.line.data_bits &&
           a.line.parity == b.line.parity && a.line.stop_bits == b.line.stop_bits && a.timeout_ms == b.timeout_ms &&
           a.reopen_after == b.reopen_after && a.point_count == b.point_count;
}

// Compares the point fields that change how a point is named, read, timed or scaled; the address
// is compared by its text.
bool SamePolling(const plant::Point& a, const plant::Point& b) {
    return a.name == b.name && a.address.text == b.address.text && a.interval_ms == b.interval_ms &&
           a.max_age_ms == b.max_age_ms && a.signed_numbers == b.signed_numbers && a.unit == b.unit &&
           a.scale == b.scale && a.offset == b.offset;
}

// The channel of `plant` on `port`, or plant.channels.size().
size_t ChannelOn(const plant::Plant& plant, const std::string& port) {
    // The first channel on that port wins; returning the size as "not found" lets callers compare
    // with channels.size().
    for (size_t i = 0; i < plant.channels.size(); ++i) {
        if (plant.channels[i].port == port) return i;
    }
    return plant.channels.size();
}

// A restarted channel's points begin with what was last read at the same
// address on the same port, so the gateway goes on serving them.
void CarryOver(const PlantChannelPoller& from, PlantChannelPoller& to) {
    // Positions in the new channel are the new cache's PointIds, and positions in the old channel
    // are the old cache's.
    const auto old_points = from.point_configs();
    const auto new_points = to.point_configs();
    for (size_t i = 0; i < new_points.size(); ++i) {
        // Points match by address text, and the first old match is taken. For example, old points
        // B@y and D@w against new points B@y and C@z: new 0 gets old 1's outcome, and new 1 keeps
        // whatever the new cache starts with.
        for (size_t j = 0; j < old_points.size(); ++j) {
            if (old_points[j].address.text != new_points[i].address.text) continue;
            to.cache()->Store(static_cast<plant::PointId>(i), from.cache()->Load(static_cast<plant::PointId>(j)));
            break;
        }
    }
}

PointFigures FiguresOf(const plant::Point& point, const PointStatus& status, const plant::ReadOutcome& outcome,
                       plant::Clock::time_point now) {
    PointFigures figures{point.name, point.address.text, point.unit, status.reads, status.last_good, {}, status.latency};
    // A value counts only while it is fresh under the point's max_age_ms; a stale or failed
    // outcome leaves scaled empty.
    if (plant::Judge(outcome, now, std::chrono::milliseconds(point.max_age_ms)) == plant::Freshness::kFresh) {
        const plant::PointValue value = plant::ValueOf(point, outcome.numbers);
        // value.count marks how many of the scaled slots hold numbers; only those are copied.
        figures.scaled.assign(value.scaled.begin(), value.scaled.begin() + value.count);
    }
    return figures;
}

}  // namespace

int LoadCheckedPlant(const Driver& driver, const std::string& path, CheckedPlant* checked) {
    std::vector<std::string> errors;
    // Errors are told whatever the code, so warnings reach the person even when the file passes.
    const int code = CheckPlant(driver, path, checked, &errors);
    for (const std::string& error : errors) Tell(error);
    return code;
}

RowStyle PlantRowStyle(const plant::Plant& plant, RowStyle style) {
    style.points = true;
    // Widths only grow: the longest port and point name across the whole plant, or the caller's
    // width if that is wider.
    for (const plant::Channel& channel : plant.channels) style.port_width = std::max(style.port_width, channel.port.size());
    for (const plant::Point& point : plant.points) style.point_width = std::max(style.point_width, point.name.size());
    return style;
}

bool PollsAlike(const plant::Plant& old_plant, size_t old_channel, const plant::Plant& new_plant, size_t new_channel) {
    const plant::Channel& a = old_plant.channels[old_channel];
    const plant::Channel& b = new_plant.channels[new_channel];
    if (!SameLine(a, b)) return false;
    const auto old_points = old_plant.PointsOf(a);
    const auto new_points = new_plant.PointsOf(b);
    // The four-iterator std::equal is false when the point counts differ, as well as on the first
    // point that differs.
    return std::equal(old_points.begin(), old_points.end(), new_points.begin(), new_points.end(), SamePolling);
}

PlantSession::PlantSession(const Driver& driver, std::string path, CheckedPlant checked,
                           const PlantPollOptions& options)
    : driver_(driver), path_(std::move(path)), options_(options), plant_(checked.plant),
      reloads_seen_(ReloadRequests()), start_(StopFlag::Clock::now()) {
    // Only pollers are built here; no thread runs until Run.
    for (size_t i = 0; i < plant_->channels.size(); ++i) running_.push_back(StartChannel(checked, i));
}

// Each thread holds a raw pointer to its Running's StopFlag, so every thread must be joined before
// running_ is destroyed.
PlantSession::~PlantSession() {
    RequestStop();
    for (Running& running : running_) {
        if (running.thread.joinable()) running.thread.join();
    }
}

PlantSession::Running PlantSession::StartChannel(const CheckedPlant& checked, size_t channel) {
    Running running;
    running.poller =
        std::make_shared<PlantChannelPoller>(driver_, checked.plant, channel, checked.addresses[channel], options_);
    running.stop = std::make_unique<StopFlag>();
    return running;
}

void PlantSession::StartThread(Running& running) {
    // The lambda's copy of the shared_ptr keeps the poller alive for the thread. The StopFlag
    // lives in a unique_ptr, so its address stays put when Running is moved during a reload.
    running.thread = std::thread([poller = running.poller, stop = running.stop.get()] { poller->Run(*stop); });
}

void PlantSession::Open(bool quiet) {
    // The stop notice is that of the slowest line: told last.
    std::vector<size_t> order(plant_->channels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is ascending by the worst read duration and stable, so channels with equal bounds
    // stay in file order.
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return ReadDurationBounds(LineOf(plant_->channels[a])).worst_s <
               ReadDurationBounds(LineOf(plant_->channels[b])).worst_s;
    });
    for (size_t index : order) {
        const plant::Channel& channel = plant_->channels[index];
        TellSettings(fmt::format("{} ({} point{})", channel.port, channel.point_count, channel.point_count == 1 ? "" : "s"),
                     LineOf(channel), quiet);
    }
    // Ports open in channel order, not in the told order above.
    for (Running& running : running_) running.poller->Open();  // one that does not open is tried again
}

void PlantSession::Run() {
    // A stop asked for before Run, such as during Open, reaches every StopFlag before any thread
    // starts.
    if (StopRequests() > 0) RequestStop();
    std::lock_guard<std::mutex> hold(lock_);
    // Restarting the clock makes Seconds count from the start of polling, not from construction.
    start_ = StopFlag::Clock::now();
    for (Running& running : running_) StartThread(running);
    // ApplyReload reads started_ to decide whether fresh pollers get threads now or wait for Run.
    started_ = true;
}

void PlantSession::RequestStop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    for (Running& running : running_) running.stop->Request();
}

bool PlantSession::stopping() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stopping_;
}

// Yields true when running_ is empty.
bool PlantSession::AllDone() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::all_of(running_.begin(), running_.end(), [](const Running& running) { return running.poller->done(); });
}

std::string PlantSession::UnexpectedError() const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Running& running : running_) {
        // An error counts only once its poller is done; the first such poller in channel order
        // wins.
        if (!running.poller->error().empty() && running.poller->done()) return running.poller->error();
    }
    return "";
}

double PlantSession::Seconds() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::chrono::duration<double>(StopFlag::Clock::now() - start_).count();
}

std::vector<PlantSession::Poller> PlantSession::pollers() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Poller> pollers;
    for (const Running& running : running_) pollers.push_back(running.poller);
    return pollers;
}

std::shared_ptr<const plant::Plant> PlantSession::plant() const {
    std::lock_guard<std::mutex> hold(lock_);
    return plant_;
}

std::shared_ptr<const plant::ServedPlant> PlantSession::Served() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::shared_ptr<const plant::ValueCache>> caches;
    for (const Running& running : running_) caches.push_back(running.poller->cache());
    return std::make_shared<const plant::ServedPlant>(plant_, std::move(caches));
}

// Live channels in the plant's order, each with what earlier pollers of its
// port did before a reload restarted it; then, if asked, the ports a reload
// removed. With the lock held.
std::vector<PortSummary> PlantSession::SummariesLocked(bool removed_too) const {
    std::vector<PortSummary> summaries;
    for (const Running& running : running_) summaries.push_back({running.poller->port(), running.poller->totals()});
    // Retired totals merge only into the live entries; the live count is fixed before retired
    // ports are appended.
    const size_t live = summaries.size();
    for (const PortSummary& retired : retired_) {
        const auto end = summaries.begin() + static_cast<std::ptrdiff_t>(live);
        auto same = std::find_if(summaries.begin(), end,
                                 [&retired](const PortSummary& summary) { return summary.port == retired.port; });
        // A port that was restarted, even several times, gets each earlier poller's totals merged
        // into its live entry.
        if (same != end) {
            same->totals.Merge(retired.totals);
        } else if (removed_too) {
            summaries.push_back(retired);
        }
    }
    return summaries;
}

PlantFigures PlantSession::Figures() const {
    PlantFigures figures;
    // Seconds takes lock_ itself and the mutex is not recursive, so it must run before the lock
    // below.
    figures.seconds = Seconds();
    const plant::Clock::time_point now = plant::Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    // With removed_too false, entry i here is running_[i]'s port, which the loop below relies on.
    for (const PortSummary& summary : SummariesLocked(false)) {
        figures.channels.push_back({summary.port, "absent", summary.totals, {}});
    }
    for (size_t i = 0; i < running_.size(); ++i) {
        const PlantChannelPoller& poller = *running_[i].poller;
        ChannelFigures& channel = figures.channels[i];
        channel.line_state = LineStateName(poller.state());
        const std::vector<PointStatus> statuses = poller.points();
        const auto configs = poller.point_configs();
        for (size_t p = 0; p < configs.size(); ++p) {
            // The cache and the statuses are read at different moments, so a read finishing in
            // between may show in one but not the other.
            const plant::ReadOutcome outcome = poller.cache()->Load(static_cast<plant::PointId>(p));
            channel.points.push_back(FiguresOf(configs[p], statuses[p], outcome, now));
        }
    }
    figures.reloads = reloads_;
    figures.refused_reloads = refused_reloads_;
    return figures;
}

bool PlantSession::Progressing(std::chrono::microseconds limit) const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::none_of(running_.begin(), running_.end(),
                        [limit](const Running& running) { return running.poller->StuckLongerThan(limit); });
}

void PlantSession::PrintSummaryNow() const {
    std::vector<PortSummary> summaries;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The summaries are copied under the lock; printing and Seconds, which locks on its own,
        // run after it is released.
        summaries = SummariesLocked(true);
    }
    PrintSummary(summaries, Seconds());
}

void PlantSession::EndNow() const {
    // Pollers are neither stopped nor joined; the process ends with their threads still running.
    ClearProgress();
    PrintSummaryNow();
    RemovePortLinks();  // _Exit runs no destructor
    std::_Exit(kExitStoppedNow);
}

void PlantSession::TellStopping() {
    Log(Severity::kNotice, "moxhost: stopping after the current reads (a second request: at once)");
    if (hooks_.stopping) hooks_.stopping();
}

void PlantSession::ReloadIfAsked() {
    const int asked = ReloadRequests();
    // The count is compared, not a flag, so several SIGHUPs between two looks give a single
    // reload.
    if (asked == reloads_seen_) return;
    reloads_seen_ = asked;
    // While stopping, the request is consumed without reloading.
    if (!stopping()) Reload();
}

void PlantSession::WaitUntilDone(std::function<bool()> wait_for_news) {
    PollerWait wait{.all_done = [this] { return AllDone(); },
                    .stop = [this] { RequestStop(); },
                    .end_now = [this] { EndNow(); },
                    .tell_stopping =
                        [this] {
                            if (!stopping()) TellStopping();
                        },
                    .must_stop = [this] { return !UnexpectedError().empty(); },
                    .after_news = [this] { ReloadIfAsked(); }};
    // Without a replacement, WaitForPollers keeps its own default wait.
    if (wait_for_news) wait.wait_for_news = std::move(wait_for_news);
    WaitForPollers(wait);
}

// What a reload does to each running channel and each channel of the new file.
struct PlantSession::ReloadPlan {
    // For example, a new channel 2 whose port ran as channel 0 and polls alike gets keep_from[2]
    // == 0.
    std::vector<size_t> keep_from;  // by new channel: the running channel kept, or SIZE_MAX to start one
    // Starts all true and is cleared only for kept channels, so restarted and removed channels
    // alike get stopped.
    std::vector<bool> stop;         // by running channel
    std::vector<std::string> kept, restarted, stopped, started;  // ports, for the log
};

bool PlantSession::Reload() {
    // Both hooks run even when the file is refused; reload_ends learns which it was.
    if (hooks_.reload_begins) hooks_.reload_begins();
    const bool taken = ApplyReload();
    if (hooks_.reload_ends) hooks_.reload_ends(taken);
    return taken;
}

bool PlantSession::ApplyReload() {
    Log(Severity::kNotice, "moxhost: reloading " + path_);
    CheckedPlant next;
    std::vector<std::string> errors;
    if (CheckPlant(driver_, path_, &next, &errors) != kExitOk) {
        for (const std::string& error : errors) Log(Severity::kError, error);
        Log(Severity::kError, fmt::format("moxhost: reload refused: {} does not pass its checks ({} error{}); the "
                                          "plant runs on as loaded before",
                                          path_, errors.size(), errors.size() == 1 ? "" : "s"));
        // Counted under the lock because Figures reads refused_reloads_ from other threads;
        // running_ and plant_ are left as they were.
        std::lock_guard<std::mutex> hold(lock_);
        ++refused_reloads_;
        return false;
    }
    const plant::Plant& now = *plant_;
    const plant::Plant& then = *next.plant;
    // With old ports A and B and new ports A (unchanged), B (changed) and C: A is kept, B is
    // restarted, C is started, and nothing is stopped.
    ReloadPlan plan{std::vector<size_t>(then.channels.size(), SIZE_MAX), std::vector<bool>(now.channels.size(), true),
                    {}, {}, {}, {}};
    for (size_t i = 0; i < then.channels.size(); ++i) {
        const size_t old = ChannelOn(now, then.channels[i].port);
        if (old == now.channels.size()) {
            plan.started.push_back(then.channels[i].port);
        } else if (PollsAlike(now, old, then, i)) {
            plan.keep_from[i] = old;
            plan.stop[old] = false;
            plan.kept.push_back(then.channels[i].port);
        } else {
            plan.restarted.push_back(then.channels[i].port);
        }
    }
    for (size_t old = 0; old < now.channels.size(); ++old) {
        // A restarted channel is stopped too, but is listed only as restarted; "stopped" is kept
        // for ports absent from the new file.
        if (plan.stop[old] && ChannelOn(then, now.channels[old].port) == then.channels.size()) {
            plan.stopped.push_back(now.channels[old].port);
        }
    }

    // Stopped first: a changed channel's port must be closed before its new poller opens it.
    for (size_t old = 0; old < running_.size(); ++old) {
        // Asking every stop before joining any lets the channels wind down together rather than
        // one after another.
        if (plan.stop[old]) running_[old].stop->Request();
    }
    for (size_t old = 0; old < running_.size(); ++old) {
        // The join also makes the thread non-joinable, so dropping its Running in the swap below
        // does not call std::terminate.
        if (plan.stop[old] && running_[old].thread.joinable()) running_[old].thread.join();
    }
    // New pollers opened before the swap, so the gateway's next map finds
    // their ports open and their carried-over outcomes in place.
    std::vector<Running> fresh(then.channels.size());
    for (size_t i = 0; i < then.channels.size(); ++i) {
        if (plan.keep_from[i] != SIZE_MAX) continue;
        fresh[i] = StartChannel(next, i);
        const size_t old = ChannelOn(now, then.channels[i].port);
        // The old poller is still in running_ and its thread is joined, so its cache can be read
        // here without a race.
        if (old != now.channels.size()) CarryOver(*running_[old].poller, *fresh[i].poller);
        fresh[i].poller->Open();
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Running> next_running;
        for (size_t i = 0; i < then.channels.size(); ++i) {
            // Only kept entries are moved; stopped entries stay intact in running_ so their totals
            // can still be taken below.
            next_running.push_back(std::move(plan.keep_from[i] != SIZE_MAX ? running_[plan.keep_from[i]] : fresh[i]));
        }
        for (size_t old = 0; old < running_.size(); ++old) {
            if (plan.stop[old]) retired_.push_back({running_[old].poller->port(), running_[old].poller->totals()});
        }
        running_ = std::move(next_running);
        plant_ = next.plant;
        for (Running& running : running_) {
            // Only fresh pollers lack a thread here; before Run, Run starts them all later.
            if (started_ && !running.thread.joinable() && !running.poller->done()) StartThread(running);
        }
        ++reloads_;
    }
    const auto list = [](const std::vector<std::string>& ports) {
        // An empty list is logged as "none" so the log line always has all four parts.
        return ports.empty() ? std::string("none") : fmt::format("{}", fmt::join(ports, ", "));
    };
    Log(Severity::kNotice, fmt::format("moxhost: reloaded {}: kept {}; restarted {}; stopped {}; started {}", path_,
                                       list(plan.kept), list(plan.restarted), list(plan.stopped), list(plan.started)));
    return true;
}

int PlantSession::Finish() {
    RequestStop();
    // Joined without the lock; the main thread is the only writer of running_.
    for (Running& running : running_) {
        if (running.thread.joinable()) running.thread.join();
    }
    PrintSummaryNow();
    std::string error;
    bool failed = false;
    // Any failed read on any port, removed ones included, marks the run as failed.
    for (const PortSummary& summary : SummariesLocked(true)) failed = failed || summary.totals.failed != 0;
    for (const Running& running : running_) {
        // Takes the first non-empty poller error in channel order.
        if (error.empty()) error = running.poller->error();
    }
    return RunExitCode(error, failed);
}

}  // namespace moxhost
