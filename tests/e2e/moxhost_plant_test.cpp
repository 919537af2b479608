// moxhost with a plant file, as a commissioning engineer runs it against
// simulated PLCs: poll --plant, serve read by mbpoll (a Modbus client nobody
// here wrote), and watch in a real terminal (tmux).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"
#include "tests/e2e/tmux.h"
#include "tests/support/mbpoll_output.h"

namespace e2e {
namespace {

// What the simulators answer: C and S one number, D three in reply order.
constexpr char kSimValues[] = R"({"values": {"005C": 4242, "012S": 215, "1230": [100000, 2, 3], "200S": 77}})";

std::string WriteFile(const PortDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Two channels with their own line settings: A (9600 7E1) with an S and a D
// point, B (19200 8N1) with a C and an S point.
std::string TwoChannelPlant(const PortDir& dir, const std::string& b_extra = "") {
    return WriteFile(dir, "plant.json", R"({"channels": [
  {"port": "A", "reopen_after": 1, "points": [
    {"name": "boiler_temperature", "address": "012S", "interval_ms": 50, "unit": "degC", "scale": 0.1},
    {"name": "burner_hours", "address": "1230", "interval_ms": 50}]},
  {"port": "B", "baud": 19200, "data_bits": 8, "parity": "none", "reopen_after": 1)" + b_extra + R"(, "points": [
    {"name": "pump_starts", "address": "005C", "interval_ms": 50},
    {"name": "tank_level", "address": "200S", "interval_ms": 50}]}]})");
}

std::vector<nlohmann::json> JsonRows(const std::string& text) {
    std::vector<nlohmann::json> rows;
    for (const std::string& line : Lines(text)) rows.push_back(nlohmann::json::parse(line));
    return rows;
}

// Milliseconds of an RFC 3339 time of day, "...T12:00:01.250Z".
long long MillisOfDay(const std::string& time) {
    const size_t t = time.find('T');
    return std::stoll(time.substr(t + 1, 2)) * 3600000 + std::stoll(time.substr(t + 4, 2)) * 60000 +
           std::stoll(time.substr(t + 7, 2)) * 1000 + std::stoll(time.substr(t + 10, 3));
}

class PlantTest : public ::testing::Test {
protected:
    void StartSims(const std::string& b_args = "", const std::string& a_args = "") {
        config_ = WriteFile(dir_, "plc.json", kSimValues);
        a_ = std::make_unique<SimProcess>(dir_.path(), "A", "--config " + config_ + " " + a_args);
        b_ = std::make_unique<SimProcess>(dir_.path(), "B", "--config " + config_ + " " + b_args);
        ASSERT_TRUE(a_->ready() && b_->ready());
    }

    PortDir dir_;
    std::string config_;
    std::unique_ptr<SimProcess> a_, b_;
};

TEST_F(PlantTest, PollRowsCarryThePointNameAndEachChannelItsOwnLine) {
    StartSims();
    const std::string plant = TwoChannelPlant(dir_);
    const Outcome run = RunProgram(Command(MOXHOST_PATH, "poll --plant " + plant + " -c 2 -f jsonl"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::map<std::string, std::pair<std::string, nlohmann::json>> expected = {
        {"boiler_temperature", {"012S", 215}},
        {"burner_hours", {"1230", {100000, 2, 3}}},
        {"pump_starts", {"005C", 4242}},
        {"tank_level", {"200S", 77}}};
    std::map<std::string, int> reads;
    for (const nlohmann::json& row : JsonRows(run.out)) {
        const auto& [address, value] = expected.at(row["point"]);
        EXPECT_EQ(row["address"], address);
        EXPECT_EQ(row["port"], address == "012S" || address == "1230" ? "A" : "B");
        EXPECT_EQ(row["value"], value) << row;
        ++reads[row["point"]];
    }
    EXPECT_EQ(reads, (std::map<std::string, int>{
                         {"boiler_temperature", 2}, {"burner_hours", 2}, {"pump_starts", 2}, {"tank_level", 2}}));
    EXPECT_NE(run.err.find("moxhost: A (2 points): 9600 baud, 7 data bits, even parity, 1 stop bit"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find("moxhost: B (2 points): 19200 baud, 8 data bits, no parity, 1 stop bit"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--- 2 ports in total poll statistics ---\n8 requests sent, 8 succeeded"),
              std::string::npos) << run.err;

    const Outcome csv = RunProgram(Command(MOXHOST_PATH, "poll --plant " + plant + " -c 1 -f csv"));
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(Lines(csv.out).at(0), "time,port,address,point,result,value,scaled,unit,words,latency_ms,reports");
    const Outcome table = RunProgram(Command(MOXHOST_PATH, "poll --plant " + plant + " -c 1"));
    EXPECT_NE(table.out.find(" B    005C    pump_starts        ok     4242 "), std::string::npos) << table.out;
}

// Each point at its own interval; a point whose reads fail (five ER answers
// and a quiet-line wait each) delays the others but never makes them fire
// back to back to catch up.
TEST_F(PlantTest, EachPointAtItsOwnIntervalAndNoCatchUpAfterASlowRead) {
    StartSims("", "--fault er:addr=005C");
    const std::string plant = WriteFile(dir_, "plant.json", R"({"channels": [{"port": "A", "points": [
    {"name": "fast", "address": "012S", "interval_ms": 60},
    {"name": "slow", "address": "1230", "interval_ms": 600},
    {"name": "refused", "address": "005C", "interval_ms": 200}]}]})");
    Process poll;
    SpawnOptions options;
    options.deadline = 60s;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll --plant " + plant + " -f jsonl"), options, &error)) << error;
    const auto slow_reads = [](const Process& p) {
        size_t count = 0;
        for (const std::string& line : Lines(p.out())) count += line.find("\"slow\"") != std::string::npos;
        return count;
    };
    ASSERT_TRUE(poll.Collect([&](const Process& p) { return slow_reads(p) >= 4; })) << poll.err();
    poll.Signal(SIGINT);
    EXPECT_EQ(poll.Wait().code, 1) << "the ER point's reads failed";
    // When each read began: its end less its latency.
    std::map<std::string, std::vector<double>> starts;
    for (const nlohmann::json& row : JsonRows(poll.out())) {
        starts[row["point"]].push_back(MillisOfDay(row["time"]) - row["latency_ms"].get<double>());
    }
    const std::map<std::string, long long> interval = {{"fast", 60}, {"slow", 600}, {"refused", 200}};
    for (const auto& [point, times] : starts) {
        for (size_t i = 1; i < times.size(); ++i) {
            // The row times are whole milliseconds.
            EXPECT_GE(times[i] - times[i - 1], interval.at(point) - 1.5) << point << " read " << i << " came too soon";
        }
    }
    EXPECT_GT(starts["fast"].size(), 2 * starts["slow"].size()) << "the fast point is read more often";
}

TEST_F(PlantTest, BadPlantFilesAndMixedArgumentsAreRefused) {
    const std::string bad = WriteFile(dir_, "bad.json", R"({"channels": [{"port": "A", "baud": 115200,
  "points": [{"name": "x", "address": "12C", "interval_ms": 50}]}]})");
    const std::string good = TwoChannelPlant(dir_);
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"poll --plant " + bad, "bad.json:1:37: channels[0].baud: 115200 is not a line speed"},
        {"serve --plant " + bad, "bad.json:2:39: channels[0].points[0].address: '12C' is not an address"},
        {"watch --plant " + bad, "channels[0].baud"},
        {"poll --plant " + good + " A 005C", "give no PORT or ADDRESS with it"},
        {"poll --plant " + good + " --baud 19200", "--baud excludes --plant"},
        {"poll --watch A 005C", "--watch requires --plant"},
        {"poll --plant " + dir_.path() + "/none.json", "none.json"},
        {"serve --plant " + good + " --listen 127.0.0.1:99999", "--listen 127.0.0.1:99999"},
        {"watch", "--plant is required"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunProgram(Command(MOXHOST_PATH, c.args));
        EXPECT_EQ(run.exit_code, 2) << c.args << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.args;
    }
}

// --- serve ---

using kenelec::testing::MbpollValues;

class ServeTest : public PlantTest {
protected:
    void SetUp() override {
        if (std::string(MBPOLL_PATH).empty() || access(MBPOLL_PATH, X_OK) != 0) {
            GTEST_SKIP() << "mbpoll is not installed (tools/install-deps installs it)";
        }
    }

    void StartServe(const std::string& plant) {
        SpawnOptions options;
        options.output = Redirect::File(dir_.path() + "/serve.out");
        options.deadline = 120s;
        std::string error;
        ASSERT_TRUE(serve_.Start(Command(MOXHOST_PATH, "serve --plant " + plant + " --listen 127.0.0.1:0"), options,
                                 &error))
            << error;
        static const std::regex listening(R"(moxhost: listening on 127\.0\.0\.1:(\d+)\n)");
        std::smatch match;
        ASSERT_TRUE(serve_.Collect([&](const Process& p) { return std::regex_search(p.err(), match, listening); }))
            << serve_.err();
        port_ = match[1];
    }

    Outcome Mbpoll(const std::string& options) {
        return RunSystem({MBPOLL_PATH, "-m", "tcp", "-a", "1", "-t", "3", "-1", "-o", "2", "-p", port_, "127.0.0.1",
                          // options such as "-r 1 -c 2"
                          "-r", Words(options).at(1), "-c", Words(options).at(3)});
    }

    // mbpoll again and again until it reads `expected` (the first polls may
    // not have happened yet), within a wide deadline.
    bool ReadsUntil(const std::string& options, const std::map<int, long long>& expected, Outcome* last,
                    std::chrono::milliseconds deadline = 10s) {
        return WaitFor(
            [&] {
                *last = Mbpoll(options);
                return last->exit_code == 0 && MbpollValues(last->out) == expected;
            },
            deadline);
    }
    bool FailsUntil(const std::string& options, Outcome* last) {
        return WaitFor(
            [&] {
                *last = Mbpoll(options);
                return last->out.find("Target device failed to respond") != std::string::npos ||
                       last->err.find("Target device failed to respond") != std::string::npos;
            },
            10s);
    }

    int StopServe() {
        serve_.Signal(SIGTERM);
        return serve_.Wait().code;
    }

    Process serve_;
    std::string port_;
};

// Registers of the plant above: 0 boiler_temperature (S), 1..6 burner_hours
// (D), 7 pump_starts (C), 8 tank_level (S); mbpoll counts from 1.
TEST_F(ServeTest, MbpollReadsCSAndDPointsAsTheSimulatorHasThem) {
    StartSims();
    StartServe(TwoChannelPlant(dir_));
    Outcome read;
    EXPECT_TRUE(ReadsUntil("-r 1 -c 1", {{1, 215}}, &read)) << read.out << read.err;
    // 100000 = 1 * 65536 + 34464, high word first, then 2 and 3.
    EXPECT_TRUE(ReadsUntil("-r 2 -c 6", {{2, 1}, {3, 34464}, {4, 0}, {5, 2}, {6, 0}, {7, 3}}, &read))
        << read.out << read.err;
    EXPECT_TRUE(ReadsUntil("-r 8 -c 2", {{8, 4242}, {9, 77}}, &read)) << read.out << read.err;
    EXPECT_EQ(Mbpoll("-r 10 -c 1").exit_code, 1) << "register 9 belongs to no point";

    // A second client while the first holds its connection.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(ReadsUntil("-r 1 -c 1", {{1, 215}}, &read)) << read.out << read.err;
    close(held);

    EXPECT_EQ(StopServe(), 0) << serve_.err();
    EXPECT_NE(serve_.err().find("--- 2 ports in total poll statistics ---"), std::string::npos) << serve_.err();
    EXPECT_NE(serve_.err().find("--- Modbus TCP gateway ---"), std::string::npos) << serve_.err();
}

// A point whose reads fail answers 0x0B; so does one whose value has aged
// past its max_age_ms while a slow point holds the line, though its last
// read was good. A silent read holds the line about a second, so the aging
// point is fresh for a good part of each round and stale for the rest.
TEST_F(ServeTest, FailedAndStalePointsAnswerTargetFailedToRespond) {
    StartSims("--fault silence:addr=005C");
    StartServe(WriteFile(dir_, "plant.json", R"({"channels": [
  {"port": "A", "points": [{"name": "t", "address": "012S", "interval_ms": 1000}]},
  {"port": "B", "timeout_ms": 100, "points": [
    {"name": "silent", "address": "005C", "interval_ms": 1},
    {"name": "aging", "address": "200S", "interval_ms": 400, "max_age_ms": 400}]}]})"));
    Outcome read;
    EXPECT_TRUE(ReadsUntil("-r 1 -c 1", {{1, 215}}, &read)) << read.out << read.err;
    // The aging point is read after the silent one (file order), so both
    // have been read once it shows.
    EXPECT_TRUE(ReadsUntil("-r 3 -c 1", {{3, 77}}, &read)) << "the aging point, fresh: " << read.out << read.err;
    EXPECT_TRUE(FailsUntil("-r 2 -c 1", &read)) << "the silent point: " << read.out << read.err;
    EXPECT_TRUE(FailsUntil("-r 3 -c 1", &read)) << "the aging point, stale: " << read.out << read.err;
    EXPECT_TRUE(ReadsUntil("-r 3 -c 1", {{3, 77}}, &read)) << "fresh again after its next read: " << read.out;
    EXPECT_EQ(StopServe(), 0) << serve_.err();
}

// The line of B goes away: its points answer 0x0B while A's are served, and
// B's come back with the line.
TEST_F(ServeTest, KeepsServingWhileALineIsDownAndRecoversWithIt) {
    StartSims();
    StartServe(TwoChannelPlant(dir_));
    Outcome read;
    ASSERT_TRUE(ReadsUntil("-r 8 -c 1", {{8, 4242}}, &read)) << read.out << read.err;
    b_->Kill();
    EXPECT_TRUE(FailsUntil("-r 8 -c 1", &read)) << read.out << read.err;
    EXPECT_TRUE(ReadsUntil("-r 1 -c 1", {{1, 215}}, &read)) << "A is served while B is down: " << read.out;
    b_ = std::make_unique<SimProcess>(dir_.path(), "B", "--config " + config_);
    ASSERT_TRUE(b_->ready());
    EXPECT_TRUE(ReadsUntil("-r 8 -c 1", {{8, 4242}}, &read)) << "B is back: " << read.out << read.err;
    EXPECT_EQ(StopServe(), 0);
    EXPECT_NE(serve_.err().find("moxhost: B: open again"), std::string::npos) << serve_.err();
}

// B's adapter is not there when the gateway starts: A is served and B's
// points answer 0x0B; once B appears (its next try, at most 30 s on) its
// points are served too.
TEST_F(ServeTest, AnAbsentPortIsTriedAgainWhileTheOthersAreServed) {
    config_ = WriteFile(dir_, "plc.json", kSimValues);
    a_ = std::make_unique<SimProcess>(dir_.path(), "A", "--config " + config_);
    ASSERT_TRUE(a_->ready());
    StartServe(TwoChannelPlant(dir_));
    Outcome read;
    EXPECT_TRUE(ReadsUntil("-r 1 -c 1", {{1, 215}}, &read)) << "A is served: " << read.out << read.err;
    EXPECT_TRUE(FailsUntil("-r 8 -c 1", &read)) << "B never opened: " << read.out << read.err;
    b_ = std::make_unique<SimProcess>(dir_.path(), "B", "--config " + config_);
    ASSERT_TRUE(b_->ready());
    EXPECT_TRUE(ReadsUntil("-r 8 -c 1", {{8, 4242}}, &read, 60s)) << "B once it is there: " << read.out << read.err;
    EXPECT_EQ(StopServe(), 0) << serve_.err();
}

// The tries while a port is away are not told one by one: its absence once,
// its return once. Each failed try gives its points a "closed" row.
TEST_F(PlantTest, AnAbsentPortIsToldOnceAndReadOnceItAppears) {
    config_ = WriteFile(dir_, "plc.json", kSimValues);
    a_ = std::make_unique<SimProcess>(dir_.path(), "A", "--config " + config_);
    ASSERT_TRUE(a_->ready());
    Process poll;
    SpawnOptions options;
    options.deadline = 120s;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll --plant " + TwoChannelPlant(dir_) + " -f jsonl"), options,
                           &error))
        << error;
    // Rows of B: two failed tries for its two points, then, once its
    // simulator is there, a good read.
    auto rows_of_b_until = [&](const std::string& result, int wanted) {
        int seen = 0;
        std::string line;
        while (seen < wanted && poll.NextOutputLine(&line)) {
            const nlohmann::json row = nlohmann::json::parse(line);
            if (row.value("port", "") == "B" && !row.contains("event") && row["result"] == result) ++seen;
        }
        return seen;
    };
    ASSERT_EQ(rows_of_b_until("closed", 4), 4) << poll.err();
    b_ = std::make_unique<SimProcess>(dir_.path(), "B", "--config " + config_);
    ASSERT_TRUE(b_->ready());
    ASSERT_EQ(rows_of_b_until("ok", 1), 1) << poll.err();
    poll.Signal(SIGINT);
    EXPECT_EQ(poll.Wait().code, 1) << "closed rows are failed reads: " << poll.err();
    const std::string& told = poll.err();
    const std::string absent = "moxhost: cannot open port 'B'";
    ASSERT_NE(told.find(absent), std::string::npos) << told;
    EXPECT_EQ(told.find(absent, told.find(absent) + 1), std::string::npos) << "told once: " << told;
    EXPECT_NE(told.find("; trying again in 1 s, then less often, at least every 30 s"), std::string::npos) << told;
    EXPECT_NE(told.find("moxhost: B: open again"), std::string::npos) << told;
}

// --- watch ---

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Quit with q, or with Ctrl-C typed on the terminal: either way the reads in
// progress end, the terminal is given back and the summary shows on it.
class WatchTest : public PlantTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WatchTest, DrawsTheTableInATerminalAndQuits) {
    if (RunSystem({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
    StartSims("--fault er:addr=005C");
    const std::string plant = TwoChannelPlant(dir_);
    Tmux tmux("moxhost-watch-");
    // A shell that outlives a Ctrl-C (its trap) writes moxhost's exit code;
    // the pane stays once it ends, with what moxhost left on the terminal.
    const std::string done = dir_.path() + "/watch.exit";
    // moxhost starts through the launcher, as every program the tests start.
    const std::string command = "trap : INT; env KENELEC_PORT_DIR=" + dir_.path() + " " + KENELEC_TEST_LAUNCHER +
                                " " + MOXHOST_PATH + " watch --plant " + plant + "; echo $? >" + done;
    ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", "100", "-y", "30", "-s", "watch", command}).exit_code, 0);
    ASSERT_EQ(tmux.Run({"set-option", "-t", "watch", "remain-on-exit", "on"}).exit_code, 0);
    std::string screen;
    ASSERT_TRUE(tmux.WaitForScreen(
        [](const std::string& s) {
            return Has(s, "21.5 degC") && Has(s, "100000 2 3") && Has(s, "6 ER") && Has(s, "77 ");
        },
        &screen))
        << screen;
    EXPECT_TRUE(Has(screen, "A  9600 7E1  open")) << screen;
    EXPECT_TRUE(Has(screen, "B  19200 8N1  open")) << screen;
    EXPECT_TRUE(Has(screen, "failed (5x ER)")) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(boiler_temperature +21\.5 degC +\d+\.\ds  ok +\d+\.\dms)")))
        << screen;
    ASSERT_EQ(tmux.Run({"send-keys", "-t", "watch", GetParam()}).exit_code, 0);
    ASSERT_TRUE(WaitFor([&] { return !Slurp(done).empty(); }, 10s)) << tmux.Screen();
    EXPECT_EQ(Slurp(done), "1\n") << "a read failed";
    screen = tmux.Screen();
    EXPECT_TRUE(Has(screen, "--- 2 ports in total poll statistics ---")) << screen;
    EXPECT_FALSE(Has(screen, "q or Ctrl-C quits")) << "the table is gone: " << screen;
    EXPECT_EQ(RunProgram(Command(MOXHOST_PATH, "read A 005C")).exit_code, 0) << "the port was closed";
}

INSTANTIATE_TEST_SUITE_P(Keys, WatchTest, ::testing::Values("q", "C-c"));

TEST_F(PlantTest, WatchWithoutATerminalWritesRows) {
    StartSims();
    const Outcome run = RunProgram(Command(MOXHOST_PATH, "watch --plant " + TwoChannelPlant(dir_) + " -c 1"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "not on a terminal; writing rows instead")) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 5u) << run.out;
    EXPECT_TRUE(Has(run.out, "tank_level")) << run.out;
}

}  // namespace
}  // namespace e2e
