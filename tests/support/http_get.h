// GET a path from a server on this machine, as a scraper would, under one
// deadline for the whole exchange. HTTP/1.0 with the connection closed
// after it, so the body is what comes before the close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kenelec::testing {

// status is set only at the very end of Parse, so a nonzero status means head and body were both
// read in full; a short body leaves head and body filled but status 0.
struct HttpReply {
    int status = 0;     // 0: no reply, `error` says why
    std::string head;   // status line and headers
    std::string body;
    std::string error;
};

namespace http_detail {

using Clock = std::chrono::steady_clock;

// Non-blocking from creation, so every wait below goes through poll and the deadline. fd_ is -1 if
// socket() failed, and the destructor skips it; copying is deleted so the descriptor is closed
// exactly once.
class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `until`; false at the deadline.
inline bool WaitFor(int fd, short events, Clock::time_point until) {
    for (;;) {
        // Truncated to whole milliseconds: with 0.7 ms left, left is 0 and the deadline counts as
        // reached.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd, events, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0) return true;
        // A poll timeout or EINTR loops back and recomputes what is left, so the wait never runs
        // past `until`.
        if (ready < 0 && errno != EINTR) return false;
    }
}

inline bool Connect(int fd, uint16_t port, Clock::time_point until, std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns EINPROGRESS. POLLOUT then signals completion,
    // whether it succeeded or failed, and SO_ERROR below tells which.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        *error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    if (!WaitFor(fd, POLLOUT, until)) {
        *error = "connect: no connection before the deadline";
        return false;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) *error = std::string("connect: ") + std::strerror(failure);
    return failure == 0;
}

inline bool SendAll(int fd, const std::string& text, Clock::time_point until, std::string* error) {
    for (size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error rather than a SIGPIPE
        // that would end the test process.
        const ssize_t wrote = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
        } else if ((errno != EAGAIN && errno != EINTR) || !WaitFor(fd, POLLOUT, until)) {
            *error = std::string("send: ") + (errno == EAGAIN ? "stalled until the deadline" : std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Everything until the server closes the connection.
inline bool ReceiveAll(int fd, Clock::time_point until, std::string* text, std::string* error) {
    for (;;) {
        char buffer[16384];
        // A return of 0 is the server's orderly close, which with HTTP/1.0 and Connection: close
        // marks the end of the body.
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            text->append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            return true;
        } else if ((errno != EAGAIN && errno != EINTR) || !WaitFor(fd, POLLIN, until)) {
            *error = std::string("receive: ") + (errno == EAGAIN ? "not closed before the deadline" : std::strerror(errno));
            return false;
        }
    }
}

// "HTTP/1.1 200 OK\r\n...\r\n\r\nbody" into its parts; a body shorter than
// its Content-Length is an error, not a page.
inline void Parse(const std::string& text, HttpReply* reply) {
    const size_t end_of_head = text.find("\r\n\r\n");
    int status = 0;
    // %*d skips the minor version, so HTTP/1.0 and HTTP/1.1 both parse; %3d takes at most three
    // digits of status.
    if (end_of_head == std::string::npos || std::sscanf(text.c_str(), "HTTP/1.%*d %3d", &status) != 1) {
        reply->error = "not an HTTP reply: " + text.substr(0, 80);
        return;
    }
    reply->head = text.substr(0, end_of_head);
    reply->body = text.substr(end_of_head + 4);
    // Lowercased so the header name matches in any case. Searching for the leading "\r\n" only
    // finds it at the start of a header line.
    std::string lower = reply->head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". strtoull skips the spaces after the colon, so
        // "Content-Length: 42" gives 42. A body longer than this is accepted.
        const unsigned long long length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        if (reply->body.size() < length) {
            reply->error = "the body ends after " + std::to_string(reply->body.size()) + " of " +
                           std::to_string(length) + " bytes";
            return;
        }
    }
    reply->status = status;
}

}  // namespace http_detail

inline HttpReply HttpGet(uint16_t port, const std::string& path,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    using namespace http_detail;
    // One deadline covers connect, send and receive together.
    const Clock::time_point until = Clock::now() + deadline;
    HttpReply reply;
    const Socket connection;
    if (connection.fd() < 0) {
        reply.error = std::string("socket: ") + std::strerror(errno);
        return reply;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    std::string text;
    // Short-circuits: each step runs only if the one before it succeeded, so reply.error keeps the
    // first failure. Parse runs only after the server has closed the connection.
    if (Connect(connection.fd(), port, until, &reply.error) && SendAll(connection.fd(), request, until, &reply.error) &&
        ReceiveAll(connection.fd(), until, &text, &reply.error)) {
        Parse(text, &reply);
    }
    return reply;
}

}  // namespace kenelec::testing
