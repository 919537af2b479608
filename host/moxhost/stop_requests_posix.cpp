/*
 * Counts stop signals in an atomic and acts on them inside the handler with write, unlink, rmdir,
 * sem_post and _exit. The first request prints the notice. A second one either removes the listed
 * paths and exits at once, or posts the semaphore that WaitForWake blocks on while the main thread
 * has taken it over. The notice and paths sit in fixed arrays filled beforehand.
 */
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/moxhost/exit_codes.h"
#include "host/moxhost/stop_requests.h"

namespace moxhost {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kMaxCleanupPaths = 72;  // 64 simulated PLCs, their directory, room to spare
constexpr size_t kCleanupPathSize = 512;

std::atomic<int> g_requests{0};
std::atomic<bool> g_main_handles{false};
sem_t g_wake;

// Written only before a request can need it (under no handler), read by the handler.
char g_notice[512] = "\nmoxhost: stopping\n";
std::atomic<size_t> g_notice_length{std::strlen(g_notice)};
char g_cleanup[kMaxCleanupPaths][kCleanupPathSize];
std::atomic<size_t> g_cleanup_count{0};

void WriteAll(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t put = write(STDERR_FILENO, text, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // standard error is gone: nothing to tell
        text += put;
        length -= static_cast<size_t>(put);
    }
}

void CleanUpNow() {
    // Only slots already published by the count are read, because AddEmergencyCleanup copies a
    // path before it raises the count.
    const size_t count = g_cleanup_count.load();
    for (size_t i = 0; i < count; ++i) {
        // unlink fails on a directory, so rmdir takes care of the directory entry that is listed
        // after its links.
        if (unlink(g_cleanup[i]) != 0) rmdir(g_cleanup[i]);
    }
}

void OnStopSignal(int) {
    const int saved_errno = errno;
    // fetch_add returns the count from before this signal: the first request yields 1 and the
    // second yields 2.
    const int request = g_requests.fetch_add(1) + 1;
    if (request == 1) WriteAll(g_notice, g_notice_length.load());
    if (request >= 2 && !g_main_handles.load()) {
        CleanUpNow();
        WriteAll("\n", 1);
        _exit(kExitStoppedNow);
    }
    // Reached on every request that does not exit here; it wakes the main thread, which then reads
    // StopRequests.
    sem_post(&g_wake);
    errno = saved_errno;
}

}  // namespace

void InstallStopHandlers() {
    sem_init(&g_wake, 0, 0);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocking every stop signal while the handler runs keeps two handlers from interleaving the
    // notice or the cleanup.
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

int StopRequests() { return g_requests.load(); }

void SetStopNotice(const std::string& text) {
    // A longer text is cut to 512 bytes; it needs no NUL because the handler writes by the stored
    // length.
    const size_t length = std::min(text.size(), sizeof g_notice);
    g_notice_length.store(0);  // a handler running now writes nothing rather than half a text
    std::memcpy(g_notice, text.data(), length);
    g_notice_length.store(length);
}

void AddEmergencyCleanup(const std::string& path) {
    const size_t slot = g_cleanup_count.load();
    if (slot == kMaxCleanupPaths || path.size() >= kCleanupPathSize) return;
    std::memcpy(g_cleanup[slot], path.c_str(), path.size() + 1);
    g_cleanup_count.store(slot + 1);
}

void ClearEmergencyCleanup() { g_cleanup_count.store(0); }

void HandleSecondStopInMain(bool on) { g_main_handles.store(on); }

void WaitForWake() {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
}

void WakeMain() { sem_post(&g_wake); }

}  // namespace moxhost
