// Ctrl-C and the other requests to stop (SIGTERM, SIGHUP, SIGQUIT), from the
// first line of main on. The first request asks the running command to
// finish its current read; a second one ends moxhost at once.
#pragma once

#include <string>

namespace moxhost {

// First thing in main. Also makes a closed output pipe a write error
// instead of a silent death (SIGPIPE ignored).
void InstallStopHandlers();

int StopRequests();

// Printed on standard error the moment the first request arrives.
void SetStopNotice(const std::string& text);

// Removed (in this order) when a second request ends moxhost at once:
// links first, then the directory holding them.
void AddEmergencyCleanup(const std::string& path);
void ClearEmergencyCleanup();

// While the main thread waits here, a second request wakes it to print what
// it has and exit; otherwise moxhost exits in the handler itself.
void WaitForWake();
// Wakes WaitForWake from any thread (a poller that finished, a failed output).
void WakeMain();

}  // namespace moxhost
