// Opcodes 3 and 4: an address text checked and decoded into the host's
// AddressBlock. Fields are written in a fixed order, so a refusal late in the
// parse leaves the earlier ones written, as the host expects.
#include "driver/handlers.h"
#include "protocol/address.h"

namespace kenelec {
namespace {

constexpr int32_t kPresetA = 255;
constexpr int32_t kPresetB = 32;

// Opcode 4 parses in bit mode. The mode is passed down rather than kept in
// a process-wide flag, so two host threads may parse at once.
ResultCode ParseAddress(MoxRequest* request, bool bit_mode) {
    auto* block = static_cast<AddressBlock*>(request->params);
    if (block->text == nullptr) return MOX_REFUSED;
    HaAddressText address;
    if (HaCheckAddressText(block->text, &address) != HaAddressCheck::kAccepted) return MOX_REFUSED;

    block->group = address.group;
    block->preset_a = kPresetA;
    block->preset_b = kPresetB;
    if (!bit_mode && block->word_kind != MOX_WORD_KIND) return MOX_REFUSED;
    block->number = address.number;
    if (bit_mode && address.kind != '0') return MOX_REFUSED;
    block->type = HaAddressType(address.kind);
    return MOX_DONE;
}

}  // namespace

ResultCode ParseMoxAddress(MoxRequest* request) { return ParseAddress(request, false); }

ResultCode ParseMoxBitAddress(MoxRequest* request) {
    const ResultCode parsed = ParseAddress(request, true);
    if (parsed != MOX_DONE) return parsed;
    const auto* block = static_cast<const AddressBlock*>(request->params);
    return block->bit_kind == MOX_BIT_KIND ? MOX_DONE : MOX_REFUSED;
}

}  // namespace kenelec
