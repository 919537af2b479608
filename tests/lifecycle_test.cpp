// Opcodes 1, 2, 11, 12, 13 and 15 against the scripted serial layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/fake_com.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

// 0x55 shows as 85 in the fake's call log, as in "close 85".
constexpr ComHandle kHeld = 0x55;  // a port the record already holds
// 0x100 shows as 256 in the log, as in "timeout 256 500".
constexpr ComHandle kNew = 0x100;  // the fake's first new handle
constexpr LineParams kOldLine{1200, 8, 0, 0};
constexpr LineParams kNewLine{9600, 7, 0, 2};

// Builds a record holding `port`, with a name, line parameters, flags, time-out and active value
// that differ from every block below. Each row's expected values then show which fields the opcode
// replaced.
ChannelRecord Record(ComHandle port, int32_t active = 9) {
    ChannelRecord record{};
    record.timeout_ticks = 30;
    record.port = port;
    record.active = active;
    std::strcpy(record.settings.name, "OLD");
    record.settings.line_params = kOldLine;
    record.settings.line_flags = 0x77;
    record.reserved[0] = 0xA5;
    record.reserved[1] = 0x5A;
    return record;
}

// Copies the name with its terminator when it fits. A name as long as the field is copied without
// one, which is how the 12-character rows get a name with no NUL.
OpenBlock Open(const char* name, int32_t enabled = 1, int32_t ticks = 50) {
    OpenBlock block{};
    std::memcpy(block.name, name, std::min(sizeof block.name, std::strlen(name) + 1));
    block.enabled = enabled;
    block.timeout_ticks = ticks;
    block.line_params = kNewLine;
    return block;
}

// Uses the same copy rule as Open. Baud is the only line parameter a row varies.
ChangeBlock Change(const char* name, uint16_t baud = 9600) {
    ChangeBlock block{};
    std::memcpy(block.name, name, std::min(sizeof block.name, std::strlen(name) + 1));
    block.line_params = kNewLine;
    block.line_params.baud = baud;
    return block;
}

// What a row expects afterwards: the result, and the record's port, active value, time-out ticks,
// settings name, baud and line flags. It also holds the fake's logged calls and the reports
// raised, in order.
struct Expect {
    ResultCode result;
    ComHandle port;
    int32_t active;
    int32_t timeout_ticks;
    const char* name;
    uint16_t baud;
    uint16_t line_flags;
    std::vector<std::string> calls;
    std::vector<std::string> reports;
};

// One row holds the port the record starts with (0 for none), the opcode and the blocks to pass.
// It also holds the results the fake scripts for open, close and flush, and the expectations.
struct LifecycleCase {
    const char* what;
    ComHandle held;
    int32_t opcode;
    OpenBlock open;
    ChangeBlock change;
    std::deque<int32_t> open_results;
    int32_t close_result;
    int32_t flush_result;
    Expect expect;
};

// Makes gtest print a failing row by its description instead of by its bytes.
void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.what)); }

class LifecycleTable : public ::testing::TestWithParam<LifecycleCase> {
protected:
    // The fake is reset and reports drained so each row starts with no ports, no calls and no
    // reports.
    void SetUp() override {
        ResetFake();
        TakeReports();
    }
};

TEST_P(LifecycleTable, Transition) {
    const LifecycleCase& c = GetParam();
    for (int32_t result : c.open_results) Fake().open_results.push_back(static_cast<ComResult>(result));
    Fake().close_result = static_cast<ComResult>(c.close_result);
    Fake().flush_result = static_cast<ComResult>(c.flush_result);
    // A held port is made known to the fake with a 300 ms read time-out. The change rows expect
    // that value carried over to the new handle, as "timeout 256 300".
    if (c.held != 0) Fake().Port(c.held).timeout_ms = 300;
    ChannelRecord record = Record(c.held);
    OpenBlock open = c.open;
    ChangeBlock change = c.change;
    // Open and change get their blocks; every other opcode is called with a null block.
    void* params = c.opcode == MOX_OP_OPEN ? static_cast<void*>(&open)
                   : c.opcode == MOX_OP_CHANGE ? static_cast<void*>(&change) : nullptr;

    EXPECT_EQ(Call(c.opcode, &record, params), c.expect.result);
    const Expect& e = c.expect;
    EXPECT_EQ(record.port, e.port);
    EXPECT_EQ(record.active, e.active);
    EXPECT_EQ(record.timeout_ticks, e.timeout_ticks);
    EXPECT_STREQ(record.settings.name, e.name);
    EXPECT_EQ(record.settings.line_params.baud, e.baud);
    EXPECT_EQ(record.settings.line_flags, e.line_flags);
    // The reserved bytes keep their values in every row: no opcode writes them.
    EXPECT_EQ(record.reserved[0], 0xA5);
    EXPECT_EQ(record.reserved[1], 0x5A);
    EXPECT_EQ(Fake().calls, e.calls);
    EXPECT_EQ(TakeReports(), e.reports);
}

const std::string kOpenNew = "open COM2 9600 8";
const std::string kFailOpenReport = "MOXKENELEC : Fail to open COM2";
const std::string kChangeReport = "[ZIZER] ChangeMoxParams() open new COM port failed";
const OpenBlock kNoOpen{};
const ChangeBlock kNoChange{};

// Reopen uses the record's own settings, and the flags 0x77 log as 119. It closes the held port
// only after the new one opens, while change closes first. A failed change leaves no port but
// keeps the new name. A change whose close fails closes the old handle again after the new one
// opens. A change with baud 0 keeps the record's 1200. A failing flush or reopen raises no report,
// and 12-character names are refused with no serial call.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, LifecycleTable,
    ::testing::Values(
        LifecycleCase{"open", 0, MOX_OP_OPEN, Open("COM2", 5), kNoChange, {}, 0, 0,
                      {0, kNew, 5, 50, "COM2", 9600, 8, {kOpenNew, "timeout 256 500"}, {}}},
        LifecycleCase{"open disabled keeps the port", kHeld, MOX_OP_OPEN, Open("COM2", 0), kNoChange, {}, 0, 0,
                      {0, kHeld, 0, 30, "OLD", 1200, 0x77, {}, {}}},
        LifecycleCase{"open fails", kHeld, MOX_OP_OPEN, Open("COM2", 3), kNoChange, {1}, 0, 0,
                      {2, kHeld, 3, 30, "OLD", 1200, 0x77, {kOpenNew}, {kFailOpenReport}}},
        LifecycleCase{"open over a held port closes the old one", kHeld, MOX_OP_OPEN, Open("COM2"), kNoChange, {}, 0, 0,
                      {0, kNew, 1, 50, "COM2", 9600, 8, {kOpenNew, "close 85", "timeout 256 500"}, {}}},
        LifecycleCase{"open name of 12 characters", kHeld, MOX_OP_OPEN, Open("ABCDEFGHIJKL"), kNoChange, {}, 0, 0,
                      {1, kHeld, 9, 30, "OLD", 1200, 0x77, {}, {}}},
        LifecycleCase{"open name of 11 characters", 0, MOX_OP_OPEN, Open("ABCDEFGHIJK"), kNoChange, {}, 0, 0,
                      {0, kNew, 1, 50, "ABCDEFGHIJK", 9600, 8, {"open ABCDEFGHIJK 9600 8", "timeout 256 500"}, {}}},
        LifecycleCase{"flush without port", 0, MOX_OP_FLUSH, kNoOpen, kNoChange, {}, 0, 0,
                      {0, 0, 9, 30, "OLD", 1200, 0x77, {}, {}}},
        LifecycleCase{"flush failure is not reported", kHeld, MOX_OP_FLUSH, kNoOpen, kNoChange, {}, 0, 1,
                      {0, kHeld, 9, 30, "OLD", 1200, 0x77, {"flush 85"}, {}}},
        LifecycleCase{"close 11", kHeld, MOX_OP_CLOSE, kNoOpen, kNoChange, {}, 0, 0,
                      {0, 0, 9, 30, "OLD", 1200, 0x77, {"close 85"}, {}}},
        LifecycleCase{"close 12", kHeld, MOX_OP_CLOSE_ALT, kNoOpen, kNoChange, {}, 0, 0,
                      {0, 0, 9, 30, "OLD", 1200, 0x77, {"close 85"}, {}}},
        LifecycleCase{"close without port", 0, MOX_OP_CLOSE_ALT, kNoOpen, kNoChange, {}, 0, 0,
                      {0, 0, 9, 30, "OLD", 1200, 0x77, {}, {}}},
        LifecycleCase{"close fails", kHeld, MOX_OP_CLOSE, kNoOpen, kNoChange, {}, 7, 0,
                      {2, kHeld, 9, 30, "OLD", 1200, 0x77, {"close 85"}, {}}},
        LifecycleCase{"reopen", 0, MOX_OP_REOPEN, kNoOpen, kNoChange, {}, 0, 0,
                      {0, kNew, 1, 30, "OLD", 1200, 0x77, {"open OLD 1200 119"}, {}}},
        LifecycleCase{"reopen over a held port", kHeld, MOX_OP_REOPEN, kNoOpen, kNoChange, {}, 0, 0,
                      {0, kNew, 1, 30, "OLD", 1200, 0x77, {"open OLD 1200 119", "close 85"}, {}}},
        LifecycleCase{"reopen fails silently", kHeld, MOX_OP_REOPEN, kNoOpen, kNoChange, {1}, 0, 0,
                      {2, kHeld, 9, 30, "OLD", 1200, 0x77, {"open OLD 1200 119"}, {}}},
        LifecycleCase{"change name", kHeld, MOX_OP_CHANGE, kNoOpen, Change("COM2"), {}, 0, 0,
                      {0, kNew, 1, 30, "COM2", 9600, 0x77, {"close 85", "open COM2 9600 119", "timeout 256 300"}, {}}},
        LifecycleCase{"change same name closes first", kHeld, MOX_OP_CHANGE, kNoOpen, Change("OLD"), {}, 0, 0,
                      {0, kNew, 1, 30, "OLD", 9600, 0x77, {"close 85", "open OLD 9600 119", "timeout 256 300"}, {}}},
        LifecycleCase{"change letter case is a new name", kHeld, MOX_OP_CHANGE, kNoOpen, Change("old", 0), {}, 0, 0,
                      {0, kNew, 1, 30, "old", 1200, 0x77, {"close 85", "open old 1200 119", "timeout 256 300"}, {}}},
        LifecycleCase{"change whose close fails still replaces the port", kHeld, MOX_OP_CHANGE, kNoOpen, Change("COM2"),
                      {}, 7, 0,
                      {0, kNew, 1, 30, "COM2", 9600, 0x77,
                       {"close 85", "open COM2 9600 119", "close 85", "timeout 256 300"}, {}}},
        LifecycleCase{"change fails after the close", kHeld, MOX_OP_CHANGE, kNoOpen, Change("COM2"), {1}, 0, 0,
                      {2, 0, 9, 30, "COM2", 9600, 0x77, {"close 85", "open COM2 9600 119"}, {kChangeReport}}},
        LifecycleCase{"change name of 12 characters", kHeld, MOX_OP_CHANGE, kNoOpen, Change("ABCDEFGHIJKL"), {}, 0, 0,
                      {1, kHeld, 9, 30, "OLD", 1200, 0x77, {}, {}}}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so "close 11" becomes
        // "close_11".
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The failed change has already stored COM3 in the record, so the reopen that follows opens COM3
// and leaves exactly one port in the fake.
TEST(Lifecycle, FailedChangeIsRetriedByReopenWithTheNewName) {
    ResetFake();
    TakeReports();
    ChannelRecord record = Record(0);
    ChangeBlock change = Change("COM3");
    Fake().open_results = {ComResult::kOpenFailed};
    EXPECT_EQ(Call(MOX_OP_CHANGE, &record, &change), MOX_FAILED);
    EXPECT_EQ(Call(MOX_OP_REOPEN, &record, nullptr), MOX_DONE);
    EXPECT_EQ(Fake().calls.back(), "open COM3 9600 119");
    EXPECT_EQ(Fake().ports.size(), 1u) << "exactly one handle open";
    TakeReports();
}

// Two channels with input waiting: opcode 2 drains its own port, never the other.
TEST(Lifecycle, FlushDrainsTheChannelsOwnPortOnly) {
    ResetFake();
    constexpr ComHandle kOther = 0x66;
    Fake().Port(kHeld);
    Fake().Port(kOther);
    // Bytes arriving at offset 0 are due at once, so the flush on kHeld removes all of "stale"
    // while kOther keeps the 4 bytes of "keep".
    Fake().Arrive(kHeld, 0, "stale");
    Fake().Arrive(kOther, 0, "keep");
    ChannelRecord record = Record(kHeld);
    EXPECT_EQ(Call(MOX_OP_FLUSH, &record, nullptr), MOX_DONE);
    // The log holds only the one flush, on kHeld's handle, 85.
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"flush 85"});
    EXPECT_TRUE(Fake().Port(kHeld).input.empty());
    EXPECT_EQ(Fake().Port(kOther).input.size(), 4u);
}

// Every opcode that works on a channel refuses a null one before touching
// anything: the host may call with none, and the driver must not follow it.
TEST(Lifecycle, NullChannelIsRefusedWithoutSerialCalls) {
    ResetFake();
    OpenBlock open = Open("COM2");
    ChangeBlock change = Change("COM3");
    ReadResult words{};
    ReadBlock read{};
    read.type = MOX_TYPE_C;
    read.address = 5;
    read.result = &words;
    // Every channel opcode is called with a valid block where it takes one, so only the null
    // channel can cause the refusal.
    const std::pair<int32_t, void*> calls[] = {{MOX_OP_OPEN, &open},     {MOX_OP_FLUSH, nullptr},
                                               {MOX_OP_READ_SC, &read},  {MOX_OP_READ_ANY, &read},
                                               {MOX_OP_CLOSE, nullptr},  {MOX_OP_CLOSE_ALT, nullptr},
                                               {MOX_OP_REOPEN, nullptr}, {MOX_OP_CHANGE, &change}};
    for (const auto& [opcode, params] : calls) {
        EXPECT_EQ(Call(opcode, nullptr, params), MOX_REFUSED) << "opcode " << opcode;
    }
    // No Com* call is logged and no report is raised for any of them.
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(TakeReports().empty());
}

TEST(Lifecycle, ChangeBlockNameWithoutNulInTwelveBytesIsRefused) {
    ResetFake();
    ChannelRecord record = Record(0);
    ChangeBlock change{};
    std::memset(change.name, 'X', sizeof change.name);  // no NUL at all
    // The block is refused before the record or the port is touched: the name stays "OLD" and no
    // serial call is made.
    EXPECT_EQ(Call(MOX_OP_CHANGE, &record, &change), MOX_REFUSED);
    EXPECT_STREQ(record.settings.name, "OLD");
    EXPECT_TRUE(Fake().calls.empty());
}

}  // namespace
}  // namespace kenelec::testing
