// moxsim as a process: what it puts on a paced line for each fault, its
// half-duplex order, what it does with requests while busy, and hostile command lines and configurations that must
// end in a clear error, never a destroyed file, a hang or a crash.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "host/support/spawn.h"
#include "tests/e2e/sim_harness.h"

namespace simtest {
namespace {

// moxsim with the given arguments, started through the shared spawn helper
// (and so through the test launcher); standard output on a pipe (its first
// line is the pty path), standard error in a file.
class Moxsim {
public:
    Moxsim(const std::vector<std::string>& args, const std::string& err_path) : err_path_(err_path) {
        std::vector<std::string> argv{MOXSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        kenelec::host::SpawnOptions options;
        options.errors = kenelec::host::Redirect::File(err_path);
        options.deadline = 100s;
        std::string error;
        if (!process_.Start(argv, options, &error)) std::ofstream(err_path) << error;
    }

    // The first line of standard output; empty when the program ended
    // without one.
    std::string FirstLine() {
        std::string line;
        return process_.NextOutputLine(&line) ? line : std::string();
    }

    // The exit code once the program ended within `limit` (-1: killed by a
    // signal); nothing while it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = 10s) {
        if (!kenelec::host::WaitFor([this] { return !process_.Running(); }, limit)) return std::nullopt;
        return process_.Wait().code;
    }

    void Signal(int signal) const { process_.Signal(signal); }

    // Bytes the program has taken in with read() so far, from /proc: the
    // sign that it has consumed what was written to its line.
    uint64_t BytesRead() const {
        std::ifstream io("/proc/" + std::to_string(process_.pid()) + "/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        return 0;
    }

    bool WaitBytesRead(uint64_t at_least, std::chrono::milliseconds limit = 10s) const {
        return kenelec::host::WaitFor([&] { return BytesRead() >= at_least; }, limit);
    }

    std::string err() const { return Slurp(err_path_); }

private:
    std::string err_path_;
    kenelec::host::Process process_;
};

constexpr char kValues[] = R"({"values": {"005C": 4242, "012S": -2}})";
constexpr char kErEveryReply[] = R"({"values": {"005C": 4242}, "faults": [{"kind": "er"}]})";
constexpr double kByteMs = 1000.0 * 10 / 1200;  // paced at 1200 baud, 10 bits a character
constexpr double kSlack = 0.8;                   // lower bounds only: a loaded machine is only ever later

std::string ReadLink(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Each fault on a paced line, seen from the driver's end: the exact bytes and
// the earliest they may come.

struct WireCase {
    const char* name;
    std::vector<std::string> args;  // {values}, {er}: configuration files
    std::string reply;              // exactly what arrives for a request to 005C
    double first_ms;                // the first byte comes no earlier
    double last_ms;                 // nor the last
    size_t pause_after = 0;         // bytes before a silence of at least pause_ms
    double pause_ms = 0;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class PacedLine : public ::testing::TestWithParam<WireCase> {};

TEST_P(PacedLine, FaultBytesAndTiming) {
    const WireCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "values.json") << kValues;
    std::ofstream(dir / "er.json") << kErEveryReply;
    std::vector<std::string> args{"--paced", "--baud", "1200", "--bits-per-char", "10"};
    for (const std::string& arg : c.args) {
        args.push_back(Replace(Replace(arg, "{values}", dir / "values.json"), "{er}", dir / "er.json"));
    }
    Moxsim sim(args, dir / "err");
    const std::string pty = sim.FirstLine();
    ASSERT_FALSE(pty.empty()) << sim.err();
    RawPort port(pty);
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.Write(Frame("005C")));

    const auto got = port.Read(c.reply.size());
    ASSERT_EQ(Bytes(got), c.reply);
    EXPECT_GE(got.front().ms, c.first_ms);
    EXPECT_GE(got.back().ms, c.last_ms);
    if (c.pause_after != 0) {
        EXPECT_GE(got[c.pause_after].ms - got[c.pause_after - 1].ms, c.pause_ms / 2);
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExit(), 0);
}

// A reply of n bytes after the 8-byte request: its first byte is on the line
// 9 byte times after the request was written, its last 8 + n.
double FirstByte() { return kSlack * 9 * kByteMs; }
double LastByte(size_t reply_bytes) { return kSlack * (8 + reply_bytes) * kByteMs; }

INSTANTIATE_TEST_SUITE_P(
    Moxsim, PacedLine,
    ::testing::Values(
        WireCase{"good", {"--config", "{values}"}, "4242,F8\r", FirstByte(), LastByte(8)},
        WireCase{"er", {"--config", "{values}", "--fault", "er"}, "ER97\r", FirstByte(), LastByte(5)},
        WireCase{"late", {"--config", "{values}", "--fault", "late:ms=600"}, "4242,F8\r", 600, 600 + LastByte(8)},
        WireCase{"delay", {"--config", "{values}", "--fault", "delay:ms=300"}, "4242,F8\r", 300, 300 + LastByte(8)},
        WireCase{"overlong", {"--config", "{values}", "--fault", "overlong"},
                 "4242," + std::string(40, ' ') + "F8\r", FirstByte(), LastByte(48)},
        WireCase{"trailing", {"--config", "{values}", "--fault", "trailing"}, "4242,F8\r#?@", FirstByte(),
                 LastByte(11)},
        WireCase{"resume", {"--config", "{values}", "--fault", "resume"}, "4242,F8\r", FirstByte(), 1500, 4, 1500},
        WireCase{"dribble", {"--config", "{values}", "--fault", "dribble:ms=100"}, "4242,F8\r", FirstByte(), 7 * 100},
        WireCase{"seed_keeps_configured_faults", {"--config", "{er}", "--seed", "5"}, "ER97\r", FirstByte(),
                 LastByte(5)}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Half-duplex: nothing is answered before its CR, and a request sent while an
// answer is still awaited is answered after it, in order.

TEST(MoxsimLine, AnswersOnlyAfterTheCarriageReturn) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Moxsim sim({}, dir / "err");
    const std::string pty = sim.FirstLine();
    ASSERT_FALSE(pty.empty()) << sim.err();
    RawPort port(pty);
    ASSERT_TRUE(port.ok());
    const uint64_t before = sim.BytesRead();
    ASSERT_TRUE(port.Write(">005CD8X"));  // a frame's length, but no CR
    ASSERT_TRUE(sim.WaitBytesRead(before + 8));
    EXPECT_TRUE(port.Read(1, 300ms).empty()) << "answered before the CR";
    ASSERT_TRUE(port.Write("\r"));
    EXPECT_EQ(Bytes(port.Read(5)), "ER97\r") << "nine bytes are no frame";
    ASSERT_TRUE(port.Write(Frame("005C")));
    EXPECT_EQ(Bytes(port.Read(5)), "5,61\r");
}

TEST(MoxsimLine, RequestDuringALateAnswerIsAnsweredAfterItInOrder) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "values.json") << kValues;
    Moxsim sim({"--config", dir / "values.json", "--paced", "--baud", "1200", "--fault", "late:ms=500:addr=005C"},
               dir / "err");
    const std::string pty = sim.FirstLine();
    ASSERT_FALSE(pty.empty()) << sim.err();
    RawPort port(pty);
    ASSERT_TRUE(port.ok());
    const uint64_t before = sim.BytesRead();
    ASSERT_TRUE(port.Write(Frame("005C")));
    const auto first_written = port.written();
    ASSERT_TRUE(sim.WaitBytesRead(before + 8));
    ASSERT_TRUE(port.Write(Frame("012S")));  // while 005C's answer is still due
    const auto got = port.Read(14);
    EXPECT_EQ(Bytes(got), "4242,F8\r-2,8B\r");
    ASSERT_EQ(got.size(), 14u);
    const double answered_ms = std::chrono::duration<double, std::milli>(got[8].at - first_written).count();
    EXPECT_GE(answered_ms, 500) << "012S was answered before 005C's late answer";
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExit(), 0);
    EXPECT_NE(sim.err().find("2 frames, 1 answered, 1 faulted"), std::string::npos) << sim.err();
}

// ---------------------------------------------------------------------------
// While the PLC is busy (from a request's CR until its answer's last byte):
// queued, what comes meanwhile is answered after that answer; dropped, it is
// thrown away when the answer ends, and only what comes later is answered.

struct BusyCase {
    const char* name;
    std::vector<std::string> args;  // beside the configuration, the fault and the trace
    const char* line;               // the configuration's "line"
    const char* fault;              // for the first request, to 005C; empty: none
    bool together;                  // `during` in the first request's write, not once that was read
    std::string during;             // sent while the first answer is due
    const char* settled;            // the trace shows `during` dealt with
    std::string after;              // sent once it was
    std::string answers;            // all that comes back, in order
    const char* counters;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class WhileBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(WhileBusy, QueuedOrIgnored) {
    const BusyCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "plc.json") << R"({"values": {"005C": 4242, "012S": -2}, "line": )" << c.line << "}";
    std::vector<std::string> args{"--config", dir / "plc.json", "--trace", dir / "trace"};
    if (*c.fault != '\0') args.insert(args.end(), {"--fault", c.fault});
    args.insert(args.end(), c.args.begin(), c.args.end());
    Moxsim sim(args, dir / "err");
    const std::string pty = sim.FirstLine();
    ASSERT_FALSE(pty.empty()) << sim.err();
    RawPort port(pty);
    ASSERT_TRUE(port.ok());
    const uint64_t before = sim.BytesRead();
    if (c.together) {
        ASSERT_TRUE(port.Write(Frame("005C") + c.during));
    } else {
        ASSERT_TRUE(port.Write(Frame("005C")));
        ASSERT_TRUE(sim.WaitBytesRead(before + 8));
        ASSERT_TRUE(port.Write(c.during));
    }
    ASSERT_TRUE(kenelec::host::WaitFor([&] { return Slurp(dir / "trace").find(c.settled) != std::string::npos; }, 10s))
        << Slurp(dir / "trace");
    ASSERT_TRUE(port.Write(c.after));
    EXPECT_EQ(Bytes(port.Read(c.answers.size())), c.answers) << Slurp(dir / "trace");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExit(), 0);
    EXPECT_NE(sim.err().find(c.counters), std::string::npos) << sim.err();
}

constexpr char kLateOnce[] = "late:ms=1000:addr=005C:times=1";
constexpr char kQueuedCounters[] = "3 frames, 2 answered, 1 faulted, 0 bad frames, 0 hangups, 0 ignored while busy";
constexpr char kIgnoredOne[] = "xx ignored while busy: 8 bytes  \">012SE6\\r\"";

INSTANTIATE_TEST_SUITE_P(
    Moxsim, WhileBusy,
    ::testing::Values(
        BusyCase{"queue_by_default_back_to_back", {}, "{}", kLateOnce, true, Frame("012S"), ">> \"-2,8B\\r\"",
                 Frame("005C"), "4242,F8\r-2,8B\r4242,F8\r", kQueuedCounters},
        BusyCase{"queue_joins_a_frame_split_by_the_answer", {"--paced", "--baud", "1200"},
                 R"({"while_busy": "queue"})", kLateOnce, false, ">012S", "<< \">012S\"", "E6\r" + Frame("005C"),
                 "4242,F8\r-2,8B\r4242,F8\r", kQueuedCounters},
        BusyCase{"drop_a_request_while_late", {"--while-busy", "drop"}, "{}", kLateOnce, false, Frame("012S"),
                 kIgnoredOne, Frame("005C"), "4242,F8\r4242,F8\r",
                 "2 frames, 1 answered, 1 faulted, 0 bad frames, 0 hangups, 1 ignored while busy"},
        BusyCase{"drop_what_came_with_the_request", {"--paced", "--baud", "1200"}, R"({"while_busy": "drop"})",
                 kLateOnce, true, Frame("012S") + Frame("005C"),
                 "xx ignored while busy: 16 bytes  \">012SE6\\r>005CD8\\r\"", Frame("005C"),
                 "4242,F8\r4242,F8\r", "2 frames, 1 answered, 1 faulted, 0 bad frames, 0 hangups, 2 ignored while busy"},
        BusyCase{"drop_a_frame_split_by_the_answer", {"--while-busy", "drop", "--paced", "--baud", "1200"}, "{}",
                 kLateOnce, false, ">012S", "xx ignored while busy: 5 bytes  \">012S\"", "E6\r" + Frame("005C"),
                 "4242,F8\r4242,F8\r", "2 frames, 1 answered, 1 faulted, 0 bad frames, 0 hangups, 1 ignored while busy"},
        BusyCase{"drop_during_the_turnaround", {"--while-busy", "drop", "--paced", "--turnaround-ms", "1000"}, "{}", "",
                 false, Frame("012S"), kIgnoredOne, Frame("005C"), "4242,F8\r4242,F8\r",
                 "2 frames, 2 answered, 0 faulted, 0 bad frames, 0 hangups, 1 ignored while busy"},
        BusyCase{"drop_nothing_after_silence", {"--while-busy", "drop"}, "{}", "silence:addr=005C:times=1", true,
                 Frame("012S"), ">> \"-2,8B\\r\"", Frame("005C"), "-2,8B\r4242,F8\r", kQueuedCounters}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hostile command lines and configurations: the exit code, the key or option
// named, every file in the directory as it was, no temporary name left, and
// an end within bounds after SIGTERM however long the simulator was waiting.

enum class Setup {
    kNone,
    kLiveSimulator,    // another moxsim serves {dir}/COM7
    kStaleLink,        // {dir}/COM7 links to a pseudo-terminal that is gone
    kKilledSimulator,  // a moxsim that served {dir}/COM7 was killed with SIGKILL
    kDevicePty,        // {pty}: a pseudo-terminal the test holds the master of
    kOtherPty,         // {dir}/COM7 links to {pty}, another program's pseudo-terminal in use
    kTracePipe,        // {dir}/trace.fifo: a named pipe that no one reads
};

enum class Then {
    kExits,               // ends by itself
    kStopWhileAnswering,  // sent a request, stopped with SIGTERM once it has read it
    kCloseDevice,         // the far end of {pty} closes
};

struct HostileCase {
    const char* name;
    std::vector<std::string> args;  // {dir}: the test's directory; {pty}: the test's pty
    const char* config;             // written to {dir}/plc.json when set
    int exit_code;
    const char* message;  // on standard error
    Setup setup = Setup::kNone;
    Then then = Then::kExits;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Name -> kind and content of each entry, links not followed.
std::map<std::string, std::string> Listing(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            entries[name] = "link " + ReadLink(path);
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else if (entry.is_fifo()) {
            entries[name] = "named pipe";  // opening it to read would wait for a writer
        } else {
            entries[name] = "file " + Slurp(path);
        }
    }
    return entries;
}

class TestPty {
public:
    TestPty() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128];
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0) {
            path_ = name;
        }
    }
    ~TestPty() { Close(); }
    const std::string& path() const { return path_; }
    void Close() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_;
    std::string path_;
};

class MoxsimHostile : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok() && logs_.ok());
        std::ofstream(dir_ / "notes.txt") << "data\n";
        ASSERT_EQ(mkdir((dir_ / "adir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("/dev/null", (dir_ / "plant").c_str()), 0);  // a plant's own device link
    }

    std::vector<std::string> Args(const HostileCase& c) const {
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(Replace(Replace(arg, "{dir}", dir_.path()), "{pty}", pty_.path()));
        return args;
    }

    void Arrange(const HostileCase& c) {
        if (c.config != nullptr) std::ofstream(dir_ / "plc.json") << c.config;
        if (c.setup == Setup::kLiveSimulator) {
            first_ = std::make_unique<Moxsim>(std::vector<std::string>{"--link", dir_ / "COM7"}, logs_ / "first.err");
            ASSERT_FALSE(first_->FirstLine().empty()) << first_->err();
        }
        if (c.setup == Setup::kStaleLink) {
            ASSERT_EQ(symlink("/dev/pts/999999", (dir_ / "COM7").c_str()), 0);
        }
        if (c.setup == Setup::kKilledSimulator) {
            // Its pty's number is freed: the next simulator is given it, or
            // on a busy machine another program is first.
            Moxsim killed({"--link", dir_ / "COM7"}, logs_ / "killed.err");
            ASSERT_FALSE(killed.FirstLine().empty()) << killed.err();
            killed.Signal(SIGKILL);
            ASSERT_EQ(killed.WaitExit(), -1);
        }
        if (c.setup == Setup::kDevicePty || c.setup == Setup::kOtherPty) {
            ASSERT_FALSE(pty_.path().empty());
        }
        if (c.setup == Setup::kOtherPty) {
            ASSERT_EQ(symlink(pty_.path().c_str(), (dir_ / "COM7").c_str()), 0);
        }
        if (c.setup == Setup::kTracePipe) {
            ASSERT_EQ(mkfifo((dir_ / "trace.fifo").c_str(), 0600), 0);
        }
    }

    static bool TakesTheLink(const HostileCase& c) {
        return c.setup == Setup::kStaleLink || c.setup == Setup::kKilledSimulator;
    }

    // Sends a request and stops the simulator once it has read it, so the
    // signal lands in whatever wait the answer needs.
    void StopWhileAnswering(Moxsim& sim, const HostileCase& c) {
        const std::string pty = sim.FirstLine();
        ASSERT_FALSE(pty.empty()) << sim.err();
        if (TakesTheLink(c)) {
            EXPECT_EQ(ReadLink(dir_ / "COM7"), pty) << "the stale link was not taken";
        }
        RawPort port(pty);
        ASSERT_TRUE(port.ok());
        const uint64_t before = sim.BytesRead();
        ASSERT_TRUE(port.Write(Frame("005C")));
        ASSERT_TRUE(sim.WaitBytesRead(before + 8));
        const auto stop = Clock::now();
        sim.Signal(SIGTERM);
        ASSERT_TRUE(sim.WaitExit().has_value()) << "still running 10 s after SIGTERM";
        EXPECT_LT(MsSince(stop), 5000) << "the stop waited for the answer";
    }

    void CheckFirstSimulatorUntouched() {
        RawPort port(dir_ / "COM7");
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.Write(Frame("005C")));
        EXPECT_EQ(Bytes(port.Read(5)), "5,61\r") << "the first simulator lost its line";
        first_->Signal(SIGTERM);
        EXPECT_EQ(first_->WaitExit(), 0);
        EXPECT_NE(access((dir_ / "COM7").c_str(), F_OK), 0) << "the first simulator's link outlived it";
    }

    TempDir dir_, logs_;
    TestPty pty_;
    std::unique_ptr<Moxsim> first_;
};

TEST_P(MoxsimHostile, ClearErrorNothingDestroyedNoHang) {
    const HostileCase& c = GetParam();
    Arrange(c);
    if (HasFatalFailure()) return;
    auto expected = Listing(dir_.path());
    if (TakesTheLink(c)) expected.erase("COM7");  // taken, then removed at exit

    Moxsim sim(Args(c), logs_ / "err");
    if (c.then == Then::kStopWhileAnswering) StopWhileAnswering(sim, c);
    if (c.then == Then::kCloseDevice) {
        ASSERT_EQ(sim.FirstLine(), pty_.path()) << sim.err();
        pty_.Close();
    }
    if (HasFatalFailure()) return;
    const auto code = sim.WaitExit();
    ASSERT_TRUE(code.has_value()) << "still running after 10 s";
    EXPECT_EQ(*code, c.exit_code) << sim.err();
    const std::string err = sim.err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.exit_code == 2) {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(Listing(dir_.path()), expected);
    if (first_) CheckFirstSimulatorUntouched();
}

using S = Setup;
using T = Then;
INSTANTIATE_TEST_SUITE_P(
    Moxsim, MoxsimHostile,
    ::testing::Values(
        // --link never replaces what is not a simulator's link, nor leaves a temporary name.
        HostileCase{"link_over_a_file", {"--link", "{dir}/notes.txt"}, nullptr, 2, "notes.txt' is a regular file"},
        HostileCase{"link_over_a_directory", {"--link", "{dir}/adir"}, nullptr, 2, "is a directory"},
        HostileCase{"link_over_a_device_link", {"--link", "{dir}/plant"}, nullptr, 2, "not to a simulator's pseudo-terminal"},
        HostileCase{"link_in_no_directory", {"--link", "{dir}/none/COM7"}, nullptr, 2, "is not a directory"},
        HostileCase{"link_of_a_live_simulator", {"--link", "{dir}/COM7"}, nullptr, 2, "in use by another simulator",
                    S::kLiveSimulator},
        HostileCase{"link_to_another_programs_pty", {"--link", "{dir}/COM7"}, nullptr, 2,
                    "a pseudo-terminal in use by another simulator or program", S::kOtherPty},
        HostileCase{"link_left_by_a_vanished_pty", {"--link", "{dir}/COM7"}, nullptr, 0, "1 frames", S::kStaleLink,
                    T::kStopWhileAnswering},
        HostileCase{"link_left_by_a_killed_simulator", {"--link", "{dir}/COM7"}, nullptr, 0, "1 frames",
                    S::kKilledSimulator, T::kStopWhileAnswering},
        // Pacing no real line has, and every long wait cut short by SIGTERM.
        HostileCase{"baud_1", {"--paced", "--baud", "1"}, nullptr, 2, "--baud"},
        HostileCase{"turnaround_wrapped", {"--paced", "--turnaround-ms", "4294967295"}, nullptr, 2, "--turnaround-ms"},
        HostileCase{"baud_without_pacing", {"--baud", "1200"}, nullptr, 2, "--baud sets the pace of a paced line"},
        HostileCase{"config_baud_1", {"--config", "{dir}/plc.json"}, R"({"line": {"paced": true, "baud": 1}})", 2,
                    "line.baud"},
        HostileCase{"config_baud_negative", {"--config", "{dir}/plc.json"}, R"({"line": {"baud": -1}})", 2, "line.baud"},
        HostileCase{"while_busy_unknown", {"--while-busy", "ignore"}, nullptr, 2,
                    "--while-busy: 'ignore' is not queue or drop"},
        HostileCase{"while_busy_missing", {"--while-busy"}, nullptr, 2, "--while-busy"},
        HostileCase{"config_while_busy_unknown", {"--config", "{dir}/plc.json"}, R"({"line": {"while_busy": "Drop"}})",
                    2, "line.while_busy: 'Drop' is not queue or drop"},
        HostileCase{"stop_in_turnaround",
                    {"--paced", "--baud", "50", "--bits-per-char", "12", "--turnaround-ms", "10000"}, nullptr, 0,
                    "1 frames", S::kNone, T::kStopWhileAnswering},
        HostileCase{"stop_in_slow_pacing", {"--paced", "--baud", "50", "--bits-per-char", "12", "--fault", "overlong"},
                    nullptr, 0, "1 frames", S::kNone, T::kStopWhileAnswering},
        HostileCase{"stop_in_late", {"--fault", "late:ms=3600000"}, nullptr, 0, "1 frames", S::kNone,
                    T::kStopWhileAnswering},
        HostileCase{"stop_in_resume", {"--fault", "resume:ms=3600000"}, nullptr, 0, "1 frames", S::kNone,
                    T::kStopWhileAnswering},
        HostileCase{"stop_in_dribble", {"--fault", "dribble:ms=3600000"}, nullptr, 0, "1 frames", S::kNone,
                    T::kStopWhileAnswering},
        HostileCase{"stop_in_hangup", {"--fault", "hangup:ms=3600000"}, nullptr, 0, "1 hangups", S::kNone,
                    T::kStopWhileAnswering},
        // Devices: not a terminal, or one that reads end of file.
        HostileCase{"device_dev_null", {"--device", "/dev/null"}, nullptr, 1, "not a terminal device"},
        HostileCase{"device_hangup", {"--device", "/dev/null", "--fault", "hangup"}, nullptr, 2, "hangup faults need"},
        HostileCase{"device_end_of_file", {"--device", "{pty}"}, nullptr, 1, "reads end of file", S::kDevicePty,
                    T::kCloseDevice},
        // Fault rules and configurations: refused, the option or key named.
        HostileCase{"seed_negative", {"--seed", "-1"}, nullptr, 2, "--seed"},
        HostileCase{"fault_p_nan", {"--fault", "er:p=nan"}, nullptr, 2, "--fault er:p=nan: p must be"},
        HostileCase{"fault_every_negative", {"--fault", "er:every=-1"}, nullptr, 2, "--fault er:every=-1: every must"},
        HostileCase{"fault_ms_overflow", {"--fault", "delay:ms=99999999999"}, nullptr, 2, "ms must be a whole number"},
        HostileCase{"fault_ms_fraction", {"--fault", "delay:ms=1.5"}, nullptr, 2, "ms must be a whole number"},
        HostileCase{"config_unknown_key", {"--config", "{dir}/plc.json"}, R"({"valuez": {"005C": 1}})", 2,
                    "valuez: unknown key"},
        HostileCase{"config_misspelt_key", {"--config", "{dir}/plc.json"},
                    R"({"faults": [{"kind": "er"}, {"kind": "checksum", "probabilty": 0.5}]})", 2,
                    "faults[1].probabilty: unknown key"},
        HostileCase{"config_every_negative", {"--config", "{dir}/plc.json"}, R"({"faults": [{"kind": "er", "every": -1}]})",
                    2, "faults[0].every"},
        HostileCase{"config_ms_overflow", {"--config", "{dir}/plc.json"},
                    R"({"faults": [{"kind": "delay", "ms": 99999999999}]})", 2, "faults[0].ms"},
        HostileCase{"config_ms_fraction", {"--config", "{dir}/plc.json"}, R"({"faults": [{"kind": "delay", "ms": 1.5}]})",
                    2, "faults[0].ms"},
        HostileCase{"config_seed_beyond_any_number", {"--config", "{dir}/plc.json"}, R"({"seed": 1e400})", 2,
                    "seed: 1e400 is out of range of any number"},
        HostileCase{"config_syntax", {"--config", "{dir}/plc.json"}, "{\n  \"seed\": 7,\n}", 2, "at line 3, column 1"},
        HostileCase{"config_endless", {"--config", "/dev/zero"}, nullptr, 2, "larger than"},
        // A trace into a named pipe that no one reads: refused at once, not waited on.
        HostileCase{"trace_to_a_pipe_no_one_reads", {"--trace", "{dir}/trace.fifo"}, nullptr, 2,
                    "trace.fifo: a named pipe with no reader; start its reader first", S::kTracePipe},
        HostileCase{"config_directory", {"--config", "{dir}/adir"}, nullptr, 2, "cannot read configuration"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Its link replaced by another's while it runs: the simulator's exit leaves it.
TEST(MoxsimLink, ExitRemovesOnlyItsOwnLink) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Moxsim sim({"--link", dir / "COM7"}, dir / "err");
    ASSERT_FALSE(sim.FirstLine().empty()) << sim.err();
    TestPty other;
    ASSERT_FALSE(other.path().empty());
    ASSERT_EQ(symlink(other.path().c_str(), (dir / "COM7.other").c_str()), 0);
    ASSERT_EQ(rename((dir / "COM7.other").c_str(), (dir / "COM7").c_str()), 0);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExit(), 0);
    EXPECT_EQ(ReadLink(dir / "COM7"), other.path());
}

// Until a file made now has a later change time than `path` (they are kept
// in coarse ticks, a few milliseconds): each try makes one; false after 5 s.
bool WaitUntilChangeTimeAfter(const std::string& path) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) return false;
    const std::string probe = path + ".probe";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        struct stat made {};
        const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const bool later = fd >= 0 && fstat(fd, &made) == 0 &&
                           (made.st_ctim.tv_sec > link.st_ctim.tv_sec ||
                            (made.st_ctim.tv_sec == link.st_ctim.tv_sec && made.st_ctim.tv_nsec > link.st_ctim.tv_nsec));
        if (fd >= 0) close(fd);
        unlink(probe.c_str());
        if (later) return true;
    }
    return false;
}

// A simulator killed with SIGKILL leaves its link. When another program is
// given the freed pty number before the next simulator starts, the link is
// still the dead simulator's (its pty is younger than it), and the next
// start takes it over. A pty linked on purpose, older than its link, is
// refused: the hostile table's link_to_another_programs_pty.
TEST(MoxsimLink, AKilledSimulatorsLinkIsTakenOverWhoeverGotItsNumber) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string freed;
    {
        Moxsim killed({"--link", dir / "COM7"}, dir / "killed.err");
        freed = killed.FirstLine();
        ASSERT_FALSE(freed.empty()) << killed.err();
        killed.Signal(SIGKILL);
        ASSERT_EQ(killed.WaitExit(), -1);
    }
    ASSERT_TRUE(WaitUntilChangeTimeAfter(dir / "COM7"));
    // Ptys until one is given the freed number (the kernel hands out the
    // lowest free one), unless a program elsewhere was first.
    std::vector<std::unique_ptr<TestPty>> others;
    while (others.size() < 16 && (others.empty() || others.back()->path() != freed)) {
        others.push_back(std::make_unique<TestPty>());
        ASSERT_FALSE(others.back()->path().empty());
    }
    Moxsim next({"--link", dir / "COM7"}, dir / "next.err");
    const std::string pty = next.FirstLine();
    ASSERT_FALSE(pty.empty()) << next.err();
    EXPECT_EQ(ReadLink(dir / "COM7"), pty);
    next.Signal(SIGTERM);
    EXPECT_EQ(next.WaitExit(), 0);
    EXPECT_NE(access((dir / "COM7").c_str(), F_OK), 0) << "the link outlived its simulator";
}

// -V and --version print what moxhost -V prints first, with moxsim's name.
TEST(MoxsimCli, VersionIsTheToolsVersion) {
    for (const char* flag : {"-V", "--version"}) {
        const auto run = kenelec::host::Run({MOXSIM_PATH, flag});
        EXPECT_EQ(run.status.code, 0) << flag;
        EXPECT_EQ(run.out, std::string("moxsim ") + KENELEC_VERSION + " (kenelec_mox tools)\n") << flag;
    }
}

// The help fits a terminal of 80 columns, shows an example, and says each
// option's value in its own words, not the parser's.
TEST(MoxsimCli, HelpFitsEightyColumnsWithAnExample) {
    const auto run = kenelec::host::Run({MOXSIM_PATH, "--help"});
    EXPECT_EQ(run.status.code, 0);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(run.out.find("\nExample: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  moxsim --link /tmp/ports/COM7 "), std::string::npos) << run.out;
    for (const char* noise : {"UINT", "TEXT", "Excludes", "[50 - 115200]", "4611686018427387904"}) {
        EXPECT_EQ(run.out.find(noise), std::string::npos) << noise << " in\n" << run.out;
    }
    EXPECT_NE(run.out.find("--trace [FILE]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("moxsim does not wait for one"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace simtest
