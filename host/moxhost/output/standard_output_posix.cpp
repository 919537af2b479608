#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/moxhost/output/standard_output.h"

namespace moxhost {

long WriteSomeToStandardOutput(std::string_view bytes) {
    while (true) {
        const ssize_t put = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put > 0) return put;
        if (put == 0) return -EIO;
        if (errno == EINTR) continue;
        // Standard output handed over non-blocking: wait as a blocking one would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            poll(&out, 1, -1);
            continue;
        }
        return -errno;
    }
}

}  // namespace moxhost
