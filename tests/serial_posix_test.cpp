// The termios backend against real pseudo-terminals.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serial/com.h"
#include "serial/posix/handle_table.h"
#include "serial/posix/line_config.h"
#include "sim/sim_thread.h"
#include "tests/pty_fixture.h"

namespace kenelec::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr LineParams k9600_7E1{9600, 7, 0, 2};
constexpr uint16_t kFlagsOff = 8;

int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class SerialPosix : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty_.ok()); }
    void TearDown() override {
        if (handle_ != 0 && handle_ != kComInvalidHandle) ComClose(handle_);
    }
    void OpenPlc(const LineParams& params = k9600_7E1) {
        ASSERT_EQ(ComOpen(PtyPair::kName, &params, kFlagsOff, &handle_), ComResult::kOk);
    }
    PtyPair pty_;
    ComHandle handle_ = 0;
};

// Data bits, parity and stop bits onto termios flags; pure, so every row is
// exact (a pty keeps only part of them).
TEST(LineConfig, MapsLineParams) {
    const struct {
        LineParams params;
        bool accepted;
        tcflag_t set, clear;
    } rows[] = {
        {{9600, 7, 0, 2}, true, CS7 | PARENB, PARODD | CSTOPB | CMSPAR},
        {{19200, 8, 0, 0}, true, CS8, PARENB | CSTOPB},
        {{1200, 8, 2, 1}, true, CS8 | PARENB | PARODD | CSTOPB, CMSPAR},
        {{300, 7, 0, 3}, true, CS7 | PARENB | PARODD | CMSPAR, CSTOPB},
        {{300, 7, 0, 4}, true, CS7 | PARENB | CMSPAR, PARODD},
        {{110, 5, 1, 0}, true, CS5 | CSTOPB, PARENB},
        {{9600, 0x0107, 0x0100, 0x0102}, true, CS7 | PARENB, CSTOPB},  // high bytes dropped
        {{9600, 8, 1, 0}, false, 0, 0},  // 1.5 stop bits need 5 data bits
        {{9600, 5, 2, 0}, false, 0, 0},  // 5 data bits take no 2 stop bits
        {{9600, 9, 0, 0}, false, 0, 0},   {{9600, 4, 0, 0}, false, 0, 0},
        {{9600, 8, 3, 0}, false, 0, 0},   {{9600, 8, 0, 5}, false, 0, 0},
        {{14400, 8, 0, 0}, false, 0, 0},  {{0, 8, 0, 0}, false, 0, 0},
        {{65535, 8, 0, 0}, false, 0, 0},
    };
    for (const auto& row : rows) {
        termios tio{};
        tio.c_cflag = HUPCL | CRTSCTS;
        tio.c_lflag = ICANON | ECHO;
        tio.c_iflag = IXON | ICRNL;
        EXPECT_EQ(posix::ApplyLineParams(row.params, kFlagsOff, &tio), row.accepted) << row.params.baud;
        if (!row.accepted) continue;
        EXPECT_EQ(tio.c_cflag & row.set, row.set) << row.params.baud;
        EXPECT_EQ(tio.c_cflag & row.clear, 0u) << row.params.baud;
        EXPECT_EQ(tio.c_cflag & (HUPCL | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
        // Parity errors are only detected with input parity checking on.
        EXPECT_EQ((tio.c_iflag & INPCK) != 0, (row.params.parity & 0xFF) != 0) << row.params.parity;
    }
    termios tio{};
    ASSERT_TRUE(posix::ApplyLineParams({9600, 8, 0, 0}, 0x1000, &tio));
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u) << "RTS handshake";
}

TEST_F(SerialPosix, OpenConfiguresTheLine) {
    const struct {
        LineParams params;
        speed_t speed;
    } rows[] = {{{9600, 7, 0, 2}, B9600}, {{19200, 8, 0, 0}, B19200}, {{57600, 8, 2, 0}, B57600},
                {{1200, 8, 0, 1}, B1200},  {{300, 7, 0, 3}, B300},      {{50, 5, 1, 0}, B50}};
    for (const auto& row : rows) {
        ComHandle handle = 0;
        ASSERT_EQ(ComOpen(PtyPair::kName, &row.params, kFlagsOff, &handle), ComResult::kOk) << row.params.baud;
        termios tio{};
        ASSERT_EQ(tcgetattr(pty_.slave(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), row.speed);
        EXPECT_EQ(cfgetispeed(&tio), row.speed);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(tio.c_cflag & CLOCAL, static_cast<tcflag_t>(CLOCAL));
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(ComClose(handle), ComResult::kOk);
    }
}

TEST_F(SerialPosix, RefusedSettingsLeaveNothingOpen) {
    const int before = OpenDescriptors();
    for (LineParams params : {LineParams{14400, 8, 0, 0}, LineParams{0, 8, 0, 0}, LineParams{9600, 9, 0, 0},
                              LineParams{9600, 8, 0, 7}, LineParams{9600, 8, 1, 0}}) {
        ComHandle handle = 0;
        EXPECT_EQ(ComOpen(PtyPair::kName, &params, kFlagsOff, &handle), ComResult::kLineRefused) << params.baud;
        EXPECT_EQ(handle, kComInvalidHandle);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    ComHandle handle = 0;
    EXPECT_EQ(ComOpen("nosuchport", &k9600_7E1, kFlagsOff, &handle), ComResult::kOpenFailed);
    EXPECT_EQ(handle, kComInvalidHandle);
    // A regular file is no serial device: its line settings cannot be read.
    EXPECT_EQ(ComOpen("/etc/hostname", &k9600_7E1, kFlagsOff, &handle), ComResult::kNoLineState);
    EXPECT_EQ(OpenDescriptors(), before);
    OpenPlc();  // nothing was left holding the port
}

TEST_F(SerialPosix, OpenIsExclusiveUntilClosed) {
    OpenPlc();
    ComHandle second = 0;
    EXPECT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &second), ComResult::kOpenFailed);
    // The same device under its own path is the same device.
    EXPECT_EQ(ComOpen(pty_.slave_path().c_str(), &k9600_7E1, kFlagsOff, &second), ComResult::kOpenFailed);
    ASSERT_EQ(ComClose(handle_), ComResult::kOk);
    handle_ = 0;
    EXPECT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &second), ComResult::kOk);
    EXPECT_EQ(ComClose(second), ComResult::kOk);
}

TEST_F(SerialPosix, NullDeviceOpensWithoutConfiguration) {
    ComHandle handle = 0;
    const LineParams nonsense{1, 99, 99, 99};
    ASSERT_EQ(ComOpen("NUL", &nonsense, kFlagsOff, &handle), ComResult::kOk);
    uint32_t written = 0;
    EXPECT_EQ(ComWrite(handle, "12345678", 8, &written), ComResult::kOk);
    EXPECT_EQ(written, 8u);
    // As the Windows null device: reads end at once with nothing, a drain succeeds.
    char byte = 0;
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(ComRead(handle, &byte, 1, &got), ComResult::kIoFailed);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ComFlushInput(handle), ComResult::kOk);
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_EQ(ComClose(handle), ComResult::kOk);
    EXPECT_EQ(ComOpen("nul", &nonsense, kFlagsOff, &handle), ComResult::kOpenFailed);  // no such device in the port dir
}

// The previous value comes back beside the result, never in its place: a
// time-out of 0 and a failure are told apart.
TEST_F(SerialPosix, ReadTimeoutInMilliseconds) {
    OpenPlc();
    uint32_t previous = 99;
    EXPECT_EQ(ComSetReadTimeout(handle_, 1000, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 1000u) << "an opened port starts with 1000 ms";
    EXPECT_EQ(ComSetReadTimeout(handle_, 300, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 1000u);
    EXPECT_EQ(ComSetReadTimeout(handle_, 0, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 300u);
    EXPECT_EQ(ComSetReadTimeout(handle_, 25, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 0u);
    uint32_t now = 0;
    EXPECT_EQ(ComReadTimeout(handle_, &now), ComResult::kOk);
    EXPECT_EQ(now, 25u);
}

TEST_F(SerialPosix, ReadReturnsAsSoonAsAllBytesArrive) {
    OpenPlc();
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty_.Send("A");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty_.Send("BC");
    });
    char buffer[3] = {};
    uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ComRead(handle_, buffer, 3, &got), ComResult::kOk);
    const long elapsed = ElapsedMs(start);
    sender.join();
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "ABC");
    EXPECT_LT(elapsed, 900) << "waited for the time-out although all bytes were in";
}

TEST_F(SerialPosix, ReadTimesOutWithWhatArrived) {
    OpenPlc();
    ComSetReadTimeout(handle_, 200, nullptr);
    pty_.Send("XY");
    char buffer[3] = {};
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(ComRead(handle_, buffer, 3, &got), ComResult::kIoFailed);
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "XY");
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(ComRead(handle_, buffer, 0, &got), ComResult::kIoFailed);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ComRead(handle_, buffer, 65536, nullptr), ComResult::kIoFailed);
}

TEST_F(SerialPosix, FlushDrainsAndRestoresTheTimeout) {
    OpenPlc();
    ComSetReadTimeout(handle_, 250, nullptr);
    pty_.Send(std::string(1000, 'z'));
    ASSERT_TRUE(pty_.WaitForInput(5000));
    EXPECT_EQ(ComFlushInput(handle_), ComResult::kOk);
    uint32_t timeout = 0;
    EXPECT_EQ(ComReadTimeout(handle_, &timeout), ComResult::kOk);
    EXPECT_EQ(timeout, 250u) << "the drain's 50 ms were not put back";
    char byte = 0;
    ComSetReadTimeout(handle_, 50, nullptr);
    EXPECT_EQ(ComRead(handle_, &byte, 1, nullptr), ComResult::kIoFailed) << "input left after the flush";
    EXPECT_EQ(ComFlushInput(handle_), ComResult::kOk) << "nothing pending";
}

// The driver reads a reply one byte at a time; the layer takes whatever the
// line holds in one read and serves the following bytes from its read-ahead.
// Each row is a script against a fresh handle: what the PLC side sends, and
// what each read must deliver.
struct Step {
    enum Kind {
        kSend,         // the PLC side writes `text`
        kBytes,        // one-byte ComReads deliver `text`
        kRead,         // one ComRead of text.size() bytes delivers `text`
        kAvailable,    // ComReadAvailable delivers exactly `text`
        kNothingLeft,  // nothing buffered, nothing on the line
        kLineEmpty,    // the line itself holds nothing (all taken by one read)
    } kind;
    std::string text;
};

TEST_F(SerialPosix, OneByteReadsServedFromTheReadAhead) {
    using S = Step;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"a whole reply, byte by byte",
         {{S::kSend, "1234,F6\r"}, {S::kBytes, "1"}, {S::kLineEmpty, ""}, {S::kBytes, "234,F6\r"},
          {S::kNothingLeft, ""}}},
        {"a reply arriving in pieces",
         {{S::kSend, "12"}, {S::kBytes, "1"}, {S::kSend, "34,"}, {S::kBytes, "234,"}, {S::kSend, "F6\r"},
          {S::kBytes, "F6\r"}, {S::kNothingLeft, ""}}},
        {"a read spanning the read-ahead and the line",
         {{S::kSend, "AB"}, {S::kBytes, "A"}, {S::kSend, "CD"}, {S::kRead, "BCD"}, {S::kNothingLeft, ""}}},
        {"a reply and the start of a stale one in the same read",
         {{S::kSend, "1234,F6\r55"}, {S::kBytes, "1234,F6\r"}, {S::kLineEmpty, ""}, {S::kAvailable, "55"},
          {S::kNothingLeft, ""}}},
        {"buffered bytes come before newer ones on the line",
         {{S::kSend, "1234,F6\r55"}, {S::kBytes, "1234,F6\r"}, {S::kSend, "66"}, {S::kAvailable, "55"},
          {S::kAvailable, "66"}, {S::kNothingLeft, ""}}},
        {"a bulk read after a small one",
         {{S::kSend, "X" + std::string(100, 'y')}, {S::kBytes, "X"}, {S::kRead, std::string(100, 'y')},
          {S::kNothingLeft, ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpenPlc();
        for (const Step& step : row.steps) {
            uint8_t buffer[256] = {};
            uint32_t got = 0;
            switch (step.kind) {
                case S::kSend:
                    pty_.Send(step.text);
                    ASSERT_TRUE(pty_.WaitForInput(5000));
                    break;
                case S::kBytes:
                    for (char expected : step.text) {
                        ASSERT_EQ(ComRead(handle_, buffer, 1, &got), ComResult::kOk);
                        EXPECT_EQ(static_cast<char>(buffer[0]), expected);
                    }
                    break;
                case S::kRead: {
                    const auto count = static_cast<uint32_t>(step.text.size());
                    ASSERT_EQ(ComRead(handle_, buffer, count, &got), ComResult::kOk);
                    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), step.text);
                    break;
                }
                case S::kAvailable:
                    ASSERT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 5000, &got), ComResult::kOk);
                    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), step.text);
                    break;
                case S::kNothingLeft:
                    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 0, &got), ComResult::kOk);
                    EXPECT_EQ(got, 0u) << "left over: " << std::string(reinterpret_cast<char*>(buffer), got);
                    break;
                case S::kLineEmpty:
                    EXPECT_FALSE(pty_.WaitForInput(0)) << "the line still held input after one read";
                    break;
            }
        }
        ASSERT_EQ(ComClose(handle_), ComResult::kOk);
        handle_ = 0;
    }
}

// Buffered bytes are pending input: the flush drains them like bytes still
// on the line. The drain shows in the time-out: it restores 25 ms as 20 ms,
// while a flush that finds nothing leaves the 25 ms alone.
TEST_F(SerialPosix, FlushCountsBufferedBytesAsPending) {
    const struct {
        const char* name;
        const char* buffered;  // left in the read-ahead after a reply
        const char* on_line;   // still on the line
        uint32_t timeout_after;
    } rows[] = {
        {"nothing pending", "", "", 25},
        {"bytes on the line", "", "zzz", 20},
        {"bytes in the read-ahead", "55", "", 20},
        {"bytes in both", "55", "zzz", 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpenPlc();
        uint8_t buffer[64];
        uint32_t got = 0;
        pty_.Send(std::string("1234,F6\r") + row.buffered);
        ASSERT_TRUE(pty_.WaitForInput(5000));
        for (int i = 0; i < 8; ++i) ASSERT_EQ(ComRead(handle_, buffer, 1, &got), ComResult::kOk);
        if (row.on_line[0] != '\0') {
            pty_.Send(row.on_line);
            ASSERT_TRUE(pty_.WaitForInput(5000));
        }
        ComSetReadTimeout(handle_, 25, nullptr);
        EXPECT_EQ(ComFlushInput(handle_), ComResult::kOk);
        uint32_t timeout = 0;
        EXPECT_EQ(ComReadTimeout(handle_, &timeout), ComResult::kOk);
        EXPECT_EQ(timeout, row.timeout_after);
        EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 0, &got), ComResult::kOk);
        EXPECT_EQ(got, 0u) << "input left after the flush";
        pty_.Send("7,37\r");  // the next reply arrives whole, nothing stale before it
        EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 5000, &got), ComResult::kOk);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "7,37\r");
        ASSERT_EQ(ComClose(handle_), ComResult::kOk);
        handle_ = 0;
    }
}

// Bytes the PLC side has just written may not have reached the line
// discipline yet; a flush must still see and discard them, or a stale
// answer is taken for the next reply.
TEST_F(SerialPosix, FlushSeesInputJustWritten) {
    OpenPlc();
    for (int i = 0; i < 20; ++i) {
        pty_.Send("9,");
        EXPECT_EQ(ComFlushInput(handle_), ComResult::kOk);
        uint8_t buffer[64];
        uint32_t got = 0;
        EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 0, &got), ComResult::kOk);
        ASSERT_EQ(got, 0u) << "round " << i << ": input survived the flush";
    }
}

// The read-ahead belongs to its handle: closing drops what it holds, and no
// later handle, in the same slot or another, ever sees it.
TEST_F(SerialPosix, BufferedBytesDieWithTheirHandle) {
    for (uint32_t cycle = 0; cycle < 2 * posix::kPortSlots; ++cycle) {
        OpenPlc();
        uint8_t buffer[64];
        uint32_t got = 0;
        EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 0, &got), ComResult::kOk);
        ASSERT_EQ(got, 0u) << "cycle " << cycle << ": a new handle delivered an old handle's input";
        pty_.Send("ab");
        ASSERT_TRUE(pty_.WaitForInput(5000));
        ASSERT_EQ(ComRead(handle_, buffer, 1, &got), ComResult::kOk);  // "b" stays buffered
        ASSERT_EQ(ComClose(handle_), ComResult::kOk);
        handle_ = 0;
    }
}

// A byte already received is data: after a hangup the buffered bytes are
// still delivered, and the next read that needs the line fails at once.
TEST_F(SerialPosix, HangupAfterBufferedBytes) {
    OpenPlc();
    ComSetReadTimeout(handle_, 0, nullptr);  // no time-out: only the hangup can end a read
    pty_.Send("1234,F6\r");
    ASSERT_TRUE(pty_.WaitForInput(5000));
    uint8_t buffer[64];
    uint32_t got = 0;
    ASSERT_EQ(ComRead(handle_, buffer, 1, &got), ComResult::kOk);
    pty_.CloseSlave();
    pty_.CloseMaster();
    const auto start = Clock::now();
    ASSERT_EQ(ComRead(handle_, buffer, 3, &got), ComResult::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "234");
    ASSERT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 10000, &got), ComResult::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), ",F6\r");
    EXPECT_EQ(ComRead(handle_, buffer, 1, &got), ComResult::kIoFailed);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 10000, &got), ComResult::kIoFailed);
    EXPECT_LT(ElapsedMs(start), 5000);
}

TEST_F(SerialPosix, WriteThenReadRoundTrip) {
    OpenPlc();
    uint32_t written = 0;
    ASSERT_EQ(ComWrite(handle_, ">123CD9\r", 8, &written), ComResult::kOk);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(pty_.Receive(8, 2000), ">123CD9\r");
    pty_.Send("1234,F6\r");
    char reply[8];
    uint32_t got = 0;
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(ComRead(handle_, reply + i, 1, &got), ComResult::kOk);
    EXPECT_EQ(std::string(reply, 8), "1234,F6\r");
}

TEST_F(SerialPosix, HangupFailsInsteadOfHanging) {
    OpenPlc();
    ComSetReadTimeout(handle_, 0, nullptr);  // no time-out: only the hangup can end the read
    pty_.CloseSlave();
    std::thread dropper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty_.CloseMaster();
    });
    char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ComRead(handle_, &byte, 1, nullptr), ComResult::kIoFailed);
    dropper.join();
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_NE(ComWrite(handle_, "x", 1, nullptr), ComResult::kOk);
}

TEST_F(SerialPosix, UnknownAndStaleHandlesFail) {
    OpenPlc();
    const ComHandle stale = handle_;
    ASSERT_EQ(ComClose(stale), ComResult::kOk);
    handle_ = 0;
    ComHandle fresh = 0;
    ASSERT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &fresh), ComResult::kOk);
    EXPECT_NE(fresh, stale) << "a closed handle came back at once";
    char byte = 0;
    for (ComHandle h : {stale, ComHandle{0}, kComInvalidHandle, ComHandle{0x12345678}}) {
        EXPECT_EQ(ComRead(h, &byte, 1, nullptr), ComResult::kIoFailed);
        EXPECT_EQ(ComWrite(h, "x", 1, nullptr), ComResult::kIoFailed);
        EXPECT_EQ(ComSetReadTimeout(h, 100, nullptr), ComResult::kIoFailed);
        EXPECT_EQ(ComClose(h), ComResult::kIoFailed);
    }
    // The live port was not touched through the stale handle.
    uint32_t timeout = 0;
    EXPECT_EQ(ComReadTimeout(fresh, &timeout), ComResult::kOk);
    EXPECT_EQ(timeout, 1000u);
    EXPECT_EQ(ComClose(fresh), ComResult::kOk);
}

// Every slot is reused many times over: a handle from an earlier use of a
// slot never reaches the port that holds the slot now.
TEST_F(SerialPosix, StaleHandleIsRefusedAfterItsSlotIsReused) {
    OpenPlc();
    const ComHandle stale = handle_;
    ASSERT_EQ(ComClose(stale), ComResult::kOk);
    handle_ = 0;
    for (uint32_t cycle = 0; cycle < 3 * posix::kPortSlots; ++cycle) {
        ComHandle handle = 0;
        ASSERT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &handle), ComResult::kOk);
        EXPECT_NE(handle, stale) << "cycle " << cycle;
        uint32_t timeout = 0;
        EXPECT_EQ(ComReadTimeout(stale, &timeout), ComResult::kIoFailed) << "cycle " << cycle;
        ASSERT_EQ(ComClose(handle), ComResult::kOk);
    }
}

TEST_F(SerialPosix, ReadAvailableTakesWhatIsThereWithoutWaitingForMore) {
    OpenPlc();
    uint8_t buffer[64];
    uint32_t got = 99;
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 0, &got), ComResult::kOk);
    EXPECT_EQ(got, 0u) << "nothing there, no wait";
    const auto start = Clock::now();
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 100, &got), ComResult::kOk);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ElapsedMs(start), 95) << "returned before its wait";
    pty_.Send("5,D1\r");
    ASSERT_TRUE(pty_.WaitForInput(5000));
    EXPECT_EQ(ComReadAvailable(handle_, buffer, 0, 0, &got), ComResult::kOk) << "no room is no hangup";
    EXPECT_EQ(got, 0u);
    const auto second = Clock::now();
    EXPECT_EQ(ComReadAvailable(handle_, buffer, 3, 10000, &got), ComResult::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "5,D");
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 10000, &got), ComResult::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "1\r");
    EXPECT_LT(ElapsedMs(second), 5000) << "waited although input was there";
    pty_.CloseSlave();
    pty_.CloseMaster();
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 10000, &got), ComResult::kIoFailed) << "hangup";
}

// At wire speed a reply trickles in a character at a time, so each one-byte
// read waits on the line, not on the read-ahead. The layer driven as the
// driver drives it (flush, frame, one byte at a time up to CR) against the
// paced simulator: every reply whole, in order, with nothing left behind.
TEST(SerialPosixPaced, RepliesAtWireSpeedArriveWholeAndInOrder) {
    const struct {
        const char* name;
        const char* faults;
    } rows[] = {
        {"clean", "[]"},
        {"dribbled, 5 ms between characters", R"([{"kind": "dribble", "every": 1, "ms": 5}])"},
        {"late, within the time-out", R"([{"kind": "delay", "every": 1, "ms": 60}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PortDir dir;
        ASSERT_TRUE(dir.ok());
        moxsim::SimConfig config;
        std::string error;
        ASSERT_TRUE(moxsim::ParseSimConfig(std::string(R"({"values": {"005S": 1234}, "faults": )") + row.faults +
                                               R"(, "line": {"paced": true, "baud": 9600, "bits_per_char": 10,
                                                  "turnaround_ms": 2}})",
                                           &config, &error))
            << error;
        moxsim::SimulatorThread sim(std::move(config));
        ASSERT_TRUE(sim.Start(dir.path() + "/PLC", &error)) << error;
        ComHandle handle = 0;
        ASSERT_EQ(ComOpen("PLC", &k9600_7E1, kFlagsOff, &handle), ComResult::kOk);
        ComSetReadTimeout(handle, 500, nullptr);
        for (int exchange = 0; exchange < 5; ++exchange) {
            ComFlushInput(handle);
            ASSERT_EQ(ComWrite(handle, ">005SE8\r", 8, nullptr), ComResult::kOk);
            std::string reply;
            uint8_t byte = 0;
            while (reply.size() < 40 && (reply.empty() || reply.back() != '\r')) {
                ASSERT_EQ(ComRead(handle, &byte, 1, nullptr), ComResult::kOk) << "after \"" << reply << "\"";
                reply += static_cast<char>(byte);
            }
            EXPECT_EQ(reply, "1234,F6\r") << "exchange " << exchange;
        }
        uint8_t rest[64];
        uint32_t got = 0;
        EXPECT_EQ(ComReadAvailable(handle, rest, sizeof rest, 50, &got), ComResult::kOk);
        EXPECT_EQ(got, 0u) << "input left after the last reply";
        EXPECT_EQ(ComClose(handle), ComResult::kOk);
    }
}

}  // namespace
}  // namespace kenelec::testing
