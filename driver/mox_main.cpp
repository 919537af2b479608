// Entry point: one indexed call through a constant table of handlers.
#include "driver/handlers.h"

namespace kenelec {
namespace {

struct HandlerSlot {
    MoxHandler handler;  // null: the slot is empty
    bool reads_channel;
    bool reads_params;
};

// Slot i serves opcode i + 1.
constexpr HandlerSlot kHandlerTable[MOX_OP_COUNT] = {
    {OpenMoxChannel, true, true},       // 1
    {FlushMoxInput, true, false},       // 2
    {ParseMoxAddress, false, true},     // 3
    {ParseMoxBitAddress, false, true},  // 4
    {ReadMoxSC, true, true},            // 5
    {ReadMoxAny, true, true},           // 6
    {RejectMoxRequest, false, false},   // 7
    {nullptr, false, false},            // 8
    {nullptr, false, false},            // 9
    {RejectMoxRequest, false, false},   // 10
    {CloseMoxPort, true, false},        // 11
    {CloseMoxPort, true, false},        // 12
    {ReopenMoxPort, true, false},       // 13
    {DescribeMoxDriver, false, true},   // 14
    {ChangeMoxParams, true, true},      // 15
    {nullptr, false, false},            // 16
};

// Null pointers and opcodes outside the table are refused rather than
// followed: a host bug must not take the host process down.
const HandlerSlot* FindSlot(const MoxRequest* request) {
    if (request == nullptr) return nullptr;
    const int32_t opcode = request->opcode;
    if (opcode < 1 || opcode > MOX_OP_COUNT) return nullptr;
    const HandlerSlot& slot = kHandlerTable[opcode - 1];
    if (slot.handler == nullptr) return nullptr;
    if (slot.reads_channel && request->channel == nullptr) return nullptr;
    if (slot.reads_params && request->params == nullptr) return nullptr;
    return &slot;
}

}  // namespace

ResultCode RejectMoxRequest(MoxRequest* /*request*/) { return MOX_REFUSED; }

}  // namespace kenelec

extern "C" ResultCode MOX_CALL MoxMain(MoxRequest* request) {
    const kenelec::HandlerSlot* slot = kenelec::FindSlot(request);
    if (slot == nullptr) return MOX_REFUSED;
    return slot->handler(request);
}
