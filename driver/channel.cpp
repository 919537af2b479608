// Opcodes 1, 2, 11, 12, 13 and 15: a channel's serial port from open to close.
//
// The channel record belongs to the host; only `port` tells whether a port is
// held. A port that a new open replaces is closed once the new one is open,
// so no handle is ever left behind in the layer.
#include <cstring>

#include "driver/describe.h"
#include "driver/handlers.h"
#include "driver/reports.h"
#include "protocol/ha_ledger.h"
#include "serial/com.h"

namespace kenelec {
namespace {

// The record counts its read time-out in ticks of 10 ms (32-bit arithmetic,
// as the host's own would be).
uint32_t TicksToMs(int32_t ticks) { return static_cast<uint32_t>(ticks) * 10u; }

// True when `name` holds its NUL within the record's 12-byte name field.
bool FitsPortName(const char* name) {
    return std::memchr(name, '\0', MOX_PORT_NAME_SIZE) != nullptr;
}

ComHandle OpenPortFromSettings(const PortSettings& settings) {
    ComHandle handle = 0;
    if (ComOpen(settings.name, &settings.line_params, settings.line_flags, &handle) != ComResult::kOk) {
        return 0;
    }
    return handle;
}

// Stores the new handle and closes the one it replaces, if any. The PLC on
// the channel's line still owes whatever it owed on the old handle.
void TakeNewPort(ChannelRecord* channel, ComHandle handle) {
    const ComHandle old = channel->port;
    channel->port = handle;
    if (old == 0 || old == handle) return;
    HaMoveLedger(old, handle);
    ComClose(old);
}

// A fresh port starts with an empty ledger, even where the platform reuses
// handle values.
ComHandle OpenFreshPort(const PortSettings& settings) {
    const ComHandle handle = OpenPortFromSettings(settings);
    HaForgetLedger(handle);
    return handle;
}

ResultCode ClosePort(ChannelRecord* channel) {
    if (channel->port == 0) return MOX_DONE;
    if (ComClose(channel->port) != ComResult::kOk) return MOX_FAILED;
    HaForgetLedger(channel->port);
    channel->port = 0;
    return MOX_DONE;
}

}  // namespace

ResultCode OpenMoxChannel(MoxRequest* request) {
    ChannelRecord* channel = request->channel;
    const auto* block = static_cast<const OpenBlock*>(request->params);
    if (!FitsPortName(block->name)) return MOX_REFUSED;

    channel->active = block->enabled;
    if (block->enabled == 0) return MOX_DONE;

    PortSettings settings{};
    std::strcpy(settings.name, block->name);
    settings.line_params = block->line_params;
    settings.line_flags = MOX_LINE_FLAGS_OFF;

    const ComHandle handle = OpenFreshPort(settings);
    if (handle == 0) {
        err(MOX_REPORT_CATEGORY, kReportOpenFailedFormat, kDriverShortName, settings.name);
        return MOX_FAILED;
    }
    TakeNewPort(channel, handle);
    channel->timeout_ticks = block->timeout_ticks;
    ComSetReadTimeout(handle, TicksToMs(block->timeout_ticks), nullptr);
    channel->settings = settings;
    return MOX_DONE;
}

ResultCode FlushMoxInput(MoxRequest* request) {
    const ChannelRecord* channel = request->channel;
    if (channel->port != 0) ComFlushInput(channel->port);
    return MOX_DONE;
}

ResultCode CloseMoxPort(MoxRequest* request) { return ClosePort(request->channel); }

ResultCode ReopenMoxPort(MoxRequest* request) {
    ChannelRecord* channel = request->channel;
    const ComHandle handle = OpenFreshPort(channel->settings);
    if (handle == 0) return MOX_FAILED;
    channel->active = 1;
    TakeNewPort(channel, handle);
    return MOX_DONE;
}

// The held port is closed even when the name stays the same: the open is
// exclusive, so new line parameters could otherwise never reach the device.
ResultCode ChangeMoxParams(MoxRequest* request) {
    ChannelRecord* channel = request->channel;
    const auto* block = static_cast<const ChangeBlock*>(request->params);
    if (!FitsPortName(block->name)) return MOX_REFUSED;

    // The PLC on the line owes what it owed, whichever handle asks next.
    HaLedger owed;
    const bool had_ledger = HaCopyLedger(channel->port, &owed);
    ClosePort(channel);  // on failure the old handle stays until the open replaces it
    std::strcpy(channel->settings.name, block->name);
    if (block->line_params.baud != 0) channel->settings.line_params = block->line_params;

    const ComHandle handle = OpenFreshPort(channel->settings);
    if (handle == 0) {
        Report(kReportChangeFailed);
        return MOX_FAILED;
    }
    TakeNewPort(channel, handle);
    if (had_ledger) HaPutLedger(handle, owed);
    channel->active = 1;
    ComSetReadTimeout(handle, TicksToMs(channel->timeout_ticks), nullptr);
    return MOX_DONE;
}

}  // namespace kenelec
