/*
 * Writes moxhost's data to standard output under one lock and keeps the errno of the first failed
 * write in g_error. Once it is set, every later Write refuses, and failed, closed_by_reader and
 * error read it for RunExitCode.
 */
#include "host/moxhost/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"

namespace moxhost {
namespace {

std::mutex g_lock;
int g_error = 0;  // errno of the first failed write; 0 while all is well

}  // namespace

bool Output::Write(std::string_view text) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_error != 0) return false;
    // Cleared first so that a failed write or flush that leaves errno unset is recorded as EIO,
    // not as a stale value.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written) {
        g_error = errno != 0 ? errno : EIO;
        // Only the stream's own flag is reset; g_error alone now refuses every later write.
        std::clearerr(stdout);
    }
    return written;
}

bool Output::failed() const {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_error != 0;
}

bool Output::closed_by_reader() const {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_error == EPIPE;
}

std::string Output::error() const {
    std::lock_guard<std::mutex> hold(g_lock);
    // g_error is 0 until a write fails, so this is meaningful only once failed() is true.
    return std::strerror(g_error);
}

Output& StandardOutput() {
    static Output output;
    return output;
}

int RunExitCode(const std::string& poller_error, bool any_read_failed) {
    if (!poller_error.empty()) {
        Tell("moxhost: internal error: " + poller_error);
        return kExitInternal;
    }
    if (StandardOutput().failed()) {
        // A reader that went away (| head) ends the run quietly.
        if (!StandardOutput().closed_by_reader()) Tell("moxhost: cannot write the output: " + StandardOutput().error());
        return kExitOutputFailed;
    }
    return any_read_failed ? kExitReadFailed : kExitOk;
}

}  // namespace moxhost
