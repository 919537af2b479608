// Opcode 6 through the real dispatch, with a scripted serial layer that plays
// the fuzzer's bytes as the PLC's answers to up to five frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "host/korvex/korvex_reports.h"
#include "protocol/ha_codec.h"
#include "protocol/ha_exchange.h"
#include "tests/fake_com.h"

namespace {

using namespace kenelec;
using kenelec::testing::Fake;

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr ComHandle kPort = 0x77;
constexpr uint32_t kTimeoutMs = 100;

// Input: a type byte, then answers separated by 0xFF; an answer starting
// with 0xFE is a failed write instead. Each answer arrives whole, 1 ms after
// its frame, as on a fast line.
void Script(const uint8_t* data, size_t size, std::deque<testing::FakeExchange>* script) {
    std::string answer;
    auto flush = [&] {
        testing::FakeExchange exchange;
        if (!answer.empty() && static_cast<uint8_t>(answer[0]) == 0xFE) {
            exchange.write_result = ComResult::kIoFailed;
        } else {
            exchange.arrivals.push_back({1, answer, 0});
        }
        script->push_back(exchange);
        answer.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            flush();
        } else {
            answer.push_back(static_cast<char>(data[i]));
        }
    }
    flush();
}

// Whether the attempt for `reply` could succeed: the receive stops at CR or
// 40 bytes, then checksum and numbers decide.
bool WouldSucceed(int32_t type, const std::string& reply) {
    std::string received;
    for (char c : reply) {
        received.push_back(c);
        if (c == '\r' || received.size() == 40) break;
    }
    if (received.size() >= 2 && received.compare(0, 2, "ER") == 0) return false;
    if (received.empty() || (received.back() != '\r' && received.size() < 40)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(received.data());
    const auto n = static_cast<int32_t>(received.size());
    ReadResult words{};
    return HaCheckReply(bytes, n) && HaExtractValues(type, bytes, n, &words) == HaExtractResult::kStored;
}

// The last attempt's bytes, as the answers their CRs end: a leading piece
// may end an earlier answer (one written off, whose CR comes late), so the
// value may come from any of them, never from another attempt's bytes.
bool SomeAnswerWouldSucceed(int32_t type, const std::string& bytes) {
    size_t begin = 0;
    while (begin < bytes.size()) {
        const size_t cr = bytes.find('\r', begin);
        const size_t end = cr == std::string::npos ? bytes.size() : cr + 1;
        if (WouldSucceed(type, bytes.substr(begin, end - begin))) return true;
        begin = end;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const bool quiet = (korvex_set_echo(0), true);
    (void)quiet;
    testing::ResetFake();
    korvex_clear_reports();
    const int32_t type = (data[0] & 1) ? MOX_TYPE_D : MOX_TYPE_C;
    testing::FakePort& port = Fake().Port(kPort);
    port.timeout_ms = kTimeoutMs;
    Script(data + 1, size - 1, &port.exchanges);
    const auto script = port.exchanges;

    ChannelRecord record{};
    record.port = kPort;
    record.timeout_ticks = kTimeoutMs / 10;
    record.settings.line_params = {9600, 7, 0, 2};
    ReadResult words{11, 22, 33};
    ReadBlock block{};
    block.type = type;
    block.address = 1230 % (type == MOX_TYPE_D ? 10000 : 1000);
    block.result = &words;
    MoxRequest request{&record, MOX_OP_READ_ANY, 0, 0, &block};
    const ResultCode result = MoxMain(&request);

    const auto attempts = static_cast<int>(port.reads_per_write.size());
    Check(attempts >= 1 && attempts <= 5);
    for (int reads : port.reads_per_write) Check(reads <= static_cast<int>(line_timing::kReceiveReads));
    // However the answers look, a read ends within its bound.
    Check(Fake().now_ms <= line_timing::ReadBoundsFor(record.settings.line_params, kTimeoutMs).worst_ms);
    const int reports = korvex_report_count();
    // One report per failed attempt; success ends the read.
    if (result == MOX_DONE) {
        Check(reports == attempts - 1);
        size_t winner = static_cast<size_t>(attempts - 1);
        Check(winner < script.size() && script[winner].write_result == ComResult::kOk &&
              SomeAnswerWouldSucceed(type, script[winner].arrivals.at(0).bytes));
    } else {
        Check(result == MOX_FAILED && attempts == 5 && reports == 5);
        Check(words.word0 == 11 && words.word1 == 22 && words.word2 == 33);
    }
    korvex_clear_reports();
    return 0;
}
