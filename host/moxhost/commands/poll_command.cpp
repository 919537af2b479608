/*
 * Runs a poll: one ChannelPoller per listed port, opened in list order, then each run on its own
 * thread against one shared StopFlag while the main thread waits in WaitForPollers. A first stop
 * request only sets the flag, so every poller finishes its current read; a second prints the
 * summary so far and exits at once. After all threads join, the queued rows are flushed, the
 * summary printed, and the exit code taken from the first poller error and whether any read
 * failed.
 */
#include "host/moxhost/commands/poll_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/moxhost/polling/channel_poller.h"
#include "host/moxhost/polling/poll_summary.h"
#include "host/moxhost/polling/wait_for_pollers.h"

namespace moxhost {
namespace {

using Clock = std::chrono::steady_clock;
using Pollers = std::vector<std::unique_ptr<ChannelPoller>>;

// One entry per poller in port-list order, read from each poller's running totals, so it can be
// called mid-run as well as at the end.
std::vector<PortSummary> Summaries(const Pollers& pollers) {
    std::vector<PortSummary> summaries;
    for (const auto& poller : pollers) summaries.push_back({poller->port(), poller->totals()});
    return summaries;
}

// True only when every poller reports done; an empty list counts as done.
bool AllDone(const Pollers& pollers) {
    for (const auto& poller : pollers) {
        if (!poller->done()) return false;
    }
    return true;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int PollExitCode(const Pollers& pollers, const std::vector<PortSummary>& summaries) {
    std::string error;
    for (const auto& poller : pollers) {
        // The first non-empty error in port order wins: with ports A and B both failing, only A's
        // error reaches RunExitCode.
        if (error.empty()) error = poller->error();
    }
    const bool failed = std::any_of(summaries.begin(), summaries.end(),
                                    [](const PortSummary& summary) { return summary.totals.failed != 0; });
    return RunExitCode(error, failed);
}

// Without reopens a port that does not open ends the run before it starts;
// with them the poll goes on and tries the port again.
bool OpenAll(const Driver& driver, const PollOptions& options, Pollers* pollers) {
    for (const std::string& port : options.ports) {
        pollers->push_back(std::make_unique<ChannelPoller>(driver, options, port));
        // The poller is pushed before Open, so on an early return the pollers already made stay in
        // the vector and are destroyed with it in RunPoll.
        if (!pollers->back()->Open() && options.reopen_after == 0) return false;
    }
    return true;
}

}  // namespace

int RunPoll(const Driver& driver, const PollOptions& options, const std::function<void()>& clean_up_now) {
    QueuedOutput output(options.style);
    Pollers pollers;
    if (!OpenAll(driver, options, &pollers)) return kExitUsage;
    StopFlag stop;
    // An unwritable header does not end the run: the pollers start with the flag already set, stop
    // at once, and the summary still prints.
    if (!options.quiet && !StandardOutput().Write(HeaderText(options.style))) stop.Request();
    // A Ctrl-C that came while the ports were opening counts as the first stop.
    if (StopRequests() > 0) stop.Request();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // Each thread holds a reference into the vector; the vector is not changed again before the
    // joins, so these stay valid.
    for (auto& poller : pollers) threads.emplace_back([&poller, &stop] { poller->Run(stop); });
    // A second stop request prints what there is and ends moxhost at once,
    // the reads in progress abandoned.
    WaitForPollers({.all_done = [&] { return AllDone(pollers); },
                    .stop = [&] { stop.Request(); },
                    .end_now =
                        [&] {
                            ClearProgress();
                            PrintSummary(Summaries(pollers), SecondsSince(start));
                            clean_up_now();
                            // _Exit runs no destructors or atexit handlers, so clean_up_now is the
                            // only cleanup, and threads still inside a read are abandoned.
                            std::_Exit(kExitStoppedNow);
                        }});
    for (auto& thread : threads) thread.join();
    output.Finish();  // the rows before the summary
    const std::vector<PortSummary> summaries = Summaries(pollers);
    PrintSummary(summaries, SecondsSince(start));
    return PollExitCode(pollers, summaries);
}

}  // namespace moxhost
