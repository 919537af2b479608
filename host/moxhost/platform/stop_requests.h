// Ctrl-C and the other requests to stop (SIGTERM, SIGHUP, SIGQUIT), from the
// first line of main on. The first request asks the running command to
// finish its current read; a second one ends moxhost at once. A command that
// reloads its plant file takes SIGHUP as a request to reload instead.
#pragma once

#include <string>

namespace moxhost {

// First thing in main. Also makes a closed output pipe a write error
// instead of a silent death (SIGPIPE ignored).
void InstallStopHandlers();

int StopRequests();

// From here on SIGHUP asks for a reload, not a stop.
void ReloadOnHangUp();
// How many reloads were asked for since the start; each wakes WaitForWake.
int ReloadRequests();

// Printed on standard error the moment the first request arrives.
void SetStopNotice(const std::string& text);

// Removed (in this order) when a second request ends moxhost at once:
// links first, then the directory holding them.
void AddEmergencyCleanup(const std::string& path);
void ClearEmergencyCleanup();

// While on, a second request only wakes the main thread, which prints what
// it has and exits; while off, moxhost exits at once by itself. On only
// while the main thread does nothing but wait here.
void HandleSecondStopInMain(bool on);
void WaitForWake();
// Wakes WaitForWake from any thread (a poller that finished, a failed output).
void WakeMain();

}  // namespace moxhost
