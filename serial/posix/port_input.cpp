#include "serial/posix/port_input.h"

#include <poll.h>

#include "serial/posix/fd_io.h"

namespace kenelec::posix {
namespace {

// One read once poll has seen input, delivering up to `want` bytes. A small
// want fills the read-ahead with whatever the descriptor holds; a large one
// is read straight into `out`, so bulk reads take no more than they asked.
ReadOutcome ReadIntoCaller(const PortInput& input, uint8_t* out, uint32_t want, uint32_t* delivered) {
    if (want >= ReadAhead::kCapacity) return ReadSome(input.fd, out, want, delivered);
    *delivered = 0;
    uint32_t got = 0;
    const ReadOutcome outcome = ReadSome(input.fd, input.read_ahead->fill_area(), ReadAhead::kCapacity, &got);
    if (outcome == ReadOutcome::kGot) {
        input.read_ahead->Filled(got);
        *delivered = input.read_ahead->Take(out, want);
    }
    return outcome;
}

}  // namespace

bool ReadWithTotalTimeout(const PortInput& input, uint8_t* buffer, uint32_t count, uint32_t timeout_ms,
                          uint32_t* received) {
    *received = input.read_ahead->Take(buffer, count);
    if (*received == count) return true;  // served from the read-ahead alone
    const uint64_t deadline = DeadlineAfter(timeout_ms);
    while (*received < count) {
        const WaitResult waited = WaitFor(input.fd, POLLIN, deadline);
        if (waited == WaitResult::kTimedOut) return true;
        if (waited == WaitResult::kFailed) return false;
        uint32_t got = 0;
        switch (ReadIntoCaller(input, buffer + *received, count - *received, &got)) {
            case ReadOutcome::kGot: *received += got; break;
            case ReadOutcome::kNothing: break;  // another reader of the line took it: wait again
            case ReadOutcome::kEnd: return input.end_is_empty;
            case ReadOutcome::kFailed: return false;
        }
    }
    return true;
}

bool ReadAvailable(const PortInput& input, uint8_t* buffer, uint32_t capacity, uint32_t wait_ms,
                   uint32_t* received) {
    *received = input.read_ahead->Take(buffer, capacity);
    if (*received != 0 || capacity == 0) return true;
    const WaitResult waited = WaitForInput(input.fd, wait_ms);
    if (waited == WaitResult::kTimedOut) return true;
    if (waited == WaitResult::kFailed) return false;
    switch (ReadSome(input.fd, buffer, capacity, received)) {
        case ReadOutcome::kGot:
        case ReadOutcome::kNothing: return true;
        case ReadOutcome::kEnd: return input.end_is_empty;
        case ReadOutcome::kFailed: return false;
    }
    return false;
}

Pending InputPending(const PortInput& input) {
    if (!input.read_ahead->empty()) return Pending::kSome;
    switch (WaitForInput(input.fd, 0)) {
        case WaitResult::kReady: return Pending::kSome;
        case WaitResult::kTimedOut: return Pending::kNone;
        case WaitResult::kFailed: return Pending::kUnknown;
    }
    return Pending::kUnknown;
}

}  // namespace kenelec::posix
