// The termios backend's frame trace: the record each operation leaves, and
// a trace that stays off, touching no descriptor, unless a usable one is
// named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/support/text/byte_text.h"
#include "host/trace/serial_record.h"
#include "kenelec/trace_record.h"
#include "serial/com.h"
#include "tests/pty_fixture.h"

namespace kenelec::testing {
namespace {

using host::ByteWait;
using host::SerialEvent;
using host::SerialRecord;

constexpr LineParams k9600_7E1{9600, 7, 0, 2};
constexpr uint16_t kFlagsOff = 8;

// Whatever is waiting on a non-blocking descriptor, without waiting.
std::string Pending(int fd) {
    std::string bytes;
    char block[4096];
    ssize_t got = 0;
    while ((got = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(got));
    return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "a record without its newline";
    return lines;
}

// Points the layer at `value` for the ports opened while it lives; after it,
// one open with the variable unset turns the trace off again.
class TraceVariable {
public:
    explicit TraceVariable(const std::string& value) { setenv(KENELEC_TRACE_FD_VARIABLE, value.c_str(), 1); }
    ~TraceVariable() {
        unsetenv(KENELEC_TRACE_FD_VARIABLE);
        ComHandle null_port = 0;
        if (ComOpen(kComNullDeviceName, nullptr, 0, &null_port) == ComResult::kOk) ComClose(null_port);
    }
    TraceVariable(const TraceVariable&) = delete;
    TraceVariable& operator=(const TraceVariable&) = delete;
};

class SerialTrace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    }
    void TearDown() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }

    // The records written since the last call, each one parsed.
    std::vector<SerialRecord> Records() {
        std::vector<SerialRecord> records;
        for (const std::string& line : Lines(Pending(pipe_[0]))) {
            SerialRecord record;
            EXPECT_TRUE(host::ParseSerialRecord(line, &record)) << line;
            records.push_back(record);
        }
        return records;
    }

    PtyPair pty_;
    int pipe_[2] = {-1, -1};
};

std::string BytesOf(const SerialRecord& r) { return host::QuotedText(r.bytes); }

// Each operation leaves one record with what it did, in order, numbered,
// on the monotonic clock, with the thread and the handle.
TEST_F(SerialTrace, EachOperationLeavesItsRecord) {
    TraceVariable variable(std::to_string(pipe_[1]));
    ComHandle handle = 0;
    ASSERT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &handle), ComResult::kOk);
    ComSetReadTimeout(handle, 100, nullptr);
    uint32_t moved = 0;
    uint8_t buffer[64];
    ASSERT_EQ(ComWrite(handle, ">005CD8\r", 8, &moved), ComResult::kOk);
    pty_.Send("4\r");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ComRead(handle, buffer, 1, &moved), ComResult::kOk);
    EXPECT_EQ(ComRead(handle, buffer, 1, &moved), ComResult::kIoFailed);  // nothing came
    // One byte taken, the rest in the read-ahead: the flush counts those too.
    pty_.Send("ABCDEFG");
    ASSERT_TRUE(pty_.WaitForInput(5000));
    ASSERT_EQ(ComRead(handle, buffer, 1, &moved), ComResult::kOk);
    pty_.Send("HI");
    ASSERT_EQ(ComFlushInput(handle), ComResult::kOk);
    ASSERT_EQ(ComFlushInput(handle), ComResult::kOk);  // nothing left: no record
    pty_.Send("xyz");
    ASSERT_TRUE(pty_.WaitForInput(5000));
    ASSERT_EQ(ComReadAvailable(handle, buffer, sizeof buffer, 20, &moved), ComResult::kOk);
    ASSERT_EQ(ComReadAvailable(handle, buffer, sizeof buffer, 20, &moved), ComResult::kOk);
    ASSERT_EQ(ComClose(handle), ComResult::kOk);
    ComHandle missing = 0;
    EXPECT_NE(ComOpen("NOSUCH", &k9600_7E1, kFlagsOff, &missing), ComResult::kOk);

    const std::vector<SerialRecord> records = Records();
    struct Expected {
        SerialEvent event;
        uint32_t result;  // open, close, write
        ByteWait status;  // reads
        uint32_t count;
        std::string bytes;
    };
    using E = SerialEvent;
    using W = ByteWait;
    const std::vector<Expected> expected = {
        {E::kOpen, 0, W::kOk, 3, "PLC"},
        {E::kWrite, 0, W::kOk, 8, ">005CD8\r"},
        {E::kRead, 0, W::kOk, 1, "4"},
        {E::kRead, 0, W::kOk, 1, "\r"},
        {E::kRead, 0, W::kTimedOut, 0, ""},
        {E::kRead, 0, W::kOk, 1, "A"},
        {E::kFlush, 0, W::kOk, 8, "BCDEFGHI"},
        {E::kAvail, 0, W::kOk, 3, "xyz"},
        {E::kAvail, 0, W::kOk, 0, ""},
        {E::kClose, 0, W::kOk, 0, ""},
        {E::kOpen, 1, W::kOk, 6, "NOSUCH"},
    };
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const SerialRecord& r = records[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.event, expected[i].event);
        EXPECT_EQ(r.count, expected[i].count);
        EXPECT_EQ(BytesOf(r), host::QuotedText(expected[i].bytes));
        const bool has_result = r.event == E::kOpen || r.event == E::kClose || r.event == E::kWrite;
        EXPECT_EQ(has_result ? r.result : 0, expected[i].result);
        EXPECT_EQ(has_result ? W::kOk : r.status, expected[i].status);
        EXPECT_EQ(r.handle, i + 1 < records.size() ? handle : kComInvalidHandle);
        EXPECT_EQ(r.thread, static_cast<uint64_t>(pthread_self()));
        if (i > 0) {
            EXPECT_EQ(r.sequence, records[i - 1].sequence + 1);
            EXPECT_GE(r.time_us, records[i - 1].time_us);
        }
    }
    EXPECT_EQ(records[0].line.baud, 9600);
    EXPECT_EQ(records[0].line.data_bits, 7);
    EXPECT_EQ(records[0].line.parity, 2);
    EXPECT_EQ(records[1].asked, 8u);
    EXPECT_EQ(records[4].wait_ms, 100u) << "a time-out says how long the byte wait was";
    EXPECT_EQ(records[7].wait_ms, 20u);
}

// A line that drops fails the read that needs it: the record says so.
TEST_F(SerialTrace, HangupIsRecorded) {
    TraceVariable variable(std::to_string(pipe_[1]));
    ComHandle handle = 0;
    ASSERT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &handle), ComResult::kOk);
    pty_.CloseSlave();
    pty_.CloseMaster();
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_EQ(ComRead(handle, &byte, 1, &got), ComResult::kIoFailed);
    EXPECT_EQ(ComReadAvailable(handle, &byte, 1, 10, &got), ComResult::kIoFailed);
    ComClose(handle);
    const auto records = Records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[1].event, SerialEvent::kRead);
    EXPECT_EQ(records[1].status, ByteWait::kFailed);
    EXPECT_EQ(records[2].event, SerialEvent::kAvail);
    EXPECT_EQ(records[2].status, ByteWait::kFailed);
}

// The trace is off unless the variable names, in plain digits, a
// descriptor the layer can write to without ever waiting or raising
// SIGPIPE. Off, no descriptor is written to or changed; on, the records
// arrive. A usable pipe, numbered high, stands ready in every row, so a
// variable read loosely would be caught writing to it.
TEST_F(SerialTrace, OffUnlessAUsableDescriptorIsNamed) {
    const int ready = fcntl(pipe_[1], F_DUPFD_CLOEXEC, 700);
    ASSERT_GE(ready, 700);
    const std::string number = std::to_string(ready);
    int blocking[2], seqpacket[2];
    ASSERT_EQ(pipe2(blocking, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, seqpacket), 0);
    char file_path[] = "/tmp/kenelec-trace-XXXXXX";
    const int file = mkstemp(file_path);
    ASSERT_GE(file, 0);
    unlink(file_path);
    const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int terminal = pty_.slave();  // what it is written reaches the test's master side
    const int closed = fcntl(pipe_[1], F_DUPFD_CLOEXEC, 800);
    close(closed);
    fcntl(blocking[0], F_SETFL, O_NONBLOCK);  // the test's own read end only

    struct Row {
        const char* name;
        std::string value;  // empty with `unset`
        bool on;
        std::function<std::string()> received;  // what the named descriptor got
        bool unset = false;
    };
    const auto from_ready = [&] { return Pending(pipe_[0]); };
    const Row rows[] = {
        {"unset", "", false, from_ready, true},
        {"empty", "", false, from_ready},
        {"trailing letter", number + "x", false, from_ready},
        {"leading space", " " + number, false, from_ready},
        {"trailing space", number + " ", false, from_ready},
        {"sign", "+" + number, false, from_ready},
        {"negative", "-" + number, false, from_ready},
        {"hexadecimal", "0x2BC", false, from_ready},
        {"too many digits", "000000000" + number, false, from_ready},
        {"closed descriptor", std::to_string(closed), false, from_ready},
        {"blocking pipe", std::to_string(blocking[1]), false, [&] { return Pending(blocking[0]); }},
        {"read-only descriptor", std::to_string(read_only), false, from_ready},
        {"terminal", std::to_string(terminal), false, [&] { return pty_.Receive(1024, 50); }},
        {"another process", number + ":" + std::to_string(getpid() + 1), false, from_ready},
        {"no process after the colon", number + ":", false, from_ready},
        {"a process that is not a number", number + ":x" + std::to_string(getpid()), false, from_ready},
        {"non-blocking pipe", number, true, from_ready},
        {"non-blocking pipe of this process", number + ":" + std::to_string(getpid()), true, from_ready},
        {"socket", std::to_string(seqpacket[1]),
         true, [&] {
             std::string got;
             char packet[512];
             ssize_t n = 0;
             while ((n = recv(seqpacket[0], packet, sizeof packet, MSG_DONTWAIT)) > 0) got.append(packet, static_cast<size_t>(n));
             return got;
         }},
        {"regular file", std::to_string(file), true, [&] {
             std::string got;
             char block[4096];
             ssize_t n = 0;
             off_t at = 0;
             while ((n = pread(file, block, sizeof block, at)) > 0) got.append(block, static_cast<size_t>(n)), at += n;
             (void)!ftruncate(file, 0);
             lseek(file, 0, SEEK_SET);
             return got;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int named = row.on || row.value.empty() ? -1 : atoi(row.value.c_str());  // digits up to the first other
        const int flags_before = named >= 0 ? fcntl(named, F_GETFL) : 0;
        {
            std::optional<TraceVariable> variable;
            if (!row.unset) variable.emplace(row.value);
            ComHandle handle = 0;
            ASSERT_EQ(ComOpen(PtyPair::kName, &k9600_7E1, kFlagsOff, &handle), ComResult::kOk);
            uint32_t moved = 0;
            ASSERT_EQ(ComWrite(handle, ">005CD8\r", 8, &moved), ComResult::kOk);
            EXPECT_EQ(pty_.Receive(8, 5000), ">005CD8\r") << "the request itself goes out either way";
            pty_.Send("5,61\r");
            char reply[5];
            for (char& byte : reply) ASSERT_EQ(ComRead(handle, &byte, 1, &moved), ComResult::kOk);
            EXPECT_EQ(std::string(reply, 5), "5,61\r");
            ASSERT_EQ(ComClose(handle), ComResult::kOk);
        }
        const std::string received = row.received();
        if (row.on) {
            EXPECT_EQ(Lines(received).size(), 8u) << received;  // open, write, 5 reads, close
        } else {
            EXPECT_EQ(received, "");
            EXPECT_EQ(Pending(pipe_[0]), "");
            EXPECT_EQ(named >= 0 ? fcntl(named, F_GETFL) : 0, flags_before) << "the descriptor was changed";
        }
    }
    for (int fd : {ready, blocking[0], blocking[1], seqpacket[0], seqpacket[1], file, read_only}) close(fd);
}

}  // namespace
}  // namespace kenelec::testing
