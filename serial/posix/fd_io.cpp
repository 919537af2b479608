/*
 * Blocking-style waits, reads and writes on the port's non-blocking descriptor, timed by poll
 * against absolute deadlines from the monotonic clock. WaitFor counts a deadline down across
 * interruptions and early wake-ups; WaitForInput and WriteAll build on it, while ReadSome does one
 * read and sorts its outcome.
 */
#include "serial/posix/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "serial/posix/monotonic.h"

namespace kenelec::posix {

// A deadline of 0 means none, so a time-out of 250 ms at clock 1000 gives 1250, but a time-out of
// 0 makes WaitFor wait without end.
uint64_t DeadlineAfter(uint32_t timeout_ms) {
    return timeout_ms == 0 ? 0 : MonotonicMs() + timeout_ms;
}

WaitResult WaitFor(int fd, short events, uint64_t deadline_ms) {
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms != 0) {
            const uint64_t now = MonotonicMs();
            if (now >= deadline_ms) return WaitResult::kTimedOut;
            const uint64_t left = deadline_ms - now;
            // poll takes an int, so a longer remainder is capped at 2^31-1 ms and the loop waits
            // again after it.
            wait_ms = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::kFailed;
        }
        if (ready == 0) continue;  // re-check the deadline
        if (entry.revents & events) return WaitResult::kReady;
        return WaitResult::kFailed;  // POLLHUP, POLLERR or POLLNVAL without data
    }
}

WaitResult WaitForInput(int fd, uint32_t wait_ms) {
    if (wait_ms != 0) return WaitFor(fd, POLLIN, DeadlineAfter(wait_ms));
    // A zero wait is one poll with no time-out, retried only on EINTR, because DeadlineAfter(0)
    // would mean no deadline at all.
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&entry, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return WaitResult::kFailed;
    if (ready == 0) return WaitResult::kTimedOut;
    return (entry.revents & POLLIN) ? WaitResult::kReady : WaitResult::kFailed;
}

ReadOutcome ReadSome(int fd, uint8_t* buffer, uint32_t capacity, uint32_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, capacity);
        if (n > 0) {
            *got = static_cast<uint32_t>(n);
            return ReadOutcome::kGot;
        }
        if (n == 0) return ReadOutcome::kEnd;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::kNothing : ReadOutcome::kFailed;
    }
}

bool WriteAll(int fd, const uint8_t* buffer, uint32_t count, uint32_t* written) {
    *written = 0;
    while (*written < count) {
        const ssize_t put = write(fd, buffer + *written, count - *written);
        if (put > 0) {
            *written += static_cast<uint32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // EAGAIN or a zero-byte write waits for room, with a fresh kWriteStallMs for each stall,
        // so the whole write can take longer than that.
        if (WaitFor(fd, POLLOUT, DeadlineAfter(kWriteStallMs)) != WaitResult::kReady) return false;
    }
    return true;
}

}  // namespace kenelec::posix
