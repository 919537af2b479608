#include "host/moxhost/platform/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <term.h>  // defines lines, columns and more as macros: no such names below
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace moxhost {
namespace {

// ncurses' answer for a capability the terminal lacks, or one it does not know.
bool Has(const char* capability) {
    const char* value = tigetstr(capability);
    return value != nullptr && value != reinterpret_cast<const char*>(-1);
}

void WriteAll(int fd, std::string text) {
    const char* rest = text.data();
    size_t length = text.size();
    while (length > 0) {
        const ssize_t put = write(fd, rest, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // standard error is gone: nothing to tell
        rest += put;
        length -= static_cast<size_t>(put);
    }
}

}  // namespace

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

std::string WhyNoScreen() {
    if (isatty(STDOUT_FILENO) == 0 || isatty(STDIN_FILENO) == 0) return "not on a terminal";
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') return "TERM is not set";
    // setupterm with a place for its verdict says it instead of printing it and exiting.
    int verdict = 0;
    if (setupterm(term, STDOUT_FILENO, &verdict) != OK) {
        return std::string("TERM=") + term + " is not in the terminal database";
    }
    const bool drawable = Has("cup") && Has("clear");
    del_curterm(cur_term);
    if (!drawable) return std::string("TERM=") + term + " cannot place the cursor";
    return "";
}

bool TerminalHungUp() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Lines past this many are dropped oldest first, and counted: a port that
// comes and goes all day must not grow moxhost without end.
constexpr size_t kKeptLines = 10000;

struct HeldStandardError::Held {
    int saved = -1;     // the real standard error
    int read_end = -1;  // the pipe standard error writes into now
    bool pass_on = false;  // each line to the real standard error as it comes
    std::thread reader;

    mutable std::mutex lock;  // guards the members below
    std::deque<std::string> kept;
    uint64_t total = 0;

    void Take(std::string line) {
        if (pass_on) WriteAll(saved, line + '\n');
        std::lock_guard<std::mutex> hold(lock);
        kept.push_back(std::move(line));
        ++total;
        if (kept.size() > kKeptLines) kept.pop_front();
    }

    // Until every writer let go of the pipe: standard error given back.
    void Read() {
        std::string partial;
        char buffer[4096];
        while (true) {
            const ssize_t got = read(read_end, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            partial.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                Take(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
        if (!partial.empty()) Take(partial);
    }
};

HeldStandardError::HeldStandardError() {
    int ends[2];
    std::fflush(stderr);
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    auto held = std::make_unique<Held>();
    held->saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (held->saved < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        if (held->saved >= 0) close(held->saved);
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);  // standard error is now the pipe's only writer
    held->read_end = ends[0];
    held->pass_on = isatty(held->saved) == 0;
    held->reader = std::thread([held = held.get()] { held->Read(); });
    held_ = std::move(held);
}

HeldStandardError::~HeldStandardError() { Release(); }

HeldStandardError::Lines HeldStandardError::Newest(size_t count) const {
    Lines newest;
    if (!held_) return newest;
    std::lock_guard<std::mutex> hold(held_->lock);
    const size_t from = held_->kept.size() - std::min(count, held_->kept.size());
    newest.newest.assign(held_->kept.begin() + static_cast<std::ptrdiff_t>(from), held_->kept.end());
    newest.total = held_->total;
    return newest;
}

void HeldStandardError::Release() {
    if (!held_) return;
    std::fflush(stderr);
    dup2(held_->saved, STDERR_FILENO);  // the pipe's last writer gone: the reader ends at its end
    held_->reader.join();
    close(held_->read_end);
    if (!held_->pass_on) {
        const uint64_t dropped = held_->total - held_->kept.size();
        if (dropped != 0) WriteAll(STDERR_FILENO, std::to_string(dropped) + " earlier lines were not kept\n");
        for (const std::string& line : held_->kept) WriteAll(STDERR_FILENO, line + '\n');
    }
    close(held_->saved);
    held_.reset();
}

}  // namespace moxhost
