/*
 * Sends systemd notifications through sd_notify. ServiceManager reads NOTIFY_SOCKET and the
 * watchdog interval once, at construction, and turns each state change into one message that
 * carries a single-line STATUS=. WatchdogPinger runs one thread that sleeps on a condition
 * variable until the next ping or status time. It sends WATCHDOG=1 only when the progress callback
 * answers true, and it refreshes the status from its own callback. The destructor stops and joins
 * that thread, so the manager and both callbacks must outlive the pinger.
 */
#include "host/moxhost/platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"

namespace moxhost {
namespace {

using namespace std::chrono_literals;

// STATUS= ends at the first line break: one line, whatever the text holds.
std::string StatusLine(std::string_view status) {
    std::string line(status);
    // For example, "a\r\nb" becomes "a  b", with both break characters turned into spaces.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "STATUS=" + line;
}

// When the reload began, on the service manager's clock, so that it can
// tell this reload from an earlier one.
uint64_t MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500000 ns give 2000500 microseconds.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
    uint64_t micros = 0;
    // A zero argument leaves the environment in place; the call answers above zero with the
    // interval when pings are expected from this process, zero when they are not, and below zero
    // when the variables cannot be read.
    const int enabled = sd_watchdog_enabled(0, &micros);
    if (enabled < 0) {
        Tell(fmt::format("moxhost: no watchdog pings: WATCHDOG_USEC or WATCHDOG_PID unreadable ({})",
                         std::strerror(-enabled)));
    }
    if (enabled <= 0) return std::nullopt;
    return std::chrono::microseconds(micros);
}

}  // namespace

ServiceManager::ServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // An empty NOTIFY_SOCKET counts as unset, so the watchdog is never read and Send does nothing.
    notifying_ = socket != nullptr && *socket != '\0';
    if (notifying_) watchdog_interval_ = WatchdogInterval();
}

void ServiceManager::Ready(std::string_view status) { Send("READY=1\n" + StatusLine(status)); }

void ServiceManager::Reloading(std::string_view status) {
    Send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\n{}", MonotonicMicros(), StatusLine(status)));
}

void ServiceManager::Stopping(std::string_view status) { Send("STOPPING=1\n" + StatusLine(status)); }

void ServiceManager::Status(std::string_view status) { Send(StatusLine(status)); }

void ServiceManager::WatchdogAlive() { Send("WATCHDOG=1"); }

void ServiceManager::Send(const std::string& message) {
    if (!notifying_) return;
    const int sent = sd_notify(0, message.c_str());
    // Told once: a socket that has gone away stays away, and systemd's
    // watchdog or start time-out is what acts on it.
    if (sent < 0 && !failure_told_.exchange(true)) {
        Tell(fmt::format("moxhost: cannot notify systemd at {}: {}", std::getenv("NOTIFY_SOCKET"),
                         std::strerror(-sent)));
    }
}

WatchdogPinger::WatchdogPinger(ServiceManager& manager, Progressing progressing, StatusText status,
                               std::chrono::milliseconds status_every)
    : manager_(manager),
      progressing_(std::move(progressing)),
      status_(std::move(status)),
      status_every_(std::max(status_every, std::chrono::milliseconds(1))) {
    if (manager_.notifying() && (pinging() || status_ != nullptr)) thread_ = std::thread([this] { Run(); });
}

WatchdogPinger::~WatchdogPinger() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Setting the flag under the lock means the waiter cannot check it and then sleep through
        // the notify.
        stop_ = true;
    }
    stop_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool WatchdogPinger::pinging() const { return manager_.watchdog_interval().has_value() && progressing_ != nullptr; }

bool WatchdogPinger::SleepUntil(Clock::time_point at) {
    std::unique_lock<std::mutex> hold(lock_);
    return !stop_changed_.wait_until(hold, at, [this] { return stop_; });
}

void WatchdogPinger::Run() {
    const std::optional<std::chrono::microseconds> interval = manager_.watchdog_interval();
    const bool pinging = this->pinging();
    // Half the interval, as systemd advises: a late ping still comes in time.
    const Clock::duration ping_every = pinging ? std::max<Clock::duration>(*interval / 2, 1ms) : Clock::duration{};
    // A deadline of now makes the first SleepUntil return at once, so the first ping goes out
    // without waiting.
    Clock::time_point next_ping = Clock::now();
    Clock::time_point next_status = Clock::now() + status_every_;
    // The loop ends only when a stop is asked for.
    while (SleepUntil(pinging ? std::min(next_ping, next_status) : next_status)) {
        const Clock::time_point now = Clock::now();
        if (pinging && now >= next_ping) {
            // A skipped ping leaves systemd's timer running, so a hung poller leads to a restart.
            if (progressing_(*interval)) manager_.WatchdogAlive();
            // The next ping is counted from now, not from the missed deadline, so a late wake
            // never bunches pings together.
            next_ping = now + ping_every;
        }
        if (now >= next_status) {
            if (status_ != nullptr) manager_.Status(status_());
            next_status = now + status_every_;
        }
    }
}

}  // namespace moxhost
