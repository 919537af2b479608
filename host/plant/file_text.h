// A configuration file's text, read so that no file can hurt the reader: a
// file larger than the limit is refused by its size before a byte is read, a
// stream (a FIFO, a device such as /dev/zero) is cut off one byte past the
// limit, and a stop request ends the wait for a writer or for more bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plant {

inline constexpr size_t kMaxPlantFileBytes = size_t{1} << 20;  // 1 MiB, as moxsim's configuration

enum class FileTextStatus {
    kRead,
    kCannotRead,  // `error` holds errno
    kTooLarge,    // `size` holds the file's size, or 0 for a stream cut off at the limit
    kStopped,     // `stopped` answered true before the text was whole
};

struct FileText {
    FileTextStatus status = FileTextStatus::kCannotRead;
    std::string text;
    uint64_t size = 0;
    int error = 0;
};

// `stopped` is asked at least every 100 ms while the reader waits.
FileText ReadFileText(const std::string& path, size_t limit, const std::function<bool()>& stopped);

// "cannot read the plant file: No such file or directory", "it is 24117248
// bytes; a plant file is at most 1048576 bytes".
std::string DescribeFileProblem(const FileText& file, size_t limit);

}  // namespace plant
