// The built driver library as the host loads it: exports, dispatch table,
// banner, and err bound to the host library rather than the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/korvex/korvex_reports.h"
#include "kenelec/mox.h"

namespace {

// Shares one loaded driver across every test in the suite: the library is opened once and MoxMain
// looked up once. Each test then goes through Call, which also checks that the driver leaves the
// request block as it found it.
class LoadedDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes the loader bind every import at open time, so an unresolved symbol fails
        // here rather than on a later call. RTLD_LOCAL keeps the driver's own symbols out of the
        // process's global scope. The library is never closed.
        library_ = dlopen(KENELEC_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        moxmain_ = reinterpret_cast<MoxMainFn>(dlsym(library_, "MoxMain"));
        ASSERT_NE(moxmain_, nullptr);
    }
    // Builds a request from the channel, opcode, the two extra words and the params block, passes
    // it to MoxMain and returns its result. a and b default to 0; OpcodeTable passes 0xDEAD and
    // 0xBEEF so the table also runs with nonzero extra words.
    static ResultCode Call(int32_t opcode, ChannelRecord* channel, void* params, uint32_t a = 0, uint32_t b = 0) {
        MoxRequest request{channel, opcode, a, b, params};
        // A byte copy taken before the call. The memcmp afterwards fails the test, without
        // stopping it, if the driver wrote anything into the request block.
        const MoxRequest before = request;
        const ResultCode result = moxmain_(&request);
        EXPECT_EQ(std::memcmp(&request, &before, sizeof request), 0) << "request block changed";
        return result;
    }
    static inline void* library_ = nullptr;
    static inline MoxMainFn moxmain_ = nullptr;
};

// Returns the names of the dynamic symbols the library defines, as nm prints them and in nm's
// order. A pipe that cannot be opened yields an empty list, which the export test then fails on.
std::vector<std::string> DynamicSymbols(const char* path) {
    std::vector<std::string> names;
    const std::string command = std::string("nm -D --defined-only ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], kind[8], name[400];
        // nm prints address, symbol kind and name on each line. Only lines with all three columns
        // are kept, and the name is the third.
        if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.emplace_back(name);
    }
    if (pipe != nullptr) pclose(pipe);
    return names;
}

// MoxMain for the host; the late-answer counts for tools (the Windows
// driver has MoxMain alone).
TEST_F(LoadedDriver, ExportsMoxMainAndTheLateAnswerCounts) {
    // nm sorts by name by default, so the expected list is alphabetical. Any extra export, or a
    // missing one, makes the vectors differ.
    EXPECT_EQ(DynamicSymbols(KENELEC_DRIVER_PATH), (std::vector<std::string>{"KenelecLateAnswers", "MoxMain"}));
}

TEST_F(LoadedDriver, ImportsErrUnderTheHostLibrarysVersion) {
    // objdump -T prints the dynamic symbol table with each symbol's version. KENELEC_DRIVER_PATH
    // must be a string literal for this concatenation to compile.
    FILE* pipe = popen("objdump -T " KENELEC_DRIVER_PATH, "r");
    ASSERT_NE(pipe, nullptr);
    std::string all;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) all += line;
    pclose(pipe);
    // Looks for err's entry tagged with the KORVEX_1 version; on failure the whole dump is
    // printed.
    EXPECT_NE(all.find("(KORVEX_1)   err"), std::string::npos) << all;
}

// Every opcode a host could send, each with a block that suits it: the
// table's handlers answer, everything else is refused without being followed.
TEST_F(LoadedDriver, OpcodeTable) {
    // INT_MIN, -1 and INT_MAX probe the edges of the signed opcode. 0 to 17 covers the table and
    // the values just past it.
    std::vector<int32_t> opcodes = {INT_MIN, -1};
    for (int32_t op = 0; op <= 17; ++op) opcodes.push_back(op);
    opcodes.push_back(INT_MAX);
    // Every opcode gets fresh blocks, so none sees what an earlier opcode wrote.
    for (int32_t opcode : opcodes) {
        ChannelRecord record{};
        OpenBlock open{};  // enabled 0: nothing to open
        AddressBlock address{"1230", 0, 5, 3, 0, 0, 0, 0, 0};
        ReadResult words{};
        ReadBlock read_d{{}, MOX_TYPE_D, 1230, {}, &words};
        ReadBlock read_x{{}, 'X', 1, {}, &words};
        DriverInfo info{};
        ChangeBlock change{"nosuchport", {9600, 8, 0, 0}};
        struct Row {
            void* params;
            ResultCode expected;
        };
        // Opcodes with no case below keep this row and are expected to be refused. Opcode 14 fills
        // version, so a refused opcode that wrote this block would leave version nonzero.
        Row row{&info, MOX_REFUSED};  // a block no refused opcode may touch
        switch (opcode) {
            case 1: row = {&open, MOX_DONE}; break;
            case 2: case 11: case 12: row = {nullptr, MOX_DONE}; break;
            case 3: case 4: row = {&address, MOX_DONE}; break;
            case 5: row = {&read_d, MOX_REFUSED}; break;  // "D" is not served by 5
            case 6: row = {&read_x, MOX_REFUSED}; break;  // unknown type
            case 13: row = {nullptr, MOX_FAILED}; break;  // the record names no port
            case 14: row = {&info, MOX_DONE}; break;
            case 15: row = {&change, MOX_FAILED}; break;
            default: break;
        }
        EXPECT_EQ(Call(opcode, &record, row.params, 0xDEAD, 0xBEEF), row.expected) << "opcode " << opcode;
        // Opcodes 5 and 6 are left out because their rows pass read blocks, not the info block, so
        // info.version says nothing about them.
        if (row.expected == MOX_REFUSED && opcode != 5 && opcode != 6) {
            EXPECT_EQ(info.version, 0) << "opcode " << opcode << " wrote its block";
            // Each refused opcode must also be refused with neither channel nor block, and must
            // return without following either pointer.
            EXPECT_EQ(Call(opcode, nullptr, nullptr), MOX_REFUSED) << "opcode " << opcode;
        }
    }
    // Opcodes 13 and 15 fail and may leave reports behind. Clearing them keeps later tests from
    // finding these.
    korvex_clear_reports();
}

TEST_F(LoadedDriver, NullBlocksAreRefusedWhereRead) {
    ChannelRecord record{};
    // Each of these opcodes reads its params block, so a null block is refused even with a valid
    // record.
    for (int32_t opcode : {1, 3, 4, 5, 6, 14, 15}) EXPECT_EQ(Call(opcode, &record, nullptr), MOX_REFUSED) << opcode;
    OpenBlock open{};
    ReadBlock read{};
    ChangeBlock change{};
    // With a null channel, the opcodes that use one are refused even when given a well-formed
    // block.
    EXPECT_EQ(Call(1, nullptr, &open), MOX_REFUSED);
    EXPECT_EQ(Call(2, nullptr, nullptr), MOX_REFUSED);
    EXPECT_EQ(Call(5, nullptr, &read), MOX_REFUSED);
    EXPECT_EQ(Call(6, nullptr, &read), MOX_REFUSED);
    for (int32_t opcode : {11, 12, 13}) EXPECT_EQ(Call(opcode, nullptr, nullptr), MOX_REFUSED) << opcode;
    EXPECT_EQ(Call(15, nullptr, &change), MOX_REFUSED);
    // Opcodes that never read the channel work without one.
    DriverInfo info{};
    EXPECT_EQ(Call(14, nullptr, &info), MOX_DONE);
    AddressBlock address{"1230", 0, 5, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(Call(3, nullptr, &address), MOX_DONE);
    EXPECT_EQ(Call(4, nullptr, &address), MOX_DONE);
    // Served opcodes on a record with no port.
    ChannelRecord idle{};
    // A zeroed record holds no port. Flush and both closes then succeed with nothing to do, unlike
    // 13, which fails on such a record in OpcodeTable.
    EXPECT_EQ(Call(2, &idle, nullptr), MOX_DONE);
    EXPECT_EQ(Call(11, &idle, nullptr), MOX_DONE);
    EXPECT_EQ(Call(12, &idle, nullptr), MOX_DONE);
}

TEST_F(LoadedDriver, DescriptionFillsSixWords) {
    std::array<uint32_t, 16> words;
    // The block sits at the start of a 16-word array filled with a known pattern, so any write
    // outside the driver's own fields shows as a changed word.
    words.fill(0x5A5A5A5A);
    auto* info = reinterpret_cast<DriverInfo*>(words.data());
    ASSERT_EQ(Call(14, nullptr, info), MOX_DONE);
    EXPECT_EQ(info->version, 70);
    EXPECT_STREQ(info->name, "KENELEC");
    EXPECT_EQ(info->channel_size, 36);
    EXPECT_EQ(info->flag_a, 1);
    EXPECT_EQ(info->flag_b, 1);
    // Both host words keep the fill pattern: the driver does not write them.
    EXPECT_EQ(info->host_word_a, 0x5A5A5A5Au);
    EXPECT_EQ(info->host_word_b, 0x5A5A5A5Au);
    // Every word past sizeof(DriverInfo) must also keep the pattern, so the driver writes nothing
    // beyond the block.
    for (size_t i = sizeof(DriverInfo) / 4; i < words.size(); ++i) EXPECT_EQ(words[i], 0x5A5A5A5Au) << i;
    // A second call into a zeroed block must give the same name and banner values as the first.
    DriverInfo again{};
    Call(14, nullptr, &again);
    EXPECT_EQ(again.name, info->name);
    EXPECT_EQ(again.banner, info->banner);
}

// The banner against its layout rules, not against a copy of itself.
TEST_F(LoadedDriver, BannerLayout) {
    DriverInfo info{};
    Call(14, nullptr, &info);
    const std::string banner = info.banner;
    // 379 is the leading newline plus six lines of 62 characters, each ended by a newline: 1 + 6 ×
    // 63.
    ASSERT_EQ(banner.size(), 379u);
    ASSERT_EQ(banner[0], '\n');
    EXPECT_EQ(banner.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    // Splits the text after the leading newline. A last line without its newline fails the
    // assertion instead of being dropped.
    for (size_t start = 1; start < banner.size();) {
        const size_t end = banner.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(banner.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 62u);
        EXPECT_EQ(line[0], ' ');
    }
    // at and text_at take 1-based line and column numbers. The cast to unsigned char keeps bytes
    // above 0x7F from comparing as negative values.
    auto at = [&](int line, int column) { return static_cast<unsigned char>(lines[line - 1][column - 1]); };
    auto text_at = [&](int line, int column, const std::string& text) {
        return lines[line - 1].substr(column - 1, text.size()) == text;
    };
    EXPECT_EQ(at(1, 2), 0xC9);
    EXPECT_EQ(at(1, 62), 0xBB);
    EXPECT_EQ(at(6, 2), 0xC8);
    EXPECT_EQ(at(6, 62), 0xBC);
    for (int column = 3; column <= 61; ++column) {
        EXPECT_EQ(at(1, column), 0xCD);
        EXPECT_EQ(at(6, column), 0xCD);
    }
    for (int line = 2; line <= 5; ++line) {
        EXPECT_EQ(at(line, 2), 0xBA);
        EXPECT_EQ(at(line, 62), 0xBA);
    }
    // Title line: blocks and shades around " M O X K C ", 1 space after the border, 3 before.
    const std::string shades_left = std::string(5, '\xDB') + std::string(6, '\xB2') + std::string(6, '\xB1') +
                                    std::string(4, '\xB0');
    const std::string shades_right = std::string(6, '\xB0') + std::string(6, '\xB1') + std::string(6, '\xB2') +
                                     std::string(5, '\xDB');
    EXPECT_TRUE(text_at(2, 3, " " + shades_left + " M O X K C " + shades_right + "   "));
    EXPECT_TRUE(text_at(3, 3, std::string(14, ' ') + "KENELEC: 7400 series ,HA Protocol" + std::string(12, ' ')));
    EXPECT_TRUE(text_at(4, 3, std::string(17, ' ') + "RS-232,Driver installed," + std::string(18, ' ')));
    EXPECT_TRUE(text_at(5, 3, std::string(8, ' ')));
    const std::string notice = lines[4].substr(10, 51);
    const size_t end = notice.find_last_not_of(' ');
    ASSERT_NE(end, std::string::npos);
    // A trimmed notice shorter than 12 characters is compared as an empty string and fails,
    // instead of taking a substring from before its start.
    EXPECT_EQ(notice.substr(0, end + 1).size() >= 12 ? notice.substr(end - 11, 12) : "", "Version 7.00");
}

// The C library's err(3), in every process's global scope ahead of the
// host library, would print and end the process; the driver must reach the
// host library's err instead.
TEST_F(LoadedDriver, ReportsReachTheHostLibraryAndTheProcessLives) {
    korvex_clear_reports();
    ChannelRecord record{};
    OpenBlock open{};
    std::strcpy(open.name, "nosuchport");
    open.enabled = 1;
    open.line_params = {9600, 8, 0, 0};
    // An enabled open on a port that does not exist fails, and the driver reports the failure
    // through err.
    EXPECT_EQ(Call(1, &record, &open), MOX_FAILED);
    char text[KORVEX_REPORT_SIZE];
    int32_t category = 0;
    // korvex_take_report returns a negative value when no report is kept, so passing here shows
    // the report reached the host library. The process still running shows that the C library's
    // err, which would have ended it, was not the one called.
    ASSERT_GE(korvex_take_report(text, sizeof text, &category), 0);
    EXPECT_STREQ(text, "MOXKENELEC : Fail to open nosuchport");
    EXPECT_EQ(category, 32);
}

}  // namespace
