// moxsim --trace from the outside: requests sent on its paced line, and
// what its trace says it received, planned, sent and when, with the fault
// of each answer, pauses and hangups.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host/support/spawn.h"
#include "tests/e2e/sim_harness.h"

namespace simtest {
namespace {

using kenelec::host::Process;
using kenelec::host::Redirect;
using kenelec::host::SpawnOptions;

// moxsim started with `args`; standard error in <dir>/err.
class TracedSim {
public:
    // Starts moxsim with standard output piped and standard error in the file, under a 60 s
    // deadline; failures are recorded with EXPECT so the test itself checks pty() before it goes
    // on.
    TracedSim(const TempDir& dir, const std::vector<std::string>& args) : err_path_(dir / "err") {
        SpawnOptions options;
        options.output = Redirect::Pipe();
        options.errors = Redirect::File(err_path_);
        options.deadline = std::chrono::seconds(60);
        std::vector<std::string> argv{MOXSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        EXPECT_TRUE(process_.Start(argv, options, &error)) << error;
        // The first line moxsim writes is taken as its pty path; if no line comes, pty_ stays
        // empty and the failure shows standard error.
        EXPECT_TRUE(process_.NextOutputLine(&pty_)) << Slurp(err_path_);
    }
    const std::string& pty() const { return pty_; }
    std::string err() const { return Slurp(err_path_); }
    // Stops with SIGTERM only, then waits; the tests expect the exit code to be 0.
    int Stop() {
        process_.Signal(SIGTERM);
        return process_.Wait().code;
    }

private:
    std::string err_path_;
    Process process_;
    std::string pty_;
};

// A parsed trace line: the time from its start, and the text from column 14 on.
struct TraceLine {
    double seconds;
    std::string event;  // after the time
};

std::vector<TraceLine> TraceLines(const std::string& text) {
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A timed line has a space at index 12 and its event from index 14, so shorter lines, or
        // lines with something else at index 12, are dropped.
        if (line.size() < 14 || line[12] != ' ') continue;  // the header, the counters
        // strtod reads the leading number and skips any padding spaces before it.
        lines.push_back({std::strtod(line.c_str(), nullptr), line.substr(14)});
    }
    return lines;
}

// The first line at or after `from` that starts with `start`; lines.size() when none.
size_t Find(const std::vector<TraceLine>& lines, const std::string& start, size_t from) {
    while (from < lines.size() && lines[from].event.rfind(start, 0) != 0) ++from;
    return from;
}

// Turns the parsed lines back into text, so a failed assertion shows the whole trace.
std::string Dump(const std::vector<TraceLine>& lines) {
    std::string text;
    for (const TraceLine& line : lines) text += std::to_string(line.seconds) + "  " + line.event + "\n";
    return text;
}

// At 1200 baud, paced: 005C gets a checksum fault once, and 012S gets a 300 ms pause once.
TEST(MoxsimTrace, EachRequestItsAnswerAndWhenEachPartWentOut) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir / "values.json") << R"({"values": {"005C": 4242, "012S": -2}})";
    TracedSim sim(dir, {"--config", dir / "values.json", "--paced", "--baud", "1200", "--fault",
                        "checksum:addr=005C:times=1", "--fault", "resume:ms=300:addr=012S:times=1", "--trace",
                        dir / "trace.txt"});
    ASSERT_FALSE(sim.pty().empty());
    RawPort port(sim.pty());
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.Write(Frame("005C")));
    // Each Read count is the length of the expected answer, so the read stops as soon as the whole
    // answer has come.
    EXPECT_EQ(Bytes(port.Read(8)), "4242,F9\r");
    ASSERT_TRUE(port.Write(Frame("012S")));
    EXPECT_EQ(Bytes(port.Read(6)), "-2,8B\r");
    // XX is not a hex checksum, so the frame is bad and the answer is an ER.
    ASSERT_TRUE(port.Write(">005CXX\r"));
    EXPECT_EQ(Bytes(port.Read(5)), "ER97\r");
    // The trace is read only after moxsim has exited.
    EXPECT_EQ(sim.Stop(), 0) << sim.err();

    const auto lines = TraceLines(Slurp(dir / "trace.txt"));
    const std::vector<std::string> in_order = {
        "<< \">005CD8\\r\"  3E 30 30 35 43 44 38 0D",
        "request 005C: fault checksum: 8 bytes  \"4242,F9\\r\"  34 32 34 32 2C 46 39 0D",
        ">> \"4242,F9\\r\"  34 32 34 32 2C 46 39 0D  8 bytes, the first at ",
        "<< \">012SE6\\r\"",
        "request 012S: fault resume: 6 bytes, a pause of 300 ms after 3 bytes  \"-2,8B\\r\"",
        ">> \"-2,\"  2D 32 2C  3 bytes",
        ".. pause 300 ms",
        ">> \"8B\\r\"  38 42 0D  3 bytes",
        "<< \">005CXX\\r\"",
        "bad frame: answer ER  \"ER97\\r\"",
        ">> \"ER97\\r\"",
    };
    // at[i] is where in_order[i] matched; each search starts one past the previous match, so the
    // entries must appear in this order and no line counts twice.
    std::vector<size_t> at;
    for (const std::string& start : in_order) {
        at.push_back(Find(lines, start, at.empty() ? 0 : at.back() + 1));
        ASSERT_LT(at.back(), lines.size()) << "missing, or out of order: " << start << "\n" << Dump(lines);
    }
    // Times must never go back; at[6] is the pause and at[7] is the rest of the 012S answer.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].seconds, lines[i - 1].seconds) << Dump(lines);
    // The rest of the resumed answer went out after the pause, not before.
    EXPECT_GE(lines[at[7]].seconds - lines[at[6]].seconds, 0.300) << Dump(lines);
}

// Without a file the trace goes to standard error; a hangup shows the line
// going down and coming back.
TEST(MoxsimTrace, HangupOnStandardError) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // With --trace and no path the trace goes to standard error; the line drops once, for 100 ms.
    TracedSim sim(dir, {"--fault", "hangup:ms=100:times=1", "--trace"});
    ASSERT_FALSE(sim.pty().empty());
    {
        RawPort port(sim.pty());
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.Write(Frame("005C")));
        // Polls standard error for up to 10 s until the line is back up; the port closes when the
        // block ends, before Stop.
        EXPECT_TRUE(kenelec::host::WaitFor([&] { return sim.err().find("-- line back on /dev/") != std::string::npos; },
                                           std::chrono::seconds(10)))
            << sim.err();
    }
    EXPECT_EQ(sim.Stop(), 0);
    const auto lines = TraceLines(sim.err());
    size_t at = 0;
    for (const std::string start : {"<< \">005CD8\\r\"", "request 005C: fault hangup: no answer, the line drops",
                                    "-- hangup: the line is down for 100 ms", "-- line back on /dev/"}) {
        // The search starts at the previous match, not after it; the four prefixes differ, so one
        // line cannot satisfy two of them.
        at = Find(lines, start, at);
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << start << "\n" << sim.err();
    }
}

// The parent directory does not exist, so the trace file cannot be created.
TEST(MoxsimTrace, AFileThatCannotBeWrittenIsRefused) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "missing/trace.txt";
    const auto run = kenelec::host::Run({MOXSIM_PATH, "--trace", path});
    // moxsim exits with 2 and names the path together with the system's error text.
    EXPECT_EQ(run.status.code, 2);
    EXPECT_NE(run.err.find("--trace " + path + ": No such file or directory"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace simtest
