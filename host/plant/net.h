// The socket plumbing around the gateway: listening, accepting, waking the
// accept loop, and the few socket options it sets. The Modbus side is
// libmodbus's; this is only how connections come and go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plant::net {

// A listening TCP socket on `host` ("127.0.0.1", "::1", "0.0.0.0", a name)
// and `port` (0: any free one); -1 with `error` set when it cannot listen.
int ListenTcp(const std::string& host, uint16_t port, int backlog, std::string* error);

uint16_t LocalPort(int fd);

// The address a socket is bound to as "address:port" ("[::]:502"), and
// whether it is a loopback one (127.0.0.0/8, ::1), which no other machine
// can reach.
std::string LocalText(int fd);
bool BoundToLoopback(int fd);

// A self-pipe: Wake() may be called from a signal handler or any thread and
// leaves the read end readable for good.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool ok() const { return read_fd_ >= 0; }
    void Wake();
    int fd() const { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

enum class Ready { kListener, kWaker, kTimeout };

// Waits until `listener` has a connection or `waker` was woken.
Ready WaitForEither(int listener, int waker, std::chrono::milliseconds timeout);

// An accepted connection (close-on-exec), or -1.
int Accept(int listener);

// The peer of a connection as "address:port" ("[::1]:5000"), for the log.
std::string PeerText(int fd);

// No Nagle delay for the small replies; a send that stalls (a client that
// never reads) fails after `send_timeout` instead of holding its thread.
void TuneClientSocket(int fd, std::chrono::milliseconds send_timeout);

// Reads and drops `count` bytes arriving within `timeout` of each other.
bool DiscardBytes(int fd, size_t count, std::chrono::milliseconds timeout);

// Ends the connection both ways; a thread blocked on it returns at once.
void ShutDown(int fd);
void Close(int fd);

}  // namespace plant::net
