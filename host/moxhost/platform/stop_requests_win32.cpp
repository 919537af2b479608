#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {
namespace {

std::atomic<int> g_requests{0};
std::atomic<bool> g_main_handles{false};
HANDLE g_wake = nullptr;
char g_notice[512] = "\nmoxhost: stopping\n";
std::atomic<size_t> g_notice_length{std::strlen(g_notice)};

// Runs on a thread of its own that Windows starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD) {
    const int request = g_requests.fetch_add(1) + 1;
    if (request == 1) _write(2, g_notice, static_cast<unsigned>(g_notice_length.load()));
    if (request >= 2 && !g_main_handles.load()) _exit(kExitStoppedNow);
    ReleaseSemaphore(g_wake, 1, nullptr);
    return TRUE;
}

}  // namespace

void InstallStopHandlers() {
    g_wake = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int StopRequests() { return g_requests.load(); }

// No hang-up signal to reload on here.
void ReloadOnHangUp() {}

int ReloadRequests() { return 0; }

void SetStopNotice(const std::string& text) {
    const size_t length = std::min(text.size(), sizeof g_notice);
    g_notice_length.store(0);
    std::memcpy(g_notice, text.data(), length);
    g_notice_length.store(length);
}

// No simulated PLCs on Windows, so nothing to clean up.
void AddEmergencyCleanup(const std::string&) {}
void ClearEmergencyCleanup() {}

void HandleSecondStopInMain(bool on) { g_main_handles.store(on); }

void WaitForWake() { WaitForSingleObject(g_wake, INFINITE); }

void WakeMain() { ReleaseSemaphore(g_wake, 1, nullptr); }

}  // namespace moxhost
