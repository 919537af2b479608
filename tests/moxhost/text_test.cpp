// Texts moxhost makes: the banner in UTF-8, CSV fields, the short form of a
// failed read's reports, and why an address is refused.
#include <gtest/gtest.h>

#include "host/moxhost/commands/address_text.h"
#include "host/moxhost/output/cp437.h"
#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/report_kinds.h"
#include "host/support/reply_order.h"

namespace moxhost {
namespace {

// Code points of a UTF-8 text; -1 for a malformed sequence.
std::vector<long> CodePoints(const std::string& text) {
    // Decodes sequences of one to three bytes only; a four-byte lead (0xF0 and above) or a stray
    // continuation byte yields {-1}. For example, 0xE2 0x96 0x91 has lead 0xE2 with two extra
    // bytes: 0x2, then 0x2<<6|0x16 = 0x96, then 0x96<<6|0x11 = 0x2591.
    std::vector<long> points;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : -1;
        // The sequence's last byte, at i + extra, must lie inside the text, or the sequence is cut
        // short.
        if (extra < 0 || i + extra >= text.size()) return {-1};
        long point = extra == 0 ? lead : lead & (extra == 1 ? 0x1F : 0x0F);
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Continuation bytes must have the form 10xxxxxx.
            if ((next >> 6) != 2) return {-1};
            point = point << 6 | (next & 0x3F);
        }
        points.push_back(point);
        i += 1 + extra;
    }
    return points;
}

TEST(Cp437, BannerBytesBecomeTheirGlyphs) {
    // Each pair is a byte and the code point it must become: ASCII and the newline stay as they
    // are, and bytes from 0x80 up become their box, shade and letter glyphs.
    const std::pair<unsigned char, long> glyphs[] = {
        {'A', 'A'},     {0x0A, 0x0A},   {0x80, 0x00C7}, {0xB0, 0x2591}, {0xB1, 0x2592}, {0xB2, 0x2593},
        {0xBA, 0x2551}, {0xBB, 0x2557}, {0xBC, 0x255D}, {0xC8, 0x255A}, {0xC9, 0x2554}, {0xCD, 0x2550},
        {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
    };
    for (const auto& [byte, point] : glyphs) {
        EXPECT_EQ(CodePoints(Cp437ToUtf8(std::string(1, static_cast<char>(byte)))), std::vector<long>{point})
            << "byte " << static_cast<int>(byte);
    }
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    // A malformed result would collapse to a single -1, and a dropped or doubled character would
    // change the count, so 255 means each byte from 1 to 255 became exactly one valid character.
    EXPECT_EQ(CodePoints(Cp437ToUtf8(every_byte)).size(), 255u) << "one valid character per byte";
}

TEST(CsvField, QuotedOnlyWhenItMustBe) {
    // A field is quoted only when it holds a comma, a quote or a newline, and inner quotes are
    // doubled: say "ER" becomes "say ""ER""".
    const std::pair<const char*, const char*> fields[] = {
        {"SIM1", "SIM1"},
        {"", ""},
        {"[ZIZER] Received ER from PLC (rc=145)", "[ZIZER] Received ER from PLC (rc=145)"},
        {"a,b", "\"a,b\""},
        {"say \"ER\"", "\"say \"\"ER\"\"\""},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& [text, field] : fields) EXPECT_EQ(CsvField(text), field) << text;
}

// A D value's first number is in word2: rows, the plant's values and the
// gateway all take the numbers in the PLC's order from here.
TEST(ReplyOrder, ADValueIsTakenInThePlcsOrder) {
    // For D, the words {20, 30, 10} come back as {10, 20, 30}, starting from the third word; for S
    // and C, only the first word is kept and the rest are zero.
    const ReadResult words{20, 30, 10};
    EXPECT_EQ(kenelec::host::ReplyOrder(MOX_TYPE_D, words), (std::array<uint32_t, 3>{10, 20, 30}));
    EXPECT_EQ(kenelec::host::ReplyOrder(MOX_TYPE_S, words), (std::array<uint32_t, 3>{20, 0, 0}));
    EXPECT_EQ(kenelec::host::ReplyOrder(MOX_TYPE_C, words), (std::array<uint32_t, 3>{20, 0, 0}));
}

TEST(ReportKinds, AFailedReadInAFewWords) {
    const std::string no_answer = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
    const std::string er = "[ZIZER] Received ER from PLC (rc=145)";
    const std::string checksum = "[ERROR] ZIZER reveived wrong CheckSum from PLC (rc=172)";
    const std::string malformed = "[ZIZER] Received malformed reply from PLC (rc=173)";
    const std::string send = "[ZIZER] Fail to send msg to PLC (rc=104)";
    // Equal reports next to each other collapse into "Nx kind", runs are not merged across other
    // kinds ("ER, 2x checksum, ER"), an unknown report reads "other", and no reports give an empty
    // text.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, ""},
        {{no_answer, no_answer, no_answer, no_answer, no_answer}, "5x no answer"},
        {{er, checksum}, "ER, checksum"},
        {{er, checksum, checksum, er}, "ER, 2x checksum, ER"},
        {{malformed, send, "something else"}, "malformed, send, other"},
    };
    for (const auto& [reports, summary] : cases) EXPECT_EQ(SummariseReports(reports), summary);
    // Value-initialised, so every kind not set below has a count of zero and does not appear in
    // the text.
    FailureCounts counts{};
    counts[static_cast<int>(FailureKind::kNoAnswer)] = 2;
    counts[static_cast<int>(FailureKind::kEr)] = 1;
    EXPECT_EQ(FailureCountsText(counts), "2 no answer, 1 ER");
}

TEST(AddressText, CaseDoesNotMatterAndDIsNeverALetter) {
    // Canonical form uppercases the letter and drops trailing space, as in "012s " becoming
    // "012S".
    EXPECT_EQ(CanonicalAddress("005c"), "005C");
    EXPECT_EQ(CanonicalAddress("012s "), "012S");
    EXPECT_EQ(CanonicalAddress("1230"), "1230");
    // The letter's case does not change the reason given.
    EXPECT_EQ(WhyAddressRefused("123D", false), WhyAddressRefused("123d", false));
    EXPECT_NE(WhyAddressRefused("123d", false).find("D is never written as a letter"), std::string::npos);
    EXPECT_NE(WhyAddressRefused("12", false).find("too short"), std::string::npos);
    EXPECT_NE(WhyAddressRefused("12300", false).find("too long"), std::string::npos);
    EXPECT_NE(WhyAddressRefused("1x30", false).find("first three places must be digits"), std::string::npos);
    EXPECT_NE(WhyAddressRefused("1234", false).find("fourth place"), std::string::npos);
    // With the second argument true, a letter in the fourth place is refused with a message about
    // bit addresses ending in 0.
    EXPECT_NE(WhyAddressRefused("123C", true).find("bit address ends in 0"), std::string::npos);
}

}  // namespace
}  // namespace moxhost
