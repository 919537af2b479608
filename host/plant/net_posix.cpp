/*
 * Implements net.h with POSIX sockets, getaddrinfo and poll. Every descriptor it creates is
 * close-on-exec, and the waits retry poll after a signal interrupts it, so a signal is not
 * mistaken for a timeout.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/plant/net.h"

namespace plant::net {
namespace {

int Milliseconds(std::chrono::milliseconds duration) {
    // poll takes an int of milliseconds. Capping at 2^30 ms (about 12.4 days) keeps a long
    // duration from overflowing it.
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(duration.count(), 1 << 30));
}

int PollRetrying(pollfd* fds, nfds_t count, int timeout_ms) {
    int ready;
    do {
        // Each retry starts the full timeout again, so a wait interrupted by signals can last
        // longer than asked.
        ready = poll(fds, count, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

int BindAndListen(const addrinfo& address, int backlog) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return -1;
    const int on = 1;
    // SO_REUSEADDR lets a restarted server bind its port again while old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With IPV6_V6ONLY set, an IPv6 socket takes only IPv6, so "::" does not also claim the IPv4
    // side.
    if (address.ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, address.ai_addr, address.ai_addrlen) == 0 && listen(fd, backlog) == 0) return fd;
    // errno is kept across close so that ListenTcp's message names the failure from bind or
    // listen.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// "address:port", brackets round an IPv6 address.
std::string AddressText(const sockaddr_storage& address, socklen_t length) {
    // The "?" defaults stay in the text if getnameinfo fails.
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return address.ss_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace

int ListenTcp(const std::string& host, uint16_t port, int backlog, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        *error = "cannot resolve '" + host + "': " + gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) fd = BindAndListen(*at, backlog);
    // errno comes from the last address tried.
    if (fd < 0) *error = "cannot listen on " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
    freeaddrinfo(found);
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string LocalText(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?:?";
    return AddressText(address, length);
}

bool BoundToLoopback(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (address.ss_family == AF_INET) {
        return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24 == IN_LOOPBACKNET;
    }
    if (address.ss_family != AF_INET6) return false;
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == IN_LOOPBACKNET);
}

Waker::Waker() {
    int fds[2];
    // Non-blocking means Wake never blocks on a full pipe, and a full pipe is already readable. If
    // pipe2 fails, both ends stay at -1 and ok() returns false.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Waker::~Waker() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

void Waker::Wake() {
    const char byte = 1;
    const int saved = errno;  // a signal handler must leave errno as it was
    (void)!write(write_fd_, &byte, 1);
    errno = saved;
}

Ready WaitForEither(int listener, int waker, std::chrono::milliseconds timeout) {
    // The waker is listed and checked first, so a wake wins when both are ready. A poll error is
    // reported as kTimeout.
    pollfd fds[2] = {{waker, POLLIN, 0}, {listener, POLLIN, 0}};
    if (PollRetrying(fds, 2, Milliseconds(timeout)) <= 0) return Ready::kTimeout;
    if (fds[0].revents != 0) return Ready::kWaker;
    return Ready::kListener;
}

int Accept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

std::string PeerText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?:?";
    return AddressText(peer, length);
}

void TuneClientSocket(int fd, std::chrono::milliseconds send_timeout) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{};
    // The milliseconds are split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    limit.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(send_timeout.count() % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool DiscardBytes(int fd, size_t count, std::chrono::milliseconds timeout) {
    unsigned char buffer[256];
    while (count > 0) {
        pollfd entry{fd, POLLIN, 0};
        if (PollRetrying(&entry, 1, Milliseconds(timeout)) <= 0) return false;
        // recv returning 0 means the peer closed the connection. The timeout applies between
        // pieces, not to the whole count.
        const ssize_t got = recv(fd, buffer, std::min(count, sizeof buffer), 0);
        if (got <= 0) return false;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// shutdown wakes a blocked thread but leaves the descriptor open until Close.
void ShutDown(int fd) { shutdown(fd, SHUT_RDWR); }

void Close(int fd) { close(fd); }

}  // namespace plant::net
