#include "host/moxhost/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace moxhost {
namespace {

std::mutex g_lock;
int g_error = 0;  // errno of the first failed write; 0 while all is well

}  // namespace

bool Output::Write(std::string_view text) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_error != 0) return false;
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written) {
        g_error = errno != 0 ? errno : EIO;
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
    return std::strerror(g_error);
}

Output& StandardOutput() {
    static Output output;
    return output;
}

}  // namespace moxhost
