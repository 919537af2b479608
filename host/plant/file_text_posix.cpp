// Sizes past 2 GiB on 32-bit builds too: a huge file is refused by its size,
// not by an fstat that cannot say it.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "host/plant/file_text.h"

namespace plant {
namespace {

constexpr int kStopCheckMs = 100;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

FileText Failed(FileTextStatus status, int error = 0, uint64_t size = 0) {
    FileText file;
    file.status = status;
    file.error = error;
    file.size = size;
    return file;
}

// Waits in poll, never in open or read, so that a FIFO without a writer or a
// device without data never holds the caller where a stop cannot reach it. A
// FIFO that has not had a writer yet is not readable (no end of file): the
// wait goes on until one comes and closes, or a stop.
FileText ReadAll(int fd, size_t limit, const std::function<bool()>& stopped) {
    FileText file;
    char chunk[65536];
    while (true) {
        if (stopped && stopped()) return Failed(FileTextStatus::kStopped);
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, kStopCheckMs) == 0) continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got > 0) {
            if (file.text.size() + static_cast<size_t>(got) > limit) return Failed(FileTextStatus::kTooLarge);
            file.text.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed(FileTextStatus::kCannotRead, errno);
    }
    file.status = FileTextStatus::kRead;
    return file;
}

}  // namespace

FileText ReadFileText(const std::string& path, size_t limit, const std::function<bool()>& stopped) {
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Failed(FileTextStatus::kCannotRead, errno);
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) return Failed(FileTextStatus::kCannotRead, errno);
    if (S_ISDIR(status.st_mode)) return Failed(FileTextStatus::kCannotRead, EISDIR);
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit) {
        return Failed(FileTextStatus::kTooLarge, 0, static_cast<uint64_t>(status.st_size));
    }
    return ReadAll(fd.get(), limit, stopped);
}

std::string DescribeFileProblem(const FileText& file, size_t limit) {
    switch (file.status) {
        case FileTextStatus::kRead: return "";
        case FileTextStatus::kCannotRead: return fmt::format("cannot read the plant file: {}", std::strerror(file.error));
        case FileTextStatus::kTooLarge:
            if (file.size != 0) return fmt::format("it is {} bytes; a plant file is at most {} bytes", file.size, limit);
            return fmt::format("it holds more than {} bytes, the most a plant file may hold", limit);
        case FileTextStatus::kStopped: return "stopped while reading it";
    }
    return "";
}

}  // namespace plant
