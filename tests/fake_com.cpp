#include "tests/fake_com.h"

#include <cstdio>
#include <cstring>

namespace kenelec {
namespace testing {

FakeCom& Fake() {
    static FakeCom fake;
    return fake;
}

void ResetFake() { Fake() = FakeCom{}; }

}  // namespace testing

using testing::Fake;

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

}  // namespace

int32_t ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags, ComHandle* handle_out) {
    Fake().calls.push_back("open " + std::string(port_name) + " " + std::to_string(line_params->baud) + " " +
                           std::to_string(line_flags));
    int32_t result = 0;
    if (!Fake().open_results.empty()) {
        result = Fake().open_results.front();
        Fake().open_results.pop_front();
    }
    if (result != 0) {
        *handle_out = kComInvalidHandle;
        return result;
    }
    *handle_out = Fake().next_handle++;
    Fake().timeout_ms[*handle_out] = kComDefaultReadTimeoutMs;
    return 0;
}

int32_t ComClose(ComHandle handle) {
    Fake().calls.push_back("close " + std::to_string(handle));
    if (Fake().close_result == 0) Fake().timeout_ms.erase(handle);
    return Fake().close_result;
}

int32_t ComSetReadTimeout(ComHandle handle, int32_t ticks) {
    Fake().calls.push_back("timeout " + std::to_string(ticks));
    auto it = Fake().timeout_ms.find(handle);
    if (it == Fake().timeout_ms.end()) return 0;
    const uint32_t previous = it->second;
    it->second = static_cast<uint32_t>(ticks) * 10u;
    return static_cast<int32_t>(previous / 10);
}

int32_t ComFlushInput(ComHandle /*handle*/) {
    Fake().calls.push_back("flush");
    Fake().pending.clear();
    return Fake().flush_result;
}

int32_t ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    Fake().calls.push_back("write " + Hex(io_buffer, byte_count));
    Fake().reads_per_write.push_back(0);
    if (Fake().timeout_ms.count(handle) == 0) return kComIoFailed;  // null or closed handle
    testing::FakeExchange exchange;
    if (!Fake().exchanges.empty()) {
        exchange = Fake().exchanges.front();
        Fake().exchanges.pop_front();
    }
    if (exchange.write_result == kComIoFailed) return kComIoFailed;
    const uint32_t moved = exchange.write_count < 0 ? byte_count : static_cast<uint32_t>(exchange.write_count);
    if (transferred_out != nullptr) *transferred_out = moved;
    Fake().pending = exchange.reply;
    return moved == byte_count ? exchange.write_result : kComShortWrite;
}

int32_t ComRead(ComHandle /*handle*/, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out) {
    ++Fake().reads;
    if (!Fake().reads_per_write.empty()) ++Fake().reads_per_write.back();
    if (transferred_out != nullptr) *transferred_out = 0;
    if (Fake().pending.size() < byte_count || byte_count == 0) return kComIoFailed;  // time-out
    std::memcpy(io_buffer, Fake().pending.data(), byte_count);
    Fake().pending.erase(0, byte_count);
    if (transferred_out != nullptr) *transferred_out = byte_count;
    return 0;
}

int32_t ComSendBreak(uint32_t, ComHandle) { return 0; }
int32_t ComSleep(uint32_t) { return 0; }

}  // namespace kenelec
