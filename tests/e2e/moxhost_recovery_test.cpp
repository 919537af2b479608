// moxhost over time: many channels at once, a line that is lost and comes
// back, a port that appears late, and Ctrl-C once or twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "kenelec/line_timing.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct PollLines {
    std::vector<nlohmann::json> rows;
    std::vector<nlohmann::json> events;
};

PollLines Parse(const std::string& jsonl) {
    PollLines lines;
    for (const std::string& line : Lines(jsonl)) {
        auto record = nlohmann::json::parse(line);
        (record.contains("event") ? lines.events : lines.rows).push_back(std::move(record));
    }
    return lines;
}

// Started in the background with its rows in a file, so the test can watch
// them come.
class BackgroundPoll {
public:
    BackgroundPoll(const std::string& dir, const std::string& args) : out_path_(dir + "/poll.jsonl") {
        SpawnOptions options;
        options.output = Redirect::File(out_path_);
        options.errors = Redirect::File(dir + "/poll.err");
        std::string error;
        EXPECT_TRUE(process_.Start(Command(MOXHOST_PATH, args), options, &error)) << error;
    }
    size_t Rows() const { return Parse(Slurp(out_path_)).rows.size(); }
    bool WaitForRows(size_t count) {
        return WaitFor([&] { return Rows() >= count; }, 20s);
    }
    // Waits for a good read of `port` after the first `skip` rows.
    bool WaitForGoodRead(const std::string& port, size_t skip) {
        return WaitFor(
            [&] {
                const auto rows = Parse(Slurp(out_path_)).rows;
                for (size_t i = skip; i < rows.size(); ++i) {
                    if (rows[i]["port"] == port && rows[i]["result"] == "ok") return true;
                }
                return false;
            },
            20s);
    }
    // Ctrl-C, then the exit code.
    int Stop() {
        process_.Signal(SIGINT);
        return process_.Wait().code;
    }
    PollLines Result() const { return Parse(Slurp(out_path_)); }

private:
    std::string out_path_;
    Process process_;
};

// Sixteen channels, one thread each, against sixteen simulated PLCs.
TEST(MultiChannel, SixteenChannelsPollWithoutErrors) {
    const Outcome run = RunProgram(
        Command(MOXHOST_PATH, "poll --simulate --sim-channels 16 1230 005C 012S --count 5 --interval 20 --quiet"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("--- 16 ports in total poll statistics ---\n240 requests sent, 240 succeeded, 0 failed"),
              std::string::npos)
        << run.err;
}

// The simulator dies mid-poll and comes back on the same name: reads fail
// with reports, never hang, and the reopens bring the channel back.
TEST(LineLoss, PollRecoversAfterTheSimulatorReturns) {
    PortDir dir;
    auto sim = std::make_unique<SimProcess>(dir.path(), "PLC", "");
    ASSERT_TRUE(sim->ready());
    BackgroundPoll poll(dir.path(), "poll PLC 005C --interval 50 --timeout-ms 50 --reopen-after 2 -f jsonl");
    ASSERT_TRUE(poll.WaitForRows(3)) << "no reads before the line loss";
    sim->Kill();
    const size_t rows_at_loss = poll.Rows();
    ASSERT_TRUE(poll.WaitForRows(rows_at_loss + 4)) << "no reads while the line was lost";
    const size_t rows_while_lost = poll.Rows();
    sim = std::make_unique<SimProcess>(dir.path(), "PLC", "");
    ASSERT_TRUE(sim->ready());
    EXPECT_TRUE(poll.WaitForGoodRead("PLC", rows_while_lost)) << "polling did not resume";
    EXPECT_EQ(poll.Stop(), 1) << "some reads failed";

    const PollLines result = poll.Result();
    int failed = 0;
    for (const auto& row : result.rows) {
        if (row["result"] == "failed") {
            ++failed;
            EXPECT_EQ(row["reports"].size(), 5u) << row;
        }
        EXPECT_LT(row["latency_ms"].get<double>(), 5 * 41 * 50 + 500.0) << row;
    }
    EXPECT_GT(failed, 0);
    ASSERT_FALSE(result.events.empty());
    EXPECT_EQ(result.events.back()["event"], "reopen");
    EXPECT_EQ(result.events.back()["result"], "ok") << "the last reopen brought the port back";
}

// A port that is absent at the start is tried again by the reopen rule, and
// does not keep the other ports from being polled.
TEST(LineLoss, AbsentPortIsOpenedWhenItAppears) {
    PortDir dir;
    SimProcess present(dir.path(), "HERE", "");
    ASSERT_TRUE(present.ready());
    BackgroundPoll poll(dir.path(), "poll HERE,LATE 005C --interval 50 --reopen-after 2 -f jsonl");
    ASSERT_TRUE(poll.WaitForRows(4));
    SimProcess late(dir.path(), "LATE", "");
    ASSERT_TRUE(late.ready());
    EXPECT_TRUE(poll.WaitForGoodRead("LATE", 0)) << "the late port was never opened";
    EXPECT_EQ(poll.Stop(), 1) << "the reads before LATE appeared failed";

    const PollLines result = poll.Result();
    for (const auto& row : result.rows) {
        if (row["port"] == "HERE") {
            EXPECT_EQ(row["result"], "ok") << row;
        }
    }
    ASSERT_GE(result.events.size(), 2u);
    EXPECT_EQ(result.events.front()["event"], "open");
    EXPECT_EQ(result.events.front()["result"], "failed");
    EXPECT_EQ(result.events.front()["why"], "no such device");
    EXPECT_EQ(result.events.back()["event"], "open");
    EXPECT_EQ(result.events.back()["result"], "ok");
}

// Ctrl-C ends an endless poll with its summary, and the port is free after.
TEST(Interrupt, OnceFinishesTheReadAndSummarises) {
    PortDir dir;
    SimProcess sim(dir.path(), "PLC", "");
    ASSERT_TRUE(sim.ready());
    Process poll;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll PLC 005C --interval 50"), {}, &error)) << error;
    // Interrupted once it is polling: its first row is out.
    ASSERT_TRUE(poll.Collect([](const Process& p) { return Lines(p.out()).size() >= 2; })) << poll.err();
    poll.Signal(SIGINT);
    const auto status = poll.Wait();
    ASSERT_EQ(status.code, 0) << "moxhost did not stop on SIGINT: " << poll.err();
    // How long a silent PLC could hold the read: the driver's own bound for 9600 7E1 and 1000 ms.
    char notice[80];
    std::snprintf(notice, sizeof notice, "moxhost: stopping after the current read (up to %.1f s",
                  kenelec::line_timing::ReadBoundsFor(LineParams{9600, 7, 0, 2}, 1000).silent_ms / 1000.0);
    EXPECT_NE(poll.err().find(notice), std::string::npos) << notice << "\n" << poll.err();
    EXPECT_NE(poll.err().find("--- PLC poll statistics ---"), std::string::npos) << poll.err();
    EXPECT_NE(poll.err().find(" 0 failed"), std::string::npos) << poll.err();
    EXPECT_EQ(RunProgram(Command(MOXHOST_PATH, "read PLC 005C")).exit_code, 0);
}

// A second Ctrl-C does not wait for a silent PLC: moxhost ends at once with
// the summary so far and leaves no simulator directory behind.
TEST(Interrupt, TwiceStopsAtOnce) {
    PortDir dir;
    const std::string temp = dir.path() + "/tmp";
    std::filesystem::create_directory(temp);
    std::ofstream(dir.path() + "/silent.json") << R"({"faults": [{"kind": "silence", "every": 1}]})";
    Terminal terminal;
    SpawnOptions options;
    options.environment = {"TMPDIR=" + temp};
    options.errors = Redirect::File(terminal.path());
    Process poll;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll --simulate " + dir.path() + "/silent.json 005C -t 3000"),
                           options, &error))
        << error;
    terminal.LetGo();
    const auto seen = [&terminal](const char* text) {
        return terminal.ReadUntil([text](const std::string& screen) { return screen.find(text) != std::string::npos; },
                                  20s);
    };
    // A read is under way once its first attempt has failed; 12 s of it are left.
    ASSERT_TRUE(seen("attempt 2 of 5")) << terminal.screen();
    poll.Signal(SIGINT);
    ASSERT_TRUE(seen("Ctrl-C again")) << terminal.screen();
    const auto start = Clock::now();
    poll.Signal(SIGINT);
    terminal.ReadUntil([](const std::string&) { return false; }, 20s);
    const auto status = poll.Wait();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(status.code, 130) << terminal.screen();
    // The read on the wire counts as sent, neither good nor failed.
    EXPECT_NE(terminal.screen().find("--- SIM1 poll statistics ---\r\n1 request sent, 0 succeeded, 0 failed, 0.0% "
                                     "failure, 1 cut short, time "),
              std::string::npos)
        << terminal.screen();
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the simulator's directory was left behind";
}

}  // namespace
}  // namespace e2e
