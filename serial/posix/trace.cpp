#include "serial/posix/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "kenelec/trace_record.h"

namespace kenelec::posix::trace {

std::atomic<int> g_sink{-1};

namespace {

// The sink packs the descriptor with how it is written to.
enum SinkKind : int { kSocket = 0, kWritable = 1 };
constexpr int kKindBits = 1;
constexpr int kOff = -1;
// Descriptor and process numbers: eight digits at most, and room for the kind.
constexpr int kMaxDigits = 8;
constexpr uint32_t kShownBytes = KENELEC_TRACE_SHOWN_BYTES;
constexpr uint32_t kMaxNameBytes = 32;

std::atomic<uint64_t> g_sequence{0};

// Up to kMaxDigits digits, ended by `end`; the text after them in `rest`.
bool ParseNumber(const char* text, char end, int* value, const char** rest) {
    *value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (++digits > kMaxDigits) return false;
        *value = *value * 10 + (*text - '0');
    }
    *rest = text;
    return digits != 0 && *text == end;
}

// FD, or FD:PID naming this process.
bool ParseVariable(const char* text, int* fd) {
    if (text == nullptr) return false;
    const char* rest = nullptr;
    if (ParseNumber(text, '\0', fd, &rest)) return true;
    int pid = 0;
    return ParseNumber(text, ':', fd, &rest) && ParseNumber(rest + 1, '\0', &pid, &rest) && pid == getpid();
}

// A socket takes a record without waiting or raising SIGPIPE; a pipe only
// when its write end is non-blocking; a regular file always. A blocking
// pipe or a terminal could stall a read, so they leave the trace off.
int SinkFor(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) return kOff;
    if (S_ISSOCK(st.st_mode)) return fd << kKindBits | kSocket;
    if (S_ISREG(st.st_mode) || (S_ISFIFO(st.st_mode) && (flags & O_NONBLOCK) != 0)) return fd << kKindBits | kWritable;
    return kOff;
}

uint64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// One record, built on the stack; text past the capacity is cut, which
// the sizes of the fields rule out.
class Record {
public:
    Record(ComHandle handle, const char* event) {
        Word(KENELEC_TRACE_MAGIC);
        Decimal(g_sequence.fetch_add(1, std::memory_order_relaxed));
        Decimal(NowUs());
        Hex(static_cast<uint64_t>(pthread_self()), 1);
        Hex(handle, 8);
        Word(event);
    }

    void Word(const char* word) {
        Separate();
        while (*word != '\0') Put(*word++);
    }

    void Decimal(uint64_t value) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        Separate();
        while (count > 0) Put(digits[--count]);
    }

    // At least `min_digits` hexadecimal digits, upper case.
    void Hex(uint64_t value, int min_digits) {
        int digits = 1;
        while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
        if (digits < min_digits) digits = min_digits;
        Separate();
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) PutNibble(static_cast<unsigned>(value >> shift));
    }

    // COUNT HEX: how many bytes there were, and the first of them.
    void Bytes(const uint8_t* bytes, uint32_t count, uint32_t shown_limit) {
        Decimal(count);
        Separate();
        const uint32_t shown = count < shown_limit ? count : shown_limit;
        if (shown == 0) Put('-');
        for (uint32_t i = 0; i < shown; ++i) {
            PutNibble(bytes[i] >> 4);
            PutNibble(bytes[i]);
        }
    }

    // Writes the record with one call; errno stays as the layer left it.
    void Send() {
        Put('\n');
        const int sink = g_sink.load(std::memory_order_relaxed);
        if (sink < 0) return;
        const int saved_errno = errno;
        const int fd = sink >> kKindBits;
        if ((sink & ((1 << kKindBits) - 1)) == kSocket) {
            (void)!send(fd, text_, length_, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            (void)!write(fd, text_, length_);
        }
        errno = saved_errno;
    }

private:
    void Separate() {
        if (length_ != 0) Put(' ');
    }
    void Put(char c) {
        if (length_ < sizeof text_ - 1) text_[length_++] = c;
    }
    void PutNibble(unsigned value) { Put("0123456789ABCDEF"[value & 0xFu]); }

    char text_[KENELEC_TRACE_MAX_RECORD];
    size_t length_ = 0;
};

const char* StatusWord(ReadStatus status) {
    switch (status) {
        case ReadStatus::kOk: return KENELEC_TRACE_OK;
        case ReadStatus::kTimedOut: return KENELEC_TRACE_TIMEOUT;
        case ReadStatus::kFailed: return KENELEC_TRACE_FAILED;
    }
    return KENELEC_TRACE_FAILED;
}

uint32_t NameLength(const char* name) {
    uint32_t length = 0;
    while (length < kMaxNameBytes && name[length] != '\0') ++length;
    return length;
}

void ByteRead(const char* event, ComHandle handle, ReadStatus status, uint32_t wait_ms, const uint8_t* bytes,
              uint32_t count) {
    Record record(handle, event);
    record.Word(StatusWord(status));
    record.Decimal(wait_ms);
    record.Bytes(bytes, count, kShownBytes);
    record.Send();
}

}  // namespace

void Configure() {
    int fd = -1;
    const bool named = ParseVariable(std::getenv(KENELEC_TRACE_FD_VARIABLE), &fd);
    g_sink.store(named ? SinkFor(fd) : kOff, std::memory_order_relaxed);
}

void Opened(const char* name, const LineParams* line, ComResult result, ComHandle handle) {
    Record record(handle, KENELEC_TRACE_OPEN);
    record.Decimal(static_cast<uint32_t>(result));
    const LineParams none{};
    const LineParams& params = line != nullptr ? *line : none;
    for (uint16_t field : {params.baud, params.data_bits, params.parity, params.stop_bits}) record.Decimal(field);
    record.Bytes(reinterpret_cast<const uint8_t*>(name), NameLength(name), kMaxNameBytes);
    record.Send();
}

void Closed(ComHandle handle, ComResult result) {
    Record record(handle, KENELEC_TRACE_CLOSE);
    record.Decimal(static_cast<uint32_t>(result));
    record.Send();
}

void Wrote(ComHandle handle, ComResult result, uint32_t asked, const uint8_t* bytes, uint32_t written) {
    Record record(handle, KENELEC_TRACE_WRITE);
    record.Decimal(static_cast<uint32_t>(result));
    record.Decimal(asked);
    record.Bytes(bytes, written, kShownBytes);
    record.Send();
}

void ReplyRead(ComHandle handle, ReadStatus status, uint32_t wait_ms, const uint8_t* bytes, uint32_t count) {
    ByteRead(KENELEC_TRACE_READ, handle, status, wait_ms, bytes, count);
}

void QuietRead(ComHandle handle, ReadStatus status, uint32_t wait_ms, const uint8_t* bytes, uint32_t count) {
    ByteRead(KENELEC_TRACE_AVAIL, handle, status, wait_ms, bytes, count);
}

void Flushed(ComHandle handle, ReadStatus status, const uint8_t* bytes, uint32_t count) {
    Record record(handle, KENELEC_TRACE_FLUSH);
    record.Word(StatusWord(status));
    record.Bytes(bytes, count, kShownBytes);
    record.Send();
}

void Note(ComHandle handle, const char* event, uint32_t first, uint32_t second) {
    Record record(handle, event);
    record.Decimal(first);
    record.Decimal(second);
    record.Send();
}

}  // namespace kenelec::posix::trace
