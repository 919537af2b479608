// The frame trace of the built driver library against a simulated PLC on a
// paced line: each fault's frames, the driver's reasons and the read they
// belong to appear in the trace, on the port they belong to, and the driver
// reads the same values and raises the same reports as without the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/support/driver_library.h"
#include "host/support/port_directory.h"
#include "host/support/reports.h"
#include "host/support/text/byte_text.h"
#include "host/trace/trace_session.h"
#include "sim/sim_thread.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

using host::QuotedText;

constexpr uint16_t kBaud = 57600;
constexpr int32_t kTimeoutTicks = 10;  // 100 ms per reply byte
constexpr uint32_t kLateMs = 150;      // past the byte wait, within two of them
constexpr char kConfig[] = R"({"values": {"123D": [10, 20, 30]}})";

const host::DriverLibrary* Driver() {
    static host::DriverLibrary library;
    static const bool loaded = [] {
        std::string error;
        return library.Load(KENELEC_DRIVER_PATH, &error);
    }();
    return loaded ? &library : nullptr;
}

ResultCode Request(int32_t opcode, ChannelRecord* channel, void* params) {
    MoxRequest request{channel, opcode, 0, 0, params};
    return Driver()->Call(&request);
}

// A simulated PLC on a paced line, reachable by `name` in `ports`.
class Plc {
public:
    Plc(const host::PortDirectory& ports, const std::string& name, const std::vector<moxsim::FaultRule>& faults)
        : sim_(Config(faults)) {
        std::string error;
        EXPECT_TRUE(sim_.Start(ports.path() + "/" + name, &error)) << error;
    }

private:
    static moxsim::SimConfig Config(const std::vector<moxsim::FaultRule>& faults) {
        moxsim::SimConfig config;
        std::string error;
        EXPECT_TRUE(moxsim::ParseSimConfig(kConfig, &config, &error)) << error;
        for (const auto& rule : faults) config.faults.Add(rule);
        config.line = {true, kBaud, 10, 0};
        return config;
    }
    moxsim::SimulatorThread sim_;
};

struct Outcome {
    ResultCode result = MOX_REFUSED;
    ReadResult words{};
    std::vector<std::string> reports;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.result == b.result && std::memcmp(&a.words, &b.words, sizeof a.words) == 0 && a.reports == b.reports;
}

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "result " << o.result << ", words " << o.words.word0 << "/" << o.words.word1 << "/" << o.words.word2
        << ", " << ::testing::PrintToString(o.reports);
}

// Opens `name`, reads D 1230 once, closes; the reports raised on this thread.
// The read is told to `trace`, if given, as a host tells it.
Outcome ReadOnce(const std::string& name, host::TraceSession* trace = nullptr) {
    ChannelRecord record{};
    OpenBlock open{};
    std::snprintf(open.name, sizeof open.name, "%s", name.c_str());
    open.enabled = 1;
    open.timeout_ticks = kTimeoutTicks;
    open.line_params = {kBaud, 7, 0, 2};
    Outcome outcome;
    EXPECT_EQ(Request(MOX_OP_OPEN, &record, &open), MOX_DONE);
    ReadBlock block{};
    block.type = MOX_TYPE_D;
    block.address = 1230;
    block.result = &outcome.words;
    if (trace != nullptr) trace->ReadStarted("1230");
    outcome.result = Request(MOX_OP_READ_ANY, &record, &block);
    if (trace != nullptr) trace->ReadEnded(outcome.result);
    EXPECT_EQ(Request(MOX_OP_CLOSE, &record, nullptr), MOX_DONE);
    outcome.reports = TakeReports(host::ReportsOf::kThisThread);
    return outcome;
}

// A trace session whose lines are kept, fed with the driver's reports.
class CapturedTrace {
public:
    CapturedTrace() : session_([this](std::string_view line) { lines_.emplace_back(line); }) {
        std::string error;
        EXPECT_TRUE(session_.Start(&error)) << error;
    }
    host::TraceTotals Stop() {
        listener_.reset();
        return session_.Stop();
    }
    const std::vector<std::string>& lines() const { return lines_; }
    host::TraceSession* session() { return &session_; }

    // The lines of one port, without their time and name.
    std::vector<std::string> Of(const std::string& port) const {
        std::vector<std::string> events;
        for (const std::string& line : lines_) {
            const size_t name = line.find("  ") + 2;
            if (name >= 2 && line.size() > name + 10 && line.compare(name, port.size() + 1, port + " ") == 0) {
                events.push_back(line.substr(name + 10));
            }
        }
        return events;
    }

private:
    std::vector<std::string> lines_;
    host::TraceSession session_;
    std::optional<host::ReportListener> listener_{std::in_place, [this](std::string_view text) { session_.Report(text); }};
};

// A reply: the text, its checksum (off by `off_by`, as a faulty PLC sends
// it) and CR.
std::string WithChecksum(const std::string& text, unsigned off_by = 0) {
    unsigned sum = off_by;
    for (char c : text) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFFu);
    return text + checksum + "\r";
}

const std::string kRequest = ">123DDA\r";
const std::string kAnswer = "10,20,30,";

std::string Sent(const std::string& frame) { return ">> " + QuotedText(frame); }
std::string Received(const std::string& bytes) { return "<< " + QuotedText(bytes); }

// The reason of a rejection line: "!! rejected: checksum (received ...)  "...""
std::string Reason(const std::string& line) {
    const std::string reason = line.substr(13, line.find("  ") - 13);
    return reason.substr(0, reason.find(" ("));
}

moxsim::FaultRule Once(moxsim::FaultKind kind, uint32_t ms = 0) {
    moxsim::FaultRule rule;
    rule.kind = kind;
    rule.every = 1;
    rule.times = 1;
    rule.ms = ms;
    return rule;
}

struct TraceCase {
    const char* name;
    std::vector<moxsim::FaultRule> faults;
    std::vector<std::string> reasons;   // of the rejected attempts, in order
    std::vector<std::string> in_order;  // each starts a line of the port, in this order
    std::string discarded = "";         // shown as thrown away (flushed or quiet-line), when set
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class DriverTrace : public ::testing::TestWithParam<TraceCase> {
protected:
    void SetUp() override {
        ASSERT_NE(Driver(), nullptr);
        korvex_set_echo(0);
        TakeReports();
        std::string error;
        ASSERT_TRUE(ports_.Create("kenelec-trace", &error)) << error;
    }
    host::PortDirectory ports_;
};

const char* ReportOf(const std::string& reason) {
    if (reason == "ER") return "[ZIZER] Received ER from PLC (rc=145)";
    if (reason == "checksum") return "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";
    if (reason == "no answer") return "[ZIZER] Fail to Receive msg from PLC (rc=150)";
    return "?";
}

TEST_P(DriverTrace, FramesAndReasonsOfEachFault) {
    const TraceCase& c = GetParam();
    Outcome untraced;
    {
        Plc plc(ports_, "PLC", c.faults);
        untraced = ReadOnce("PLC");
    }
    CapturedTrace trace;
    Outcome traced;
    {
        Plc plc(ports_, "PLC", c.faults);
        traced = ReadOnce("PLC", trace.session());
    }
    const host::TraceTotals totals = trace.Stop();

    EXPECT_EQ(traced, untraced) << "the trace changed what the driver did";
    std::vector<std::string> expected_reports;
    for (const std::string& reason : c.reasons) expected_reports.push_back(ReportOf(reason));
    EXPECT_EQ(traced.reports, expected_reports);
    EXPECT_EQ(traced.result, MOX_DONE);
    EXPECT_EQ(traced.words.word0, 20u);

    const std::vector<std::string> lines = trace.Of("PLC");
    std::string shown;
    for (const std::string& line : lines) shown += line + "\n";
    std::vector<std::string> rejected;
    for (const std::string& line : lines) {
        if (line.starts_with("!! rejected: ")) rejected.push_back(Reason(line));
    }
    EXPECT_EQ(rejected, c.reasons) << shown;
    size_t at = 0;
    for (const std::string& fragment : c.in_order) {
        while (at < lines.size() && !lines[at].starts_with(fragment)) ++at;
        EXPECT_LT(at, lines.size()) << "missing, or out of order: " << fragment << "\n" << shown;
    }
    if (!c.discarded.empty()) {
        bool found = false;
        for (const std::string& line : lines) found |= line.starts_with("xx ") && line.find(c.discarded) != std::string::npos;
        EXPECT_TRUE(found) << "nothing showed " << c.discarded << " thrown away\n" << shown;
    }
    EXPECT_EQ(totals.lost, 0u);
    EXPECT_EQ(totals.unreadable, 0u);
    EXPECT_EQ(totals.reports, c.reasons.size());
}

using K = moxsim::FaultKind;
const std::string kGood = WithChecksum(kAnswer);
const std::string kOverlongStart = kAnswer + std::string(31, ' ');
// Each request names its read, told by the host as it began; the read's end follows.
const std::string kFirst = "  3E 31 32 33 44 44 41 0D  read 1 (1230), attempt 1";
const std::string kSecond = "  3E 31 32 33 44 44 41 0D  read 1 (1230), attempt 2";
const std::string kDoneFirst = "== read 1 (1230): done at the first attempt";
const std::string kDoneSecond = "== read 1 (1230): done after 2 attempts";

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverTrace,
    ::testing::Values(
        TraceCase{"good", {}, {}, {"-- open 57600 7E1", Sent(kRequest) + kFirst, Received(kGood), kDoneFirst, "-- close"}},
        TraceCase{"er", {Once(K::kEr)}, {"ER"},
                  {Sent(kRequest) + kFirst, Received("ER"), "xx quiet-line discard: 3 bytes  \"97\\r\"",
                   "!! rejected: ER", Sent(kRequest) + kSecond, Received(kGood), kDoneSecond}},
        TraceCase{"checksum", {Once(K::kChecksum)}, {"checksum"},
                  {Sent(kRequest) + kFirst, Received(WithChecksum(kAnswer, 1)),
                   "!! rejected: checksum (received \"" + WithChecksum(kAnswer, 1).substr(kAnswer.size(), 2) +
                       "\", computed \"" + kGood.substr(kAnswer.size(), 2) + "\")",
                   Sent(kRequest) + kSecond, Received(kGood), kDoneSecond}},
        TraceCase{"silence", {Once(K::kSilence)}, {"no answer"},
                  {Sent(kRequest) + kFirst, "!! no reply: the byte wait of 100 ms ran out", ".. quiet-line wait",
                   "!! rejected: no answer", Sent(kRequest) + kSecond, Received(kGood), kDoneSecond}},
        // The late answer meets the second request; the answer to that one
        // is thrown away before the read returns (or by its flush, when the
        // late one came first).
        TraceCase{"late", {Once(K::kLate, kLateMs)}, {"no answer"},
                  {Sent(kRequest) + kFirst, "!! no reply: the byte wait of 100 ms ran out", "!! rejected: no answer",
                   Sent(kRequest) + kSecond, Received(kGood), kDoneSecond},
                  QuotedText(kGood)},
        TraceCase{"overlong", {Once(K::kOverlong)}, {"checksum"},
                  {Sent(kRequest) + kFirst, Received(kOverlongStart), "xx quiet-line discard: 8 bytes",
                   "!! rejected: checksum (received \"  \", computed \"2A\")", Sent(kRequest) + kSecond,
                   Received(kGood), kDoneSecond}}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// Two channels on two threads at once, one session: each port's trace holds
// its own frames and its own reasons.
TEST(DriverTraceChannels, ReasonsLandOnTheirOwnPort) {
    ASSERT_NE(Driver(), nullptr);
    korvex_set_echo(0);
    TakeReports();
    host::PortDirectory ports;
    std::string error;
    ASSERT_TRUE(ports.Create("kenelec-trace", &error)) << error;
    CapturedTrace trace;
    {
        Plc first(ports, "PLC1", {Once(K::kEr)});
        Plc second(ports, "PLC2", {Once(K::kSilence)});
        Outcome one, two;
        std::thread reader([&] { two = ReadOnce("PLC2"); });
        one = ReadOnce("PLC1");
        reader.join();
        EXPECT_EQ(one.reports, std::vector<std::string>{ReportOf("ER")});
        EXPECT_EQ(two.reports, std::vector<std::string>{ReportOf("no answer")});
    }
    trace.Stop();
    const auto reasons_of = [&](const std::string& port) {
        std::vector<std::string> reasons;
        for (const std::string& line : trace.Of(port)) {
            if (line.starts_with("!! rejected: ")) reasons.push_back(Reason(line));
        }
        return reasons;
    };
    EXPECT_EQ(reasons_of("PLC1"), std::vector<std::string>{"ER"});
    EXPECT_EQ(reasons_of("PLC2"), std::vector<std::string>{"no answer"});
}

}  // namespace
}  // namespace kenelec::testing
