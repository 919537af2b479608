#include "host/support/trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kenelec::host {
namespace {

bool IsNamedPipe(const std::string& path) {
    struct stat entry {};
    return stat(path.c_str(), &entry) == 0 && S_ISFIFO(entry.st_mode);
}

}  // namespace

std::FILE* OpenTraceFile(const std::string& path, std::string* error) {
    // Not blocking: a pipe without a reader fails (ENXIO) rather than waits,
    // and a terminal line does not wait for its carrier.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int cause = errno;
        *error = cause == ENXIO && IsNamedPipe(path) ? "a named pipe with no reader; start its reader first"
                                                      : std::strerror(cause);
        return nullptr;
    }
    // From here a slow reader holds the writer up instead of losing lines.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        *error = std::strerror(errno);
        close(fd);
    }
    return file;
}

}  // namespace kenelec::host
