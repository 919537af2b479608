// The serial layer on termios. Handles come from a fixed table that also
// keeps each port's read time-out, which POSIX does not hold per device, and
// its read-ahead, which serves the driver's one-byte reads from one read(2).
// When a tool asks for it, every operation also leaves a record in the frame
// trace (trace.h); otherwise the trace costs a branch.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/com.h"
#include "serial/posix/fd_io.h"
#include "serial/posix/handle_table.h"
#include "serial/posix/line_config.h"
#include "serial/posix/monotonic.h"
#include "serial/posix/port_input.h"
#include "serial/posix/port_path.h"
#include "serial/posix/trace.h"
#include "serial/transfer_steps.h"

namespace kenelec {
namespace {

using posix::PortDescriptor;
namespace trace = posix::trace;

// An exclusive hold: TIOCEXCL keeps out other non-root openers of a tty, the
// advisory lock keeps out every cooperating process, root included.
bool HoldExclusively(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    ioctl(fd, TIOCEXCL);
    return true;
}

void ReleaseDescriptor(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

int OpenDevice(const char* port_name, bool exclusive) {
    char path[PATH_MAX];
    if (!posix::PortPath(port_name, path, sizeof path)) return -1;
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (exclusive && !HoldExclusively(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Unix98 pseudo-terminal slaves: character majors 136 to 143.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned int device_major = major(st.st_rdev);
    return device_major >= 136 && device_major <= 143;
}

ComResult ConfigureLine(int fd, const LineParams& params, uint16_t line_flags) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return ComResult::kNoLineState;
    if (!posix::ApplyLineParams(params, line_flags, &tio)) return ComResult::kLineRefused;
    // The C library reports EINVAL when the device kept a character format
    // other than the one asked for. A serial adapter that does so cannot
    // carry the line: refused. A pseudo-terminal always does (it stays 8 bits
    // without parity, having no wire); there the speed and raw mode count.
    if (tcsetattr(fd, TCSANOW, &tio) != 0 && !(errno == EINVAL && IsPseudoTerminal(fd))) {
        return ComResult::kLineRefused;
    }
    termios kept{};
    if (tcgetattr(fd, &kept) != 0 || cfgetospeed(&kept) != cfgetospeed(&tio) ||
        (kept.c_lflag & ICANON) != 0) {
        return ComResult::kLineRefused;
    }
    posix::ApplyModemLines(fd, line_flags);
    return ComResult::kOk;
}

// The port's input as one call sees it; false for an unknown handle.
bool InputOf(ComHandle handle, posix::PortInput* input) {
    input->fd = PortDescriptor(handle);
    input->read_ahead = posix::PortReadAhead(handle);
    input->end_is_empty = posix::PortIsNullDevice(handle);
    return input->fd >= 0 && input->read_ahead != nullptr;
}

// The layer's one read call, under the port's total read time-out.
bool ReadOnce(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
    *received = 0;
    posix::PortInput input{};
    uint32_t timeout_ms = 0;
    if (!InputOf(handle, &input) || !posix::PortReadTimeout(handle, &timeout_ms)) return false;
    return posix::ReadWithTotalTimeout(input, buffer, count, timeout_ms, received);
}

// The trace's view of one read call: whole, cut short by its time-out, or failed.
trace::ReadStatus StatusOf(bool ok, uint32_t received, uint32_t count) {
    if (!ok) return trace::ReadStatus::kFailed;
    return received == count ? trace::ReadStatus::kOk : trace::ReadStatus::kTimedOut;
}

trace::ReadStatus LineStatus(bool ok) { return ok ? trace::ReadStatus::kOk : trace::ReadStatus::kFailed; }

uint32_t TimeoutOf(ComHandle handle) {
    uint32_t timeout_ms = 0;
    posix::PortReadTimeout(handle, &timeout_ms);
    return timeout_ms;
}

// ReadOnce with a record of what it delivered: a reply read, or a block of
// the flush's drain (only blocks that took something, or failed).
bool ReplyReadTraced(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
    const bool ok = ReadOnce(handle, buffer, count, received);
    trace::ReplyRead(handle, StatusOf(ok, *received, count), TimeoutOf(handle), buffer, *received);
    return ok;
}

bool DrainReadTraced(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
    const bool ok = ReadOnce(handle, buffer, count, received);
    if (ok && *received == 0) return true;
    trace::Flushed(handle, LineStatus(ok), buffer, *received);
    return ok;
}

ComResult OpenPort(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                   ComHandle* handle_out) {
    const bool null_device = std::strcmp(port_name, kComNullDeviceName) == 0;
    const int fd = OpenDevice(port_name, !null_device);
    const ComHandle handle = fd >= 0 ? posix::ClaimPortSlot(fd, null_device) : 0;
    *handle_out = handle != 0 ? handle : kComInvalidHandle;
    if (handle == 0) {
        if (fd >= 0) ReleaseDescriptor(fd);  // the handle table is full
        return ComResult::kOpenFailed;
    }
    if (null_device) return ComResult::kOk;

    const ComResult configured = ConfigureLine(fd, *line_params, line_flags);
    if (configured != ComResult::kOk) {
        posix::ReleasePortSlot(handle);
        ReleaseDescriptor(fd);
        *handle_out = kComInvalidHandle;  // the handle died with the descriptor
        return configured;
    }
    // Driver queue sizes have no termios counterpart: the kernel's own apply.
    return ComResult::kOk;
}

ComResult ClosePort(ComHandle handle) {
    const int fd = posix::ReleasePortSlot(handle);
    if (fd < 0) return ComResult::kIoFailed;
    ioctl(fd, TIOCNXCL);
    // Linux frees the descriptor even when close reports an error.
    return close(fd) == 0 ? ComResult::kOk : ComResult::kIoFailed;
}

// Nothing written at all is a failure; part of the bytes, a short write.
ComResult WriteToPort(ComHandle handle, const uint8_t* bytes, uint32_t count, uint32_t* written) {
    const int fd = PortDescriptor(handle);
    if (fd < 0) return ComResult::kIoFailed;
    const bool ok = posix::WriteAll(fd, bytes, count, written);
    if (!ok && *written == 0) return ComResult::kIoFailed;
    return *written == count ? ComResult::kOk : ComResult::kShortWrite;
}

}  // namespace

// Each open looks at the trace variable again, so a tool decides before
// it opens its ports.
ComResult ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                  ComHandle* handle_out) {
    trace::Configure();
    const ComResult result = OpenPort(port_name, line_params, line_flags, handle_out);
    if (trace::On()) trace::Opened(port_name, line_params, result, *handle_out);
    return result;
}

ComResult ComClose(ComHandle handle) {
    const ComResult result = ClosePort(handle);
    if (trace::On()) trace::Closed(handle, result);
    return result;
}

ComResult ComReadTimeout(ComHandle handle, uint32_t* timeout_ms) {
    return posix::PortReadTimeout(handle, timeout_ms) ? ComResult::kOk : ComResult::kIoFailed;
}

ComResult ComSetReadTimeout(ComHandle handle, uint32_t timeout_ms, uint32_t* previous_ms) {
    uint32_t previous = 0;
    if (!posix::PortReadTimeout(handle, &previous)) return ComResult::kIoFailed;
    if (timeout_ms != previous && !posix::SetPortReadTimeout(handle, timeout_ms)) return ComResult::kIoFailed;
    if (previous_ms != nullptr) *previous_ms = previous;
    return ComResult::kOk;
}

// Nothing waiting costs one zero-wait poll and leaves the time-out alone;
// anything else, an unanswerable query included, runs the drain, which takes
// the read-ahead's bytes first.
ComResult ComFlushInput(ComHandle handle) {
    posix::PortInput input{};
    if (InputOf(handle, &input) && posix::InputPending(input) == posix::Pending::kNone) return ComResult::kOk;
    if (trace::On()) return DrainInput(handle, DrainReadTraced);
    return DrainInput(handle, ReadOnce);
}

ComResult ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    const auto* bytes = static_cast<const uint8_t*>(io_buffer);
    uint32_t written = 0;
    const ComResult result = WriteToPort(handle, bytes, byte_count, &written);
    if (trace::On()) trace::Wrote(handle, result, byte_count, bytes, written);
    if (result != ComResult::kIoFailed && transferred_out != nullptr) *transferred_out = written;
    return result;
}

ComResult ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    auto* bytes = static_cast<uint8_t*>(io_buffer);
    if (trace::On()) return ReadExactly(handle, ReplyReadTraced, bytes, byte_count, transferred_out);
    return ReadExactly(handle, ReadOnce, bytes, byte_count, transferred_out);
}

ComResult ComReadAvailable(ComHandle handle, void* buffer, uint32_t capacity, uint32_t wait_ms,
                           uint32_t* received) {
    *received = 0;
    posix::PortInput input{};
    if (!InputOf(handle, &input)) return ComResult::kIoFailed;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const bool ok = posix::ReadAvailable(input, bytes, capacity, wait_ms, received);
    if (trace::On()) trace::QuietRead(handle, LineStatus(ok), wait_ms, bytes, *received);
    return ok ? ComResult::kOk : ComResult::kIoFailed;
}

uint64_t ComMonotonicMs() { return posix::MonotonicMs(); }

void ComTraceNote(ComHandle handle, const char* event, uint32_t first, uint32_t second) {
    if (trace::On()) trace::Note(handle, event, first, second);
}

}  // namespace kenelec
