// The built driver library over a real pseudo-terminal, with the simulated
// PLC answering on the other side at line speed: every fault kind gives its
// exact reports, and the line is in step again for the next reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/support/driver_library.h"
#include "host/support/port_directory.h"
#include "sim/sim_thread.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

// The report texts as the host sees them, written out here on purpose: a
// change of the driver's own constants must not pass unnoticed.
const std::string kSend = "[ZIZER] Fail to send msg to PLC (rc=104)";
const std::string kReceive = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
const std::string kEr = "[ZIZER] Received ER from PLC (rc=145)";
const std::string kChecksum = "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";
const std::string kMalformed = "[ZIZER] Received malformed reply from PLC (rc=173)";

constexpr char kConfig[] = R"({"values": {"005C": 4242, "012S": -2, "123D": [10, 20, 30]}})";

// The built library, loaded once for the whole test program.
const host::DriverLibrary* LoadDriver() {
    static host::DriverLibrary library;
    static const bool loaded = [] {
        std::string error;
        return library.Load(KENELEC_DRIVER_PATH, &error);
    }();
    return loaded ? &library : nullptr;
}

// A line at real speed, fast enough for CI: bytes take their wire time, so
// a fault's tail arrives when it would on a cable.
constexpr uint16_t kBaud = 57600;
constexpr int32_t kTimeoutTicks = 20;  // 200 ms per reply byte
constexpr uint32_t kLateMs = 300;      // past the byte wait, well within two of them

moxsim::SimConfig ConfigWith(const std::vector<moxsim::FaultRule>& faults) {
    moxsim::SimConfig config;
    std::string error;
    EXPECT_TRUE(moxsim::ParseSimConfig(kConfig, &config, &error)) << error;
    for (const auto& rule : faults) config.faults.Add(rule);
    config.line.paced = true;
    config.line.baud = kBaud;
    config.line.bits_per_char = 10;
    return config;
}

// A private port directory the driver is pointed at, made before the
// simulator links into it and removed after.
class PrivatePorts {
public:
    PrivatePorts() {
        std::string error;
        EXPECT_TRUE(dir_.Create("kenelec-pty", &error)) << error;
    }
    const std::string& path() const { return dir_.path(); }

private:
    host::PortDirectory dir_;
};

// A simulated PLC on its own pty, reachable as "PLC" in a private port dir.
class SimulatedPlc {
public:
    explicit SimulatedPlc(const std::vector<moxsim::FaultRule>& faults) : sim_(ConfigWith(faults)) {
        std::string error;
        EXPECT_TRUE(sim_.Start(ports_.path() + "/PLC", &error)) << error;
    }
    const moxsim::LineServer& server() const { return sim_.server(); }

private:
    PrivatePorts ports_;  // declared first: outlives the simulator's link
    moxsim::SimulatorThread sim_;
};

ResultCode Request(int32_t opcode, ChannelRecord* channel, void* params) {
    MoxRequest request{channel, opcode, 0, 0, params};
    return LoadDriver()->Call(&request);
}

ResultCode OpenChannel(ChannelRecord* record, int32_t ticks = kTimeoutTicks) {
    OpenBlock open{};
    std::strcpy(open.name, "PLC");
    open.enabled = 1;
    open.timeout_ticks = ticks;
    open.line_params = {kBaud, 7, 0, 2};
    return Request(MOX_OP_OPEN, record, &open);
}

ResultCode Read(ChannelRecord* record, int32_t type, int32_t address, ReadResult* words) {
    ReadBlock block{};
    block.type = type;
    block.address = address;
    block.result = words;
    return Request(MOX_OP_READ_ANY, record, &block);
}

moxsim::FaultRule Rule(moxsim::FaultKind kind, uint32_t times, uint32_t ms = 0) {
    moxsim::FaultRule rule;
    rule.kind = kind;
    rule.every = 1;
    rule.times = times;
    rule.ms = ms;
    return rule;
}

struct FaultCase {
    const char* name;
    std::vector<moxsim::FaultRule> faults;
    ResultCode result;
    std::vector<std::string> reports;
    // Stray bytes behind a good reply reach the next request, or a request
    // went unanswered (its answer may yet come, so the next read's first
    // reply, with none behind it, is not believed): that read may need a
    // second attempt, but must still read its own value.
    bool next_read_may_retry = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.name)); }

class DriverOverPty : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        ASSERT_NE(LoadDriver(), nullptr);
        korvex_set_echo(0);
        TakeReports();
    }
};

TEST_P(DriverOverPty, ReadOfEachTypeUnderFault) {
    const FaultCase& c = GetParam();
    SimulatedPlc plc(c.faults);
    ChannelRecord record{};
    ASSERT_EQ(OpenChannel(&record), MOX_DONE);
    ReadResult words{7, 8, 9};
    EXPECT_EQ(Read(&record, MOX_TYPE_D, 1230, &words), c.result);
    if (c.result == MOX_DONE) {
        EXPECT_EQ(words.word0, 20u);
        EXPECT_EQ(words.word1, 30u);
        EXPECT_EQ(words.word2, 10u);
    } else {
        EXPECT_EQ(words.word0, 7u) << "a failed read wrote the result";
    }
    EXPECT_EQ(TakeReports(), c.reports);
    // The line recovers for the next reads whatever the fault was.
    ReadResult c_words{}, s_words{};
    if (c.faults.empty() || c.faults[0].times != 0) {
        EXPECT_EQ(Read(&record, MOX_TYPE_C, 5, &c_words), MOX_DONE);
        EXPECT_EQ(c_words.word0, 4242u);
        EXPECT_EQ(Read(&record, MOX_TYPE_S, 12, &s_words), MOX_DONE);
        EXPECT_EQ(s_words.word0, 65534u);
        const auto reports = TakeReports();
        if (c.next_read_may_retry) {
            EXPECT_LE(reports.size(), 1u);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
    EXPECT_EQ(Request(MOX_OP_CLOSE, &record, nullptr), MOX_DONE);
    TakeReports();
}

using K = moxsim::FaultKind;
INSTANTIATE_TEST_SUITE_P(
    Faults, DriverOverPty,
    ::testing::Values(FaultCase{"none", {}, 0, {}}, FaultCase{"checksum_once", {Rule(K::kChecksum, 1)}, 0, {kChecksum}},
                      FaultCase{"er_once", {Rule(K::kEr, 1)}, 0, {kEr}},
                      FaultCase{"silence_once", {Rule(K::kSilence, 1)}, 0, {kReceive}, true},
                      FaultCase{"garbage_once", {Rule(K::kGarbage, 1)}, 0, {kChecksum}},
                      FaultCase{"cut_once", {Rule(K::kCut, 1)}, 0, {kReceive}, true},
                      FaultCase{"nocr_once", {Rule(K::kNoCr, 1)}, 0, {kReceive}, true},
                      FaultCase{"missing_once", {Rule(K::kMissing, 1)}, 0, {kMalformed}},
                      FaultCase{"delay_within_timeout", {Rule(K::kDelay, 1, 40)}, 0, {}},
                      FaultCase{"delay_past_timeout", {Rule(K::kDelay, 1, kLateMs)}, 0, {kReceive}},
                      FaultCase{"dribble", {Rule(K::kDribble, 1, 5)}, 0, {}},
                      FaultCase{"late_once", {Rule(K::kLate, 1, kLateMs)}, 0, {kReceive}},
                      FaultCase{"overlong_once", {Rule(K::kOverlong, 1)}, 0, {kChecksum}},
                      FaultCase{"resume_after_the_byte_wait", {Rule(K::kResume, 1, kLateMs)}, 0, {kReceive}},
                      FaultCase{"trailing_once", {Rule(K::kTrailing, 1)}, 0, {}, true},
                      FaultCase{"checksum_always", {Rule(K::kChecksum, 0)}, 2, std::vector<std::string>(5, kChecksum)},
                      FaultCase{"er_always", {Rule(K::kEr, 0)}, 2, std::vector<std::string>(5, kEr)},
                      FaultCase{"silence_always", {Rule(K::kSilence, 0)}, 2, std::vector<std::string>(5, kReceive)},
                      FaultCase{"mixed", {Rule(K::kSilence, 1), Rule(K::kEr, 1), Rule(K::kChecksum, 1), Rule(K::kMissing, 1)},
                                0, {kReceive, kEr, kChecksum, kMalformed}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The line drops: the held descriptor is dead until opcode 13 reopens by name.
TEST(DriverLineLoss, HangupFailsThenReopenRecovers) {
    ASSERT_NE(LoadDriver(), nullptr);
    korvex_set_echo(0);
    TakeReports();
    SimulatedPlc plc({Rule(K::kHangup, 1, 50)});
    ChannelRecord record{};
    ASSERT_EQ(OpenChannel(&record), MOX_DONE);
    ReadResult words{};
    EXPECT_EQ(Read(&record, MOX_TYPE_C, 5, &words), MOX_FAILED);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], kReceive);
    // The line comes back on the same name: the reopen works once it has.
    EXPECT_TRUE(WaitUntil([&] { return Request(MOX_OP_REOPEN, &record, nullptr) == MOX_DONE; }));
    EXPECT_EQ(Read(&record, MOX_TYPE_C, 5, &words), MOX_DONE);
    EXPECT_EQ(words.word0, 4242u);
    EXPECT_EQ(Request(MOX_OP_CLOSE, &record, nullptr), MOX_DONE);
    EXPECT_EQ(plc.server().hangups(), 1u);
}

TEST(DriverLifecycleOverPty, SecondChannelOnTheSamePortIsRefusedAndChangeReachesTheDevice) {
    ASSERT_NE(LoadDriver(), nullptr);
    korvex_set_echo(0);
    TakeReports();
    SimulatedPlc plc({});
    ChannelRecord first{}, second{};
    ASSERT_EQ(OpenChannel(&first), MOX_DONE);
    EXPECT_EQ(OpenChannel(&second), MOX_FAILED);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"MOXKENELEC : Fail to open PLC"});
    // Same name, new speed: the held port is closed first, so the change lands.
    ChangeBlock change{"PLC", {19200, 8, 0, 0}};
    EXPECT_EQ(Request(MOX_OP_CHANGE, &first, &change), MOX_DONE);
    EXPECT_EQ(first.settings.line_params.baud, 19200);
    ReadResult words{};
    EXPECT_EQ(Read(&first, MOX_TYPE_C, 5, &words), MOX_DONE);
    EXPECT_EQ(Request(MOX_OP_CLOSE, &first, nullptr), MOX_DONE);
    EXPECT_EQ(OpenChannel(&second), MOX_DONE);
    EXPECT_EQ(Request(MOX_OP_CLOSE_ALT, &second, nullptr), MOX_DONE);
    EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
}  // namespace kenelec::testing
