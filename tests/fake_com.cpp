/*
 * Implements the serial Com* calls over one shared FakeCom in virtual time, so the driver under
 * test talks to scripted ports instead of real lines. ComOpen hands out handles from next_handle
 * and adds a FakePort to the ports map; every other call looks its handle up there and fails once
 * that handle is closed. ComWrite records each frame and schedules its scripted answer into the
 * port's input map, keyed by arrival time. ComRead and ComReadAvailable take bytes from that map
 * through WaitForByte, which moves the shared clock forward instead of sleeping.
 */
#include "tests/fake_com.h"

#include "protocol/ha_ledger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kenelec {
namespace testing {

// A function-local static, built on first use and shared by every test in the process, which is
// why ResetFake must run between tests.
FakeCom& Fake() {
    static FakeCom fake;
    return fake;
}

void ResetFake() {
    // HaForgetLedger is called for every open handle before the map is discarded. The reset
    // restarts next_handle at 0x100, so the same handle numbers come back in the next test.
    for (const auto& [handle, port] : Fake().ports) HaForgetLedger(handle);
    Fake() = FakeCom{};
}

void FakeCom::Arrive(ComHandle handle, uint32_t at_ms, const std::string& bytes, uint32_t byte_ms) {
    FakePort& port = ports.at(handle);
    // Times are absolute on the virtual clock. With now_ms 100, at_ms 5 and byte_ms 2, "abc" lands
    // at 105, 107 and 109; bytes with equal times keep their insertion order.
    uint64_t at = now_ms + at_ms;
    for (char c : bytes) {
        port.input.emplace(at, static_cast<uint8_t>(c));
        at += byte_ms;
    }
}

}  // namespace testing

using testing::Fake;
using testing::FakePort;

namespace {

std::string Hex(const void* data, uint32_t count) {
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

void Log(const std::string& what, ComHandle handle) { Fake().calls.push_back(what + " " + std::to_string(handle)); }

FakePort* Live(ComHandle handle) {
    auto it = Fake().ports.find(handle);
    return it == Fake().ports.end() ? nullptr : &it->second;
}

// Waits up to `wait_ms` (0: none) in virtual time for the first byte still
// to come; true with the clock moved to its arrival.
bool WaitForByte(FakePort& port, uint64_t wait_ms) {
    if (port.input.empty()) {
        Fake().now_ms += wait_ms;
        return false;
    }
    // A byte that is already due counts at once; otherwise the clock jumps to the first byte if it
    // comes within wait_ms. With now at 100 and the first byte at 150, a wait of 300 moves the
    // clock to 150 and succeeds, a wait of 30 moves it to 130 and fails, and a wait of 0 fails
    // without moving it.
    const uint64_t first = port.input.begin()->first;
    if (first <= Fake().now_ms) return true;
    if (wait_ms != 0 && first <= Fake().now_ms + wait_ms) {
        Fake().now_ms = first;
        return true;
    }
    Fake().now_ms += wait_ms;
    return false;
}

uint8_t TakeByte(FakePort& port) {
    const uint8_t byte = port.input.begin()->second;
    port.input.erase(port.input.begin());
    return byte;
}

}  // namespace

// Each call takes the next queued result from open_results and is logged even when it then fails.
// A failure returns kComInvalidHandle without creating a port. The first success gives 0x100, the
// next 0x101, and so on.
ComResult ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags, ComHandle* handle_out) {
    Fake().calls.push_back("open " + std::string(port_name) + " " + std::to_string(line_params->baud) + " " +
                           std::to_string(line_flags));
    ComResult result = ComResult::kOk;
    if (!Fake().open_results.empty()) {
        result = Fake().open_results.front();
        Fake().open_results.pop_front();
    }
    if (result != ComResult::kOk) {
        *handle_out = kComInvalidHandle;
        return result;
    }
    *handle_out = Fake().next_handle++;
    Fake().ports[*handle_out] = FakePort{};
    return ComResult::kOk;
}

ComResult ComClose(ComHandle handle) {
    Log("close", handle);
    if (Live(handle) == nullptr) return ComResult::kIoFailed;
    // A failing close_result leaves the port in the map, so the handle stays usable and a later
    // close on it is logged again.
    if (Fake().close_result == ComResult::kOk) Fake().ports.erase(handle);
    return Fake().close_result;
}

ComResult ComReadTimeout(ComHandle handle, uint32_t* timeout_ms) {
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kIoFailed;
    *timeout_ms = port->timeout_ms;
    return ComResult::kOk;
}

ComResult ComSetReadTimeout(ComHandle handle, uint32_t timeout_ms, uint32_t* previous_ms) {
    // The call is logged before the handle is checked, so a set on a closed handle still appears
    // in calls.
    Fake().calls.push_back("timeout " + std::to_string(handle) + " " + std::to_string(timeout_ms));
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kIoFailed;
    if (previous_ms != nullptr) *previous_ms = port->timeout_ms;
    port->timeout_ms = timeout_ms;
    return ComResult::kOk;
}

// Discards what has arrived by now; what is still on its way stays.
ComResult ComFlushInput(ComHandle handle) {
    Log("flush", handle);
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kDrainFailed;
    ++port->flushes;
    // upper_bound(now_ms) covers every byte timed at or before now, while bytes still to come stay
    // queued. The counter and the erase happen even when flush_result reports a failure.
    port->input.erase(port->input.begin(), port->input.upper_bound(Fake().now_ms));
    return Fake().flush_result;
}

ComResult ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    Fake().calls.push_back("write " + std::to_string(handle) + " " + Hex(io_buffer, byte_count));
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kIoFailed;  // null or closed handle
    port->frames.emplace_back(static_cast<const char*>(io_buffer), byte_count);
    port->reads_per_write.push_back(0);
    testing::FakeExchange exchange;
    // Busy is judged against the clock before this frame's answer is scheduled. A frame written
    // while an earlier answer is still arriving is dropped, but its exchange is still consumed,
    // which keeps later answers in step.
    const bool dropped = port->drops_when_busy && Fake().now_ms < port->busy_until_ms;
    if (dropped) ++port->dropped;
    if (port->plc) {
        exchange = port->plc(port->frames.back(), port->frames.size() - 1);
    } else if (!port->exchanges.empty()) {
        exchange = port->exchanges.front();
        port->exchanges.pop_front();
    }
    // A scripted kIoFailed returns before transferred_out is set; no answer is scheduled and the
    // clock does not move.
    if (exchange.write_result == ComResult::kIoFailed) return ComResult::kIoFailed;
    const uint32_t moved = exchange.write_count < 0 ? byte_count : static_cast<uint32_t>(exchange.write_count);
    if (transferred_out != nullptr) *transferred_out = moved;
    // An answer cannot start before the frame has crossed the line or before the previous answer
    // has ended. With now 0, wire_ms 10 and busy_until 40, start is 40; an arrival of "AB" with
    // at_ms 5 and byte_ms 3 lands at 45 and 48, and busy_until becomes 49.
    const uint64_t start = std::max(Fake().now_ms + port->wire_ms, port->busy_until_ms);
    if (dropped) exchange.arrivals.clear();
    for (const testing::Arrival& a : exchange.arrivals) {
        uint64_t at = start + a.at_ms;
        for (char c : a.bytes) {
            port->input.emplace(at, static_cast<uint8_t>(c));
            port->busy_until_ms = std::max(port->busy_until_ms, at + 1);
            at += a.byte_ms;
        }
    }
    // The clock moves only after the answer is scheduled, so a hold shifts the reader's clock but
    // not the answer's arrival times.
    Fake().now_ms += port->held_after_write_ms;
    // Claiming fewer bytes than were written, such as write_count 2 for a 5-byte frame, turns the
    // result into kShortWrite.
    return moved == byte_count ? exchange.write_result : ComResult::kShortWrite;
}

// One byte at a time, each within the port's read time-out, as the driver asks.
ComResult ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    if (transferred_out != nullptr) *transferred_out = 0;
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kIoFailed;
    ++port->reads;
    if (!port->reads_per_write.empty()) ++port->reads_per_write.back();
    auto* bytes = static_cast<uint8_t*>(io_buffer);
    for (uint32_t i = 0; i < byte_count; ++i) {
        // A time-out partway through fails the whole read, with transferred_out holding the bytes
        // already taken and the clock moved by the full time-out.
        if (!WaitForByte(*port, port->timeout_ms)) return ComResult::kIoFailed;
        bytes[i] = TakeByte(*port);
        if (transferred_out != nullptr) *transferred_out = i + 1;
    }
    // A request for zero bytes also counts as a failed read.
    return byte_count == 0 ? ComResult::kIoFailed : ComResult::kOk;
}

ComResult ComReadAvailable(ComHandle handle, void* buffer, uint32_t capacity, uint32_t wait_ms,
                           uint32_t* received) {
    *received = 0;
    FakePort* port = Live(handle);
    if (port == nullptr) return ComResult::kIoFailed;
    // No byte within wait_ms is not an error: the call succeeds with *received left at 0.
    if (!WaitForByte(*port, wait_ms)) return ComResult::kOk;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // After the first byte, the loop takes only what has already arrived by the moved clock, up to
    // capacity, without waiting further.
    while (*received < capacity && !port->input.empty() && port->input.begin()->first <= Fake().now_ms) {
        bytes[(*received)++] = TakeByte(*port);
    }
    return ComResult::kOk;
}

uint64_t ComMonotonicMs() { return Fake().now_ms; }

// The handle is ignored, so notes from every port go into one list.
void ComTraceNote(ComHandle handle, const char* event, uint32_t first, uint32_t second) {
    (void)handle;
    Fake().notes.push_back(std::string(event) + " " + std::to_string(first) + " " + std::to_string(second));
}

}  // namespace kenelec
