// The Windows builds: the i686 DLL inspected as a plant would receive it,
// the x86_64 set run under Wine with COM7 linked to a simulated PLC, and the
// reports compared with the POSIX build's for the same faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

const std::string kPrefix = WINE_PREFIX;
const std::string kWin64Bin = WIN64_BIN;
const std::string kWin32Bin = WIN32_BIN;
constexpr char kConfig[] = R"({"values": {"123D": [10, 20, 30], "005C": 4242, "012S": -2}})";

SpawnOptions WineOptions() {
    SpawnOptions options;
    options.environment = {"WINEPREFIX=" + kPrefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    options.deadline = 300s;
    return options;
}

// A program of the x86_64 set (found in its directory, as Windows does) under Wine.
Outcome Wine(const std::string& program_and_args) {
    std::vector<std::string> argv = Command("wine", program_and_args);
    argv[1] = kWin64Bin + "/" + argv[1];
    return RunSystem(argv, WineOptions());
}

bool HaveWine() { return RunSystem({"wine", "--version"}).exit_code == 0; }

class WineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveWine() || access((kPrefix + "/system.reg").c_str(), F_OK) == 0) return;
        const auto start = std::chrono::steady_clock::now();
        // No Mono or Gecko: nothing here needs them, and their installers would prompt.
        const Outcome boot = RunSystem({"wineboot", "-i"}, WineOptions());
        std::printf("wine prefix created in %.1f s (exit %d)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), boot.exit_code);
    }
    static void TearDownTestSuite() {
        RunSystem({"wineserver", "-k"}, WineOptions());
    }
    void SetUp() override {
        if (!HaveWine()) GTEST_SKIP() << "wine is not installed";
        config_ = dir_.path() + "/plc.json";
        std::ofstream(config_) << kConfig;
    }
    std::unique_ptr<SimProcess> SimOnCom7(const std::string& args) {
        auto sim = std::make_unique<SimProcess>(kPrefix + "/dosdevices/com7", dir_.path() + "/com7",
                                                "--config " + config_ + " " + args, true);
        EXPECT_TRUE(sim->ready());
        return sim;
    }
    PortDir dir_;
    std::string config_;
};

std::set<std::string> Matches(const std::string& text, const std::string& key) {
    std::set<std::string> found;
    for (const std::string& line : Lines(text)) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + key.size());
        value.erase(0, value.find_first_not_of(" \t"));
        value = value.substr(0, value.find_first_of(" \t"));
        found.insert(value);
    }
    return found;
}

// The plant's DLL: 32-bit, MoxMain its only export, err from KORVEX.DLL its
// only import beside the system DLLs.
TEST(WindowsDll, ExportsAndImportsOfBothBuilds) {
    const struct {
        std::string objdump, dll, format;
    } builds[] = {{"i686-w64-mingw32-objdump", kWin32Bin + "/KENELEC.DLL", "file format pei-i386"},
                  {"x86_64-w64-mingw32-objdump", kWin64Bin + "/KENELEC.DLL", "file format pei-x86-64"}};
    for (const auto& build : builds) {
        const Outcome dump = RunSystem({build.objdump, "-p", build.dll});
        ASSERT_EQ(dump.exit_code, 0) << dump.err;
        EXPECT_NE(dump.out.find(build.format), std::string::npos) << build.dll;
        EXPECT_EQ(Matches(dump.out, "DLL Name:"), (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll", "KORVEX.DLL"}));
        // Export names follow the "[Ordinal/Name Pointer] Table" heading.
        const size_t table = dump.out.find("[Ordinal/Name Pointer] Table");
        ASSERT_NE(table, std::string::npos);
        std::set<std::string> exports;
        for (const std::string& line : Lines(dump.out.substr(table))) {
            const size_t close = line.find("] ");
            if (line.find("\t[") == 0 && close != std::string::npos) exports.insert(line.substr(close + 2));
        }
        EXPECT_EQ(exports, std::set<std::string>{"MoxMain"}) << build.dll;
        const size_t korvex = dump.out.find("DLL Name: KORVEX.DLL");
        const std::string korvex_block = dump.out.substr(korvex, dump.out.find("\n\n", korvex) - korvex);
        // The block: its name, a column heading, then one line per import.
        const auto imports = Lines(korvex_block);
        ASSERT_EQ(imports.size(), 3u) << korvex_block;
        EXPECT_TRUE(imports[2].size() > 4 && imports[2].substr(imports[2].size() - 4) == " err") << korvex_block;
    }
}

TEST_F(WineTest, Win32SerialLayerAgainstThePty) {
    auto sim = SimOnCom7("");
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Wine("serial_win32_tests.exe");
    std::printf("serial_win32_tests.exe under wine: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
}

TEST_F(WineTest, MoxhostReadsEveryTypeThroughTheDll) {
    auto sim = SimOnCom7("");
    const struct {
        const char* address;
        const char* line;
    } reads[] = {{"1230", "COM7 1230: ok 10 20 30 (words 20 30 10)"},
                 {"005C", "COM7 005C: ok 4242"},
                 {"012S", "COM7 012S: ok 65534"}};
    for (const auto& read : reads) {
        const Outcome run =
            Wine(std::string("moxhost.exe read COM7 ") + read.address + " --data-bits 8 --parity none --timeout-ms 300");
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(read.line), std::string::npos) << run.out;
    }
    const Outcome poll = Wine("moxhost.exe poll COM7 1230 005C 012S --count 3 --interval 20 --data-bits 8 --parity none");
    EXPECT_EQ(poll.exit_code, 0) << poll.out << poll.err;
    EXPECT_NE(poll.err.find("9 requests sent, 9 succeeded, 0 failed"), std::string::npos) << poll.err;
}

// Each fault gives the Windows build exactly the reports the POSIX build gives.
TEST_F(WineTest, SameReportsAsThePosixBuild) {
    const char* faults[] = {"er:times=1", "checksum:times=2", "silence:times=1", "missing:times=1",
                            "garbage:times=1", "cut:times=1", "nocr:times=1", "er"};
    for (const char* fault : faults) {
        const std::string args = " --count 1 --format jsonl --data-bits 8 --parity none --timeout-ms 200";
        nlohmann::json windows, posix;
        {
            auto sim = SimOnCom7(std::string("--fault ") + fault);
            const Outcome run = Wine("moxhost.exe poll COM7 005C" + args);
            windows = nlohmann::json::parse(Lines(run.out).at(0));
        }
        {
            SimProcess sim(dir_.path(), "PLC", "--config " + config_ + " --fault " + fault);
            const Outcome run = RunProgram(Command(MOXHOST_PATH, "poll PLC 005C" + args));
            posix = nlohmann::json::parse(Lines(run.out).at(0));
        }
        EXPECT_EQ(windows["reports"], posix["reports"]) << fault;
        EXPECT_EQ(windows["result"], posix["result"]) << fault;
        EXPECT_EQ(windows.value("value", nlohmann::json()), posix.value("value", nlohmann::json())) << fault;
        EXPECT_FALSE(windows["reports"].empty()) << fault;
    }
}

}  // namespace
}  // namespace e2e
