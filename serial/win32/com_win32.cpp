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
constexpr char kErrorChar = static_cast<char>(0xFC);

HANDLE ToHandle(ComHandle handle) { return ULongToHandle(handle); }

ComHandle FromHandle(HANDLE handle) { return static_cast<ComHandle>(HandleToULong(handle)); }

DWORD DtrControlValue(uint16_t flags) {
    switch (DtrControlFromFlags(flags)) {
        case DtrControl::kEnable: return DTR_CONTROL_ENABLE;
        case DtrControl::kHandshake: return DTR_CONTROL_HANDSHAKE;
        default: return DTR_CONTROL_DISABLE;
    }
}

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
    dcb->ByteSize = static_cast<BYTE>(params.data_bits & 0xFF);
    dcb->Parity = static_cast<BYTE>(params.parity & 0xFF);
    dcb->StopBits = static_cast<BYTE>(params.stop_bits & 0xFF);
    dcb->ErrorChar = kErrorChar;
}

// One synchronous ReadFile under the port's time-outs.
bool ReadOnce(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
    DWORD got = 0;
    const BOOL ok = ReadFile(ToHandle(handle), buffer, count, &got, nullptr);
    *received = got;
    return ok != FALSE;
}

int32_t FailOpen(HANDLE handle, int32_t result) {
    CloseHandle(handle);
    return result;
}

}  // namespace

int32_t ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                ComHandle* handle_out) {
    const HANDLE handle = CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    *handle_out = FromHandle(handle);
    if (handle == INVALID_HANDLE_VALUE) return kComOpenFailed;
    if (std::strcmp(port_name, kComNullDeviceName) == 0) return kComOk;

    DCB dcb{};
    dcb.DCBlength = kDcbLength;
    if (!GetCommState(handle, &dcb)) return FailOpen(handle, kComNoLineState);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = kComDefaultReadTimeoutMs;
    if (!SetCommTimeouts(handle, &timeouts)) return FailOpen(handle, kComOpenFailed);
    ApplyLine(*line_params, line_flags, &dcb);
    if (!SetCommState(handle, &dcb)) return FailOpen(handle, kComLineRefused);
    SetupComm(handle, kComQueueSize, kComQueueSize);
    return kComOk;
}

int32_t ComClose(ComHandle handle) { return CloseHandle(ToHandle(handle)) ? kComOk : kComIoFailed; }

int32_t ComSetReadTimeout(ComHandle handle, int32_t ticks) {
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(ToHandle(handle), &timeouts)) return 0;
    const DWORD previous = timeouts.ReadTotalTimeoutConstant;
    const DWORD wanted = static_cast<DWORD>(ticks) * 10u;
    if (wanted != previous) {
        timeouts.ReadTotalTimeoutConstant = wanted;
        if (!SetCommTimeouts(ToHandle(handle), &timeouts)) return 0;
    }
    return static_cast<int32_t>(previous / 10u);
}

int32_t ComFlushInput(ComHandle handle) {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(ToHandle(handle), &errors, &status) && status.cbInQue == 0) return kComOk;
    return DrainInput(handle, ReadOnce);
}

int32_t ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    DWORD written = 0;
    if (!WriteFile(ToHandle(handle), io_buffer, byte_count, &written, nullptr)) return kComIoFailed;
    if (transferred_out != nullptr) *transferred_out = written;
    return written == byte_count ? kComOk : kComShortWrite;
}

int32_t ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    return ReadExactly(handle, ReadOnce, static_cast<uint8_t*>(io_buffer), byte_count, transferred_out);
}

int32_t ComSendBreak(uint32_t break_ms, ComHandle handle) {
    SetCommBreak(ToHandle(handle));
    Sleep(break_ms);
    ClearCommBreak(ToHandle(handle));
    return kComOk;
}

int32_t ComSleep(uint32_t sleep_ms) {
    Sleep(sleep_ms);
    return kComOk;
}

}  // namespace kenelec
