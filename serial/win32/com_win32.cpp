// The serial layer on the Win32 communications calls. Handles travel as
// 32 bits in the channel record: kernel handles fit in 32 bits even in a
// 64-bit process.
#include <windows.h>

#include <cstring>

#include "serial/com.h"
#include "serial/transfer_steps.h"

namespace kenelec {
namespace {

constexpr DWORD kDcbLength = 28;

// ToHandle and FromHandle convert between the 32 bits the channel record keeps and a HANDLE;
// FromHandle keeps only the low 32 bits.
HANDLE ToHandle(ComHandle handle) { return ULongToHandle(handle); }

ComHandle FromHandle(HANDLE handle) { return static_cast<ComHandle>(HandleToULong(handle)); }

// Enable and handshake map to their DCB values; any other setting, disable included, leaves DTR
// off.
DWORD DtrControlValue(uint16_t flags) {
    switch (DtrControlFromFlags(flags)) {
        case DtrControl::kEnable: return DTR_CONTROL_ENABLE;
        case DtrControl::kHandshake: return DTR_CONTROL_HANDSHAKE;
        default: return DTR_CONTROL_DISABLE;
    }
}

// Works as for DTR, with toggle also mapped; anything unrecognised turns RTS control off.
DWORD RtsControlValue(uint16_t flags) {
    switch (RtsControlFromFlags(flags)) {
        case RtsControl::kEnable: return RTS_CONTROL_ENABLE;
        case RtsControl::kHandshake: return RTS_CONTROL_HANDSHAKE;
        case RtsControl::kToggle: return RTS_CONTROL_TOGGLE;
        default: return RTS_CONTROL_DISABLE;
    }
}

// Changes the members the line needs; everything else stays as read.
void ApplyLine(const LineParams& params, uint16_t flags, DCB* dcb) {
    // The rate goes in as bits per second with no table lookup; a rate the driver refuses shows up
    // when SetCommState fails.
    dcb->BaudRate = params.baud;
    dcb->fBinary = TRUE;
    dcb->fParity = TRUE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDtrControl = DtrControlValue(flags);
    dcb->fDsrSensitivity = FALSE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fRtsControl = RtsControlValue(flags);
    dcb->fAbortOnError = FALSE;
    // The low byte of each field passes through unchanged, so the caller's codes must already use
    // the DCB numbering; a value out of range is left for SetCommState to reject.
    dcb->ByteSize = static_cast<BYTE>(params.data_bits & 0xFF);
    dcb->Parity = static_cast<BYTE>(params.parity & 0xFF);
    dcb->StopBits = static_cast<BYTE>(params.stop_bits & 0xFF);
}

// One synchronous ReadFile under the port's time-outs.
bool ReadOnce(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
    DWORD got = 0;
    // A null OVERLAPPED makes the call synchronous; received gets the bytes read so far even when
    // the call reports failure.
    const BOOL ok = ReadFile(ToHandle(handle), buffer, count, &got, nullptr);
    *received = got;
    return ok != FALSE;
}

// Closes a device that opened but could not be configured; like the POSIX
// backend, leaves no stale handle value behind for the caller.
ComResult FailOpen(HANDLE handle, ComHandle* handle_out, ComResult result) {
    CloseHandle(handle);
    *handle_out = kComInvalidHandle;
    return result;
}

// With these time-outs a read returns at once with whatever is queued, or
// waits up to `wait_ms` for the first byte (no wait when 0).
COMMTIMEOUTS TakeWhatIsThere(const COMMTIMEOUTS& base, uint32_t wait_ms) {
    // Example: wait_ms 200 gives interval MAXDWORD, multiplier MAXDWORD and constant 200, so a
    // read returns once a byte is queued or after 200 ms with none; wait_ms 0 zeroes both total
    // terms, so the read never waits.
    COMMTIMEOUTS timeouts = base;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = wait_ms;
    return timeouts;
}

}  // namespace

ComResult ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                  ComHandle* handle_out) {
    // Share mode 0 asks for exclusive access, so a port that another process holds fails to open.
    const HANDLE handle = CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    *handle_out = handle == INVALID_HANDLE_VALUE ? kComInvalidHandle : FromHandle(handle);
    if (handle == INVALID_HANDLE_VALUE) return ComResult::kOpenFailed;
    // The null device gets no line state or time-outs and is returned open.
    if (std::strcmp(port_name, kComNullDeviceName) == 0) return ComResult::kOk;

    DCB dcb{};
    dcb.DCBlength = kDcbLength;
    if (!GetCommState(handle, &dcb)) return FailOpen(handle, handle_out, ComResult::kNoLineState);
    COMMTIMEOUTS timeouts{};
    // Interval and multiplier stay zero, so a read ends when its count is met or when this
    // constant alone runs out.
    timeouts.ReadTotalTimeoutConstant = kComDefaultReadTimeoutMs;
    if (!SetCommTimeouts(handle, &timeouts)) return FailOpen(handle, handle_out, ComResult::kOpenFailed);
    ApplyLine(*line_params, line_flags, &dcb);
    if (!SetCommState(handle, &dcb)) return FailOpen(handle, handle_out, ComResult::kLineRefused);
    // The queue sizes are only a request; the open succeeds whatever SetupComm answers.
    SetupComm(handle, kComQueueSize, kComQueueSize);
    return ComResult::kOk;
}

ComResult ComClose(ComHandle handle) {
    return CloseHandle(ToHandle(handle)) ? ComResult::kOk : ComResult::kIoFailed;
}

ComResult ComReadTimeout(ComHandle handle, uint32_t* timeout_ms) {
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(ToHandle(handle), &timeouts)) return ComResult::kIoFailed;
    *timeout_ms = timeouts.ReadTotalTimeoutConstant;
    return ComResult::kOk;
}

ComResult ComSetReadTimeout(ComHandle handle, uint32_t timeout_ms, uint32_t* previous_ms) {
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(ToHandle(handle), &timeouts)) return ComResult::kIoFailed;
    // Only the total constant is changed; the interval and multiplier keep the values
    // GetCommTimeouts returned.
    const DWORD previous = timeouts.ReadTotalTimeoutConstant;
    // An unchanged value skips the set call; previous_ms is written only on success.
    if (timeout_ms != previous) {
        timeouts.ReadTotalTimeoutConstant = timeout_ms;
        if (!SetCommTimeouts(ToHandle(handle), &timeouts)) return ComResult::kIoFailed;
    }
    if (previous_ms != nullptr) *previous_ms = previous;
    return ComResult::kOk;
}

ComResult ComFlushInput(ComHandle handle) {
    DWORD errors = 0;
    COMSTAT status{};
    // If ClearCommError fails or bytes are queued, the port is drained by reading, so a failed
    // status query still empties the input.
    if (ClearCommError(ToHandle(handle), &errors, &status) && status.cbInQue == 0) return ComResult::kOk;
    return DrainInput(handle, ReadOnce);
}

ComResult ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    DWORD written = 0;
    if (!WriteFile(ToHandle(handle), io_buffer, byte_count, &written, nullptr)) return ComResult::kIoFailed;
    if (transferred_out != nullptr) *transferred_out = written;
    // transferred_out is left untouched when WriteFile fails, and it holds the partial count on a
    // short write.
    return written == byte_count ? ComResult::kOk : ComResult::kShortWrite;
}

ComResult ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    // ReadExactly repeats reads until the count is met; a read that returns nothing within the
    // time-out counts as kIoFailed.
    return ReadExactly(handle, ReadOnce, static_cast<uint8_t*>(io_buffer), byte_count, transferred_out);
}

// The port's own time-outs are put back afterwards, whatever the read did.
ComResult ComReadAvailable(ComHandle handle, void* buffer, uint32_t capacity, uint32_t wait_ms,
                           uint32_t* received) {
    *received = 0;
    COMMTIMEOUTS saved{};
    if (!GetCommTimeouts(ToHandle(handle), &saved)) return ComResult::kIoFailed;
    COMMTIMEOUTS quick = TakeWhatIsThere(saved, wait_ms);
    if (!SetCommTimeouts(ToHandle(handle), &quick)) return ComResult::kIoFailed;
    const bool ok = ReadOnce(handle, static_cast<uint8_t*>(buffer), capacity, received);
    // A failed restore turns even a good read into kIoFailed, though received still holds the
    // bytes that were read.
    const bool restored = SetCommTimeouts(ToHandle(handle), &saved) != FALSE;
    return ok && restored ? ComResult::kOk : ComResult::kIoFailed;
}

// Milliseconds since system start; changes to the wall clock do not affect it.
uint64_t ComMonotonicMs() { return GetTickCount64(); }

// The Windows driver has no frame trace.
void ComTraceNote(ComHandle, const char*, uint32_t, uint32_t) {}

}  // namespace kenelec
