// HA request frames, reply checksum test and value extraction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/ha_codec.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

// Copies the characters without any terminator, so an empty string gives an empty buffer and the
// length passed on is exactly the text's length.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct FrameCase {
    int32_t type;
    int32_t address;
    // Compared as a C string against the first eight bytes written.
    const char* frame;  // 8 bytes
};

// Names each instance by its expected frame, so a failing case shows which frame it was.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.frame)); }

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, BuildsExactBytes) {
    const FrameCase& c = GetParam();
    uint8_t frame[9];
    // Byte 8 is a sentinel: it must still read 0xEE after the build, so a ninth byte written would
    // show.
    std::memset(frame, 0xEE, sizeof frame);
    ASSERT_EQ(HaBuildRequest(c.type, c.address, frame), HaBuildResult::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 8), c.frame);
    EXPECT_EQ(frame[8], 0xEE) << "wrote past the frame";
    // Skipping '>' leaves the digits, letter, checksum and CR. For ">123CD9\r":
    // 0x31+0x32+0x33+0x43 = 0xD9, so the frame checks as a reply.
    EXPECT_TRUE(HaCheckReply(frame + 1, 7)) << "the digits and letter carry their own checksum";
}

// The cases expect C and S addresses as three digits, and D addresses divided by ten with the
// remainder dropped. So 1230 and 1239 both give "123", and 5 and -9 both give "000" (-9/10 is 0).
// For ">456DE3": 0x34+0x35+0x36+0x44 = 0xE3.
INSTANTIATE_TEST_SUITE_P(Frames, FrameTable,
                         ::testing::Values(FrameCase{MOX_TYPE_C, 123, ">123CD9\r"}, FrameCase{MOX_TYPE_D, 1230, ">123DDA\r"},
                                           FrameCase{MOX_TYPE_D, 1239, ">123DDA\r"}, FrameCase{MOX_TYPE_D, 4567, ">456DE3\r"},
                                           FrameCase{MOX_TYPE_S, 5, ">005SE8\r"}, FrameCase{MOX_TYPE_S, 0, ">000SE3\r"},
                                           FrameCase{MOX_TYPE_C, 999, ">999CEE\r"}, FrameCase{MOX_TYPE_D, 9999, ">999DEF\r"},
                                           FrameCase{MOX_TYPE_D, 5, ">000DD4\r"}, FrameCase{MOX_TYPE_D, -9, ">000DD4\r"}));

// Anything over three digits is too wide: C 1000, and D 10000 (quotient 1000). Negatives are too
// wide too: S -1, and D -10 (quotient -1). The type is compared whole, so MOX_TYPE_C plus 0x100 is
// unknown.
TEST(Frame, RefusesWhatDoesNotFitWithoutWriting) {
    const struct {
        int32_t type, address;
        HaBuildResult result;
    } cases[] = {
        {MOX_TYPE_C, 1000, HaBuildResult::kQuotientTooWide}, {MOX_TYPE_S, -1, HaBuildResult::kQuotientTooWide},
        {MOX_TYPE_D, 10000, HaBuildResult::kQuotientTooWide}, {MOX_TYPE_D, -10, HaBuildResult::kQuotientTooWide},
        {MOX_TYPE_C, INT32_MIN, HaBuildResult::kQuotientTooWide}, {MOX_TYPE_D, INT32_MAX, HaBuildResult::kQuotientTooWide},
        {'X', 1, HaBuildResult::kUnknownType}, {0, 1, HaBuildResult::kUnknownType},
        {MOX_TYPE_C + 0x100, 1, HaBuildResult::kUnknownType},
    };
    for (const auto& c : cases) {
        // Zeroed so that a '>' or any other byte written before the refusal would show in
        // frame[0].
        uint8_t frame[8] = {0};
        EXPECT_EQ(HaBuildRequest(c.type, c.address, frame), c.result) << c.type << "/" << c.address;
        EXPECT_EQ(frame[0], 0) << "refused frame was written";
    }
}

TEST(Checksum, SumsBytesModulo256) {
    const uint8_t bytes[] = {0xFF, 0x02, 0x31};
    // 0xFF+0x02+0x31 = 0x132, kept modulo 256 as 0x32.
    EXPECT_EQ(HaChecksum(bytes, 3), 0x32);
    EXPECT_EQ(HaChecksum(bytes, 0), 0);
    // A negative length with a null pointer must read nothing and give 0.
    EXPECT_EQ(HaChecksum(nullptr, -2), 0);
}

struct ReplyCase {
    const char* bytes;
    bool accepted;
};

TEST(Reply, ChecksumTest) {
    const ReplyCase cases[] = {
        {"1234,F6\r", true},  {"1234,F7\r", false}, {"1234,E6\r", false}, {"1234,f6\r", false},
        {"10,20,30,AA\r", true}, {"-1,8A\r", true}, {"00\r", true},   {"1263\r", true},
        {"1234,F6", false},   // cut: last byte is not examined, so the digits shift
        {"0\r", false},       {"\r", false},        {"", false},
    };
    for (const ReplyCase& c : cases) {
        const auto bytes = Bytes(c.bytes);
        EXPECT_EQ(HaCheckReply(bytes.data(), static_cast<int32_t>(bytes.size())), c.accepted) << c.bytes;
    }
}

struct ExtractCase {
    int32_t type;
    std::string text;  // reply text; checksum and CR are added
    HaExtractResult result;
    // Compared word by word after the call, so untouched words must keep 7, 8 and 9.
    ReadResult words;  // expected after a {7, 8, 9} start
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class ExtractTable : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTable, StoresOnlyCompleteValues) {
    const ExtractCase& c = GetParam();
    const auto bytes = Bytes(Reply(c.text));
    ASSERT_TRUE(HaCheckReply(bytes.data(), static_cast<int32_t>(bytes.size())));
    // Nonzero start values make any partial store visible, since kIncomplete must leave all three
    // as they were.
    ReadResult words{7, 8, 9};
    EXPECT_EQ(HaExtractValues(c.type, bytes.data(), static_cast<int32_t>(bytes.size()), &words), c.result);
    EXPECT_EQ(words.word0, c.words.word0);
    EXPECT_EQ(words.word1, c.words.word1);
    EXPECT_EQ(words.word2, c.words.word2);
}

constexpr auto kStored = HaExtractResult::kStored;
constexpr auto kIncomplete = HaExtractResult::kIncomplete;

// D stores its first value in word2, then word0 and word1: "10,20,30," gives {20, 30, 10}. C and S
// keep 16 bits (70000 gives 70000-65536 = 4464), and D keeps 32 bits (99999999999 gives
// 1215752191). Leading whitespace and '+' are skipped, and text after the third value is ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, ExtractTable,
    ::testing::Values(
        ExtractCase{MOX_TYPE_C, "1234,", kStored, {1234, 8, 9}},
        ExtractCase{MOX_TYPE_S, "1234,", kStored, {1234, 8, 9}},
        ExtractCase{MOX_TYPE_D, "10,20,30,", kStored, {20, 30, 10}},
        ExtractCase{MOX_TYPE_C, "-1,", kStored, {65535, 8, 9}},
        ExtractCase{MOX_TYPE_S, "70000,", kStored, {4464, 8, 9}},
        ExtractCase{MOX_TYPE_C, " 12,", kStored, {12, 8, 9}},
        ExtractCase{MOX_TYPE_C, "\t\n+12,", kStored, {12, 8, 9}},
        ExtractCase{MOX_TYPE_C, "12", kStored, {12, 8, 9}},  // not 1263: the checksum is not text
        ExtractCase{MOX_TYPE_D, "-5,1,2,", kStored, {1, 2, 4294967291u}},
        ExtractCase{MOX_TYPE_D, "1,2,3", kStored, {2, 3, 1}},  // last comma may be missing
        ExtractCase{MOX_TYPE_D, "4294967296,4294967297,99999999999,", kStored, {1, 1215752191u, 0}},
        ExtractCase{MOX_TYPE_D, "1,2,3,tail", kStored, {2, 3, 1}},
        ExtractCase{MOX_TYPE_D, " 1 ,2,3,", kIncomplete, {7, 8, 9}},  // space before the comma ends the scan
        ExtractCase{MOX_TYPE_C, "", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_C, "-,", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_C, "abc", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_D, "10,20,", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_D, "10,20", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_D, "10;20;30;", kIncomplete, {7, 8, 9}},
        ExtractCase{MOX_TYPE_D, "10 20 30,", kIncomplete, {7, 8, 9}},  // numbers without commas are one number
        ExtractCase{'X', "10,", HaExtractResult::kUnknownType, {7, 8, 9}}));

// The scanner must stay inside the reply even when its text is all digits.
// Digits right behind the reply would change the value if the scan ran on:
// the stored number must be the one inside the reply alone. (ASan builds
// also see any read past an exact-size buffer.)
TEST(Extract, NeverReadsPastTheReply) {
    const std::string reply = Reply("12");  // "12", checksum "63", CR: the number ends with the text
    // Each guard could extend "12" if the scan ran past the length: "7" would give 127, and "7,"
    // would also bring a comma.
    for (const std::string guard : {"7", "7,", "\r"}) {
        std::vector<uint8_t> bytes(reply.begin(), reply.end());
        bytes.insert(bytes.end(), guard.begin(), guard.end());
        ReadResult words{};
        // The length excludes the guard, so the guard bytes lie outside the reply as passed in.
        const auto length = static_cast<int32_t>(reply.size());
        ASSERT_TRUE(HaCheckReply(bytes.data(), length));
        ASSERT_EQ(HaExtractValues(MOX_TYPE_C, bytes.data(), length, &words), HaExtractResult::kStored);
        EXPECT_EQ(words.word0, 12u) << "read on into '" << guard << "'";
    }
    std::vector<uint8_t> nines(40, '9');
    ReadResult words{};
    // Lengths run from 0 to 40 over exact-size copies. Results are not checked here; only whether
    // the calls stay inside each buffer.
    for (int32_t length = 0; length <= 40; ++length) {
        std::vector<uint8_t> exact(nines.begin(), nines.begin() + length);
        // The same words record is reused on purpose: what a call stores doesn't matter here.
        HaExtractValues(MOX_TYPE_D, exact.data(), length, &words);
        HaCheckReply(exact.data(), length);
    }
}

}  // namespace
}  // namespace kenelec::testing
