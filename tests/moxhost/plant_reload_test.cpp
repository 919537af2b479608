// What a reload keeps polling and what it restarts, and the log's lines:
// the stamps, journald's prefixes and how the journal's stream is told.
#include <gtest/gtest.h>

#include <string>

#include "host/moxhost/output/event_log.h"
#include "host/moxhost/polling/plant_figures.h"
#include "host/moxhost/polling/plant_session.h"
#include "host/plant/plant_file.h"

namespace moxhost {
namespace {

// Two channels: ttyA sets baud and time-out and has two points, one with scale, unit and register;
// ttyB has a single point.
constexpr char kPlant[] = R"({"channels": [
  {"port": "ttyA", "baud": 9600, "timeout_ms": 500, "points": [
    {"name": "level", "address": "012S", "interval_ms": 1000, "scale": 0.1, "unit": "%", "register": 10},
    {"name": "hours", "address": "1230", "interval_ms": 2000}]},
  {"port": "ttyB", "points": [{"name": "starts", "address": "005C", "interval_ms": 500}]}]})";

// A parse failure is recorded with the first error's message, but whatever plant was filled is
// still returned.
plant::Plant Parse(const std::string& text) {
    plant::Plant plant;
    std::vector<plant::PlantError> errors;
    EXPECT_TRUE(plant::ParsePlant(text, &plant, &errors)) << (errors.empty() ? "" : errors.front().message);
    return plant;
}

// Replaces only the first occurrence. If from is absent, it records a failure and returns the text
// unedited, which the alike check would then misjudge.
std::string Edited(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Reload, KeepsAChannelPollingOnlyWhenItPollsAlike) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        bool alike;  // ttyA kept
    };
    // Of these edits, only a changed register or a change to ttyB keeps ttyA alike. Every edit to
    // ttyA's line settings, to its point list or to a point's name, address, rate, scale, unit or
    // type makes it differ.
    const Case cases[] = {
        {"nothing changed", "", "", true},
        {"a register moved", R"("register": 10)", R"("register": 40)", true},
        {"the other channel changed", R"("interval_ms": 500})", R"("interval_ms": 700})", true},
        {"speed", R"("baud": 9600)", R"("baud": 19200)", false},
        {"parity", R"("baud": 9600,)", R"("baud": 9600, "parity": "odd",)", false},
        {"time-out", R"("timeout_ms": 500)", R"("timeout_ms": 600)", false},
        {"reopen rule", R"("timeout_ms": 500,)", R"("timeout_ms": 500, "reopen_after": 9,)", false},
        {"a point's rate", R"("interval_ms": 1000)", R"("interval_ms": 1100)", false},
        {"a point's address", R"("012S")", R"("013S")", false},
        {"a point's name", R"("level")", R"("level2")", false},
        {"a point's scale", R"("scale": 0.1)", R"("scale": 0.2)", false},
        {"a point's unit", R"("unit": "%")", R"("unit": "m")", false},
        {"a point's type", R"("address": "1230",)", R"("address": "1230", "type": "int32",)", false},
        {"a point added", R"("interval_ms": 2000}]})", R"("interval_ms": 2000}, {"name": "x", "address": "014S", "interval_ms": 100}]})",
         false},
    };
    const plant::Plant before = Parse(kPlant);
    for (const Case& c : cases) {
        // An empty from means the plant unedited.
        const plant::Plant after = Parse(*c.from ? Edited(kPlant, c.from, c.to) : kPlant);
        ASSERT_EQ(after.channels.size(), 2u) << c.what;
        // Compares ttyA, at index 0, before and after each edit.
        EXPECT_EQ(PollsAlike(before, 0, after, 0), c.alike) << c.what;
    }
}

TEST(Reload, MatchesChannelsByPortWhereverTheyStand) {
    const plant::Plant before = Parse(kPlant);
    // ttyB first now, its points unchanged: alike, though its points' ids moved.
    const plant::Plant after = Parse(R"({"channels": [
      {"port": "ttyB", "points": [{"name": "starts", "address": "005C", "interval_ms": 500}]},
      {"port": "ttyA", "baud": 9600, "timeout_ms": 500, "points": [
        {"name": "level", "address": "012S", "interval_ms": 1000, "scale": 0.1, "unit": "%"},
        {"name": "hours", "address": "1230", "interval_ms": 2000}]}]})");
    // The channel's position doesn't matter: ttyA is alike at index 0 before and 1 after, even
    // though this ttyA has no "register" entry.
    EXPECT_TRUE(PollsAlike(before, 1, after, 0));
    EXPECT_TRUE(PollsAlike(before, 0, after, 1));
    // ttyA against ttyB, both at index 0, differs.
    EXPECT_FALSE(PollsAlike(before, 0, after, 0));
}

TEST(EventLog, StampsEachLineWithTheTimeOrTheJournalPriority) {
    using namespace std::chrono;
    // A fixed instant with 7 ms past the second, to show milliseconds padded to three digits.
    const system_clock::time_point at = sys_days{year{2026} / 12 / 13} + hours{5} + minutes{30} + milliseconds{7};
    struct Case {
        Severity severity;
        LogStamp stamp;
        const char* line;
    };
    // kUtc puts an ISO-8601 UTC stamp and the severity word ahead of the message. kJournal puts
    // the syslog priority in angle brackets: 3 error, 4 warning, 5 notice, 6 info. kNone leaves
    // the message alone, without even the severity word.
    const Case cases[] = {
        {Severity::kNotice, LogStamp::kUtc, "2026-12-13T05:30:00.007Z notice moxhost: listening"},
        {Severity::kWarning, LogStamp::kUtc, "2026-12-13T05:30:00.007Z warning moxhost: listening"},
        {Severity::kError, LogStamp::kJournal, "<3>error moxhost: listening"},
        {Severity::kWarning, LogStamp::kJournal, "<4>warning moxhost: listening"},
        {Severity::kNotice, LogStamp::kJournal, "<5>notice moxhost: listening"},
        {Severity::kInfo, LogStamp::kJournal, "<6>info moxhost: listening"},
        {Severity::kError, LogStamp::kNone, "moxhost: listening"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogLine(c.severity, "moxhost: listening", c.stamp, at), c.line);
}

TEST(EventLog, TellsTheJournalsStreamByDeviceAndInode) {
    // The text is device:inode, as in systemd's JOURNAL_STREAM, and it must match both numbers
    // exactly.
    EXPECT_TRUE(NamesStream("8:123456", 8, 123456));
    EXPECT_FALSE(NamesStream("8:123456", 8, 123457));
    EXPECT_FALSE(NamesStream("9:123456", 8, 123456));
    EXPECT_FALSE(NamesStream(nullptr, 8, 123456));
    // A null pointer, a missing part, a wrong separator, trailing characters or non-digits all
    // mean the stream isn't named.
    for (const char* bad : {"", "8", "8:", ":123456", "8:123456x", "8;123456", "x:y"}) {
        EXPECT_FALSE(NamesStream(bad, 8, 123456)) << bad;
    }
}

TEST(PlantFigures, OneLineSaysWhatTheSummarySays) {
    PlantFigures figures;
    ChannelFigures a{"ttyA", "open", {}, {}};
    a.totals.sent = 10;
    a.totals.succeeded = 7;
    a.totals.failed = 3;
    a.totals.failures[static_cast<int>(FailureKind::kNoAnswer)] = 2;
    a.totals.failures[static_cast<int>(FailureKind::kChecksum)] = 1;
    a.totals.reopens = 1;
    ChannelFigures b{"ttyB", "absent", {}, {}};
    b.totals.sent = 4;
    b.totals.failed = 4;
    b.totals.failures[static_cast<int>(FailureKind::kClosed)] = 4;
    figures.channels = {a, b};
    // Reads are sent summed over channels, 10 + 4 = 14. Failures are 3 + 4 = 7, with each kind
    // summed across channels. A count of one gets the singular, "1 reopen".
    EXPECT_EQ(FiguresLine(figures),
              "2 channels (1 absent, 1 open), 14 reads, 7 good, 7 failed (2 no answer, 1 checksum, 4 port closed), "
              "1 reopen");
    figures.gateway = GatewayFigures{};
    figures.gateway->clients = 1;
    figures.gateway->requests = 50;
    figures.gateway->exceptions_by_code[0x0B] = 2;
    figures.gateway->exceptions_by_code[0x02] = 1;
    // Gateway figures follow a semicolon. Exceptions are summed over codes, 2 + 1 = 3, and one
    // client is singular.
    EXPECT_EQ(FiguresLine(figures).substr(FiguresLine(figures).find(';')),
              "; gateway: 1 client, 50 requests, 3 exceptions");
}

}  // namespace
}  // namespace moxhost
