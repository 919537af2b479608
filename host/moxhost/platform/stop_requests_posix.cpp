// The stop signals are blocked in every thread and taken by one thread that
// waits for them (sigwait). No handler ever interrupts a thread: nothing here
// has to be async-signal-safe, no system call of a poller sees EINTR, and the
// thread-local state of the interrupted thread is never touched (qemu's
// 32-bit user-mode emulation hands a thread that ran a signal handler the
// thread-local storage of the newest thread).
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> g_requests{0};
std::atomic<int> g_reloads{0};
std::atomic<bool> g_reload_on_hangup{false};
std::atomic<bool> g_main_handles{false};
sem_t g_wake;

// Never destroyed: the stop thread may still use it while the process exits
// and static objects go.
struct Shared {
    std::mutex lock;  // guards the notice and the clean-up list
    std::string notice = "\nmoxhost: stopping\n";
    std::vector<std::string> cleanup;
};

Shared& State() {
    static Shared* const state = new Shared;
    return *state;
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

void WriteAll(const std::string& text) {
    const char* rest = text.data();
    size_t length = text.size();
    while (length > 0) {
        const ssize_t put = write(STDERR_FILENO, rest, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // standard error is gone: nothing to tell
        rest += put;
        length -= static_cast<size_t>(put);
    }
}

void CleanUpNow() {
    std::lock_guard<std::mutex> hold(State().lock);
    for (const std::string& path : State().cleanup) {
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
}

void OnStopRequest() {
    const int request = g_requests.fetch_add(1) + 1;
    if (request == 1) {
        std::lock_guard<std::mutex> hold(State().lock);
        WriteAll(State().notice);
    }
    if (request >= 2 && !g_main_handles.load()) {
        CleanUpNow();
        WriteAll("\n");
        _exit(kExitStoppedNow);
    }
    sem_post(&g_wake);
}

[[noreturn]] void TakeStopSignals(sigset_t set) {
    while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGHUP && g_reload_on_hangup.load()) {
            ++g_reloads;
            sem_post(&g_wake);
        } else {
            OnStopRequest();
        }
    }
}

// Never runs while the signals are blocked everywhere; installed so that a
// library (ncurses) that puts its own handler on a default disposition
// leaves these signals alone.
void NeverCalled(int) {}

}  // namespace

void InstallStopHandlers() {
    sem_init(&g_wake, 0, 0);
    State();
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started from here on
    // A resize, too, never runs a handler (ncurses' would, with the same
    // hazard under qemu): watch reads the terminal's size before each frame.
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &resize, nullptr);
    struct sigaction placeholder {};
    placeholder.sa_handler = NeverCalled;
    placeholder.sa_mask = set;
    for (int signal : kStopSignals) sigaction(signal, &placeholder, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    std::thread(TakeStopSignals, set).detach();
}

int StopRequests() { return g_requests.load(); }

void ReloadOnHangUp() { g_reload_on_hangup.store(true); }

int ReloadRequests() { return g_reloads.load(); }

void SetStopNotice(const std::string& text) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().notice = text;
}

void AddEmergencyCleanup(const std::string& path) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().cleanup.push_back(path);
}

void ClearEmergencyCleanup() {
    std::lock_guard<std::mutex> hold(State().lock);
    State().cleanup.clear();
}

void HandleSecondStopInMain(bool on) { g_main_handles.store(on); }

void WaitForWake() {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
}

void WakeMain() { sem_post(&g_wake); }

}  // namespace moxhost
