// A stop that threads wait on: pollers sleep between rounds until their next
// round or until someone asks them all to stop, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace moxhost {

class StopFlag {
public:
    using Clock = std::chrono::steady_clock;

    void Request() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            requested_ = true;
        }
        changed_.notify_all();
    }

    bool requested() const {
        std::lock_guard<std::mutex> hold(lock_);
        return requested_;
    }

    // Sleeps until `at`; false when a stop came first.
    bool SleepUntil(Clock::time_point at) {
        std::unique_lock<std::mutex> hold(lock_);
        return !changed_.wait_until(hold, at, [this] { return requested_; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool requested_ = false;
};

}  // namespace moxhost
