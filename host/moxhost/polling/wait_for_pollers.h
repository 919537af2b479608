// The main thread while pollers run, for every command that polls: it waits
// for news (a poller done, a stop request, a reload, a failed output), asks
// every poller to stop on a first request and ends moxhost at once on a
// second. What differs is in the hooks: plain poll has no reloads; watch
// draws and reads a key where the others only wait.
#pragma once

#include <functional>

namespace moxhost {

struct PollerWait {
    std::function<bool()> all_done;
    // Asks every poller to stop after its current read; called again on later news.
    std::function<void()> stop;
    // A second stop request: what there is, then moxhost ends (never returns).
    std::function<void()> end_now;
    // Waits for news; true when the person asked to quit (watch's q).
    std::function<bool()> wait_for_news = [] { return WaitForNews(); };
    // Told once, on the first stop request.
    std::function<void()> tell_stopping = [] {};
    // Besides a stop request and a failed output, what stops the pollers (an error).
    std::function<bool()> must_stop = [] { return false; };
    // After each piece of news (reloads).
    std::function<void()> after_news = [] {};

    static bool WaitForNews();  // WaitForWake, never a quit
};

void WaitForPollers(const PollerWait& wait);

}  // namespace moxhost
