// moxhost as a systemd service (Type=notify): it tells the service manager
// when it is ready, reloading or stopping, keeps a one-line status, and pings
// the watchdog while its pollers make progress. Outside systemd (no
// NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace moxhost {

// systemd's notification socket. Safe to call from several threads.
class ServiceManager {
public:
    // Reads NOTIFY_SOCKET and the watchdog's WATCHDOG_USEC (with WATCHDOG_PID,
    // when set, naming this process).
    ServiceManager();

    bool notifying() const { return notifying_; }
    // The unit's WatchdogSec=, when systemd expects pings from this process.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_interval_; }

    // Each goes with STATUS=<status>, on one line (line breaks become spaces).
    void Ready(std::string_view status);      // started, and again when a reload is done or refused
    void Reloading(std::string_view status);  // a reload begins; Ready ends it
    void Stopping(std::string_view status);
    void Status(std::string_view status);
    void WatchdogAlive();

private:
    void Send(const std::string& message);

    bool notifying_ = false;
    std::optional<std::chrono::microseconds> watchdog_interval_;
    std::atomic<bool> failure_told_{false};
};

// A thread that pings the watchdog (WATCHDOG=1) at half its interval while
// `progressing(interval)` answers true, and skips the ping while it answers
// false, so that systemd restarts a moxhost whose polling hangs. It also
// refreshes STATUS= from `status()` every `status_every`. Without a
// notification socket there is no thread; without a watchdog, only the
// status. Stops promptly on destruction.
class WatchdogPinger {
public:
    using Progressing = std::function<bool(std::chrono::microseconds limit)>;
    using StatusText = std::function<std::string()>;
    static constexpr std::chrono::milliseconds kStatusEvery{5000};

    WatchdogPinger(ServiceManager& manager, Progressing progressing, StatusText status,
                   std::chrono::milliseconds status_every = kStatusEvery);
    ~WatchdogPinger();
    WatchdogPinger(const WatchdogPinger&) = delete;
    WatchdogPinger& operator=(const WatchdogPinger&) = delete;

    // Whether its thread runs: false outside systemd, or with nothing to send.
    bool active() const { return thread_.joinable(); }

private:
    using Clock = std::chrono::steady_clock;

    bool pinging() const;
    void Run();
    // Waits until `at` or a stop; false on a stop.
    bool SleepUntil(Clock::time_point at);

    ServiceManager& manager_;
    Progressing progressing_;
    StatusText status_;
    const std::chrono::milliseconds status_every_;
    std::mutex lock_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace moxhost
