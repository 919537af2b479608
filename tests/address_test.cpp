// Address texts through opcodes 3 and 4 of the dispatch.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

// Every output field starts at this value, so a field the driver never wrote still reads -7.
constexpr int32_t kUntouched = -7;

// text, opcode and the two kinds go into the block; result, group, type and number are what must
// come back.
struct AddressCase {
    const char* text;
    int32_t opcode;
    int32_t word_kind;
    int32_t bit_kind;
    ResultCode result;
    std::optional<int32_t> group, type, number;  // nullopt: not written
};

// Failing cases are named by their address text alone.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

// host_word is set to 0xABCD and must come back unchanged, as must text.
AddressBlock Untouched(const char* text, int32_t word_kind, int32_t bit_kind) {
    return AddressBlock{text, 0xABCD, word_kind, bit_kind, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
}

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, DecodesOrRefuses) {
    const AddressCase& c = GetParam();
    AddressBlock block = Untouched(c.text, c.word_kind, c.bit_kind);
    EXPECT_EQ(Call(c.opcode, nullptr, &block), c.result);
    EXPECT_EQ(block.group, c.group.value_or(kUntouched));
    EXPECT_EQ(block.type, c.type.value_or(kUntouched));
    EXPECT_EQ(block.number, c.number.value_or(kUntouched));
    // The presets are written exactly when the group is, always as 255 and 32.
    const bool presets = c.group.has_value();
    EXPECT_EQ(block.preset_a, presets ? 255 : kUntouched);
    EXPECT_EQ(block.preset_b, presets ? 32 : kUntouched);
    EXPECT_EQ(block.host_word, 0xABCDu);
    EXPECT_STREQ(block.text, c.text);
}

// Short names keep each table row on one line.
constexpr auto D = MOX_TYPE_D;
constexpr auto C = MOX_TYPE_C;
constexpr auto S = MOX_TYPE_S;
constexpr auto W = MOX_OP_PARSE_WORD;
constexpr auto B = MOX_OP_PARSE_BIT;
constexpr auto no = std::nullopt;

// With word kind 5, "1230", "1231" and "1232" decode to group 123, type D and the whole number,
// while "1233" is refused. "123c" and "123s " decode as C and S with number 123, so the letter's
// case and one trailing space are accepted but a tab or a leading space is not. "123D" itself is
// refused. A word kind other than 5 refuses but still writes the group and presets.
INSTANTIATE_TEST_SUITE_P(
    Word, AddressTable,
    ::testing::Values(
        AddressCase{"1230", W, 5, 0, 0, 123, D, 1230}, AddressCase{"1232", W, 5, 0, 0, 123, D, 1232},
        AddressCase{"1231", W, 5, 0, 0, 123, D, 1231}, AddressCase{"123c", W, 5, 0, 0, 123, C, 123},
        AddressCase{"123S", W, 5, 0, 0, 123, S, 123}, AddressCase{"0452", W, 5, 0, 0, 45, D, 452},
        AddressCase{"0000", W, 5, 0, 0, 0, D, 0}, AddressCase{"999C", W, 5, 0, 0, 999, C, 999},
        AddressCase{"9992", W, 5, 0, 0, 999, D, 9992}, AddressCase{"1230 ", W, 5, 0, 0, 123, D, 1230},
        AddressCase{"123s ", W, 5, 0, 0, 123, S, 123},
        // refused before anything is written
        AddressCase{"1233", W, 5, 0, 1, no, no, no}, AddressCase{"12", W, 5, 0, 1, no, no, no},
        AddressCase{"123", W, 5, 0, 1, no, no, no}, AddressCase{"", W, 5, 0, 1, no, no, no},
        AddressCase{"1234 ", W, 5, 0, 1, no, no, no}, AddressCase{"12345", W, 5, 0, 1, no, no, no},
        AddressCase{"1231x", W, 5, 0, 1, no, no, no}, AddressCase{" 123", W, 5, 0, 1, no, no, no},
        AddressCase{"123456", W, 5, 0, 1, no, no, no}, AddressCase{"A230", W, 5, 0, 1, no, no, no},
        AddressCase{"1A30", W, 5, 0, 1, no, no, no}, AddressCase{"12A0", W, 5, 0, 1, no, no, no},
        AddressCase{"123D", W, 5, 0, 1, no, no, no}, AddressCase{"1230\t", W, 5, 0, 1, no, no, no},
        AddressCase{"123\xC3", W, 5, 0, 1, no, no, no},  // 0xC3 is not upper-cased to "C"
        AddressCase{"123\xE3", W, 5, 0, 1, no, no, no},
        // word kind other than 5: group and presets only
        AddressCase{"1230", W, 6, 0, 1, 123, no, no}, AddressCase{"123C", W, 0, 3, 1, 123, no, no}));

// Opcode 4 accepts word kind 5 or 7 with bit kind 3. Bit kind 2 refuses yet writes group, type and
// number, and "1231" or "123C" refuse with the number written but not the type.
INSTANTIATE_TEST_SUITE_P(
    Bit, AddressTable,
    ::testing::Values(AddressCase{"1230", B, 5, 3, 0, 123, D, 1230}, AddressCase{"1230", B, 7, 3, 0, 123, D, 1230},
                      AddressCase{"1230 ", B, 7, 3, 0, 123, D, 1230},
                      AddressCase{"1231", B, 5, 3, 1, 123, no, 1231}, AddressCase{"123C", B, 5, 3, 1, 123, no, 123},
                      AddressCase{"1230", B, 5, 2, 1, 123, D, 1230}, AddressCase{"12", B, 5, 3, 1, no, no, no},
                      AddressCase{"123456", B, 5, 3, 1, no, no, no}));

TEST(Address, BitRequestLeavesWordModeForTheNext) {
    // Each bit parse, succeeding or refused, must leave nothing that changes how the next word
    // parse reads "123C".
    for (const char* text : {"1230", "1231", "12", "123456"}) {
        AddressBlock bit = Untouched(text, 5, 3);
        Call(B, nullptr, &bit);
        AddressBlock word = Untouched("123C", 5, 0);
        ASSERT_EQ(Call(W, nullptr, &word), MOX_DONE) << "after opcode 4 on " << text;
        EXPECT_EQ(word.type, C);
    }
}

// Host threads parse at once: a word parse beside a bit parse keeps its own
// mode and its own text (ThreadSanitizer also sees any shared state).
TEST(Address, ParsesOnTwoThreadsNeverMeet) {
    // Each thread counts mismatches into its own int instead of asserting, so the two share no
    // counter.
    auto parse = [](const char* text, int32_t opcode, int32_t want_type, int32_t want_number, int* wrong) {
        for (int i = 0; i < 20000; ++i) {
            AddressBlock block = Untouched(text, 5, 3);
            if (Call(opcode, nullptr, &block) != MOX_DONE || block.type != want_type || block.number != want_number) {
                ++*wrong;
            }
        }
    };
    int wrong_words = 0, wrong_bits = 0;
    // Different texts and opcodes give each thread a distinct expected type and number, so a
    // crossed result is counted.
    std::thread words(parse, "457C", W, C, 457, &wrong_words);
    std::thread bits(parse, "1230", B, D, 1230, &wrong_bits);
    words.join();
    bits.join();
    EXPECT_EQ(wrong_words, 0);
    EXPECT_EQ(wrong_bits, 0);
}

// A null text is refused by both opcodes with no field written, presets included.
TEST(Address, NullTextIsRefusedWithoutWriting) {
    for (int32_t opcode : {W, B}) {
        AddressBlock block = Untouched(nullptr, 5, 3);
        EXPECT_EQ(Call(opcode, nullptr, &block), MOX_REFUSED);
        EXPECT_EQ(block.group, kUntouched);
        EXPECT_EQ(block.preset_a, kUntouched);
    }
    // A word parse right after must still succeed, so the refusals left no mode behind.
    AddressBlock word = Untouched("123C", 5, 0);  // mode flag left clear
    EXPECT_EQ(Call(W, nullptr, &word), MOX_DONE);
}

// The length test must not read past the sixth byte of a text.
TEST(Address, LongTextIsNotReadPastItsSixthByte) {
    // Six bytes with no NUL: the refusal must come from the length test without reading a seventh
    // byte.
    const char unterminated[6] = {'1', '2', '3', '4', '5', '6'};
    AddressBlock block = Untouched(unterminated, 5, 0);
    EXPECT_EQ(Call(W, nullptr, &block), MOX_REFUSED);
}

}  // namespace
}  // namespace kenelec::testing
