// The trace session on its own: the variable it sets and puts back, what it
// makes of whatever reaches its pipe, the order of records and reports, and
// the descriptor number it leaves taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <vector>

#include "host/trace/trace_session.h"
#include "kenelec/trace_record.h"

namespace kenelec::host {
namespace {

uint64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool IsDevNull(int fd) {
    struct stat named {}, null {};
    return fstat(fd, &named) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(named.st_mode) &&
           named.st_rdev == null.st_rdev;
}

TEST(TraceSession, FromStartToStop) {
    setenv(KENELEC_TRACE_FD_VARIABLE, "earlier", 1);
    std::vector<std::string> lines;
    TraceSession session([&](std::string_view line) { lines.emplace_back(line); });
    std::string error;
    ASSERT_TRUE(session.Start(&error)) << error;
    const int fd = atoi(getenv(KENELEC_TRACE_FD_VARIABLE));
    ASSERT_GT(fd, 2);
    EXPECT_EQ(getenv(KENELEC_TRACE_FD_VARIABLE), std::to_string(fd) + ":" + std::to_string(getpid()))
        << "bound to this process";
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the driver takes only a non-blocking pipe";

    // A report now, and a record stamped before it that arrives after it:
    // the record comes first. Then a line that is no record.
    const uint64_t before = NowUs();
    session.Report("[ZIZER] Received ER from PLC (rc=145)");
    const std::string record = fmt::format("KT1 9 {} {:X} 00000101 open 0 9600 7 2 0 3 504C43\n", before,
                                           static_cast<uint64_t>(pthread_self()));
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(write(fd, "rm -rf /\n", 9), 9);
    const TraceTotals totals = session.Stop();

    EXPECT_EQ(totals.records, 1u);
    EXPECT_EQ(totals.unreadable, 1u);
    EXPECT_EQ(totals.reports, 1u);
    EXPECT_FALSE(totals.output_failed);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("unreadable record \"rm -rf /\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("PLC       -- open 9600 7E1"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("PLC       !! rejected: ER"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "trace: 1 records, 0 lost, 1 unreadable; 1 reports");
    EXPECT_STREQ(getenv(KENELEC_TRACE_FD_VARIABLE), "earlier");
    // A port still open keeps writing to the number: it stays taken, by
    // /dev/null, so those records never reach a file opened later.
    EXPECT_TRUE(IsDevNull(fd));
    EXPECT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    EXPECT_FALSE(session.Start(&error)) << "a session starts once";
    unsetenv(KENELEC_TRACE_FD_VARIABLE);
}

// Output that cannot be written is told, not ignored.
TEST(TraceSession, OutputThatFailsIsReported) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    TraceTotals totals;
    {
        TraceSession session(full);
        std::string error;
        ASSERT_TRUE(session.Start(&error)) << error;
        totals = session.Stop();
    }
    std::fclose(full);
    EXPECT_TRUE(totals.output_failed);
    EXPECT_EQ(getenv(KENELEC_TRACE_FD_VARIABLE), nullptr);
}

}  // namespace
}  // namespace kenelec::host
