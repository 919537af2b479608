// A plant's values as its engineers read them, end to end against a
// simulated PLC: typed and scaled numbers with their units in poll's rows
// (table, CSV, JSON lines) and in watch (tmux), and served over Modbus TCP
// as float32 and signed integers, read by mbpoll (a client nobody here wrote).
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <regex>

#include "tests/e2e/process.h"
#include "tests/e2e/tmux.h"

namespace e2e {
namespace {

// Negative numbers as the PLC sends them: 012S is -2 (65534 in 16 bits),
// the first number of 1230 is -1; 200S always answers ER.
constexpr char kSimValues[] = R"({"values": {"013S": 215, "012S": -2, "1230": [-1, 100000, 3], "005C": 65535},
  "faults": [{"kind": "er", "address": "200S"}]})";

// Registers: 0..1 temperature, 2..3 temperature_lf, 4..5 level, 6 level16,
// 7..12 totals, 13 starts, 14 broken (mbpoll counts from 1).
constexpr char kPlant[] = R"({"channels": [{"port": "A", "points": [
  {"name": "temperature", "address": "013S", "interval_ms": 50, "type": "int16", "unit": "degC", "scale": 0.1,
   "modbus": "float32"},
  {"name": "temperature_lf", "address": "013S", "interval_ms": 50, "type": "int16", "unit": "degC", "scale": 0.1,
   "modbus": "float32", "word_order": "low_first"},
  {"name": "level", "address": "012S", "interval_ms": 50, "type": "int16", "modbus": "int32"},
  {"name": "level16", "address": "012S", "interval_ms": 50, "type": "int16", "modbus": "int16"},
  {"name": "totals", "address": "1230", "interval_ms": 50, "type": "int32", "unit": "h", "scale": 0.5,
   "modbus": "int32"},
  {"name": "starts", "address": "005C", "interval_ms": 50},
  {"name": "broken", "address": "200S", "interval_ms": 50, "unit": "bar", "scale": 0.01}]}]})";

// Substring test, so each expected fragment can match anywhere in output whose time and latency
// fields differ from run to run.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PlantValuesTest : public ::testing::Test {
protected:
    // Gives the simulated PLC on port "A" the values of kSimValues, then writes the plant file. A
    // fatal failure here keeps gtest from running the test body, so plant_ is never used while
    // empty.
    void SetUp() override {
        sim_ = std::make_unique<SimProcess>(dir_.path(), "A", "--config " + Write("plc.json", kSimValues));
        ASSERT_TRUE(sim_->ready()) << sim_->err();
        plant_ = Write("plant.json", kPlant);
    }

    // Puts the file in the test's own port directory and returns its full path for command lines.
    // The temporary ofstream is closed at the end of its statement, so the file is complete before
    // the path is returned.
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // One read of each point; the broken one fails.
    Outcome PollOnce(const std::string& format) const {
        // -c 1 polls each point once. The exit code is 1 because "broken" reads 200S, which the
        // simulator always answers with ER. EXPECT rather than ASSERT still hands the output back
        // for the caller's checks.
        const Outcome run = RunProgram(Command(MOXHOST_PATH, "poll --plant " + plant_ + " -c 1 -f " + format));
        EXPECT_EQ(run.exit_code, 1) << run.err;
        return run;
    }

    PortDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::string plant_;
};

TEST_F(PlantValuesTest, PollRowsShowTypedAndScaledValuesWithTheirUnits) {
    // JSON lines: value typed, scaled rounded to the point's decimals (21.5,
    // not 21.500000000000004; whole without decimals), the unit in every row.
    const Outcome jsonl = PollOnce("jsonl");
    // temperature: 215 × 0.1 gives 21.5. level: the int16 -2 is carried in the word 65534. totals:
    // [-1, 100000, 3] × 0.5 gives [-0.5, 50000.0, 1.5], and 4294967295 is -1 as an unsigned 32-bit
    // word. starts has no type or scale, so scaled equals value and the unit is empty. broken
    // keeps its unit even when its value is null.
    for (const char* expected : {
             R"("point":"temperature","result":"ok","value":215,"scaled":21.5,"unit":"degC","words":[215,0,0])",
             R"("point":"level","result":"ok","value":-2,"scaled":-2,"unit":"","words":[65534,0,0])",
             R"("point":"totals","result":"ok","value":[-1,100000,3],"scaled":[-0.5,50000.0,1.5],"unit":"h",)"
             R"("words":[100000,3,4294967295])",
             R"("point":"starts","result":"ok","value":65535,"scaled":65535,"unit":"")",
             R"("point":"broken","result":"failed","value":null,"scaled":null,"unit":"bar","words":null)",
         }) {
        EXPECT_TRUE(Has(jsonl.out, expected)) << expected << "\n" << jsonl.out;
    }

    const Outcome csv = PollOnce("csv");
    // The header is compared whole. Rows are matched from their first comma on, because the time
    // column comes first.
    EXPECT_EQ(Lines(csv.out).at(0), "time,port,address,point,result,value,scaled,unit,words,latency_ms,reports");
    for (const char* expected : {",A,013S,temperature,ok,215,21.5,degC,215 0 0,",
                                 ",A,012S,level,ok,-2,-2,,65534 0 0,",
                                 ",A,1230,totals,ok,-1 100000 3,-0.5 50000.0 1.5,h,100000 3 4294967295,",
                                 ",A,200S,broken,failed,,,bar,,"}) {
        EXPECT_TRUE(Has(csv.out, expected)) << expected << "\n" << csv.out;
    }

    const Outcome table = PollOnce("table");
    // " +" allows for column padding. The trailing \d requires the latency column to follow. The
    // table shows only the scaled value and its unit, not the raw value.
    for (const char* expected : {R"( A +013S +temperature +ok +21\.5 degC +\d)", R"( A +012S +level +ok +-2 +\d)",
                                 R"( A +1230 +totals +ok +-0\.5 50000\.0 1\.5 h +\d)",
                                 R"( A +005C +starts +ok +65535 +\d)", R"( A +200S +broken +failed +\d)"}) {
        EXPECT_TRUE(std::regex_search(table.out, std::regex(expected))) << expected << "\n" << table.out;
    }
}

// Without a plant nothing changes: the words as the driver has them.
TEST_F(PlantValuesTest, PlainPollRowsStayRaw) {
    // Without a plant no point has a type, so the words are unsigned: 012S reads 65534 and 1230's
    // first number reads 4294967295. Exit 0 is expected because only 200S is set to fail, and it
    // is not polled here.
    const Outcome run = RunProgram(Command(MOXHOST_PATH, "poll A 012S 1230 -c 1 -f jsonl"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Has(run.out, R"("address":"012S","result":"ok","value":65534,"words")")) << run.out;
    EXPECT_TRUE(Has(run.out, R"("address":"1230","result":"ok","value":[4294967295,100000,3],"words")")) << run.out;
    EXPECT_FALSE(Has(run.out, "scaled")) << run.out;
}

TEST_F(PlantValuesTest, WatchShowsTypedAndScaledValues) {
    // The test is skipped rather than failed on hosts without tmux.
    if (!Tmux::Installed()) GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
    Tmux tmux("moxhost-values-");
    const std::string done = dir_.path() + "/watch.exit";
    // After watch quits, the shell writes its exit status to `done`, which gives the test a file
    // to wait on.
    const std::string command = "env KENELEC_PORT_DIR=" + dir_.path() + " " + KENELEC_TEST_LAUNCHER + " " +
                                MOXHOST_PATH + " watch --plant " + plant_ + "; echo $? >" + done;
    // A detached 120×20 session, wide enough for each row's columns to fit on one line.
    ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", "120", "-y", "20", "-s", "watch", command}).exit_code, 0);
    std::string screen;
    // Each row must end with a latency such as "0.1s" followed by "ok".
    const std::regex temperature(R"(temperature +21\.5 degC +\d+\.\ds  ok)");
    const std::regex level(R"(level +-2 +\d+\.\ds  ok)");
    const std::regex totals(R"(totals +-0\.5 50000\.0 1\.5 h +\d+\.\ds  ok)");
    // The screen is polled until all three rows show at once. The last capture is printed if they
    // never do.
    EXPECT_TRUE(tmux.WaitForScreen(
        [&](const std::string& s) {
            return std::regex_search(s, temperature) && std::regex_search(s, level) && std::regex_search(s, totals);
        },
        &screen))
        << screen;
    // "q" quits watch. The test then waits until the shell's echo has filled the done file.
    ASSERT_EQ(tmux.Run({"send-keys", "-t", "watch", "q"}).exit_code, 0);
    EXPECT_TRUE(WaitFor([&] { return !Slurp(done).empty(); }, 10s)) << tmux.Screen();
}

// Adds a running `moxhost serve` and mbpoll reads of its registers to the base fixture.
class ServeValuesTest : public PlantValuesTest {
protected:
    void SetUp() override {
        // The skip comes before the base SetUp, so no simulator is started when mbpoll is absent
        // or not executable.
        if (std::string(MBPOLL_PATH).empty() || access(MBPOLL_PATH, X_OK) != 0) {
            GTEST_SKIP() << "mbpoll is not installed (tools/install-deps installs it)";
        }
        PlantValuesTest::SetUp();
    }

    void TearDown() override {
        // Only a serve that was actually spawned is stopped. It must exit with 0 on SIGTERM.
        if (!serving_) return;
        serve_.Signal(SIGTERM);
        EXPECT_EQ(serve_.Wait().code, 0) << serve_.err();
    }

    void StartServe() {
        SpawnOptions options;
        options.output = Redirect::File(dir_.path() + "/serve.out");
        options.deadline = 120s;
        std::string error;
        // serving_ is set before the ASSERT, so TearDown still stops the process if the listening
        // line never arrives.
        serving_ = serve_.Start(Command(MOXHOST_PATH, "serve --plant " + plant_ + " --listen 127.0.0.1:0"), options,
                                &error);
        ASSERT_TRUE(serving_) << error;
        // Port 0 lets the system choose a port, and serve reports the chosen one on standard
        // error.
        static const std::regex listening(R"(moxhost: listening on 127\.0\.0\.1:(\d+)\n)");
        std::smatch match;
        ASSERT_TRUE(serve_.Collect([&](const Process& p) { return std::regex_search(p.err(), match, listening); }))
            << serve_.err();
        port_ = match[1];
    }

    // mbpoll's values as it prints them ("21.5", "65534 (-2)"), by reference.
    static std::map<int, std::string> Shown(const std::string& output) {
        std::map<int, std::string> values;
        // Captures "[reference]: value" lines, with trailing whitespace cut off by the final
        // [^\s]. Keying by reference makes the comparison exact, so an extra reference counts as a
        // mismatch.
        static const std::regex line(R"(\[(\d+)\]:\s+([^\r\n]*[^\s]))");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
            values[std::stoi((*it)[1])] = (*it)[2];
        }
        return values;
    }

    // mbpoll again and again until it shows `expected` (the first polls may
    // not have happened yet), within a wide deadline. `options` such as
    // "-t 3:float -B -r 1 -c 1".
    bool ShowsUntil(const std::string& options, const std::map<int, std::string>& expected, Outcome* last) {
        // mbpoll flags: TCP mode, slave address 1, a single poll, and a 2 s response timeout, all
        // on the port serve reported.
        std::vector<std::string> argv{MBPOLL_PATH, "-m", "tcp", "-a", "1", "-1", "-o", "2", "-p", port_};
        for (std::string& word : Words(options)) argv.push_back(std::move(word));
        argv.push_back("127.0.0.1");
        return WaitFor(
            [&] {
                *last = RunSystem(argv);
                // A read counts only if mbpoll succeeds and shows exactly `expected`. `last` keeps
                // the final attempt for the failure message.
                return last->exit_code == 0 && Shown(last->out) == expected;
            },
            10s);
    }

    Process serve_;
    bool serving_ = false;
    std::string port_;
};

// -B: big-endian (high word first) word order for mbpoll's 32-bit types.
TEST_F(ServeValuesTest, MbpollReadsScaledFloatsAndSignedNumbers) {
    StartServe();
    const struct {
        const char* what;
        const char* options;
        std::map<int, std::string> shown;
    } reads[] = {
        {"scaled float32, high word first", "-t 3:float -B -r 1 -c 1", {{1, "21.5"}}},
        {"scaled float32, low word first", "-t 3:float -r 3 -c 1", {{3, "21.5"}}},
        {"an int16 as int32", "-t 3:int -B -r 5 -c 1", {{5, "-2"}}},
        {"int16 in one register (mbpoll adds its signed reading)", "-t 3 -r 7 -c 1", {{7, "65534 (-2)"}}},
        {"a D point's int32s in reply order", "-t 3:int -B -r 8 -c 3", {{8, "-1"}, {10, "100000"}, {12, "3"}}},
        {"raw 16-bit", "-t 3 -r 14 -c 1", {{14, "65535 (-1)"}}},
    };
    // mbpoll counts references from 1, so -r 1 reads register 0. Reading at 3 without -B matches
    // temperature_lf's low-word-first order. -r 8 -c 3 covers registers 7..12 as three int32s at
    // references 8, 10 and 12. -r 14 is starts, whose 65535 mbpoll also shows signed as -1.
    for (const auto& read : reads) {
        Outcome last;
        EXPECT_TRUE(ShowsUntil(read.options, read.shown, &last)) << read.what << ": " << last.out << last.err;
    }
}

}  // namespace
}  // namespace e2e
