// moxhost and moxsim as processes: the commands a commissioning engineer
// types, their output formats, and clear failures on bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

Outcome Host(const std::string& args, const SpawnOptions& options = {}) {
    return RunProgram(Command(MOXHOST_PATH, args), options);
}

TEST(Moxhost, DescribeShowsTheFramedBanner) {
    const Outcome run = Host("describe");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("version 70 (7.00)\nname KENELEC\nchannel size 36 bytes\n"), std::string::npos);
    EXPECT_NE(run.out.find(" ╔═══"), std::string::npos);
    EXPECT_NE(run.out.find("║              KENELEC: 7400 series ,HA Protocol            ║"), std::string::npos);
    const Outcome raw = Host("describe --raw");
    EXPECT_NE(raw.out.find("\n \xC9\xCD\xCD"), std::string::npos) << "code page 437 bytes unchanged";
}

TEST(Moxhost, MissingDriverIsAClearFailure) {
    const Outcome run = Host("--driver /nonexistent/libkenelec.so describe");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot load the driver"), std::string::npos) << run.err;
    const Outcome no_entry = Host(std::string("--driver ") + KORVEX_PATH + " describe");
    EXPECT_EQ(no_entry.exit_code, 1);
    EXPECT_NE(no_entry.err.find("no MoxMain export"), std::string::npos) << no_entry.err;
}

TEST(Moxhost, CheckDecodesAndRefuses) {
    const Outcome run = Host("check 1230 005C 012s");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"'1230'   group 123  type D  number 1230",
                                                        "'005C'   group   5  type C  number    5",
                                                        "'012s'   group  12  type S  number   12"}));
    const Outcome refused = Host("check 1230 1233");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.out.find("'1233'   refused"), std::string::npos);
    EXPECT_EQ(Host("check --bit 1230").exit_code, 0);
    EXPECT_EQ(Host("check --bit 123C").exit_code, 1);
}

// The README's main command, with a small count.
TEST(Moxhost, PollsTheEmbeddedSimulator) {
    const Outcome run = Host("poll --simulate 1230 005C 012S --count 2 --interval 50");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("6 requests sent, 6 succeeded, 0 failed, 0.0% failure"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("latency min/avg/max/p99 = "), std::string::npos);
}

TEST(Moxhost, CsvAndJsonLinesParse) {
    PortDir dir;
    const std::string config = dir.path() + "/plc.json";
    std::ofstream(config) << R"({"values": {"123D": [10, 20, 30], "005C": 77, "012S": -3}})";
    const Outcome csv = Host("poll --simulate " + config + " 1230 005C --count 2 --interval 10 --format csv");
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    const auto lines = Lines(csv.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "timestamp,port,address,type,result,value,word0,word1,word2,latency_ms,reports");
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 10) << lines[i];
        EXPECT_EQ(lines[i].size() > 24 && lines[i][10] == 'T' && lines[i][23] == 'Z', true) << lines[i];
    }
    EXPECT_NE(lines[1].find(",SIM1,1230,D,0,10/20/30,20,30,10,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",SIM1,005C,C,0,77,77,"), std::string::npos) << lines[2];
    EXPECT_NE(csv.err.find("4 requests sent"), std::string::npos) << "summary goes to stderr";

    const Outcome jsonl = Host("poll --simulate " + config + " 012S --count 3 --interval 10 --format jsonl");
    ASSERT_EQ(jsonl.exit_code, 0) << jsonl.err;
    const auto records = Lines(jsonl.out);
    ASSERT_EQ(records.size(), 3u);
    for (const std::string& line : records) {
        const auto record = nlohmann::json::parse(line);
        EXPECT_EQ(record["result"], 0);
        EXPECT_EQ(record["value"], 65533);
        EXPECT_EQ(record["words"], nlohmann::json::array({65533, 0, 0}));
        EXPECT_TRUE(record["reports"].empty());
        EXPECT_EQ(record["type"], "S");
    }
}

// A moxsim process on a named link, moxhost read and poll through it.
TEST(Moxsim, ServesReadsAndReportsFaults) {
    PortDir dir;
    SimProcess sim(dir.path(), "COM7", "--fault er:times=1 --fault missing:times=1:addr=123D");
    ASSERT_TRUE(sim.ready()) << sim.err();
    const Outcome read = Host("read COM7 005C --timeout-ms 300");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.out.find("report: [ZIZER] Received ER from PLC (rc=145)"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("COM7 005C: 6\n"), std::string::npos) << read.out;

    const Outcome poll = Host("poll COM7 1230 --count 1 --format jsonl --timeout-ms 300");
    EXPECT_EQ(poll.exit_code, 0) << poll.err;
    const auto record = nlohmann::json::parse(Lines(poll.out).at(0));
    EXPECT_EQ(record["reports"], nlohmann::json::array({"[ZIZER] Received malformed reply from PLC (rc=173)"}));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(sim.err().find("4 frames, 2 answered, 2 faulted"), std::string::npos) << sim.err();
}

TEST(Moxsim, SilentPlcFailsTheReadWithFiveReports) {
    PortDir dir;
    SimProcess sim(dir.path(), "PLC", "--fault silence");
    ASSERT_TRUE(sim.ready());
    const Outcome read = Host("read PLC 012S --timeout-ms 100");
    EXPECT_EQ(read.exit_code, 1);
    size_t reports = 0;
    for (const auto& line : Lines(read.out)) reports += line == "report: [ZIZER] Fail to Receive msg from PLC (rc=150)";
    EXPECT_EQ(reports, 5u) << read.out;
}

TEST(Moxsim, BadConfigurationsAreRefusedClearly) {
    PortDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"{", "not valid JSON"},
        {R"({"values": {"12D": 1}})", "is not three digits"},
        {R"({"values": {"123D": 5}})", "array of three numbers"},
        {R"({"values": {"005C": "x"}})", "must be an integer"},
        {R"({"faults": [{"kind": "melt"}]})", "unknown fault kind"},
        {R"({"faults": [{"kind": "er", "probability": 2}]})", "between 0 and 1"},
        {R"({"line": {"baud": 0}})", "line.baud"},
        {R"({"seed": "x"})", "wrong type"},
    };
    for (const auto& [text, error] : cases) {
        const std::string path = dir.path() + "/bad.json";
        std::ofstream(path) << text;
        const Outcome run = RunProgram({MOXSIM_PATH, "--config", path});
        EXPECT_EQ(run.exit_code, 2) << text;
        EXPECT_NE(run.err.find(error), std::string::npos) << text << " -> " << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
    const Outcome fault = RunProgram({MOXSIM_PATH, "--fault", "er:p=7"});
    EXPECT_EQ(fault.exit_code, 2);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Sixteen channels, one thread each, against sixteen simulated PLCs.
TEST(MultiChannel, SixteenChannelsPollWithoutErrors) {
    const Outcome run =
        Host("poll --simulate --sim-channels 16 1230 005C 012S --count 5 --interval 20 --quiet");
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("240 requests sent, 240 succeeded, 0 failed"), std::string::npos) << run.err;
}

// The simulator dies mid-poll and comes back on the same name: reads fail
// with reports, never hang, and --reopen-after brings the channel back.
TEST(LineLoss, PollRecoversAfterTheSimulatorReturns) {
    PortDir dir;
    auto sim = std::make_unique<SimProcess>(dir.path(), "PLC", "");
    ASSERT_TRUE(sim->ready());
    const std::string out_path = dir.path() + "/poll.jsonl";
    SpawnOptions options;
    options.output = Redirect::File(out_path);
    options.errors = Redirect::Null();
    Process poll;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll PLC 005C --count 60 --interval 50 --timeout-ms 50 "
                                                 "--reopen-after 2 --format jsonl"),
                           options, &error))
        << error;
    const auto rows = [&] { return Lines(Slurp(out_path)).size(); };
    ASSERT_TRUE(WaitFor([&] { return rows() >= 3; }, 10s)) << "no reads before the line loss";
    sim->Kill();
    const size_t rows_at_loss = rows();
    ASSERT_TRUE(WaitFor([&] { return rows() >= rows_at_loss + 3; }, 20s)) << "no reads while the line was lost";
    sim = std::make_unique<SimProcess>(dir.path(), "PLC", "");
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(poll.Wait().code, 1) << "some reads failed";

    const auto lines = Lines(Slurp(out_path));
    ASSERT_EQ(lines.size(), 60u) << "every round produced a read";
    int failed = 0;
    for (const std::string& line : lines) {
        const auto record = nlohmann::json::parse(line);
        if (record["result"] != 0) {
            ++failed;
            EXPECT_EQ(record["reports"].size(), 5u) << line;
        }
        EXPECT_LT(record["latency_ms"].get<double>(), 5 * 41 * 50 + 500.0) << line;
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(nlohmann::json::parse(lines.back())["result"], 0) << "polling did not resume";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Ctrl-C ends an endless poll with its summary, and the port is free after.
TEST(Moxhost, InterruptPrintsTheSummaryAndClosesThePort) {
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
    EXPECT_NE(poll.err().find("--- PLC poll statistics ---"), std::string::npos) << poll.err();
    EXPECT_NE(poll.err().find(" 0 failed"), std::string::npos) << poll.err();
    EXPECT_EQ(Host("read PLC 005C").exit_code, 0);
}

}  // namespace
}  // namespace e2e
