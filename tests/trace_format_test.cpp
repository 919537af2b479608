// The frame trace's reading side without a driver: records as the serial
// layer writes them, reports and the host's reads, in; the lines a person
// reads, out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "host/support/text/byte_text.h"
#include "host/trace/frame_printer.h"
#include "host/trace/serial_record.h"

namespace kenelec::host {
namespace {

// Monotonic microsecond time at which the trace starts. Every Script time is an offset added to
// it, and FramePrinter gets it with the wall clock, so a record made with t_us 100 carries 5000100
// in its text and prints 100 µs after the start.
constexpr uint64_t kStartUs = 5000000;
// The wall clock when the monotonic clock read kStartUs: 2026-05-01T12:00:00Z.
const WallTime kStartWall{std::chrono::seconds(1777636800)};
// Thread ids only need to differ: the printer uses them to pair a report with the port its thread
// last used.
constexpr uint64_t kThreadA = 0xA1, kThreadB = 0xB2;
// Port handles print as eight hex digits, so kPortA shows as "handle 00000101" in an open line.
constexpr uint32_t kPortA = 0x101, kPortB = 0x202;

// Bytes as the record format writes them: two uppercase hex digits each, no separators, and "-"
// when there are none, as in "read timeout 100 0 -".
std::string Hex(const std::string& bytes) {
    std::string hex;
    // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into longer hex.
    for (const char c : bytes) hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
    return hex.empty() ? "-" : hex;
}

// Records, reports and the host's reads in time order, as the session hands
// them over.
class Script {
public:
    // A record `t_us` after the start: "open ...", "read ok 100 1 31", ...
    Script& Record(uint64_t t_us, const std::string& body, uint32_t port = kPortA, uint64_t thread = kThreadA) {
        // Builds "KT1 <sequence> <time> <thread hex> <port as 8 hex digits> <body>". Each record
        // takes the next sequence number, so the printer sees no gap unless SkipSequence made one.
        // The event also keeps time and thread, but for records the printer reads them back from
        // the parsed text.
        events_.push_back({Kind::kRecord,
                           fmt::format("KT1 {} {} {:X} {:08X} {}", sequence_++, kStartUs + t_us, thread, port, body),
                           kStartUs + t_us, thread});
        return *this;
    }
    Script& Open(uint64_t t_us, const std::string& name, uint32_t port = kPortA, uint64_t thread = kThreadA) {
        // The body carries the name's length and its hex. The printer shows this line setting as
        // "57600 7E1" in the tests' expected lines.
        return Record(t_us, fmt::format("open 0 57600 7 2 0 {} {}", name.size(), Hex(name)), port, thread);
    }
    Script& Write(uint64_t t_us, const std::string& bytes, uint32_t port = kPortA, uint64_t thread = kThreadA) {
        // The fields are result, bytes asked for, bytes sent, then the bytes. A full send repeats
        // the size. A failed one, like "write 7 8 0 -", prints as "0 of 8 bytes went out (result
        // 7)".
        return Record(t_us, fmt::format("write 0 {} {} {}", bytes.size(), bytes.size(), Hex(bytes)), port, thread);
    }
    // One reply read per byte, `step_us` apart, as the driver reads.
    Script& Reply(uint64_t t_us, const std::string& bytes, uint64_t step_us = 200, uint32_t port = kPortA,
                  uint64_t thread = kThreadA) {
        // Each byte is its own "read ok" record with a 100 ms wait, as the driver reads one byte
        // at a time. Reply(2100, "ER97\r") makes records at 2100 through 2900, and the printed
        // reply line is stamped at the last one.
        for (const char c : bytes) {
            Record(t_us, "read ok 100 1 " + Hex(std::string(1, c)), port, thread);
            // Only the local copy of t_us advances, so a following call in a chain still passes
            // its own absolute time.
            t_us += step_us;
        }
        return *this;
    }
    Script& Avail(uint64_t t_us, const std::string& bytes, uint32_t port = kPortA) {
        // Only the port can be chosen, and the thread stays kThreadA. An empty avail after silence
        // prints as a quiet-line wait measured from the line's last activity: 23000 - 2900 gives
        // "20.100 ms" in the first test.
        return Record(t_us, fmt::format("avail ok 20 {} {}", bytes.size(), Hex(bytes)), port);
    }
    Script& Report(uint64_t t_us, const std::string& text, uint64_t thread = kThreadA) {
        // A report is no serial record: it takes no sequence number and is not counted among the
        // records.
        events_.push_back({Kind::kReport, text, kStartUs + t_us, thread});
        return *this;
    }
    // The host's read of `address` begins on `thread` (before its records).
    Script& ReadStarted(const std::string& address, uint64_t thread = kThreadA) {
        // A start has no time of its own, and the printer call takes none. The address text is
        // shown as given in "read N (address)".
        events_.push_back({Kind::kReadStarted, address, 0, thread});
        return *this;
    }
    Script& ReadEnded(uint64_t t_us, ResultCode result, uint64_t thread = kThreadA) {
        // The result decides the ending line: done, failed after N attempts, or refused with
        // nothing sent.
        events_.push_back({Kind::kReadEnded, "", kStartUs + t_us, thread, result});
        return *this;
    }
    Script& SkipSequence() {
        // Leaves a hole in the numbering without emitting a record, which the printer counts as
        // lost.
        ++sequence_;
        return *this;
    }

    // Every line, the header first, with the wall clock `start_wall` at the
    // start; and the totals.
    std::vector<std::string> PrintAll(WallTime start_wall, bool local_time, TraceTotals* totals = nullptr) const {
        // The sink appends to `lines` by reference. The printer, including its Finish, is done
        // before the vector is returned.
        std::vector<std::string> lines;
        FramePrinter printer({kStartUs, start_wall, local_time}, [&](std::string_view line) { lines.emplace_back(line); });
        for (const Event& event : events_) {
            // Filled only for record events; the other kinds go straight to their printer calls.
            SerialRecord record;
            switch (event.kind) {
                case Kind::kReport: printer.Report(event.time_us, event.thread, event.text); break;
                case Kind::kReadStarted: printer.ReadStarted(event.thread, event.text); break;
                case Kind::kReadEnded: printer.ReadEnded(event.time_us, event.thread, event.result); break;
                case Kind::kRecord:
                    // Script's own records always parse, but any text the parser refuses is still
                    // handed to Unreadable, the same as the real reader would do.
                    if (ParseSerialRecord(event.text, &record)) {
                        printer.Record(record);
                    } else {
                        printer.Unreadable(event.text);
                    }
            }
        }
        // Finish writes the totals line, and the late-answer sentence when there is one, through
        // the sink. It must run before `lines` is returned, or those lines are missing.
        const TraceTotals finished = printer.Finish();
        if (totals != nullptr) *totals = finished;
        return lines;
    }

    // The lines after the header, in UTC.
    std::vector<std::string> Print(TraceTotals* totals = nullptr) const {
        // The header is the first line PrintAll yields. Dropping it leaves only what the tests
        // compare, stamped in UTC from kStartWall.
        std::vector<std::string> lines = PrintAll(kStartWall, false, totals);
        lines.erase(lines.begin());
        return lines;
    }

private:
    enum class Kind { kRecord, kReport, kReadStarted, kReadEnded };
    struct Event {
        Kind kind;
        std::string text;
        uint64_t time_us, thread;
        // Read only for kReadEnded; other kinds leave the default.
        ResultCode result = MOX_DONE;
    };
    std::vector<Event> events_;
    // The first record is numbered 40, and each Record or SkipSequence adds one.
    uint64_t sequence_ = 40;
};

// With no announced read, the printer labels attempts by the address it takes from this request,
// shown as "123D".
const std::string kRequest = ">123DDA\r";
// A well-formed reply of 12 bytes ending in CR, used wherever an attempt should succeed.
const std::string kReply = "10,20,30,A5\r";
// Report texts as the driver writes them. The printer sorts rejections by their text: this one
// into "ER", kReceive into "no answer" and kChecksum into "checksum".
const std::string kEr = "[ZIZER] Received ER from PLC (rc=145)";
const std::string kReceive = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
const std::string kChecksum = "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";

// What follows a line's time and port.
std::string Body(const std::string& line) {
    // The first double space follows the timestamp, and the port column after it is 10 characters
    // wide. When there is no double space, npos + 2 wraps to 1, which the `port < 2` test catches.
    const size_t port = line.find("  ") + 2;
    // Lines too short to hold a port column come back whole rather than throwing from substr.
    return port < 2 || line.size() < port + 10 ? line : line.substr(port + 10);
}

// A read the host announces, that fails once with ER and then succeeds:
// every line exact.
TEST(FramePrinter, AnErAnswerThenAGoodOne) {
    // Attempt 2 writes at 23050, and its 12 reply bytes arrive 200 µs apart from 25050, so the
    // reply line is stamped at 25050 + 11 × 200 = 27250. The trace has 22 records: open, 2 writes,
    // 5 plus 12 reply bytes, one avail and the close.
    const auto lines = Script()
                           .Open(0, "PLC")
                           .ReadStarted("1231")
                           .Write(100, kRequest)
                           .Reply(2100, "ER97\r")
                           .Avail(23000, "")
                           .Report(23010, kEr)
                           .Write(23050, kRequest)
                           .Reply(25050, kReply)
                           .ReadEnded(27300, MOX_DONE)
                           .Record(30000, "close 0")
                           .Print();
    // Every line of the read, exactly, ending with the totals line from Finish.
    const std::vector<std::string> expected = {
        "2026-05-01T12:00:00.000000Z  PLC       -- open 57600 7E1 (handle 00000101)",
        "2026-05-01T12:00:00.000100Z  PLC       >> \">123DDA\\r\"  3E 31 32 33 44 44 41 0D  read 1 (1231), attempt 1",
        "2026-05-01T12:00:00.002900Z  PLC       << \"ER97\\r\"  45 52 39 37 0D  first byte 2.000 ms after the request",
        "2026-05-01T12:00:00.023000Z  PLC       .. quiet-line wait: nothing to discard (20.100 ms)",
        "2026-05-01T12:00:00.023010Z  PLC       !! rejected: ER  \"[ZIZER] Received ER from PLC (rc=145)\"",
        "2026-05-01T12:00:00.023050Z  PLC       >> \">123DDA\\r\"  3E 31 32 33 44 44 41 0D  read 1 (1231), attempt 2",
        "2026-05-01T12:00:00.027250Z  PLC       << \"10,20,30,A5\\r\"  31 30 2C 32 30 2C 33 30 2C 41 35 0D  first byte 2.000 ms after "
        "the request",
        "2026-05-01T12:00:00.027300Z  PLC       == read 1 (1231): done after 2 attempts",
        "2026-05-01T12:00:00.030000Z  PLC       -- close",
        "trace: 22 records, 0 lost, 0 unreadable; 1 reports",
    };
    EXPECT_EQ(lines, expected);
}

// Which read each attempt belongs to and how the read ended: the host says
// where its reads begin and end, or, where it does not, a rejected attempt is
// followed by the read's next, up to five. A checksum rejection shows the
// checksum received beside the one computed.
TEST(FramePrinter, TheReadOfEachAttemptAndHowItEnded) {
    // One request for every case here, so the cases differ only in replies, reports and
    // announcements.
    const std::string request = ">005CD8\r";
    // An attempt from `t_us`: the request, then a reply or a byte wait that runs out.
    const auto attempt = [&](Script& s, uint64_t t_us, const std::string& reply, const std::string& report) {
        s.Write(t_us, request);
        if (reply.empty()) {
            // A timeout record carries no bytes, hence the count 0 and "-".
            s.Record(t_us + 100000, "read timeout 100 0 -");
        } else {
            s.Reply(t_us + 2000, reply);
        }
        // An empty report means the attempt was accepted, and no rejection line follows it.
        if (!report.empty()) s.Report(t_us + 150000, report);
    };
    struct Case {
        const char* name;
        // Run on a script that already holds the port's open record.
        std::function<void(Script&)> reads;  // after the port opened
        std::vector<std::string> expected;   // requests, rejections and read ends, after time and port
    };
    // Only the read label after this prefix differs between attempts.
    const std::string sent = ">> \">005CD8\\r\"  3E 30 30 35 43 44 38 0D  ";
    const Case cases[] = {
        {"a checksum rejected, then a good reply",
         [&](Script& s) {
             // The two replies differ only in their last field. The printer shows that field as
             // received beside the checksum it computes itself.
             s.ReadStarted("005C");
             attempt(s, 1000, "4242,F9\r", kChecksum);
             attempt(s, 200000, "4242,F8\r", "");
             s.ReadEnded(210000, MOX_DONE);
         },
         {sent + "read 1 (005C), attempt 1",
          "!! rejected: checksum (received \"F9\", computed \"F8\")  \"[ERROR] ZIZER reveived wrong CheckSum from PLC "
          "(rc=172)\"",
          sent + "read 1 (005C), attempt 2", "== read 1 (005C): done after 2 attempts"}},
        {"five attempts without an answer",
         [&](Script& s) {
             s.ReadStarted("005C");
             // The attempts start 200 ms apart, at 1000 through 801000, before the host ends the
             // read as failed at 1000000.
             for (uint64_t i = 0; i < 5; ++i) attempt(s, 1000 + i * 200000, "", kReceive);
             s.ReadEnded(1000000, MOX_FAILED);
         },
         {sent + "read 1 (005C), attempt 1", "!! rejected: no answer  \"" + kReceive + "\"",
          sent + "read 1 (005C), attempt 2", "!! rejected: no answer  \"" + kReceive + "\"",
          sent + "read 1 (005C), attempt 3", "!! rejected: no answer  \"" + kReceive + "\"",
          sent + "read 1 (005C), attempt 4", "!! rejected: no answer  \"" + kReceive + "\"",
          sent + "read 1 (005C), attempt 5", "!! rejected: no answer  \"" + kReceive + "\"",
          "== read 1 (005C): failed after 5 attempts; the last: no answer"}},
        {"each announced read starts at its first attempt",
         [&](Script& s) {
             s.ReadStarted("005C");
             attempt(s, 1000, "4242,F8\r", "");
             s.ReadEnded(5000, MOX_DONE);
             // The label is the announced text as given, lowercase included, not the address taken
             // from the request.
             s.ReadStarted("005c");
             attempt(s, 10000, "4242,F8\r", "");
             s.ReadEnded(15000, MOX_DONE);
         },
         {sent + "read 1 (005C), attempt 1", "== read 1 (005C): done at the first attempt",
          sent + "read 2 (005c), attempt 1", "== read 2 (005c): done at the first attempt"}},
        {"refused before anything went out",
         [&](Script& s) {
             s.ReadStarted("005C");
             // A read ended with no attempt gets a line without a read number, since it never went
             // out.
             s.ReadEnded(1000, MOX_REFUSED);
         },
         {"== 005C: refused, with nothing sent"}},
        {"unannounced: five rejected attempts, then the next read",
         [&](Script& s) {
             // Unannounced: a rejected attempt is followed by the same read's next one, but only
             // up to five.
             for (uint64_t i = 0; i < 5; ++i) attempt(s, 1000 + i * 200000, "ER97\r", kEr);
             // The sixth attempt therefore begins read 2, even though its request is the same.
             attempt(s, 1100000, "4242,F8\r", "");
         },
         {sent + "read 1 (005C), attempt 1", "!! rejected: ER  \"" + kEr + "\"", sent + "read 1 (005C), attempt 2",
          "!! rejected: ER  \"" + kEr + "\"", sent + "read 1 (005C), attempt 3", "!! rejected: ER  \"" + kEr + "\"",
          sent + "read 1 (005C), attempt 4", "!! rejected: ER  \"" + kEr + "\"", sent + "read 1 (005C), attempt 5",
          "!! rejected: ER  \"" + kEr + "\"", sent + "read 2 (005C), attempt 1"}},
    };
    // Each case gets a fresh Script, so read numbers and sequence numbers restart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.Open(0, "PLC");
        c.reads(script);
        std::vector<std::string> shown;
        // Only requests, rejections and read endings are compared. Reply, wait and open lines are
        // left out, and Body strips the time and port from each.
        for (const std::string& line : script.Print()) {
            const std::string body = Body(line);
            if (body.starts_with(">>") || body.starts_with("!! rejected") || body.starts_with("==")) shown.push_back(body);
        }
        EXPECT_EQ(shown, c.expected);
    }
}

// Each line's time is the wall clock's at its moment, reckoned from the
// start: in UTC, or in local time with its offset, across a year's end.
TEST(FramePrinter, WallClockTimesInUtcOrLocalTime) {
    struct Case {
        const char* zone;  // TZ while printing
        bool local_time;
        int64_t start_wall_s;
        const char* header_start;
        const char* stamp;  // of an event 1.5 s after the start
    };
    // Under POSIX TZ rules the sign is inverted, so "XST-02:00" is two hours east and prints
    // "+02:00". The third case's local stamp falls before the year begins in UTC.
    const Case cases[] = {
        {"XST-02:00", false, 1777636800, "trace: UTC times; >> request", "2026-05-01T12:00:01.500000Z"},
        {"XST-02:00", true, 1777636800, "trace: local times; >> request", "2026-05-01T14:00:01.500000+02:00"},
        {"YST+03:30", true, 1767225600, "trace: local times; >> request", "2025-12-31T20:30:01.500000-03:30"},
    };
    const char* saved = std::getenv("TZ");
    // Copied at once, because the pointer getenv returns may not stay valid once setenv changes
    // TZ.
    const std::string zone_before = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        setenv("TZ", c.zone, 1);
        // tzset makes the local-time conversion read the TZ just set; without it an earlier zone
        // may still be used.
        tzset();
        // The open at 1.5 s gives the stamp to check. PrintAll keeps the header, which states
        // whether times are UTC or local.
        const auto lines = Script().Open(1500000, "PLC").PrintAll(WallTime(std::chrono::seconds(c.start_wall_s)),
                                                                   c.local_time);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with(c.header_start)) << lines[0];
        EXPECT_EQ(lines[1], std::string(c.stamp) + "  PLC       -- open 57600 7E1 (handle 00000101)");
    }
    // Restores TZ, or removes it if it was unset, so later tests print in the zone they started
    // with.
    if (saved != nullptr) {
        setenv("TZ", zone_before.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Has the conversion read the restored TZ again.
    tzset();
}

// How reply bytes are grouped into lines: until CR or 40 bytes, with the
// silences inside them, and how a reply read ends.
TEST(FramePrinter, ReplyGrouping) {
    struct Case {
        const char* name;
        std::function<void(Script&)> reads;  // after a request at time 0
        std::vector<std::string> expected;   // the lines after the request
    };
    // "10,20,30," is 9 bytes, and 31 spaces bring it to 40, the length at which a reply line ends
    // without CR.
    const std::string spaces(31, ' ');
    std::string spaces_hex;
    // Each space's hex, with the separating space the printed dump puts before it.
    for (size_t i = 0; i < spaces.size(); ++i) spaces_hex += " 20";
    const Case cases[] = {
        {"each CR ends a reply",
         [](Script& s) { s.Reply(1000, "1\r2\r", 100); },
         {"2026-05-01T12:00:00.001100Z  PLC       << \"1\\r\"  31 0D  first byte 1.000 ms after the request",
          "2026-05-01T12:00:00.001300Z  PLC       << \"2\\r\"  32 0D  first byte 1.200 ms after the request"}},
        {"forty bytes without CR end a reply",
         [&](Script& s) { s.Reply(1000, "10,20,30," + spaces + "     A5\r", 10); },
         {"2026-05-01T12:00:00.001390Z  PLC       << \"10,20,30," + spaces + "\"  31 30 2C 32 30 2C 33 30 2C" + spaces_hex +
              "  first byte 1.000 ms after the request",
          "2026-05-01T12:00:00.001470Z  PLC       << \"     A5\\r\"  20 20 20 20 20 41 35 0D  first byte 1.400 ms after the request"}},
        {"silences inside a reply",
         [](Script& s) { s.Reply(1000, "12", 100).Reply(151100, "3,", 100).Reply(400000, "4\r", 100); },
         {"2026-05-01T12:00:00.400100Z  PLC       << \"123,4\\r\"  31 32 33 2C 34 0D  first byte 1.000 ms after the request; "
          "150.000 ms gap after byte 2; 248.800 ms gap after byte 4"}},
        {"a byte wait that runs out after part of a reply",
         [](Script& s) { s.Reply(1000, "12", 100).Record(101100, "read timeout 100 0 -"); },
         {"2026-05-01T12:00:00.001100Z  PLC       << \"12\"  31 32  first byte 1.000 ms after the request",
          "2026-05-01T12:00:00.101100Z  PLC       !! the byte wait of 100 ms ran out after 2 bytes of reply"}},
        {"a byte wait that runs out with nothing",
         [](Script& s) { s.Record(100000, "read timeout 100 0 -"); },
         {"2026-05-01T12:00:00.100000Z  PLC       !! no reply: the byte wait of 100 ms ran out"}},
        {"a hangup after a byte",
         [](Script& s) { s.Reply(1000, "1", 100).Record(1500, "read failed 100 0 -"); },
         {"2026-05-01T12:00:00.001000Z  PLC       << \"1\"  31  first byte 1.000 ms after the request",
          "2026-05-01T12:00:00.001500Z  PLC       !! line failed: hangup or read error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.Open(0, "PLC").Write(0, kRequest);
        c.reads(script);
        std::vector<std::string> lines = script.Print();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), c.expected);
    }
}

// Bytes thrown away, and a request that did not go out.
TEST(FramePrinter, DiscardsAndSendFailures) {
    // The 40 reply bytes at 10 µs steps end at 3390. The discard printed at 45100 therefore says
    // "quiet again after 41.710 ms", and the one at 70000 counts from the failed write at 47000:
    // 23.000 ms. The 49 records are open, flush, 40 reply bytes, 3 avails and 4 writes.
    const auto lines = Script()
                           .Open(0, "COM7")
                           .Record(1000, "flush ok 5 4552393730")
                           .Write(1100, kRequest)
                           .Reply(3000, std::string("10,20,30,") + std::string(31, ' '), 10)
                           .Avail(25000, "   A5\r")
                           .Avail(45100, "")
                           .Report(45200, kChecksum)
                           .Record(46000, "write 7 8 0 -")
                           .Report(46100, "[ZIZER] Fail to send msg to PLC (rc=104)")
                           .Record(47000, "write 2 8 3 3E3132")
                           .Avail(47500, "#")
                           .Write(70000, kRequest)
                           .Print();
    const std::vector<std::string> expected_tail = {
        "2026-05-01T12:00:00.045100Z  COM7      xx quiet-line discard: 6 bytes  \"   A5\\r\"  20 20 20 41 35 0D  (quiet again after "
        "41.710 ms)",
        "2026-05-01T12:00:00.045200Z  COM7      !! rejected: checksum (received \"  \", computed \"2A\")  \"[ERROR] ZIZER "
        "reveived wrong CheckSum from PLC (rc=172)\"",
        "2026-05-01T12:00:00.046000Z  COM7      !! send failed: 0 of 8 bytes went out (result 7)  read 1 (123D), attempt 2",
        "2026-05-01T12:00:00.046100Z  COM7      !! rejected: send failed  \"[ZIZER] Fail to send msg to PLC (rc=104)\"",
        "2026-05-01T12:00:00.047000Z  COM7      !! send failed: 3 of 8 bytes went out (result 2)  \">12\"  3E 31 32  read 1 "
        "(123D), attempt 3",
        "2026-05-01T12:00:00.070000Z  COM7      xx quiet-line discard: 1 byte  \"#\"  23  (still talking after 23.000 ms)",
        "2026-05-01T12:00:00.070000Z  COM7      >> \">123DDA\\r\"  3E 31 32 33 44 44 41 0D  read 2 (123D), attempt 1",
        "trace: 49 records, 0 lost, 0 unreadable; 2 reports",
    };
    ASSERT_GE(lines.size(), expected_tail.size() + 3);
    // After the header is dropped, lines[0] is the open, so lines[1] is the flush record.
    EXPECT_EQ(lines[1], "2026-05-01T12:00:00.001000Z  COM7      xx flushed 5 bytes  \"ER970\"  45 52 39 37 30");
    // The difference type is signed, hence the cast before subtracting from end().
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected_tail.size()), lines.end()),
              expected_tail);
}

// Two channels on two threads: each report lands on the port its thread
// used, whatever the other channel did in between.
TEST(FramePrinter, ReportsLandOnThePortOfTheirThread) {
    // Thread 0xC3 used no port, so its report prints under "-" as a plain report and not a
    // rejection.
    const auto lines = Script()
                           .Open(0, "COM1", kPortA, kThreadA)
                           .Open(10, "COM2", kPortB, kThreadB)
                           .Write(100, kRequest, kPortA, kThreadA)
                           .Write(150, kRequest, kPortB, kThreadB)
                           .Record(100100, "read timeout 100 0 -", kPortA, kThreadA)
                           .Reply(1000, "ER97\r", 10, kPortB, kThreadB)
                           .Report(100200, kReceive, kThreadA)
                           .Report(100300, kEr, kThreadB)
                           .Report(100400, "MOXKENELEC : Fail to open COM9", 0xC3)
                           .Print();
    std::vector<std::string> reports;
    for (const std::string& line : lines) {
        // "!! r" matches both "rejected" and "report" lines; text after the first double space
        // keeps the port column for comparison.
        if (line.find("!! r") != std::string::npos) reports.push_back(line.substr(line.find("  ") + 2));
    }
    const std::vector<std::string> expected = {
        "COM1      !! rejected: no answer  \"[ZIZER] Fail to Receive msg from PLC (rc=150)\"",
        "COM2      !! rejected: ER  \"[ZIZER] Received ER from PLC (rc=145)\"",
        "-         !! report: \"MOXKENELEC : Fail to open COM9\"",
    };
    EXPECT_EQ(reports, expected);
}

// An answer that comes after its attempt gave up: the link drains it while
// it waits for what the line owes, says it discarded it, and the totals say
// which read time-out would have kept it. The note ends no quiet-line wait.
TEST(FramePrinter, ALateAnswerDiscardedBeforeTheRetry) {
    // The quiet-line wait at 120300 is 20.100 ms after the timeout at 100200. The discard at
    // 170700 reports 50.400 ms, counted from that wait at 120300 and not from the late note or the
    // avail at 150500. The second attempt's reply ends at 172800 + 11 × 200 = 175000.
    TraceTotals totals;
    const auto lines = Script()
                           .Open(0, "PLC")
                           .Write(100, kRequest)
                           .Record(100200, "read timeout 100 0 -")
                           .Avail(120300, "")
                           .Report(120400, kReceive)
                           .Avail(150500, kReply)
                           .Record(150600, "late 150 150")
                           .Avail(170700, "")
                           .Write(170800, kRequest)
                           .Reply(172800, kReply)
                           .Record(200000, "close 0")
                           .Print(&totals);
    const std::vector<std::string> expected = {
        "2026-05-01T12:00:00.000000Z  PLC       -- open 57600 7E1 (handle 00000101)",
        "2026-05-01T12:00:00.000100Z  PLC       >> \">123DDA\\r\"  3E 31 32 33 44 44 41 0D  read 1 (123D), attempt 1",
        "2026-05-01T12:00:00.100200Z  PLC       !! no reply: the byte wait of 100 ms ran out",
        "2026-05-01T12:00:00.120300Z  PLC       .. quiet-line wait: nothing to discard (20.100 ms)",
        "2026-05-01T12:00:00.120400Z  PLC       !! rejected: no answer  \"[ZIZER] Fail to Receive msg from PLC (rc=150)\"",
        "2026-05-01T12:00:00.150600Z  PLC       xx late answer discarded: first byte 150 ms after its request",
        "2026-05-01T12:00:00.170700Z  PLC       xx quiet-line discard: 12 bytes  \"10,20,30,A5\\r\"  31 30 2C 32 30 2C 33 30 2C 41 35 "
        "0D  (quiet again after 50.400 ms)",
        "2026-05-01T12:00:00.170800Z  PLC       >> \">123DDA\\r\"  3E 31 32 33 44 44 41 0D  read 1 (123D), attempt 2",
        "2026-05-01T12:00:00.175000Z  PLC       << \"10,20,30,A5\\r\"  31 30 2C 32 30 2C 33 30 2C 41 35 0D  first byte 2.000 ms after "
        "the request",
        "2026-05-01T12:00:00.200000Z  PLC       -- close",
        "trace: 21 records, 0 lost, 0 unreadable; 1 reports",
        "trace: late answers: 1 discarded, 150 ms after its request; a read time-out of 150 ms or more would keep it",
    };
    EXPECT_EQ(lines, expected);
    // The totals count the discarded late answer as well as printing its sentence.
    EXPECT_EQ(totals.late_answers.discarded, 1u);
}

// The link's notes, each as one line, and the totals' sentence: the latest
// answer, the longest wait rounded up to a whole 10 ms tick, one or many.
TEST(FramePrinter, LateAnswerAndWriteOffNotes) {
    struct Case {
        const char* name;
        std::vector<std::string> records;  // after the open, 1 ms apart
        std::vector<std::string> expected;  // their lines, after time and port
        std::string late_totals;            // the last line; empty: none
    };
    // For several late answers, the time-out asked for is the longest wait rounded up to a 10 ms
    // tick: 251 gives 260, while 250 stays 250. A first-byte time of 0 prints as a request not
    // known.
    const Case cases[] = {
        {"a late answer with a gap inside",
         {"late 243 250"},
         {"xx late answer discarded: first byte 243 ms after its request, 250 ms between two of its bytes"},
         "trace: late answers: 1 discarded, 243 ms after its request; a read time-out of 250 ms or more would keep it"},
        {"the latest and the longest wait of several",
         {"late 150 150", "late 243 243", "late 90 251"},
         {"xx late answer discarded: first byte 150 ms after its request",
          "xx late answer discarded: first byte 243 ms after its request",
          "xx late answer discarded: first byte 90 ms after its request, 251 ms between two of its bytes"},
         "trace: late answers: 3 discarded, the latest 243 ms after its request; a read time-out of 260 ms or more "
         "would keep them"},
        {"an answer to no request the link knows",
         {"late 0 40"},
         {"xx late answer discarded: its request not known, 40 ms between two of its bytes"},
         "trace: late answers: 1 discarded; a read time-out of 40 ms or more would keep it"},
        {"owed answers given up",
         {"writeoff 1 200", "writeoff 3 1000"},
         {".. gave up 1 owed answer after 200 ms; a reply that may be it is held until no other answer follows",
          ".. gave up 3 owed answers after 1000 ms; a reply that may be one of them is held until no other answer "
          "follows"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.Open(0, "PLC");
        // Records 1 ms apart from the open, so every note gets its own stamp.
        for (size_t i = 0; i < c.records.size(); ++i) script.Record(1000 * (i + 1), c.records[i]);
        const auto lines = script.Print();
        // Expected count: the open, one line per record, the records totals, and the late-answer
        // sentence when the case expects one.
        ASSERT_EQ(lines.size(), 1 + c.records.size() + 1 + (c.late_totals.empty() ? 0 : 1));
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(Body(lines[1 + i]), c.expected[i]);
        // The records total counts the open as well as the notes.
        EXPECT_EQ(lines[1 + c.records.size()],
                  fmt::format("trace: {} records, 0 lost, 0 unreadable; 0 reports", 1 + c.records.size()));
        if (!c.late_totals.empty()) {
            EXPECT_EQ(lines.back(), c.late_totals);
        }
    }
}

// Records the driver could not hand over show as gaps in their numbers;
// lines that are no records are counted and shown, never followed.
TEST(FramePrinter, CountsLostRecordsAndUnreadableLines) {
    Script script;
    // Open is 40, two skips make the write 43, and one more makes the reply bytes 45 and 46. That
    // is 4 records and 3 numbers missing.
    script.Open(0, "PLC").SkipSequence().SkipSequence().Write(100, kRequest).SkipSequence().Reply(1000, "1\r");
    TraceTotals totals;
    const auto lines = script.Print(&totals);
    EXPECT_EQ(totals.records, 4u);
    EXPECT_EQ(totals.lost, 3u);
    EXPECT_EQ(lines.back(), "trace: 4 records, 3 lost, 0 unreadable; 0 reports");

    std::vector<std::string> shown;
    // A fresh printer, fed directly, so that unreadable text can be tried without the record
    // parser.
    FramePrinter printer({kStartUs, kStartWall, false}, [&](std::string_view line) { shown.emplace_back(line); });
    // The control byte and newline must come out escaped in the printed line, never passed raw to
    // whoever reads it.
    printer.Unreadable("KT1 1 2 \x1b[2J\n");
    for (int i = 0; i < 20; ++i) printer.Unreadable("junk");
    EXPECT_EQ(printer.Finish().unreadable, 21u);
    // shown[0] is the header, so shown[1] is the first unreadable line. All 21 are counted even
    // though only the first ten are shown.
    ASSERT_EQ(shown.size(), 12u) << "the first ten are shown, then only counted";
    EXPECT_EQ(shown[1], "trace: unreadable record \"KT1 1 2 \\x1B[2J\\n\"");
}

// Whatever reaches the reader is checked field by field: only exact
// records are taken.
TEST(SerialRecordParser, TakesOnlyExactRecords) {
    // Sequence 7, time 123456, thread 7F00AA and a port of eight hex digits: a valid prefix for
    // each body below.
    const std::string head = "KT1 7 123456 7F00AA 00000101 ";
    SerialRecord record;
    ASSERT_TRUE(ParseSerialRecord(head + "open 0 9600 7 2 0 3 504C43", &record));
    EXPECT_EQ(record.event, SerialEvent::kOpen);
    EXPECT_EQ(record.bytes, "PLC");
    EXPECT_EQ(record.line.baud, 9600);
    EXPECT_EQ(record.thread, 0x7F00AAu);
    EXPECT_EQ(record.time_us, 123456u);
    ASSERT_TRUE(ParseSerialRecord(head + "read timeout 100 0 -", &record));
    EXPECT_EQ(record.status, ByteWait::kTimedOut);
    EXPECT_EQ(record.wait_ms, 100u);
    // The record says 100 bytes but carries only 64, shown as 128 hex characters. Count and bytes
    // are kept apart.
    ASSERT_TRUE(ParseSerialRecord(head + "flush ok 100 " + std::string(128, 'A'), &record));
    EXPECT_EQ(record.count, 100u) << "more bytes than a record shows";
    EXPECT_EQ(record.bytes, std::string(64, '\xAA'));
    ASSERT_TRUE(ParseSerialRecord(head + "late 243 250", &record));
    EXPECT_EQ(record.event, SerialEvent::kLate);
    EXPECT_EQ(record.late_ms, 243u);
    EXPECT_EQ(record.need_ms, 250u);
    ASSERT_TRUE(ParseSerialRecord(head + "writeoff 2 400", &record));
    EXPECT_EQ(record.event, SerialEvent::kWriteoff);
    EXPECT_EQ(record.owed, 2u);
    EXPECT_EQ(record.horizon_ms, 400u);

    // Each line breaks a single rule: the wrong tag or a missing field, an extra or trailing
    // field, a negative or too-large number, an unknown event or status, a port not eight digits
    // wide, a non-hex digit, a doubled space, hex that disagrees with its count, an out-of-range
    // setting, or an embedded NUL.
    const std::string refused[] = {
        "",
        "KT1",
        "KT2 7 123456 7F00AA 00000101 close 0",
        head + "close",
        head + "close 0 0",
        head + "close -1",
        head + "close 99999999999",
        head + "shut 0",
        "KT1 7 123456 7F00AA 101 close 0",
        "KT1 x 123456 7F00AA 00000101 close 0",
        "KT1 7 123456 7F00AG 00000101 close 0",
        "KT1  7 123456 7F00AA 00000101 close 0",
        head + "close 0 ",
        head + "read ok 100 2 31",
        head + "read ok 100 1 3132",
        head + "read ok 100 1 3g",
        head + "read ok 100 0 31",
        head + "read ok 100 1 -",
        head + "read maybe 100 1 31",
        head + "open 0 9600 7 2 0 33 " + std::string(64, '4'),
        head + "open 0 70000 7 2 0 3 504C43",
        head + "write 0 8 8 " + std::string(15, '3'),
        head + "flush ok 1 " + std::string(400, '3'),
        head + "late 243",
        head + "late 243 250 1",
        head + "late -1 250",
        head + "late 243 2x",
        head + "writeoff 1",
        head + "writeoff 1 200 ",
        std::string("KT1 7 123456 7F00AA 00000101 close\0 0", 36),
    };
    // QuotedText makes a failing line's control bytes and NUL readable in the test output.
    for (const std::string& line : refused) EXPECT_FALSE(ParseSerialRecord(line, &record)) << QuotedText(line);
}

}  // namespace
}  // namespace kenelec::host
