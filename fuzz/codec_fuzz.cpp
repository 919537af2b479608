// Reply bytes of any kind through the checksum test and the extractor, and
// the round-trip properties of frames and replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/ha_codec.h"

namespace {

using namespace kenelec;

// Aborts on a false condition, so libFuzzer records the input as a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

int32_t TypeFrom(uint8_t byte) {
    // The low two bits pick one of four types; the fourth, 'X', is none of the three MOX types, so
    // the codec is also fed a type outside them.
    static constexpr int32_t kTypes[] = {MOX_TYPE_C, MOX_TYPE_D, MOX_TYPE_S, 'X'};
    return kTypes[byte & 3];
}

void ArbitraryReply(int32_t type, const uint8_t* data, size_t size) {
    // Replies are capped at 64 bytes, and the vector is sized to the bytes kept, so a read past
    // the reply is caught.
    const size_t length = size > 64 ? 64 : size;
    std::vector<uint8_t> reply(data, data + length);  // exactly sized
    // Sentinel words: when nothing is stored, all three must still hold 1, 2 and 3.
    ReadResult words{1, 2, 3};
    const bool accepted = HaCheckReply(reply.data(), static_cast<int32_t>(length));
    if (length < 3) Check(!accepted);
    const HaExtractResult extracted = HaExtractValues(type, reply.data(), static_cast<int32_t>(length), &words);
    if (extracted != HaExtractResult::kStored) Check(words.word0 == 1 && words.word1 == 2 && words.word2 == 3);
    // For C and S a stored value must fit in 16 bits and leave word1 untouched; only D may fill
    // more.
    if (extracted == HaExtractResult::kStored && type != MOX_TYPE_D) Check(words.word0 <= 0xFFFF && words.word1 == 2);
}

void FrameRoundTrip(int32_t type, int32_t address) {
    uint8_t frame[kHaFrameLength + 1];
    // A guard byte one past the frame catches a write beyond kHaFrameLength.
    frame[kHaFrameLength] = 0xA5;
    if (HaBuildRequest(type, address, frame) != HaBuildResult::kOk) return;
    Check(frame[kHaFrameLength] == 0xA5);
    Check(frame[0] == '>' && frame[7] == '\r');
    // The reply check runs on bytes 1 to 7, between '>' and the CR included.
    Check(HaCheckReply(frame + 1, 7));  // digits and letter carry their checksum
}

// A good reply from the input's text; one flipped bit anywhere in its text or
// checksum must be rejected.
void FlippedReply(const uint8_t* data, size_t size) {
    // At most 37 text bytes, plus two checksum digits and the CR, gives 40 bytes at most.
    std::string text(reinterpret_cast<const char*>(data), size > 37 ? 37 : size);
    uint8_t sum = HaChecksum(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    static const char kHex[] = "0123456789ABCDEF";
    // The checksum is appended as two uppercase hex digits, high nibble first: a sum of 0x3A gives
    // "3A".
    std::string reply = text + kHex[sum >> 4] + kHex[sum & 15] + "\r";
    auto* bytes = reinterpret_cast<uint8_t*>(reply.data());
    const auto n = static_cast<int32_t>(reply.size());
    Check(HaCheckReply(bytes, n));
    // Every bit of every byte except the final CR is flipped.
    for (int32_t i = 0; i < n - 1; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bytes[i] ^= static_cast<uint8_t>(1u << bit);
            Check(!HaCheckReply(bytes, n));
            ReadResult words{};
            HaExtractValues(MOX_TYPE_D, bytes, n, &words);
            // The bit is flipped back, so each trial has exactly one wrong bit.
            bytes[i] ^= static_cast<uint8_t>(1u << bit);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int32_t type = TypeFrom(data[0]);
    int32_t address = 0;
    // The address is taken in host byte order, so any int32, negative ones included, reaches the
    // builder.
    std::memcpy(&address, data + 1, sizeof address);
    FrameRoundTrip(type, address);
    // The remainder keeps the sign: -5 % 10000 is still -5.
    FrameRoundTrip(type, address % 10000);
    ArbitraryReply(type, data + 5, size - 5);
    FlippedReply(data + 5, size - 5);
    return 0;
}
