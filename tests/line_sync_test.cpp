// Host and PLC stay in step on a line at real speed: a reply carries no
// address, so an answer that comes late, or the tail of one, must never be
// taken for the reply to a later request. Two reads of different addresses
// in a row over a scripted half-duplex PLC in virtual time; whatever the
// first read's trouble, no read returns a value that is not its address's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver/reports.h"
#include "protocol/ha_exchange.h"
#include "tests/fake_com.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

constexpr ComHandle kPort = 0x42;
constexpr uint32_t kTimeoutMs = 100;  // per reply byte
constexpr LineParams k9600_7E1{9600, 7, 0, 2};

const std::string kReceive = kReportReceiveFailed;
const std::string kEr = kReportErAnswer;
const std::string kChecksum = kReportBadChecksum;

// The PLC's memory, keyed by the request frame's address field.
const std::map<std::string, std::string> kTruth = {{"005C", "5,"}, {"012S", "36,"}};

// How the PLC answers one frame: the good reply (with its checksum and CR) in.
using Fault = FakeExchange (*)(const std::string& good);

FakeExchange Good(const std::string& good) { return {{{1, good, 0}}, ComResult::kOk, -1}; }
FakeExchange Silent(const std::string&) { return {}; }
// "ER", then the rest of the ER answer after the driver's guard interval.
FakeExchange ErWithTail(const std::string&) { return {{{1, "ER", 0}, {30, "97\r", 0}}, ComResult::kOk, -1}; }
// More than 40 bytes before the CR, one byte a millisecond.
FakeExchange Overlong(const std::string& good) {
    return {{{1, Reply(good.substr(0, good.size() - 3) + std::string(44, ' ')), 1}}, ComResult::kOk, -1};
}
// The whole answer after the host's byte wait ran out.
FakeExchange Late(const std::string& good) { return {{{kTimeoutMs + 50, good, 0}}, ComResult::kOk, -1}; }
// The first byte, then the rest after the host gave up on it.
FakeExchange CutThenRest(const std::string& good) {
    return {{{1, good.substr(0, 1), 0}, {kTimeoutMs + 50, good.substr(1), 0}}, ComResult::kOk, -1};
}
// Stray bytes right behind a good reply, so they reach the next request.
FakeExchange Trailing(const std::string& good) { return {{{1, good, 0}, {5, "#?@", 0}}, ComResult::kOk, -1}; }
FakeExchange StrayBefore(const std::string& good) { return {{{1, "#?@" + good, 0}}, ComResult::kOk, -1}; }
// A line that talks for a second without a CR: longer than all five attempts
// together may wait for quiet.
FakeExchange Babble(const std::string&) { return {{{1, std::string(1000, '#'), 1}}, ComResult::kOk, -1}; }

struct SyncCase {
    const char* what;
    std::map<size_t, Fault> faults;  // by write, counted from 0 over both reads
    ResultCode first_result;
    std::vector<std::string> first_reports;
    std::vector<std::string> second_reports;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class LineSync : public ::testing::TestWithParam<SyncCase> {
protected:
    void SetUp() override {
        ResetFake();
        TakeReports();
        FakePort& port = Fake().Port(kPort);
        port.timeout_ms = kTimeoutMs;
        port.plc = [this](const std::string& frame, size_t index) {
            const std::string good = Reply(kTruth.at(frame.substr(1, 4)));
            const auto fault = GetParam().faults.find(index);
            return fault == GetParam().faults.end() ? Good(good) : fault->second(good);
        };
        record_.port = kPort;
        record_.timeout_ticks = kTimeoutMs / 10;
        record_.settings.line_params = k9600_7E1;
    }

    // Reads `address` and checks that whatever came back is that address's.
    ResultCode Read(int32_t type, int32_t address, const std::string& key) {
        ReadResult words{7, 8, 9};
        ReadBlock block{};
        block.type = type;
        block.address = address;
        block.result = &words;
        const ResultCode result = Call(MOX_OP_READ_ANY, &record_, &block);
        const std::string truth = kTruth.at(key);
        if (result == MOX_DONE) {
            EXPECT_EQ(std::to_string(words.word0) + ",", truth) << "a wrong value reported as good for " << key;
        } else {
            EXPECT_EQ(words.word0, 7u) << "a failed read wrote the result";
        }
        return result;
    }

    ChannelRecord record_{};
};

// Five attempts of 40 byte waits and a bounded quiet wait each, then the
// settling wait: what one read may cost at most.
uint64_t WorstCaseMs() {
    const HaLink link(kPort, k9600_7E1);
    return 5 * (40 * kTimeoutMs + link.babble_limit_ms()) + 3 * kTimeoutMs + link.babble_limit_ms();
}

TEST_P(LineSync, NoReadTakesAnotherAnswer) {
    const SyncCase& c = GetParam();
    const uint64_t start = Fake().now_ms;
    EXPECT_EQ(Read(MOX_TYPE_C, 5, "005C"), c.first_result);
    EXPECT_EQ(TakeReports(), c.first_reports);
    EXPECT_LE(Fake().now_ms - start, WorstCaseMs()) << "the read outlived its bound";
    EXPECT_EQ(Read(MOX_TYPE_S, 12, "012S"), MOX_DONE);
    EXPECT_EQ(TakeReports(), c.second_reports);
    EXPECT_EQ(Read(MOX_TYPE_C, 5, "005C"), MOX_DONE);
    EXPECT_TRUE(TakeReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineSync,
    ::testing::Values(
        SyncCase{"clean", {}, MOX_DONE, {}, {}},
        SyncCase{"er_tail_arrives_after_the_next_flush", {{0, ErWithTail}}, MOX_DONE, {kEr}, {}},
        SyncCase{"er_every_attempt", {{0, ErWithTail}, {1, ErWithTail}, {2, ErWithTail}, {3, ErWithTail}, {4, ErWithTail}},
                 MOX_FAILED, {kEr, kEr, kEr, kEr, kEr}, {}},
        SyncCase{"bytes_after_a_40_byte_reply", {{0, Overlong}}, MOX_DONE, {kChecksum}, {}},
        SyncCase{"late_answer", {{0, Late}}, MOX_DONE, {kReceive}, {}},
        SyncCase{"late_twice", {{0, Late}, {1, Late}}, MOX_DONE, {kReceive}, {}},
        SyncCase{"late_on_the_last_attempt", {{0, Silent}, {1, Silent}, {2, Silent}, {3, Silent}, {4, Late}},
                 MOX_FAILED, {kReceive, kReceive, kReceive, kReceive, kReceive}, {}},
        SyncCase{"rest_of_a_cut_reply_comes_late", {{0, CutThenRest}}, MOX_DONE, {kReceive, kChecksum}, {}},
        SyncCase{"stray_bytes_before_the_reply", {{0, StrayBefore}}, MOX_DONE, {kChecksum}, {}},
        SyncCase{"stray_bytes_after_the_reply", {{0, Trailing}}, MOX_DONE, {}, {kChecksum}},
        SyncCase{"babbling_line", {{0, Babble}}, MOX_FAILED, {kChecksum, kChecksum, kChecksum, kChecksum, kChecksum}, {}}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.what); });

// The fast path: a first attempt that succeeds waits for nothing more.
TEST(LineSyncCost, GoodFirstAttemptMakesNoQuietWait) {
    ResetFake();
    FakePort& port = Fake().Port(kPort);
    port.timeout_ms = kTimeoutMs;
    port.exchanges.push_back(Good(Reply("5,")));
    ChannelRecord record{};
    record.port = kPort;
    record.timeout_ticks = kTimeoutMs / 10;
    ReadResult words{};
    ReadBlock block{};
    block.type = MOX_TYPE_C;
    block.address = 5;
    block.result = &words;
    EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_DONE);
    EXPECT_EQ(Fake().now_ms, 1u) << "only the reply's own time passed";
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"flush 66", "write 66 3E 30 30 35 43 44 38 0D"}));
}

TEST(LineSyncGuard, FollowsTheLineSpeedAboveAFloor) {
    EXPECT_EQ(HaLink(kPort, {9600, 7, 0, 2}).guard_ms(), kHaGuardFloorMs);
    // 300 baud 8N1: 33.4 ms a character, four of them.
    EXPECT_EQ(HaLink(kPort, {300, 8, 0, 0}).guard_ms(), 134u);
    EXPECT_EQ(HaCharacterTimeUs({9600, 7, 0, 2}), 1042u);  // start, 7 data, parity, stop
    EXPECT_EQ(HaCharacterTimeUs({1200, 8, 2, 0}), 9167u);  // start, 8 data, 2 stop
}

}  // namespace
}  // namespace kenelec::testing
