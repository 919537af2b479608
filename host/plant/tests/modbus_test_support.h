// Clients for the gateway tests: libmodbus's own, and a raw socket for
// frames no proper client would send. Every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace plant::testing {

constexpr std::chrono::seconds kDeadline{10};

struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using ModbusClient = std::unique_ptr<modbus_t, ModbusFree>;

// A connected libmodbus client with a patient response time-out.
inline ModbusClient ConnectModbus(uint16_t port) {
    ModbusClient client(modbus_new_tcp("127.0.0.1", port));
    if (!client) return client;
    modbus_set_response_timeout(client.get(), 5, 0);
    if (modbus_connect(client.get()) != 0) client.reset();
    return client;
}

// Reads `count` input registers; the registers, or the errno of the failure
// (EMBXGTAR and the like for an exception).
struct RegisterReply {
    std::vector<uint16_t> registers;
    int error = 0;
};

inline RegisterReply ReadInput(modbus_t* client, int first, int count) {
    RegisterReply reply;
    reply.registers.resize(static_cast<size_t>(count));
    if (modbus_read_input_registers(client, first, count, reply.registers.data()) != count) {
        reply.error = errno;
        reply.registers.clear();
    }
    return reply;
}

inline std::vector<uint8_t> Frame(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit,
                                  const std::vector<uint8_t>& pdu) {
    std::vector<uint8_t> frame;
    frame.reserve(7 + pdu.size());
    for (uint16_t word : {transaction, protocol, length}) {
        frame.push_back(static_cast<uint8_t>(word >> 8));
        frame.push_back(static_cast<uint8_t>(word & 0xFF));
    }
    frame.push_back(unit);
    for (uint8_t byte : pdu) frame.push_back(byte);
    return frame;
}

// A well-formed request: the header's length counts the unit and the PDU.
inline std::vector<uint8_t> Request(uint16_t transaction, const std::vector<uint8_t>& pdu) {
    return Frame(transaction, 0, static_cast<uint16_t>(pdu.size() + 1), 1, pdu);
}

// A TCP connection that sends bytes as given.
class RawClient {
public:
    explicit RawClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool Send(const std::vector<uint8_t>& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Exactly `count` bytes, or fewer if the peer closes or the deadline passes.
    std::vector<uint8_t> Receive(size_t count) {
        std::vector<uint8_t> bytes;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (bytes.size() < count && WaitReadable(end)) {
            uint8_t buffer[260];
            const ssize_t got = recv(fd_, buffer, std::min(count - bytes.size(), sizeof buffer), 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    // Whether the server ends the connection before the deadline, reading
    // and dropping whatever it sent first.
    bool ClosedByPeer() {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (WaitReadable(end)) {
            uint8_t buffer[260];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
            if (got < 0) return false;
        }
        return false;
    }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_;
    bool connected_ = false;
};

}  // namespace plant::testing
