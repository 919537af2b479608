// The trace session on its own: the variable it sets and puts back, what it
// makes of whatever reaches its pipe, the order of records, reports and the
// host's reads, and the descriptor number it leaves taken; and the file a
// trace goes to, opened without waiting.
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

#include "host/support/trace_file.h"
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
    // Then a read the host announces, its request written as the driver does.
    session.ReadStarted("005C");
    const std::string request = fmt::format("KT1 10 {} {:X} 00000101 write 0 8 8 3E3030354344380D\n", NowUs(),
                                            static_cast<uint64_t>(pthread_self()));
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    session.ReadEnded(MOX_DONE);
    const TraceTotals totals = session.Stop();

    EXPECT_EQ(totals.records, 2u);
    EXPECT_EQ(totals.unreadable, 1u);
    EXPECT_EQ(totals.reports, 1u);
    EXPECT_FALSE(totals.output_failed);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[1].find("unreadable record \"rm -rf /\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Z  PLC       -- open 9600 7E1"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("PLC       !! rejected: ER"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("PLC       >> \">005CD8\\r\"  3E 30 30 35 43 44 38 0D  read 1 (005C), attempt 1"),
              std::string::npos)
        << lines[4];
    EXPECT_NE(lines[5].find("PLC       == read 1 (005C): done at the first attempt"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "trace: 2 records, 0 lost, 1 unreadable; 1 reports");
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

// A trace's file is opened without waiting for anything: a named pipe with
// no reader is refused at once; with one, lines reach it, and the stream
// waits for a slow reader instead of losing lines.
TEST(TraceFile, OpensWithoutWaiting) {
    char pattern[] = "/tmp/kenelec-trace-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string fifo = dir + "/fifo", file = dir + "/trace.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::FILE* old = std::fopen(file.c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("an old trace\n", old);
        std::fclose(old);
    }
    std::string error;
    EXPECT_EQ(OpenTraceFile(fifo, &error), nullptr);
    EXPECT_EQ(error, "a named pipe with no reader; start its reader first");
    EXPECT_EQ(OpenTraceFile(dir + "/none/trace.txt", &error), nullptr);
    EXPECT_EQ(error, "No such file or directory");

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::FILE* piped = OpenTraceFile(fifo, &error);
    ASSERT_NE(piped, nullptr) << error;
    EXPECT_EQ(fcntl(fileno(piped), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fileno(piped), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::fputs("line\n", piped);
    std::fflush(piped);
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got - 1), 5);
    EXPECT_STREQ(got, "line\n");
    std::fclose(piped);
    close(reader);

    std::FILE* renewed = OpenTraceFile(file, &error);
    ASSERT_NE(renewed, nullptr) << error;
    std::fclose(renewed);
    struct stat written {};
    ASSERT_EQ(stat(file.c_str(), &written), 0);
    EXPECT_EQ(written.st_size, 0) << "written anew";

    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace kenelec::host
