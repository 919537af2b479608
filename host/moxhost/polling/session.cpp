/*
 * Puts each driver operation into a MoxRequest holding an opcode and a parameter block, and hands
 * it to the loaded library. Driver requests carry no channel record. Channel requests carry the
 * channel's own record, from which IsOpen, WasOpened and Reopen read the port handle and the
 * stored name.
 */
#include "host/moxhost/polling/session.h"

#include <cstring>

#include "host/moxhost/output/frame_trace.h"
#include "host/moxhost/platform/port_links.h"

namespace moxhost {

DriverInfo Driver::Describe() const {
    DriverInfo info{};
    MoxRequest request{nullptr, MOX_OP_DESCRIBE, 0, 0, &info};
    library_.Call(&request);
    return info;
}

ResultCode Driver::CheckAddress(const std::string& text, bool bit, AddressBlock* block) const {
    *block = AddressBlock{};
    // The block points into `text`, so that string must outlive any use of the block.
    block->text = text.c_str();
    block->word_kind = 5;
    block->bit_kind = 3;
    MoxRequest request{nullptr, bit ? MOX_OP_PARSE_BIT : MOX_OP_PARSE_WORD, 0, 0, block};
    return library_.Call(&request);
}

ResultCode Channel::Request(int32_t opcode, void* params) {
    MoxRequest request{&record_, opcode, 0, 0, params};
    return driver_.Call(&request);
}

ResultCode Channel::Open(const std::string& port, const LineSettings& line) {
    OpenBlock block{};
    std::string name, error;
    // The reason a name has no link is kept for the diagnosis (PortLinkProblem).
    if (!DriverPortName(port, &name, &error) || name.size() >= sizeof block.name) return MOX_REFUSED;
    std::memcpy(block.name, name.c_str(), name.size() + 1);
    block.enabled = 1;
    block.timeout_ticks = line.timeout_ticks;
    block.line_params = line.params;
    return Request(MOX_OP_OPEN, &block);
}

ResultCode Channel::Read(const Address& address, ReadResult* result) {
    ReadBlock block{};
    block.type = address.type;
    block.address = address.number;
    block.result = result;
    // The trace marks bracket the request, so its end is traced with the result code whatever it
    // is.
    TraceReadStarted(address.text);
    const ResultCode code = Request(MOX_OP_READ_ANY, &block);
    TraceReadEnded(code);
    return code;
}

ResultCode Channel::Reopen() {
    ChangeBlock block{};
    static_assert(sizeof block.name >= sizeof record_.settings.name);
    // The name comes from the record, not from the port given to Open.
    std::memcpy(block.name, record_.settings.name, sizeof record_.settings.name);
    block.line_params.baud = 0;  // the stored line parameters stay
    return Request(MOX_OP_CHANGE, &block);
}

std::optional<KenelecLateAnswerCounts> Channel::LateAnswers() const {
    KenelecLateAnswerCounts counts{};
    if (!IsOpen() || !driver_.LateAnswers(record_.port, &counts)) return std::nullopt;
    return counts;
}

// A closed channel sends nothing and reports MOX_DONE, so the destructor's Close after an explicit
// one sends nothing.
ResultCode Channel::Close() { return IsOpen() ? Request(MOX_OP_CLOSE, nullptr) : MOX_DONE; }

}  // namespace moxhost
