// moxhost against hostile command lines and surroundings: every case ends
// with a clear message and a documented exit code, never a crash, never a
// port left held, never a directory left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

// How a case is set up around the moxhost command, or how it is ended.
enum class Setup {
    kPlain,
    kOwnTerminal,        // TTY links to moxhost's own controlling terminal
    kStdoutFull,         // standard output is /dev/full
    kReaderLeaves,       // standard output is a pipe closed after the first rows
    kHangUpAfterFirstRow,
    kInterruptOnceStarted,  // Ctrl-C once the settings are told: the read under way finishes
    kAbsurdSimConfig,    // {DIR}/sim.json holds pacing no line can have
    // moxhost runs as nobody, BUSY's device owned by root:root with mode 0600,
    // or by root:dialout with mode 0660.
    kDeviceOfRootAlone,
    kDeviceOfDialout,
};

struct HostileCase {
    const char* name;
    const char* args;  // after "moxhost"; {DIR} is the private directory
    Setup setup;
    int exit_code;
    const char* text;  // expected on standard error (or output)
    void (*also)(const Outcome&) = nullptr;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.args; }

// Every standard output line is JSON, whatever bytes the arguments held.
void OutputIsValidJson(const Outcome& run) {
    const auto lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line;
        EXPECT_EQ(record["port"], "\xEF\xBF\xBD") << "the byte 0xFF shows as U+FFFD";
    }
}

// A reader that went away is no error to shout about.
void EndsQuietly(const Outcome& run) {
    EXPECT_EQ(run.err.find("cannot write"), std::string::npos) << run.err;
}

// The holder of the port is named: here, this test, which holds HELD.
void HeldByThisTest(const Outcome& run) {
    const std::string holder = "held by another process (PID " + std::to_string(getpid());
    EXPECT_NE(run.err.find(holder), std::string::npos) << run.err;
}

// One port that does not open stops no other port.
void OthersPolledOn(const Outcome& run) {
    size_t busy_ok = 0, held_closed = 0;
    for (const std::string& line : Lines(run.out)) {
        busy_ok += line.find(" BUSY ") != std::string::npos && line.find(" ok ") != std::string::npos;
        held_closed += line.find(" HELD ") != std::string::npos && line.find(" closed") != std::string::npos;
    }
    EXPECT_EQ(busy_ok, 2u) << run.out;
    EXPECT_EQ(held_closed, 2u) << run.out;
    EXPECT_NE(run.err.find("HELD: tried to open after 1 failed read: cannot open port 'HELD'"), std::string::npos)
        << run.err;
}

// HELD, named by its path, beside BUSY named by its name: the rows show the
// path as given, and the name still reaches its own device.
void DevicePathBesideAName(const Outcome& run) {
    size_t busy_ok = 0, held_closed = 0;
    for (const std::string& line : Lines(run.out)) {
        busy_ok += line.find(" BUSY ") != std::string::npos && line.find(" ok ") != std::string::npos;
        held_closed += line.find("/HELD ") != std::string::npos && line.find(" closed") != std::string::npos;
    }
    EXPECT_EQ(busy_ok, 2u) << run.out;
    EXPECT_EQ(held_closed, 2u) << run.out;
    HeldByThisTest(run);
}

// The plant's channel named by its path is read, its rows show the path.
void PlantPathRead(const Outcome& run) {
    size_t path_ok = 0;
    for (const std::string& line : Lines(run.out)) path_ok += line.find("/BUSY,005C,a,ok,") != std::string::npos;
    EXPECT_EQ(path_ok, 2u) << run.out;
    HeldByThisTest(run);
}

// A port that never opened sent nothing: its block says so, with no rate.
void NeverOpenedSaysSo(const Outcome& run) {
    const std::string title = "--- NOSUCH poll statistics ---\n";
    const size_t block = run.err.find(title);
    ASSERT_NE(block, std::string::npos) << run.err;
    const std::string text = run.err.substr(block, run.err.find("\n---", block + title.size()) - block);
    EXPECT_NE(text.find("\nno request sent: the port never opened (3 reads found it closed), time "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("reads/s"), std::string::npos) << text;
    EXPECT_NE(run.err.find("--- 2 ports in total poll statistics ---\n3 requests sent, 3 succeeded, 0 failed, "
                           "0.0% failure, 3 reads with the port closed, time "),
              std::string::npos)
        << run.err;
}

// With --simulate the user named no port: no message may blame one.
void NoSimulatedPortBlamed(const Outcome& run) {
    EXPECT_EQ(run.err.find("SIM1"), std::string::npos) << run.err;
}

// After three failed reads the port reopens while the PLC is still there,
// and keeps its own read time-out (not the 1000 ms of a bare reopen).
void ReopenedWithItsTimeOut(const Outcome& run) {
    EXPECT_NE(run.err.find("1 reopen"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("failed reopen"), std::string::npos) << run.err;
    std::vector<nlohmann::json> rows, events;
    for (const std::string& line : Lines(run.out)) {
        auto record = nlohmann::json::parse(line);
        (record.contains("event") ? events : rows).push_back(record);
    }
    ASSERT_EQ(rows.size(), 6u) << run.out;
    // With 1000 ms a byte, each failed read after the reopen would take ten seconds (five
    // attempts, each waiting two time-outs); with its own 50 ms, about half a second. The
    // bound between leaves a loaded machine room. (The good one may be held for the
    // written-off answers up to the capped horizon, 1000 ms.)
    for (const auto& row : rows) {
        if (row["result"] == "failed") {
            EXPECT_LT(row["latency_ms"].get<double>(), 4000.0) << row;
        }
    }
    EXPECT_EQ(rows.back()["result"], "ok") << "the PLC answers again";
    ASSERT_EQ(events.size(), 1u) << run.out;
    EXPECT_EQ(events[0]["event"], "reopen");
    EXPECT_EQ(events[0]["result"], "ok");
    EXPECT_EQ(events[0]["after_failed_reads"], 3);
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        temp_ = dir_.path() + "/tmp";
        std::filesystem::create_directory(temp_);
        busy_ = std::make_unique<SimProcess>(dir_.path(), "BUSY", "");
        held_ = std::make_unique<SimProcess>(dir_.path(), "HELD", "");
        // Silent for five reads, then answering.
        flaky_ = std::make_unique<SimProcess>(dir_.path(), "FLAKY", "--fault silence:times=25");
        ASSERT_TRUE(busy_->ready() && held_->ready() && flaky_->ready());
        // Another holder of HELD, as a second program using the port would be.
        holder_ = open((dir_.path() + "/HELD").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder_, 0);
        ASSERT_EQ(flock(holder_, LOCK_EX | LOCK_NB), 0);
        // A port name that is not UTF-8, for a port that works.
        ASSERT_EQ(symlink((dir_.path() + "/BUSY").c_str(), (dir_.path() + "/\xff").c_str()), 0);
        std::ofstream(dir_.path() + "/FILE") << "not a serial device";
        // A channel named by its device's path, another by its name.
        std::ofstream(dir_.path() + "/plant.json") << R"({"channels": [
            {"port": ")" + dir_.path() + R"(/BUSY", "points": [{"name": "a", "address": "005C", "interval_ms": 10}]},
            {"port": "HELD", "points": [{"name": "b", "address": "005C", "interval_ms": 10}]}]})";
    }
    void TearDown() override {
        if (holder_ >= 0) close(holder_);
    }

    std::vector<std::string> Args(const std::string& args) const {
        std::string text = args;
        for (size_t at; (at = text.find("{DIR}")) != std::string::npos;) text.replace(at, 5, dir_.path());
        return Command(MOXHOST_PATH, text);
    }

    SpawnOptions Options() const {
        SpawnOptions options;
        options.environment = {"TMPDIR=" + temp_};
        options.deadline = 30s;
        return options;
    }

    Outcome Run(const HostileCase& c);
    Outcome RunOnOwnTerminal(const HostileCase& c);
    Outcome RunUntilFirstRows(const HostileCase& c, int signal);
    Outcome RunInterrupted(const HostileCase& c);
    Outcome RunAsNobody(const HostileCase& c, gid_t group, mode_t mode);

    PortDir dir_;
    std::string temp_;
    std::unique_ptr<SimProcess> busy_, held_, flaky_;
    int holder_ = -1;
};

Outcome HostileInput::RunOnOwnTerminal(const HostileCase& c) {
    int master = -1, slave = -1;
    termios raw_before{};
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave);
    EXPECT_EQ(symlink(terminal.c_str(), (dir_.path() + "/TTY").c_str()), 0);
    tcgetattr(slave, &raw_before);
    SpawnOptions options = Options();
    options.terminal = terminal;
    const Outcome run = RunProgram(Args(c.args), options);
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_cflag, raw_before.c_cflag) << "the terminal's settings were changed";
    EXPECT_EQ(after.c_lflag, raw_before.c_lflag) << "the terminal's settings were changed";
    close(slave);
    close(master);
    return run;
}

// Runs until the first rows are out, then ends it: by a signal, or by
// closing the pipe that standard output goes to (signal 0).
Outcome HostileInput::RunUntilFirstRows(const HostileCase& c, int signal) {
    Process process;
    std::string error;
    EXPECT_TRUE(process.Start(Args(c.args), Options(), &error)) << error;
    EXPECT_TRUE(process.Collect([](const Process& p) { return Lines(p.out()).size() >= 3; })) << process.err();
    if (signal != 0) {
        process.Signal(signal);
    } else {
        process.CloseOutputPipe();
    }
    const auto status = process.Wait();
    return {status.code, process.out(), process.err()};
}

Outcome HostileInput::RunInterrupted(const HostileCase& c) {
    Process process;
    std::string error;
    EXPECT_TRUE(process.Start(Args(c.args), Options(), &error)) << error;
    EXPECT_TRUE(process.Collect([](const Process& p) { return p.err().find("one read takes") != std::string::npos; }));
    process.Signal(SIGINT);
    const auto status = process.Wait();
    return {status.code, process.out(), process.err()};
}

// BUSY's device handed to root and `group` with `mode`; moxhost run as
// nobody without groups, the directory passable for it.
Outcome HostileInput::RunAsNobody(const HostileCase& c, gid_t group, mode_t mode) {
    const std::string device = std::filesystem::read_symlink(dir_.path() + "/BUSY").string();
    EXPECT_EQ(chown(device.c_str(), 0, group), 0) << device;
    EXPECT_EQ(chmod(device.c_str(), mode), 0) << device;
    EXPECT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    EXPECT_EQ(chmod(temp_.c_str(), 0777), 0);
    SpawnOptions options = Options();
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return RunProgram(Args(c.args), options);
}

Outcome HostileInput::Run(const HostileCase& c) {
    SpawnOptions options = Options();
    switch (c.setup) {
        case Setup::kOwnTerminal:
            return RunOnOwnTerminal(c);
        case Setup::kReaderLeaves:
            return RunUntilFirstRows(c, 0);
        case Setup::kHangUpAfterFirstRow:
            return RunUntilFirstRows(c, SIGHUP);
        case Setup::kInterruptOnceStarted:
            return RunInterrupted(c);
        case Setup::kDeviceOfRootAlone:
            return RunAsNobody(c, 0, 0600);
        case Setup::kDeviceOfDialout:
            return RunAsNobody(c, getgrnam("dialout")->gr_gid, 0660);
        case Setup::kStdoutFull:
            options.output = Redirect::File("/dev/full");
            break;
        case Setup::kAbsurdSimConfig:
        case Setup::kPlain:
            break;
    }
    return RunProgram(Args(c.args), options);
}

// The simulator refuses absurd pacing itself; moxhost shows its reason and
// stops at once instead of waiting out the pacing.
bool SimulatorRefuses(const std::string& config, std::string* reason) {
    SpawnOptions options;
    options.deadline = 3s;  // a simulator that accepts the configuration serves until killed
    const Outcome run = RunProgram({MOXSIM_PATH, "--config", config}, options);
    *reason = run.err.substr(0, run.err.find('\n'));
    const std::string prefix = "moxsim: ";
    if (reason->rfind(prefix, 0) == 0) reason->erase(0, prefix.size());
    return run.exit_code == 2;
}

TEST_P(HostileInput, ClearErrorNoCrashNothingLeftBehind) {
    const HostileCase& c = GetParam();
    std::string expected = c.text;
    for (size_t at; (at = expected.find("{DIR}")) != std::string::npos;) expected.replace(at, 5, dir_.path());
    const bool as_nobody = c.setup == Setup::kDeviceOfRootAlone || c.setup == Setup::kDeviceOfDialout;
    if (as_nobody && (geteuid() != 0 || getgrnam("dialout") == nullptr)) {
        GTEST_SKIP() << "runs moxhost as nobody: needs root, and the group dialout";
    }
    if (c.setup == Setup::kAbsurdSimConfig) {
        std::ofstream(dir_.path() + "/sim.json") << R"({"line": {"paced": true, "baud": 1, "turnaround_ms": 4000000000}})";
        if (!SimulatorRefuses(dir_.path() + "/sim.json", &expected)) {
            GTEST_SKIP() << "this simulator build accepts the absurd pacing; nothing for moxhost to show yet";
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Run(c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.err;
    EXPECT_NE((run.out + run.err).find(expected), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_LT(seconds, 20.0) << "moxhost took its time to end";
    EXPECT_TRUE(std::filesystem::is_empty(temp_)) << "moxhost left its directory in TMPDIR";
    if (c.also != nullptr) c.also(run);
    // The free port is free again afterwards.
    EXPECT_EQ(RunProgram(Command(MOXHOST_PATH, "read BUSY 005C")).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, HostileInput,
    ::testing::Values(
        HostileCase{"BadAddress", "read BUSY 123X", Setup::kPlain, 2, "'123X' is not a PLC address: the fourth place"},
        HostileCase{"BadAddressInPoll", "poll BUSY 1230 99999 --count 1", Setup::kPlain, 2,
                    "'99999' is not a PLC address: too long"},
        HostileCase{"DevicePath", "read {DIR}/BUSY 005C", Setup::kPlain, 0, "{DIR}/BUSY 005C: ok"},
        HostileCase{"DevicePathAmongNames", "poll {DIR}/HELD,BUSY 005C --count 2 -i 0 --reopen-after 1",
                    Setup::kPlain, 1, "cannot open port '{DIR}/HELD' ({DIR}/HELD): held by another process",
                    DevicePathBesideAName},
        HostileCase{"AbsentDevicePath", "read {DIR}/serial/by-id/usb-NOSUCH-if00-port0 005C", Setup::kPlain, 2,
                    "cannot open port '{DIR}/serial/by-id/usb-NOSUCH-if00-port0' "
                    "({DIR}/serial/by-id/usb-NOSUCH-if00-port0): no such device"},
        HostileCase{"DevicePathInPlant", "poll --plant {DIR}/plant.json --count 2 -f csv", Setup::kPlain, 1,
                    "cannot open port 'HELD' ({DIR}/HELD): held by another process", PlantPathRead},
        HostileCase{"AbsentPort", "read NOSUCH 1230", Setup::kPlain, 2, "cannot open port 'NOSUCH' ({DIR}/NOSUCH): no such device"},
        HostileCase{"AbsentPortKeepsTheInterval", "poll BUSY,NOSUCH 005C --count 3 -i 100 -t 60000", Setup::kPlain,
                    1, "cannot open port 'NOSUCH'", NeverOpenedSaysSo},
        HostileCase{"DeviceOfRootAlone", "read BUSY 005C", Setup::kDeviceOfRootAlone, 2,
                    "permission denied (the device is root:root, mode 0600: its group has no access. A udev rule can "
                    "give it to the serial group: GROUP=\"dialout\", MODE=\"0660\""},
        HostileCase{"DeviceOfDialout", "read BUSY 005C", Setup::kDeviceOfDialout, 2,
                    "permission denied (the device belongs to group dialout: add the user to it, usermod -aG dialout "
                    "nobody, and log in again)"},
        HostileCase{"HeldPort", "read HELD 1230", Setup::kPlain, 2, "cannot open port 'HELD'", HeldByThisTest},
        HostileCase{"NotASerialDevice", "read FILE 1230", Setup::kPlain, 2, "not a serial device (a regular file)"},
        HostileCase{"HeldPortAmongOthers", "poll BUSY,HELD 1230 --count 2 -i 0 --reopen-after 1", Setup::kPlain, 1,
                    "cannot open port 'HELD'", OthersPolledOn},
        HostileCase{"HeldPortWithoutReopens", "poll BUSY,HELD 1230 --count 1 --reopen-after 0", Setup::kPlain, 2,
                    "cannot open port 'HELD'"},
        HostileCase{"UnknownSpeed", "read BUSY 1230 --baud 14400", Setup::kPlain, 2,
                    "14400 baud is not a speed the serial ports here have; use one of 50 75 110"},
        HostileCase{"UnknownSpeedSimulated", "poll --simulate 1230 -c 1 --baud 28800", Setup::kPlain, 2,
                    "28800 baud is not a speed", NoSimulatedPortBlamed},
        HostileCase{"ZeroSpeed", "read BUSY 1230 --baud 0", Setup::kPlain, 2, "--baud"},
        HostileCase{"SpeedOver16Bits", "read BUSY 1230 --baud 115200", Setup::kPlain, 2,
                    "holds the speed in 16 bits"},
        HostileCase{"ImpossibleStopBits", "poll --simulate 1230 -c 1 -s 1.5", Setup::kPlain, 2,
                    "line settings refused: 1.5 stop bits go only with 5 data bits", NoSimulatedPortBlamed},
        HostileCase{"UnknownParity", "read BUSY 1230 --parity weird", Setup::kPlain, 2, "--parity"},
        HostileCase{"ParityInCapitals", "read BUSY 005C --parity EVEN", Setup::kPlain, 0, "7 data bits, even parity"},
        HostileCase{"ParityLetter", "read BUSY 005C -p E", Setup::kPlain, 0, "7 data bits, even parity"},
        HostileCase{"ParityCapitalised", "read BUSY 005C -p Odd", Setup::kPlain, 0, "7 data bits, odd parity"},
        HostileCase{"NoParityInCapitals", "read BUSY 005C -p NONE -d 8", Setup::kPlain, 0, "8 data bits, no parity"},
        HostileCase{"MarkParityInPoll", "poll BUSY 005C -c 1 -p Mark", Setup::kPlain, 0, "7 data bits, mark parity"},
        HostileCase{"NineDataBits", "read BUSY 1230 --data-bits 9", Setup::kPlain, 2, "--data-bits"},
        HostileCase{"NegativeCount", "poll BUSY 1230 --count -3", Setup::kPlain, 2, "--count: '-3'"},
        HostileCase{"NegativeInterval", "poll BUSY 1230 --interval -1", Setup::kPlain, 2, "--interval"},
        HostileCase{"NoAddress", "poll BUSY", Setup::kPlain, 2, "at least one ADDRESS"},
        HostileCase{"EmptyPortList", "poll , 1230", Setup::kPlain, 2, "empty port name"},
        HostileCase{"EmptyPortInList", "poll BUSY,,HELD 1230", Setup::kPlain, 2, "empty port name"},
        HostileCase{"PortNamedTwice", "poll BUSY,BUSY 1230", Setup::kPlain, 2, "named twice"},
        HostileCase{"NotJsonConfig", "poll --simulate /dev/null 1230 --count 1", Setup::kPlain, 2, "not valid JSON"},
        HostileCase{"MissingConfig", "poll --simulate {DIR}/plc.json 1230 --count 1", Setup::kPlain, 2,
                    "no such configuration file"},
        HostileCase{"SimChannelsAlone", "poll BUSY 1230 --sim-channels 2", Setup::kPlain, 2,
                    "--sim-channels requires --simulate"},
        HostileCase{"UnknownCommand", "frobnicate", Setup::kPlain, 2,
                    "no command 'frobnicate'; the commands are describe, check, read, poll"},
        HostileCase{"MistypedCommand", "pol BUSY 005C", Setup::kPlain, 2, "moxhost: no command 'pol'; did you mean poll?"},
        HostileCase{"SwappedLetters", "--trace wacth --plant {DIR}/plant.json", Setup::kPlain, 2,
                    "no command 'wacth'; did you mean watch?"},
        HostileCase{"MistypedHelpTopic", "help serv", Setup::kPlain, 2, "no command 'serv'; did you mean serve?"},
        HostileCase{"OnceAndCount", "poll BUSY 005C -1 -c 3", Setup::kPlain, 2, "--count excludes --once"},
        HostileCase{"NoCommand", "", Setup::kPlain, 2, "a command is needed"},
        HostileCase{"OwnTerminal", "read TTY 005C", Setup::kOwnTerminal, 2, "moxhost's own terminal"},
        HostileCase{"OwnTerminalInPoll", "poll BUSY,TTY 005C --count 1", Setup::kOwnTerminal, 2,
                    "moxhost's own terminal"},
        HostileCase{"NotUtf8PortName", "poll \xff 005C --format jsonl --count 2", Setup::kPlain, 0, "", OutputIsValidJson},
        HostileCase{"DiskFull", "poll --simulate 005C --count 3", Setup::kStdoutFull, 4, "No space left on device"},
        HostileCase{"DiskFullRead", "read BUSY 005C", Setup::kStdoutFull, 4, "No space left on device"},
        HostileCase{"ReaderLeaves", "poll --simulate 005C --interval 10", Setup::kReaderLeaves, 4,
                    "--- SIM1 poll statistics ---", EndsQuietly},
        HostileCase{"HangUp", "poll --simulate 005C --interval 10", Setup::kHangUpAfterFirstRow, 0,
                    "--- SIM1 poll statistics ---"},
        HostileCase{"InterruptedRead", "read FLAKY 005C -t 1000", Setup::kInterruptOnceStarted, 1,
                    "stopping after the current read"},
        HostileCase{"AbsurdPacing", "poll --simulate {DIR}/sim.json 005C --count 1", Setup::kAbsurdSimConfig, 2, ""},
        HostileCase{"ReopenWhilePresent",
                    "poll FLAKY 005C --count 6 --interval 0 --timeout-ms 50 --reopen-after 3 --format jsonl",
                    Setup::kPlain, 1, "FLAKY: reopened after 3 failed reads", ReopenedWithItsTimeOut}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
