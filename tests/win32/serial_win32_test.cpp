// The Win32 serial backend on a COM port whose far end is moxsim (under
// Wine: COM7 links to the simulator's pseudo-terminal). Run by the native
// wine tests, which start the simulator first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "serial/com.h"

namespace kenelec {
namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal under Wine keeps 8 data bits without parity.
constexpr LineParams k9600_8N1{9600, 8, 0, 0};
// The fixture opens this port before every TEST_F, so each of those tests needs the simulator
// already running.
constexpr char kPort[] = "COM7";
// ComWrite is always given 8, the length of this frame; each 5-byte answer is what WaitForQueued(3
// * 5) counts on.
constexpr char kFrame005C[] = ">005CD8\r";  // the simulator answers "5,61\r" or its counter

// Truncates to whole milliseconds on a steady clock, so changes to the wall clock do not move the
// result.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Each test gets a freshly opened port at 9600 8N1; TearDown expects ComClose to succeed on the
// same handle.
class Win32Serial : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ComOpen(kPort, &k9600_8N1, 8, &handle_), ComResult::kOk); }
    void TearDown() override { EXPECT_EQ(ComClose(handle_), ComResult::kOk); }
    // Turns the integer ComHandle into a Win32 HANDLE so tests can query the port directly.
    HANDLE Raw() const { return ULongToHandle(handle_); }
    // Waits, under a deadline, until the driver queue holds `count` bytes.
    bool WaitForQueued(DWORD count) const {
        const auto end = Clock::now() + std::chrono::seconds(10);
        COMSTAT status{};
        DWORD errors = 0;
        while (ClearCommError(Raw(), &errors, &status) && status.cbInQue < count && Clock::now() < end) Sleep(5);
        // Checked again after the loop, so a failed query or the deadline gives false.
        return status.cbInQue >= count;
    }
    ComHandle handle_ = 0;
};

TEST_F(Win32Serial, OpenConfiguresLineAndTimeouts) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(Raw(), &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(Raw(), &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    // Zero interval and multiplier with a 1000 ms constant: a read waits at most one second in
    // all.
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
}

TEST_F(Win32Serial, ReadTimeoutInMilliseconds) {
    uint32_t previous = 0;
    // Each call reports the value it replaces: 1000 from open, then 300, then 0.
    EXPECT_EQ(ComSetReadTimeout(handle_, 300, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 1000u);
    EXPECT_EQ(ComSetReadTimeout(handle_, 0, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 300u);
    EXPECT_EQ(ComSetReadTimeout(handle_, 300, &previous), ComResult::kOk);
    EXPECT_EQ(previous, 0u) << "a time-out of 0 is a value, not a failure";
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(Raw(), &timeouts));
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 300u);
}

// Takes what is queued at once, or waits for the first byte; the port's own
// time-outs are back afterwards.
TEST_F(Win32Serial, ReadAvailableLeavesThePortsTimeoutsAsTheyWere) {
    uint8_t buffer[64];
    uint32_t got = 99;
    // Nothing is queued yet, so after 50 ms the call still succeeds and reports 0 bytes.
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 50, &got), ComResult::kOk);
    EXPECT_EQ(got, 0u);
    uint32_t moved = 0;
    ASSERT_EQ(ComWrite(handle_, kFrame005C, 8, &moved), ComResult::kOk);
    // The long wait covers a slow answer under Wine; any byte at all is enough.
    EXPECT_EQ(ComReadAvailable(handle_, buffer, sizeof buffer, 5000, &got), ComResult::kOk);
    EXPECT_GT(got, 0u);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(Raw(), &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 1000u);
    // Clears whatever part of the answer was not read.
    ComFlushInput(handle_);
}

TEST_F(Win32Serial, ReadReturnsEarlyOnCompleteData) {
    uint32_t moved = 0;
    ASSERT_EQ(ComWrite(handle_, kFrame005C, 8, &moved), ComResult::kOk);
    EXPECT_EQ(moved, 8u);
    char reply[3] = {};
    const auto start = Clock::now();
    // Asks for only 2 of the answer's 5 bytes, so the read should end as soon as they arrive.
    EXPECT_EQ(ComRead(handle_, reply, 2, &moved), ComResult::kOk);
    // Under 900 ms shows the read ended on data, not at the 1000 ms time-out.
    EXPECT_LT(ElapsedMs(start), 900);
    EXPECT_EQ(moved, 2u);
    ComFlushInput(handle_);
}

TEST_F(Win32Serial, ReadTimesOutWithoutData) {
    ComSetReadTimeout(handle_, 200, nullptr);
    char byte = 0;
    uint32_t moved = 99;
    const auto start = Clock::now();
    EXPECT_EQ(ComRead(handle_, &byte, 1, &moved), ComResult::kIoFailed);
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(moved, 0u);
    // The bounds leave slack for timer resolution and a busy host around the 200 ms time-out.
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
}

TEST_F(Win32Serial, FlushDrainsAndRestoresTheTimeout) {
    ComSetReadTimeout(handle_, 250, nullptr);
    uint32_t moved = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ComWrite(handle_, kFrame005C, 8, &moved), ComResult::kOk);
    // Three frames give three 5-byte answers, so 15 bytes must be queued before the flush.
    ASSERT_TRUE(WaitForQueued(3 * 5)) << "the three answers did not come";
    EXPECT_EQ(ComFlushInput(handle_), ComResult::kOk);
    uint32_t previous = 0;
    EXPECT_EQ(ComSetReadTimeout(handle_, 50, &previous), ComResult::kOk);
    // 250 coming back shows the flush restored the caller's time-out after its own drain.
    EXPECT_EQ(previous, 250u) << "the drain's 50 ms were not put back";
    char byte = 0;
    // With 50 ms set, a failed one-byte read shows the flush left nothing behind.
    EXPECT_EQ(ComRead(handle_, &byte, 1, nullptr), ComResult::kIoFailed) << "input left after the flush";
}

TEST(Win32SerialOpen, NamesThatDoNotOpen) {
    ComHandle handle = 0;
    EXPECT_EQ(ComOpen("COM99", &k9600_8N1, 8, &handle), ComResult::kOpenFailed);
    // A failed open still writes the handle, as the invalid value.
    EXPECT_EQ(handle, kComInvalidHandle);
    ASSERT_EQ(ComOpen("NUL", &k9600_8N1, 8, &handle), ComResult::kOk);
    EXPECT_EQ(ComClose(handle), ComResult::kOk);
}

}  // namespace
}  // namespace kenelec
