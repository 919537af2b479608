// Address texts of any bytes through opcodes 3 and 4 of the dispatch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kenelec/mox.h"

namespace {

constexpr int32_t kUnset = -99;

void Check(bool condition) {
    if (!condition) std::abort();
}

void ParseOnce(const char* text, int32_t opcode, int32_t kind) {
    AddressBlock block{text, 0, kind, kind, kUnset, kUnset, kUnset, kUnset, kUnset};
    MoxRequest request{nullptr, opcode, 0, 0, &block};
    const ResultCode result = MoxMain(&request);
    Check(result == MOX_DONE || result == MOX_REFUSED);
    if (std::strlen(text) >= 6) Check(result == MOX_REFUSED && block.group == kUnset && block.preset_a == kUnset);
    if (result == MOX_DONE) {
        Check(block.type == MOX_TYPE_C || block.type == MOX_TYPE_D || block.type == MOX_TYPE_S);
        Check(block.group >= 0 && block.group <= 999);
        Check(block.number >= 0 && block.number <= 9992);
        Check(block.preset_a == 255 && block.preset_b == 32);
        Check(opcode == MOX_OP_PARSE_WORD || block.type == MOX_TYPE_D);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t kind = data[0] & 7;  // 5 and 3 are the kinds that are accepted
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');  // exactly sized: any read past the text is caught
    ParseOnce(text.data(), MOX_OP_PARSE_WORD, kind);
    ParseOnce(text.data(), MOX_OP_PARSE_BIT, kind);
    // The bit request must not leave the parser in bit mode.
    AddressBlock word{"123C", 0, 5, 0, 0, 0, 0, 0, 0};
    MoxRequest request{nullptr, MOX_OP_PARSE_WORD, 0, 0, &word};
    Check(MoxMain(&request) == MOX_DONE && word.type == MOX_TYPE_C);
    return 0;
}
