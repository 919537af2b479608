#include "host/plant/gateway_connection.h"

#include <modbus.h>

#include <cstring>
#include <memory>

#include "host/plant/register_read.h"

namespace plant {
namespace {

constexpr int kHeaderLength = 7;  // MBAP: transaction, protocol, length, unit
constexpr int kMaxAdu = MODBUS_TCP_MAX_ADU_LENGTH;
constexpr uint8_t kExceptionFlag = 0x80;  // on the code of an exception reply

struct ContextDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};
struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using ModbusContext = std::unique_ptr<modbus_t, ContextDeleter>;
using ModbusMapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Functions whose request length libmodbus knows from the function code;
// for every other one it reads only up to the code, and the header's length
// field tells how much follows.
bool SizedByLibmodbus(uint8_t function) {
    return function <= MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_READ_EXCEPTION_STATUS ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ||
           function == MODBUS_FC_REPORT_SLAVE_ID || function == MODBUS_FC_MASK_WRITE_REGISTER ||
           function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
}

void SetTimeout(modbus_t* context, int (*set)(modbus_t*, uint32_t, uint32_t), std::chrono::milliseconds limit) {
    const auto ms = static_cast<uint32_t>(limit.count());
    set(context, ms / 1000, ms % 1000 * 1000);
}

ModbusContext ContextFor(int fd, const GatewayOptions& options) {
    // A TCP context only for its framing; it never connects anywhere.
    ModbusContext context(modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT));
    if (!context) return context;
    modbus_set_socket(context.get(), fd);
    SetTimeout(context.get(), modbus_set_indication_timeout, options.idle_timeout);
    SetTimeout(context.get(), modbus_set_byte_timeout, options.frame_timeout);
    return context;
}

class Responder {
public:
    Responder(const ConnectionContext& context, modbus_t* modbus, int fd)
        : context_(context), modbus_(modbus), fd_(fd) {}

    // Whether the frame adds up, with the rest of a request libmodbus does
    // not size read; false when the connection is to end.
    bool Complete(const uint8_t* request, int length) {
        const FrameCheck check = CheckFrame(request, length);
        if (check.honest &&
            (check.unread == 0 || net::DiscardBytes(fd_, check.unread, context_.options.frame_timeout))) {
            return true;
        }
        ++context_.counters.dropped;
        return false;
    }

    // A complete request answered; false when the connection is to end.
    bool Answer(const uint8_t* request, int length) {
        ++context_.counters.requests;
        const uint8_t function = request[kHeaderLength];
        if (function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS) {
            return AnswerRead(request, length, function);
        }
        return Refuse(request, ModbusException::kIllegalFunction);
    }

private:
    bool AnswerRead(const uint8_t* request, int length, uint8_t function) {
        const uint16_t first = Word(request + kHeaderLength + 1);
        const uint16_t count = Word(request + kHeaderLength + 3);
        uint16_t registers[kMaxReadRegisters];
        const std::shared_ptr<const ServedPlant> served = context_.gateway.served();
        const ModbusException exception = ReadRegisters(*served, first, count, Clock::now(), registers);
        if (exception != ModbusException::kNone) return Refuse(request, exception);
        if (!MappingSpans(served->map().end())) return false;
        // The mapping spans the whole map, so libmodbus builds the reply from
        // exactly the registers just read.
        uint16_t* table = function == MODBUS_FC_READ_HOLDING_REGISTERS ? mapping_->tab_registers
                                                                       : mapping_->tab_input_registers;
        std::memcpy(table + first, registers, count * sizeof registers[0]);
        return modbus_reply(modbus_, request, length, mapping_.get()) != -1;
    }

    // A reload may have swapped in a larger map since the last request.
    bool MappingSpans(uint32_t registers) {
        if (mapping_ && static_cast<uint32_t>(mapping_->nb_input_registers) >= registers) return true;
        const int size = static_cast<int>(registers);
        mapping_.reset(modbus_mapping_new(0, 0, size, size));
        return mapping_ != nullptr;
    }

    bool Refuse(const uint8_t* request, ModbusException exception) {
        ++context_.counters.exceptions;
        ++context_.counters.exceptions_by_code[static_cast<uint8_t>(exception)];
        // libmodbus adds the exception flag to the request's code, and a code
        // that has it already (0x80 to 0xFF, no function) would wrap round to
        // one that looks served: it gets the code without the flag, so that
        // the reply carries the request's own.
        uint8_t header[kHeaderLength + 1];
        std::memcpy(header, request, sizeof header);
        header[kHeaderLength] &= ~kExceptionFlag;
        return modbus_reply_exception(modbus_, header, static_cast<unsigned>(exception)) != -1;
    }

    const ConnectionContext& context_;
    modbus_t* modbus_;
    ModbusMapping mapping_;
    int fd_;
};

}  // namespace

FrameCheck CheckFrame(const uint8_t* frame, int length) {
    if (length < kHeaderLength + 1) return {};
    const uint16_t protocol = Word(frame + 2);
    const size_t declared = Word(frame + 4);  // unit id and PDU
    const size_t read = static_cast<size_t>(length - kHeaderLength + 1);
    if (protocol != 0) return {};
    if (SizedByLibmodbus(frame[kHeaderLength])) return {declared == read, 0};
    if (declared < read || declared > kMaxAdu - kHeaderLength + 1) return {};
    return {true, declared - read};
}

void ServeConnection(int fd, const ConnectionContext& context) {
    const ModbusContext modbus = ContextFor(fd, context.options);
    if (!modbus) return;
    Responder responder(context, modbus.get(), fd);
    uint8_t request[kMaxAdu];
    while (true) {
        // -1: the client left, fell silent, sent what cannot be framed, or
        // the gateway is stopping or displaced it and shut the socket down.
        const int length = modbus_receive(modbus.get(), request);
        if (length < 0) break;
        if (length == 0) continue;
        if (!responder.Complete(request, length)) break;
        if (!context.activity.StartAnswering()) break;
        const bool more = responder.Answer(request, length);
        context.activity.Answered(Clock::now());
        if (!more) break;
    }
}

void ConnectionActivity::Opened(Clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    answering_ = displaced_ = false;
    idle_since_ = now;
}

bool ConnectionActivity::StartAnswering() {
    const std::lock_guard<std::mutex> hold(lock_);
    answering_ = !displaced_;
    return answering_;
}

void ConnectionActivity::Answered(Clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    answering_ = false;
    idle_since_ = now;
}

Clock::time_point ConnectionActivity::idle_since() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return idle_since_;
}

bool ConnectionActivity::Displace(Clock::time_point idle_since_at_latest) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (answering_ || displaced_ || idle_since_ > idle_since_at_latest) return false;
    displaced_ = true;
    return true;
}

}  // namespace plant
