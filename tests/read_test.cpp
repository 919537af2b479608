// Opcodes 5 and 6 against the scripted serial layer: attempts, reports, words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/reports.h"
#include "tests/fake_com.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

// Each test hands this handle to the fake through record.port; with no Port(kPort) set up, as in
// the null-port test, every attempt fails.
constexpr ComHandle kPort = 0x42;
const std::string kSend = kReportSendFailed;
const std::string kReceive = kReportReceiveFailed;
const std::string kEr = kReportErAnswer;
const std::string kChecksum = kReportBadChecksum;
const std::string kMalformed = kReportMalformed;

// One exchange with one chunk of reply bytes and a write that reports kOk. The short_write row
// sets the last field to 3 and gets a kSend report.
FakeExchange Answer(const std::string& bytes) { return {{{1, bytes, 0}}, ComResult::kOk, -1}; }
FakeExchange WriteFails() { return {{}, ComResult::kIoFailed, -1}; }
// An exchange with no reply bytes, which the mixed_failures row reports as a receive failure.
const FakeExchange kSilence{};

struct ReadCase {
    const char* what;
    int32_t opcode;
    int32_t type;
    int32_t address;
    std::vector<FakeExchange> exchanges;
    ResultCode result;
    // Expected words after the call. The result starts as {7, 8, 9}, so a read that fills only
    // word0 leaves 8 and 9 in place.
    ReadResult words;  // from {7, 8, 9}
    std::vector<std::string> reports;
    int frames;  // frames written
};

// Lets gtest name a failing row by its `what` text instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.what)); }

class ReadTable : public ::testing::TestWithParam<ReadCase> {
protected:
    // Clears the fake and any reports left by an earlier test, so each row compares only the
    // reports from its own call.
    void SetUp() override {
        ResetFake();
        TakeReports();
    }
};

TEST_P(ReadTable, Attempts) {
    const ReadCase& c = GetParam();
    FakePort& port = Fake().Port(kPort);
    // 500 ms is the 50 ticks below at 10 ms a tick, the conversion the timeout test also uses.
    port.timeout_ms = 500;
    port.exchanges.assign(c.exchanges.begin(), c.exchanges.end());
    ChannelRecord record{};
    record.port = kPort;
    record.timeout_ticks = 50;
    ReadResult words{7, 8, 9};
    ReadBlock block{};
    block.type = c.type;
    block.address = c.address;
    block.result = &words;

    EXPECT_EQ(Call(c.opcode, &record, &block), c.result);
    EXPECT_EQ(words.word0, c.words.word0);
    EXPECT_EQ(words.word1, c.words.word1);
    EXPECT_EQ(words.word2, c.words.word2);
    EXPECT_EQ(TakeReports(), c.reports);
    EXPECT_EQ(static_cast<int>(port.frames.size()), c.frames);
    // The driver flushes input before it writes each frame, so stale bytes never count toward the
    // next reply.
    EXPECT_EQ(port.flushes, c.frames) << "every frame follows a flush";
}

const ReadResult kUntouched{7, 8, 9};
// Repeats s n times. Zero or negative n gives an empty string.
std::string Many(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// Worked values: "-1," becomes 65535 and "70000," becomes 4464 (70000 - 65536), so only the low 16
// bits are kept. The D reply "10,20,30," lands as word0 = 20, word1 = 30, word2 = 10. Each failing
// row makes five attempts, with five frames and one report per attempt. mixed_failures shows that
// every kind of failure only costs its own attempt.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReadTable,
    ::testing::Values(
        ReadCase{"d_values", MOX_OP_READ_ANY, MOX_TYPE_D, 1230, {Answer(Reply("10,20,30,"))}, 0, {20, 30, 10}, {}, 1},
        ReadCase{"c_value", MOX_OP_READ_SC, MOX_TYPE_C, 123, {Answer(Reply("-1,"))}, 0, {65535, 8, 9}, {}, 1},
        ReadCase{"s_value", MOX_OP_READ_ANY, MOX_TYPE_S, 5, {Answer(Reply("70000,"))}, 0, {4464, 8, 9}, {}, 1},
        ReadCase{"op5_refuses_d", MOX_OP_READ_SC, MOX_TYPE_D, 1230, {}, 1, kUntouched, {}, 0},
        ReadCase{"op6_refuses_unknown_type", MOX_OP_READ_ANY, 'X', 12, {}, 1, kUntouched, {}, 0},
        ReadCase{"quotient_too_wide", MOX_OP_READ_ANY, MOX_TYPE_C, 1000, {}, 1, kUntouched, {}, 0},
        ReadCase{"silence", MOX_OP_READ_ANY, MOX_TYPE_C, 1, {}, 2, kUntouched, {kReceive, kReceive, kReceive, kReceive, kReceive}, 5},
        ReadCase{"bad_checksum_then_good", MOX_OP_READ_ANY, MOX_TYPE_C, 1, {Answer("12,00\r"), Answer(Reply("12,"))}, 0,
                 {12, 8, 9}, {kChecksum}, 2},
        ReadCase{"er_every_time", MOX_OP_READ_ANY, MOX_TYPE_S, 1, std::vector<FakeExchange>(5, Answer("ER12,xx\r")), 2,
                 kUntouched, {kEr, kEr, kEr, kEr, kEr}, 5},
        ReadCase{"e_then_silence", MOX_OP_READ_ANY, MOX_TYPE_S, 1, {Answer("E"), Answer(Reply("3,"))}, 0, {3, 8, 9},
                 {kReceive}, 2},
        ReadCase{"e_then_cr_is_no_er", MOX_OP_READ_ANY, MOX_TYPE_S, 1, {Answer("E\r"), Answer(Reply("3,"))}, 0, {3, 8, 9},
                 {kChecksum}, 2},
        ReadCase{"short_write", MOX_OP_READ_ANY, MOX_TYPE_C, 1, {{{}, ComResult::kOk, 3}, Answer(Reply("4,"))}, 0, {4, 8, 9}, {kSend}, 2},
        ReadCase{"write_fails", MOX_OP_READ_ANY, MOX_TYPE_C, 1, std::vector<FakeExchange>(5, WriteFails()), 2,
                 kUntouched, {kSend, kSend, kSend, kSend, kSend}, 5},
        ReadCase{"missing_number", MOX_OP_READ_ANY, MOX_TYPE_D, 1230, {Answer(Reply("10,20,")), Answer(Reply("1,2,3,"))}, 0,
                 {2, 3, 1}, {kMalformed}, 2},
        // 40 bytes without CR: the checksum is at 37 and 38, the 40th byte is not examined
        ReadCase{"forty_bytes_no_cr", MOX_OP_READ_ANY, MOX_TYPE_C, 1,
                 {Answer(Reply("5," + Many(" ", 35)).substr(0, 39) + "Z" + "trailing")}, 0, {5, 8, 9}, {}, 1},
        ReadCase{"mixed_failures", MOX_OP_READ_ANY, MOX_TYPE_C, 1,
                 {kSilence, Answer("ER"), Answer("1,00\r"), Answer(Reply("x")), WriteFails()}, 2, kUntouched,
                 {kReceive, kEr, kChecksum, kMalformed, kSend}, 5}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.what); });

// The zeroed record names port 0, which the fake has no port for, so each of the five attempts
// fails at the send.
TEST(Read, NullPortFailsEveryAttemptWithTheSendReport) {
    ResetFake();
    TakeReports();
    ChannelRecord record{};
    ReadResult words{};
    ReadBlock block{};
    block.type = MOX_TYPE_C;
    block.result = &words;
    EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_FAILED);
    EXPECT_EQ(TakeReports(), std::vector<std::string>(5, kSend));
}

// block.result stays null. The call is refused and the fake records no calls at all.
TEST(Read, NullResultIsRefusedBeforeAnyTraffic) {
    ResetFake();
    ChannelRecord record{};
    record.port = kPort;
    ReadBlock block{};
    block.type = MOX_TYPE_C;
    EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_REFUSED);
    EXPECT_TRUE(Fake().calls.empty());
}

// A channel opened with no time-out would wait forever on a silent PLC.
TEST(Read, ChannelWithoutTimeoutGetsTheDefaultByteWait) {
    // Both 0 and -1 mean no time-out. The fake is preloaded with the plain ticks * 10 conversion
    // (0, and for -1 the wrapped 4294967286), so reading 1000 afterwards shows that the driver put
    // in its default.
    for (int32_t ticks : {0, -1}) {
        ResetFake();
        TakeReports();
        Fake().Port(kPort).timeout_ms = static_cast<uint32_t>(ticks) * 10u;
        ChannelRecord record{};
        record.port = kPort;
        record.timeout_ticks = ticks;
        ReadResult words{};
        ReadBlock block{};
        block.type = MOX_TYPE_C;
        block.result = &words;
        Fake().Port(kPort).exchanges.push_back(Answer(Reply("1,")));
        EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_DONE);
        EXPECT_EQ(Fake().Port(kPort).timeout_ms, 1000u);
    }
}

TEST(Read, NeverReadsMoreThanFortyBytesPerAttempt) {
    ResetFake();
    TakeReports();
    Fake().Port(kPort).timeout_ms = 500;
    // 100 bytes with no CR. Each attempt stops after 40 bytes, so 5 attempts give 200 reads, and
    // each one fails its checksum.
    for (int i = 0; i < 5; ++i) Fake().Port(kPort).exchanges.push_back(Answer(std::string(100, '7')));
    ChannelRecord record{};
    record.port = kPort;
    record.timeout_ticks = 50;
    ReadResult words{};
    ReadBlock block{};
    block.type = MOX_TYPE_C;
    block.result = &words;
    EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_FAILED);
    EXPECT_EQ(Fake().Port(kPort).reads, 5 * 40);
    EXPECT_EQ(TakeReports(), std::vector<std::string>(5, kChecksum));
}

}  // namespace
}  // namespace kenelec::testing
