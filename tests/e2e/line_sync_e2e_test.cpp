// moxhost against moxsim on a line paced at 9600 baud, as a user runs them:
// however the PLC stumbles, every row that says ok carries its own
// address's value, and the summary adds up.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

bool Ok(const nlohmann::json& row) { return row["result"] == 0 || row["result"] == "ok"; }

uint64_t Number(const nlohmann::json& value) {
    return value.is_array() ? value.at(0).get<uint64_t>() : value.get<uint64_t>();
}

struct Summary {
    uint64_t sent = 0, succeeded = 0, failed = 0;
};

bool FindSummary(const std::string& text, Summary* summary) {
    std::smatch m;
    const std::regex line(R"((\d+) requests? sent, (\d+) succeeded, (\d+) failed)");
    if (!std::regex_search(text, m, line)) return false;
    *summary = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    return true;
}

// moxhost run once with `args` against a simulator of its own, linked as
// `port` and started with `sim_args` (and `config`, when given, as its
// configuration file).
Outcome RunAgainstSim(const std::string& port, const std::string& sim_args, const std::string& args,
                      std::chrono::seconds deadline, const nlohmann::json& config = nullptr) {
    PortDir dir;
    std::string config_args;
    if (!config.is_null()) {
        std::ofstream(dir.path() + "/sim.json") << config.dump();
        config_args = "--config " + dir.path() + "/sim.json ";
    }
    SimProcess sim(dir.path(), port, config_args + sim_args);
    if (!sim.ready()) return {-1, "", "the simulator did not start: " + sim.err()};
    SpawnOptions options;
    options.environment = {"KENELEC_PORT_DIR=" + dir.path()};
    options.deadline = deadline;
    return RunProgram(Command(MOXHOST_PATH, args), options);
}

// Every fourth answer for 005C is "ER": the driver reads each to its end and
// asks again, so no answer is ever taken for another address's request.
TEST(LineSyncE2e, ErAnswersAtNineThousandSixHundredBaudNeverShiftTheValues) {
    const Outcome run = RunAgainstSim("COM8", "--paced --baud 9600 --fault er:every=4:addr=005C",
                                      "poll COM8 005C 012S 020S --count 40 --interval 0 --format jsonl", 120s);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    uint64_t rows = 0, er_reports = 0, last_counter = 0;
    for (const std::string& line : Lines(run.out)) {
        const auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_discarded() || !row.contains("address")) continue;
        ++rows;
        ASSERT_TRUE(Ok(row)) << line;
        const std::string address = row["address"];
        const uint64_t value = Number(row["value"]);
        if (address == "012S") {
            EXPECT_EQ(value, 36u) << line;
        } else if (address == "020S") {
            EXPECT_EQ(value, 60u) << line;
        }
        if (address == "005C") {  // a counter from 5: never back, never another's
            EXPECT_GE(value, std::max<uint64_t>(5, last_counter)) << line;
            EXPECT_LT(value, 5u + 200u) << line;
            last_counter = value;
        }
        er_reports += row["reports"].size();
    }
    EXPECT_EQ(rows, 120u);
    EXPECT_GE(er_reports, 8u) << "the simulator's ER answers were not seen";
    Summary summary;
    ASSERT_TRUE(FindSummary(run.err + run.out, &summary)) << run.err;
    EXPECT_EQ(summary.sent, 120u);
    EXPECT_EQ(summary.succeeded + summary.failed, summary.sent);
    EXPECT_EQ(summary.failed, 0u);
}

// Late answers on a paced line, from a PLC that queues what arrives while it
// is busy and from one that drops it: reads fail when they must, but no read
// ever takes another request's answer, through the reopens after failed
// reads too. Each address holds values no other one has, so a reply taken
// for the wrong request shows.

struct LateCase {
    const char* name;
    const char* fault;
    int count;           // rounds of the four addresses
    double least_ok;     // share of reads that must succeed
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.fault; }

const nlohmann::json kDistinctValues = {
    {"1230", {1001, 1002, 1003}}, {"005C", 2005}, {"012S", 3012}, {"013S", 4013}};
const std::vector<std::string> kAddresses = {"1230", "005C", "012S", "013S"};

class LateAnswers : public ::testing::TestWithParam<std::tuple<LateCase, std::string>> {};

TEST_P(LateAnswers, FailedReadsNeverWrongValues) {
    const auto& [c, while_busy] = GetParam();
    const Outcome run = RunAgainstSim(
        "PLC", "--paced --baud 9600 --while-busy " + while_busy + " --fault " + c.fault,
        "poll PLC 1230 005C 012S 013S -f jsonl -i 0 -t 100 -c " + std::to_string(c.count), 100s,
        {{"values", kDistinctValues}});

    uint64_t rows = 0, ok = 0, failed = 0;
    for (const std::string& line : Lines(run.out)) {
        const auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_discarded() || row.contains("event")) continue;  // a reopen, not a read
        ASSERT_EQ(row["address"], kAddresses[rows % kAddresses.size()]) << line;
        ++rows;
        if (!Ok(row)) {
            ++failed;
            continue;
        }
        ++ok;
        EXPECT_EQ(row["value"], kDistinctValues[row["address"].get<std::string>()]) << line;
    }
    EXPECT_EQ(run.exit_code, failed == 0 ? 0 : 1) << run.err;
    EXPECT_EQ(rows, kAddresses.size() * c.count) << run.err;
    EXPECT_GE(static_cast<double>(ok), c.least_ok * static_cast<double>(rows)) << run.err;
    Summary summary;
    ASSERT_TRUE(FindSummary(run.err, &summary)) << run.err;
    EXPECT_EQ(summary.sent, rows);
    EXPECT_EQ(summary.succeeded, ok);
    EXPECT_EQ(summary.failed, failed);
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(late answers: [1-9]\d* discarded)")))
        << "no late answer reached the driver: " << run.err;
}

// Paced at 9600 baud, a read of these takes up to about 1.5 s when every
// answer is late, and a dribbled answer ties the line up for seconds (and
// the driver waits out a dropping PLC's bytes before its next request): each
// case runs 10 to 40 s on a quiet machine, well inside the 100 s it is given.
INSTANTIATE_TEST_SUITE_P(
    PacedLine, LateAnswers,
    ::testing::Combine(::testing::Values(LateCase{"some_late", "delay:ms=150:p=0.3", 25, 0.5},
                                         LateCase{"every_one_late", "delay:ms=150:every=1", 6, 0.0},
                                         LateCase{"every_one_later", "delay:ms=250:every=1", 6, 0.0},
                                         LateCase{"some_dribbled", "dribble:ms=150:p=0.2", 8, 0.5}),
                       ::testing::Values(std::string("queue"), std::string("drop"))),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// --trace shows the request frame on the wire and why the attempt that got
// "ER" was rejected, beside the normal output.
TEST(TraceE2e, ShowsTheRequestFrameAndTheRejectedAttempt) {
    const Outcome run = RunAgainstSim("PLC", "--fault er:every=1:times=1:addr=005C",
                                      "--trace poll PLC 005C -c 1 -t 200 -f jsonl", 60s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(">> \">005CD8\\r\""), std::string::npos) << run.err;
    bool rejected_er = false;
    for (const std::string& line : Lines(run.err)) {
        rejected_er = rejected_er || (line.find("!!") != std::string::npos && line.find("ER") != std::string::npos);
    }
    EXPECT_TRUE(rejected_er) << run.err;
    EXPECT_NE(run.out.find("\"result\":\"ok\""), std::string::npos) << "the rows stay on stdout: " << run.out;
}

}  // namespace
}  // namespace e2e
