// The Windows builds: the i686 DLL inspected as a plant would receive it, and
// each set run under Wine with COM7 linked to a simulated PLC, its reports
// compared with the POSIX build's for the same faults. The x86_64 set runs
// under the system's 64-bit Wine; the i686 set, the plants' own KENELEC.DLL,
// under 32-bit Wine on qemu-i386 from the root that tools/wine32 prepares and
// names in KENELEC_WINE32 (tools/wine32 BUILD_DIR runs these cases).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

const std::string kWin64Bin = WIN64_BIN;
const std::string kWin32Bin = WIN32_BIN;
constexpr char kConfig[] = R"({"values": {"123D": [10, 20, 30], "005C": 4242, "012S": -2,
    "011C": 11, "012C": 12, "013C": 13, "014C": 14, "015C": 15, "016C": 16, "017C": 17, "018C": 18}})";
constexpr char kLine[] = " --data-bits 8 --parity none";

// A Windows set and the Wine that runs it.
struct WineSet {
    std::string bin;                       // the set's programs and DLLs, side by side
    std::string prefix;                    // its Wine prefix: dosdevices/comN are the COM ports
    std::string wine, wineserver;          // what starts a Windows program, and the server
    std::vector<std::string> environment;  // beside WINEPREFIX and WINEDEBUG
    std::string missing;                   // why the set cannot run here; empty when it can
};

bool HaveWine() { return RunSystem({"wine", "--version"}).exit_code == 0; }

struct X86_64 {
    static constexpr char kName[] = "x86_64";
    static constexpr bool kBootsItsPrefix = true;
    static constexpr bool kUnderEmulator = false;
    static WineSet Make() {
        // No Mono or Gecko: nothing here needs them, and their installers would prompt.
        WineSet set{kWin64Bin, WINE_PREFIX, "wine", "wineserver", {"WINEDLLOVERRIDES=mscoree,mshtml="}, {}};
        if (!HaveWine()) set.missing = "wine is not installed";
        return set;
    }
};

struct I686 {
    static constexpr char kName[] = "i686";
    static constexpr bool kBootsItsPrefix = false;  // tools/wine32 boots it once and keeps it
    // 32-bit Wine under qemu-i386 now and then loses a thread of a program
    // and the program stalls: such a process is killed and run once more.
    static constexpr bool kUnderEmulator = true;
    static WineSet Make() {
        const char* root = std::getenv("KENELEC_WINE32");
        if (root == nullptr || *root == '\0') {
            WineSet none;
            none.missing = "KENELEC_WINE32 names no 32-bit Wine root: tools/wine32 BUILD_DIR prepares one and runs "
                           "these cases";
            return none;
        }
        // Every process under qemu costs seconds: no session services
        // (wineboot's), none of which a COM port needs.
        WineSet set{kWin32Bin, std::string(root) + "/prefix", std::string(root) + "/wine",
                    std::string(root) + "/wineserver", {"WINEDLLOVERRIDES=mscoree,mshtml=;wineboot.exe=d"}, {}};
        if (access((set.prefix + "/system.reg").c_str(), F_OK) != 0) {
            set.missing = set.prefix + " is not a booted Wine prefix: tools/wine32 BUILD_DIR boots it";
        } else if (access((set.bin + "/moxhost.exe").c_str(), F_OK) != 0) {
            set.missing = "no i686 moxhost.exe: build the target windows-i686-tools";
        }
        return set;
    }
};

template <class Set>
class WineTest : public ::testing::Test {
protected:
    // Each program starts the prefix's wineserver and ends it (a persistent
    // server would keep Wine's session services, and with them the first
    // program's output pipes, open).
    static void SetUpTestSuite() {
        set_ = Set::Make();
        if (!set_.missing.empty()) return;
        if (Set::kBootsItsPrefix && access((set_.prefix + "/system.reg").c_str(), F_OK) != 0) {
            const auto start = std::chrono::steady_clock::now();
            const Outcome boot = RunSystem({set_.wine, "wineboot", "-i"}, Options());
            std::printf("wine prefix created in %.1f s (exit %d)\n", Seconds(start), boot.exit_code);
        }
    }
    static void TearDownTestSuite() {
        if (set_.missing.empty()) EndServer();
    }
    // The server, with whatever still runs in the prefix. It holds a COM
    // port's pty a while after the program that opened it: ended, the next
    // simulator's pty is nobody else's.
    static void EndServer() {
        RunSystem({set_.wineserver, "-k"}, Options());
        RunSystem({set_.wineserver, "-w"}, Options());
    }
    void SetUp() override {
        if (!set_.missing.empty()) GTEST_SKIP() << Set::kName << " set: " << set_.missing;
        config_ = dir_.path() + "/plc.json";
        std::ofstream(config_) << kConfig;
    }

    static SpawnOptions Options() {
        SpawnOptions options;
        options.environment = {"WINEPREFIX=" + set_.prefix, "WINEDEBUG=-all"};
        options.environment.insert(options.environment.end(), set_.environment.begin(), set_.environment.end());
        // Under the emulator a process takes about 10 s, and one that stalls
        // is run again: a shorter wait for it.
        options.deadline = Set::kUnderEmulator ? 120s : 300s;
        return options;
    }
    static double Seconds(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // A program of the set (found in its directory, as Windows does) under Wine.
    static Outcome Wine(const std::string& program_and_args) {
        std::vector<std::string> argv = Command(set_.wine, program_and_args);
        argv[1] = set_.bin + "/" + argv[1];
        const auto start = std::chrono::steady_clock::now();
        Outcome run = RunSystem(argv, Options());
        EndServer();
        std::printf("%s set: %s under wine: %.2f s\n", Set::kName, argv[1].c_str(), Seconds(start));
        if (Set::kUnderEmulator && run.exit_code == -1) {
            std::printf("%s set: ended by a signal or at its deadline: run once more\n", Set::kName);
            run = RunSystem(argv, Options());
            EndServer();
            std::printf("%s set: %s under wine, again: %.2f s\n", Set::kName, argv[1].c_str(), Seconds(start));
        }
        return run;
    }

    // A simulated PLC on COM<n> of the prefix, with `args` beside its values.
    std::unique_ptr<SimProcess> SimOnCom(int n, const std::string& args) {
        const std::string name = "com" + std::to_string(n);
        auto sim = std::make_unique<SimProcess>(set_.prefix + "/dosdevices/" + name, dir_.path() + "/" + name,
                                                "--config " + config_ + " " + args, true);
        EXPECT_TRUE(sim->ready()) << name;
        return sim;
    }

    static inline WineSet set_;
    PortDir dir_;
    std::string config_;
};

struct SetNames {
    template <class Set>
    static std::string GetName(int) {
        return Set::kName;
    }
};
using Sets = ::testing::Types<X86_64, I686>;
TYPED_TEST_SUITE(WineTest, Sets, SetNames);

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

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The jsonl rows of a poll of one port by address, in the order they came
// (the port's events, which have none, under "").
std::map<std::string, std::vector<nlohmann::json>> RowsByAddress(const std::string& out) {
    std::map<std::string, std::vector<nlohmann::json>> rows;
    for (const std::string& line : Lines(out)) {
        nlohmann::json row = nlohmann::json::parse(line);
        rows[row.value("address", "")].push_back(std::move(row));
    }
    return rows;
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

TYPED_TEST(WineTest, Win32SerialLayerAgainstThePty) {
    auto sim = this->SimOnCom(7, "");
    const Outcome run = this->Wine("serial_win32_tests.exe");
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
}

// The description and banner the host shows, as the POSIX build gives them.
TYPED_TEST(WineTest, DescribesTheDriverAsThePosixBuild) {
    const Outcome windows = this->Wine("moxhost.exe describe");
    const Outcome posix = RunProgram(Command(MOXHOST_PATH, "describe"));
    EXPECT_EQ(windows.exit_code, 0) << windows.err;
    EXPECT_NE(posix.out.find("name KENELEC"), std::string::npos) << posix.out;
    EXPECT_EQ(WithoutCarriageReturns(windows.out), posix.out);
}

// Each type through the DLL: read's line for the words in the D order, and
// one poll of every type, three rounds in one process.
TYPED_TEST(WineTest, ReadsEveryTypeThroughTheDll) {
    auto sim = this->SimOnCom(7, "");
    const Outcome read = this->Wine(std::string("moxhost.exe read COM7 1230 --timeout-ms 300") + kLine);
    EXPECT_EQ(read.exit_code, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("COM7 1230: ok 10 20 30 (words 20 30 10)"), std::string::npos) << read.out;

    const Outcome poll = this->Wine(
        std::string("moxhost.exe poll COM7 1230 005C 012S --count 3 --interval 20 --format jsonl") + kLine);
    EXPECT_EQ(poll.exit_code, 0) << poll.out << poll.err;
    EXPECT_NE(poll.err.find("9 requests sent, 9 succeeded, 0 failed"), std::string::npos) << poll.err;
    const std::map<std::string, nlohmann::json> values = {{"1230", {10, 20, 30}}, {"005C", 4242}, {"012S", 65534}};
    auto rows = RowsByAddress(poll.out);
    EXPECT_EQ(rows.size(), values.size()) << poll.out;
    for (const auto& [address, value] : values) {
        EXPECT_EQ(rows[address].size(), 3u) << address << "\n" << poll.out;
        for (const nlohmann::json& row : rows[address]) {
            EXPECT_EQ(row["result"], "ok") << row;
            EXPECT_EQ(row["value"], value) << row;
        }
    }
}

// Each fault gives the Windows build exactly the reports the POSIX build
// gives. A fault per address, so that one PLC and one poll on each side take
// the whole table (under qemu-i386, with a thread per port, a 32-bit Wine
// thread now and then dies in Wine's fault handler: "unexpected trap -1").
TYPED_TEST(WineTest, SameReportsAsThePosixBuild) {
    const struct {
        const char *address, *fault;
    } faults[] = {{"011C", "er:times=1"},      {"012C", "checksum:times=2"}, {"013C", "silence:times=1"},
                  {"014C", "missing:times=1"}, {"015C", "garbage:times=1"},  {"016C", "cut:times=1"},
                  {"017C", "nocr:times=1"},    {"018C", "er"}};
    std::string fault_args, poll_args;
    for (const auto& fault : faults) {
        fault_args += std::string(" --fault ") + fault.fault + ":addr=" + fault.address;
        poll_args += std::string(" ") + fault.address;
    }
    poll_args += " --count 1 --format jsonl --timeout-ms 200" + std::string(kLine);
    Outcome windows_run, posix_run;
    {
        auto sim = this->SimOnCom(7, fault_args);
        windows_run = this->Wine("moxhost.exe poll COM7" + poll_args);
        sim->Stop();  // and its link with it, before the next simulator takes a pty
    }
    {
        SimProcess sim(this->dir_.path(), "PLC", "--config " + this->config_ + fault_args);
        EXPECT_TRUE(sim.ready()) << sim.err();
        posix_run = RunProgram(Command(MOXHOST_PATH, "poll PLC" + poll_args));
    }
    auto windows = RowsByAddress(windows_run.out), posix = RowsByAddress(posix_run.out);
    ASSERT_EQ(windows.size(), std::size(faults)) << windows_run.out << windows_run.err;
    ASSERT_EQ(posix.size(), std::size(faults)) << posix_run.out << posix_run.err;
    for (const auto& fault : faults) {
        ASSERT_EQ(windows[fault.address].size(), 1u) << windows_run.out;
        ASSERT_EQ(posix[fault.address].size(), 1u) << posix_run.out;
        const nlohmann::json& win = windows[fault.address][0];
        const nlohmann::json& pos = posix[fault.address][0];
        EXPECT_EQ(win["reports"], pos["reports"]) << fault.fault;
        EXPECT_EQ(win["result"], pos["result"]) << fault.fault;
        EXPECT_EQ(win["value"], pos["value"]) << fault.fault;
        EXPECT_FALSE(win["reports"].empty()) << fault.fault;
    }
}

}  // namespace
}  // namespace e2e
