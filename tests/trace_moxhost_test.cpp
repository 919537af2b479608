// moxhost --trace as an engineer runs it: into a file, stamped as the rows
// are, with the read each attempt belongs to and how each read ended, so a
// row is found in the trace by its time and address; and a named pipe that
// no one reads, refused at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "host/support/spawn.h"
#include "tests/e2e/sim_harness.h"

namespace kenelec::host {
namespace {

using simtest::Slurp;
using simtest::TempDir;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "2026-05-01T14:00:01.250123+02:00" (or ...Z), as seconds since the epoch;
// a negative number when the text is no such time.
double EpochSeconds(const std::string& stamp) {
    int year, month, day, hour, minute, second, offset_hours = 0, offset_minutes = 0;
    char fraction[16] = {}, zone = 0;
    const int got = std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]%c%2d:%2d", &year, &month, &day, &hour,
                                &minute, &second, fraction, &zone, &offset_hours, &offset_minutes);
    if (got < 8 || (zone != 'Z' && got != 10)) return -1;
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    const int offset_s = (offset_hours * 60 + offset_minutes) * 60 * (zone == '-' ? -1 : 1);
    return static_cast<double>(timegm(&calendar) - (zone == 'Z' ? 0 : offset_s)) +
           std::stod(std::string("0.") + fraction);
}

// One PLC that answers ER to the first request: two reads of 1231 (as the
// engineer wrote it; the frame says 123D), the first done at its second
// attempt. Rows in CSV, times local, two hours east of UTC; the trace in a
// file.
TEST(MoxhostTrace, IntoAFileWithEachReadAndItsEndMatchingTheRows) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "plc.json") << R"({"values": {"1230": [10, 20, 30]}, "faults": [{"kind": "er", "times": 1}]})";
    SpawnOptions east;
    east.environment = {"TZ=XYZ-2"};
    const Finished run = kenelec::host::Run({MOXHOST_PATH, "--trace", dir / "frames.txt", "poll", "--simulate", dir / "plc.json",
                              "1231", "-c", "2", "-i", "10", "-f", "csv", "--local-time"},
                             east);
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.err.find(">> "), std::string::npos) << "the trace went to standard error:\n" << run.err;
    const std::vector<std::string> trace = LinesOf(Slurp(dir / "frames.txt"));
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.front().starts_with("trace: local times; ")) << trace.front();

    std::vector<std::string> reads;  // requests, rejections and ends, after the time and port
    std::vector<double> ends;        // when each read ended, by the trace
    for (const std::string& line : trace) {
        const size_t body = line.find("  ") + 2 + 10;
        if (line.starts_with("trace:") || line.size() < body) continue;
        EXPECT_EQ(line.substr(line.find("  ") - 6, 6), "+02:00") << line;
        const std::string event = line.substr(body);
        if (event.starts_with("==")) ends.push_back(EpochSeconds(line.substr(0, line.find("  "))));
        if (event.starts_with(">>")) reads.push_back(event.substr(event.find("  read ") + 2));
        if (event.starts_with("!! rejected")) reads.push_back(event.substr(0, event.find("  ")));
        if (event.starts_with("==")) reads.push_back(event);
    }
    const std::vector<std::string> expected = {
        "read 1 (1231), attempt 1", "!! rejected: ER", "read 1 (1231), attempt 2", "== read 1 (1231): done after 2 attempts",
        "read 2 (1231), attempt 1", "== read 2 (1231): done at the first attempt",
    };
    EXPECT_EQ(reads, expected) << Slurp(dir / "frames.txt");

    // Each row's time (when its read ended) is its read's end in the trace;
    // the two clocks are read a moment apart, on a machine that may be busy.
    const std::vector<std::string> rows = LinesOf(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    ASSERT_EQ(ends.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string row_time = rows[1 + i].substr(0, rows[1 + i].find(','));
        EXPECT_TRUE(row_time.ends_with("+02:00")) << row_time;
        EXPECT_NEAR(EpochSeconds(row_time), ends[i], 2.0) << row_time << " / read " << i + 1;
    }
}

TEST(MoxhostTrace, ANamedPipeNoOneReadsIsRefusedAtOnce) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkfifo((dir / "frames.fifo").c_str(), 0600), 0);
    SpawnOptions options;
    options.deadline = std::chrono::seconds(30);
    const Finished run = kenelec::host::Run({MOXHOST_PATH, "--trace", dir / "frames.fifo", "poll", "--simulate", "005C", "-c", "1"},
                             options);
    EXPECT_FALSE(run.status.killed_at_deadline) << "it waited for a reader";
    EXPECT_EQ(run.status.code, 2);
    EXPECT_NE(run.err.find("moxhost: --trace: " + dir / "frames.fifo" +
                           ": a named pipe with no reader; start its reader first"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace kenelec::host
