// moxsim's parts without a process: addresses, configuration and fault
// rules, the values, the exact bytes of every answer, and the in-process
// simulator's stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sim/address_key.h"
#include "sim/pty_link.h"
#include "sim/responder.h"
#include "sim/sim_config.h"
#include "sim/sim_thread.h"
#include "tests/e2e/sim_harness.h"

namespace moxsim {
namespace {

using simtest::Frame;

// Each case pairs host notation with the frame key it should give, or nullopt where it is refused.
// Keys come out upper-case, and the last digit of a D address folds away: 1230, 1231 and 1232 all
// give 123D. 1233, wrong lengths, a leading space, a non-digit among the first three and an
// unknown letter are refused.
TEST(FrameKey, HostNotationAndFrameKeys) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"1230", "123D"}, {"1231", "123D"}, {"1232", "123D"},  {"123D", "123D"},     {"123d", "123D"},
        {"005C", "005C"}, {"005c", "005C"}, {"012s", "012S"},  {"012S", "012S"},     {"1233", std::nullopt},
        {"123", std::nullopt}, {"12345", std::nullopt}, {"12XC", std::nullopt}, {" 123", std::nullopt},
        {"123X", std::nullopt}, {"", std::nullopt}};
    // EXPECT_EQ on optionals also compares whether a value is present, so a key given where none
    // is due fails as surely as a wrong key.
    for (const auto& [text, key] : cases) EXPECT_EQ(FrameKey(text), key) << text;
}

// Each case is a configuration text and a part of the error it must give. Only a substring is
// matched, so some cases leave out the leading field path. Numbers beyond a double, keys given
// twice and two spellings of one frame key are all refused with the field they stand in.
TEST(SimConfig, RefusesWithTheFieldNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"{", "not valid JSON: at line 1, column 2"},
        {"[]", "configuration: wrong type, expected an object"},
        {R"({"seed": -1})", "seed: -1 is not between 0 and 18446744073709551615"},
        {R"({"seed": 1.5})", "seed: 1.5 is not a whole number between 0 and 18446744073709551615"},
        {R"({"seed": "7"})", "seed: wrong type, expected a whole number"},
        {R"({"seed": 18446744073709551616})", "seed: 1.8446744073709552e+19 is not a whole number"},
        // Numbers no double holds: named where they stand, not an internal error.
        {R"({"seed": 1e400})", "seed: 1e400 is out of range of any number"},
        {R"({"seed": -1E400})", "seed: -1E400 is out of range of any number"},
        {R"({"values": {"123D": [1, {"counter": {"step": 1}}, 1e400]}})", "values.123D[2]: 1e400 is out of range"},
        {R"({"faults": [{"kind": "er"}, {"kind": "delay", "ms": 1e999}]})", "faults[1].ms: 1e999 is out of range"},
        {R"({"faults": [{"kind": "er", "probability": 1e400}]})", "faults[0].probability: 1e400 is out of range"},
        {R"({"line": {"baud": 1e400}})", "line.baud: 1e400 is out of range"},
        {"1e400", "configuration: 1e400 is out of range"},
        {R"({"faults": [{"kind": "er"}, {"kind": "er", "kind": "cut"}]})", "faults[1] has the key 'kind' twice"},
        {R"({"values": []})", "values: wrong type"},
        {R"({"values": {"1233": 1}})", "values.1233: '1233' is not three digits"},
        {R"({"values": {"1230": [1, 2, 3], "123D": [4, 5, 6]}})", "values.123D: names frame key 123D, as values.1230 does"},
        {R"({"values": {"005c": 1, "005C": 2}})", "names frame key 005C"},
        {R"({"values": {"005C": 1, "005C": 2}})", "the key '005C' twice"},
        {R"({"values": {"123D": [1, 2]}})", "values.123D: a D address needs an array of three numbers"},
        {R"({"values": {"005C": 4294967296}})", "values.005C: 4294967296 is not between -2147483648 and 4294967295"},
        {R"({"values": {"005C": -2147483649}})", "values.005C: -2147483649 is not between -2147483648 and 4294967295"},
        {R"({"values": {"005C": {"counter": {"step": 0.5}}}})", "values.005C.counter.step: 0.5 is not a whole number"},
        {R"({"values": {"005C": 1.5}})", "values.005C: a value must be an integer"},
        {R"({"values": {"005C": {"counter": {}, "ramp": {}}}})", "values.005C: a value must be an integer"},
        {R"({"values": {"123D": [1, 2, {"counter": {"stepp": 1}}]}})", "values.123D[2].counter.stepp: unknown key"},
        {R"({"values": {"005C": {"ramp": {"min": 5, "max": 1}}}})", "values.005C.ramp: ramp max below min"},
        {R"({"values": {"005C": {"ramp": {"max": 10, "start": 11}}}})", "values.005C.ramp.start: 11 is not between 0 and 10"},
        {R"({"faults": {}})", "faults: wrong type"},
        {R"({"faults": [{"every": 2}]})", "faults[0]: each fault needs a \"kind\""},
        {R"({"faults": [{"kind": "melt"}]})", "faults[0].kind: unknown fault kind 'melt'"},
        {R"({"faults": [{"kind": "er", "every": 0}]})", "faults[0].every: 0 is not between 1 and 4294967295"},
        {R"({"faults": [{"kind": "er", "every": 2, "probability": 0.5}]})", "faults[0]: give \"every\" or \"probability\""},
        {R"({"faults": [{"kind": "er", "probability": -0.1}]})", "faults[0].probability: -0.1 is not between 0 and 1"},
        {R"({"faults": [{"kind": "er", "probability": 1.5}]})", "faults[0].probability: 1.5 is not between 0 and 1"},
        {R"({"faults": [{"kind": "er", "probability": "high"}]})", "faults[0].probability: wrong type"},
        {R"({"faults": [{"kind": "er", "times": -1}]})", "faults[0].times: -1 is not between 0 and 4294967295"},
        {R"({"faults": [{"kind": "delay", "ms": -5}]})", "faults[0].ms: -5 is not between 1 and 3600000"},
        {R"({"faults": [{"kind": "delay", "ms": 0}]})", "faults[0].ms: 0 is not between 1 and 3600000"},
        {R"({"faults": [{"kind": "er", "ms": 5}]})", "faults[0].ms: er takes no ms"},
        {R"({"faults": [{"kind": "er", "address": "12"}]})", "faults[0].address: '12' is not three digits"},
        {R"({"line": {"paced": 1}})", "line.paced: wrong type"},
        {R"({"line": {"baud": 115201}})", "line.baud: 115201 is not between 50 and 115200"},
        {R"({"line": {"bits_per_char": 6}})", "line.bits_per_char: 6 is not between 7 and 12"},
        {R"({"line": {"turnaround_ms": 10001}})", "line.turnaround_ms: 10001 is not between 0 and 10000"},
        {R"({"line": {"turnaround_ms": 2.0}})", "line.turnaround_ms: 2.0 is not a whole number between 0 and 10000"},
        {R"({"line": {"baud": -0}})", "line.baud: 0 is not between 50 and 115200"},
        {R"({"line": {"speed": 9600}})", "line.speed: unknown key"},
        {R"({"line": {"while_busy": "ignore"}})", "line.while_busy: 'ignore' is not queue or drop"},
        {R"({"line": {"while_busy": "Drop"}})", "line.while_busy: 'Drop' is not queue or drop"},
        {R"({"line": {"while_busy": ""}})", "line.while_busy: '' is not queue or drop"},
        {R"({"line": {"while_busy": true}})", "line.while_busy: wrong type"},
    };
    // A fresh SimConfig for each case, so nothing left by a refused parse reaches the next.
    for (const auto& [text, expected] : cases) {
        SimConfig config;
        std::string error;
        EXPECT_FALSE(ParseSimConfig(text, &config, &error)) << text;
        EXPECT_NE(error.find(expected), std::string::npos) << text << "\n  -> " << error;
        // The message must stay on one line, even for a JSON syntax error that names a line and
        // column.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Feeds one request frame; the answer to it.
Answer Ask(Responder& responder, const std::string& key) {
    // Returned as it stands if the whole frame passes without an answer, after the failure below
    // is recorded.
    Answer answer;
    // Bytes go in one at a time, as a serial line delivers them. Feed returns true only once a
    // complete frame has produced an answer in *answer, and the loop returns at once.
    for (char c : Frame(key)) {
        if (responder.Feed(static_cast<uint8_t>(c), &answer)) return answer;
    }
    // Reached only when every byte of the frame was fed and Feed never returned true.
    ADD_FAILURE() << "no answer to " << key;
    return answer;
}

// Lower-case and non-canonical keys (1231, 005c, 012s) are written on purpose, so the values and
// faults must be found again under their frame keys.
TEST(SimConfig, AddressesValuesFaultsAndLineAsWritten) {
    SimConfig config;
    std::string error;
    // The late rule names 1232 and fires once; the checksum rule names 012s and has neither every
    // nor probability.
    ASSERT_TRUE(ParseSimConfig(R"({"seed": 3,
        "values": {"1231": [1, 2, 3], "005c": {"counter": {"start": 4294967295, "step": 1}},
                   "012S": {"ramp": {"min": -1, "max": 1, "step": -1}}},
        "faults": [{"kind": "late", "address": "1232", "times": 1},
                   {"kind": "checksum", "address": "012s"}],
        "line": {"paced": true, "baud": 1200, "bits_per_char": 11, "turnaround_ms": 5, "while_busy": "drop"}})",
                               &config, &error))
        << error;
    // The seed and line settings are read back exactly as written, including while_busy's drop.
    EXPECT_EQ(config.seed, 3u);
    EXPECT_TRUE(config.line.paced);
    EXPECT_EQ(config.line.baud, 1200u);
    EXPECT_EQ(config.line.bits_per_char, 11u);
    EXPECT_EQ(config.line.turnaround_ms, 5u);
    EXPECT_EQ(config.line.while_busy, WhileBusy::kDrop);

    // The reads below through Ask and through config.memory.Next are expected to step one shared
    // sequence for each address, as the counter and ramp checks count.
    Responder responder(config.memory, config.faults);
    // 1232's rule keys to 123D, so asking 123D triggers it; the values 1, 2, 3 were set under
    // 1231, which keys to 123D too.
    const Answer late = Ask(responder, "123D");
    EXPECT_EQ(late.bytes, "1,2,3,1A\r");
    EXPECT_EQ(late.delay_ms, 1500u) << "late's default";
    // After one firing, the rule's times of 1 is spent and the next answer carries no delay.
    EXPECT_EQ(Ask(responder, "123D").delay_ms, 0u) << "times 1";
    // A rule with neither every nor probability fires on every reply.
    EXPECT_EQ(Ask(responder, "012S").fault, FaultKind::kChecksum);
    EXPECT_EQ(Ask(responder, "012S").fault, FaultKind::kChecksum);
    // The counter's start of 4294967295 is sent as the signed 32-bit word -1, not as an
    // out-of-range number.
    EXPECT_EQ(Ask(responder, "005C").bytes, "-1,8A\r") << "4294967295 goes out as the 32-bit word it is";
    int count = 0;
    // Ask took the counter's first read, so Next sees one step on: 4294967295 + 1 = 4294967296,
    // held in 64 bits and not wrapped.
    EXPECT_EQ(config.memory.Next("005C", &count)[0], 4294967296);
    // The ramp from min, a step down wrapping to max; two reads taken above.
    EXPECT_EQ(config.memory.Next("012S", &count)[0], 0);
    EXPECT_EQ(config.memory.Next("012S", &count)[0], -1);

    // Numbers at their edges: -0 is 0; a chance too small for a double is 0.
    SimConfig edges;
    // -0 is accepted as seed 0, and 1e-400 turns into probability 0, so that rule may never fire.
    ASSERT_TRUE(ParseSimConfig(R"({"seed": -0, "faults": [{"kind": "er", "probability": 1e-400}]})", &edges, &error))
        << error;
    EXPECT_EQ(edges.seed, 0u);
    Responder never(edges.memory, edges.faults);
    // Under probability 0, the er rule leaves the answer without a fault.
    EXPECT_FALSE(Ask(never, "005C").fault.has_value());
}

TEST(SimConfig, ExampleFileLoads) {
    SimConfig config;
    std::string error;
    // EXAMPLES_DIR is joined to the file name by literal concatenation; the example must at least
    // turn on pacing and use a late fault.
    EXPECT_TRUE(LoadSimConfig(EXAMPLES_DIR "/sim.json", &config, &error)) << error;
    EXPECT_TRUE(config.line.paced);
    EXPECT_TRUE(config.faults.Uses(FaultKind::kLate));
}

TEST(SimConfig, LoadRefusesWhatIsNoConfigurationFile) {
    SimConfig config;
    std::string error;
    // /dev/zero never ends, so the loader must stop at its size limit, and the limit appears in
    // the message.
    EXPECT_FALSE(LoadSimConfig("/dev/zero", &config, &error));
    EXPECT_NE(error.find("larger than 1048576 bytes"), std::string::npos) << error;
    // A missing file is reported with the system's error text.
    EXPECT_FALSE(LoadSimConfig("/nonexistent/plc.json", &config, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// What a rule from the command line should parse into. every 0 and probability 1.0 stand for a
// rule given neither option, and an empty address for one that applies to every address.
struct GoodRule {
    const char* text;
    FaultKind kind;
    uint32_t every;
    double probability;
    uint32_t ms;
    uint32_t times;
    const char* address;
};

TEST(FaultRule, ParsesEachOption) {
    const GoodRule cases[] = {
        {"er", FaultKind::kEr, 0, 1.0, 0, 0, ""},
        {"checksum:every=3:times=2:addr=1230", FaultKind::kChecksum, 3, 1.0, 0, 2, "123D"},
        {"late", FaultKind::kLate, 0, 1.0, 0, 0, ""},
        {"resume:ms=600:p=0.25:addr=005c", FaultKind::kResume, 0, 0.25, 600, 0, "005C"},
        {"hangup:ms=3600000:times=0", FaultKind::kHangup, 0, 1.0, 3600000, 0, ""},
        {"overlong:p=0", FaultKind::kOverlong, 0, 0.0, 0, 0, ""},
    };
    for (const GoodRule& c : cases) {
        FaultRule rule;
        std::string error;
        // ASSERT stops the whole test at the first rule that fails to parse, since its fields
        // would mean nothing.
        ASSERT_TRUE(ParseFaultRule(c.text, &rule, &error)) << c.text << ": " << error;
        EXPECT_EQ(rule.kind, c.kind) << c.text;
        EXPECT_EQ(rule.every, c.every) << c.text;
        EXPECT_EQ(rule.probability, c.probability) << c.text;
        EXPECT_EQ(rule.ms, c.ms) << c.text;
        EXPECT_EQ(rule.times, c.times) << c.text;
        // addr is stored as its frame key: 1230 becomes 123D and 005c becomes 005C.
        EXPECT_EQ(rule.address, c.address) << c.text;
    }
}

// Options follow the kind after colons, each as name=value. Each case gives the part of the reason
// its error must contain.
TEST(FaultRule, RefusesWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"melt", "unknown fault kind 'melt'"},
        {"", "unknown fault kind ''"},
        {"er:p=nan", "p must be a number from 0 to 1, not 'nan'"},
        {"er:p=inf", "p must be"},
        {"er:p=-0.5", "p must be"},
        {"er:p=1.01", "p must be"},
        {"er:p=", "p must be"},
        {"er:every=0", "every must be a whole number from 1 to 4294967295, not '0'"},
        {"er:every=-1", "every must be"},
        {"er:every=+3", "every must be"},
        {"er:every=4294967296", "every must be"},
        {"delay:ms=0", "ms must be a whole number from 1 to 3600000"},
        {"delay:ms=3600001", "ms must be"},
        {"delay:ms=1.5", "ms must be"},
        {"delay:ms=99999999999", "ms must be"},
        {"er:ms=5", "er takes no ms (only delay dribble hangup late resume do)"},
        {"er:times=-1", "times must be"},
        {"er:addr=1233", "addr '1233' is not three digits"},
        {"er:every=2:p=0.5", "give every or p, not both"},
        {"er:every=2:every=3", "every is given twice"},
        {"er:colour=red", "unknown option 'colour'"},
        {"er:p", "'p' is not name=value"},
    };
    for (const auto& [text, expected] : cases) {
        FaultRule rule;
        std::string error;
        EXPECT_FALSE(ParseFaultRule(text, &rule, &error)) << text;
        EXPECT_NE(error.find(expected), std::string::npos) << text << "\n  -> " << error;
    }
}

// The answer expected for one request under one rule, in bytes and timing.
struct WireAnswer {
    const char* name;
    const char* rule;  // as on the command line; empty: no fault
    const char* key;
    std::string bytes;
    uint32_t delay_ms = 0;
    uint32_t gap_ms = 0;
    // Where in bytes the resume pause falls; compared only when pause_ms is not 0.
    size_t pause_at = 0;
    uint32_t pause_ms = 0;
    uint32_t downtime_ms = 0;  // a hangup when not 0
};

TEST(Responder, EachFaultOnTheWire) {
    const WireAnswer cases[] = {
        {"good C", "", "005C", "4242,F8\r"},
        {"good D", "", "123D", "10,20,30,AA\r"},
        {"checksum", "checksum", "005C", "4242,F9\r"},
        {"er", "er", "005C", "ER97\r"},
        {"silence", "silence", "005C", ""},
        {"garbage", "garbage", "005C", "#?@4242,F8\r"},
        {"cut", "cut", "005C", "4242"},
        {"nocr", "nocr", "005C", "4242,F8"},
        {"missing C", "missing", "005C", "00\r"},
        {"missing D", "missing", "123D", "10,20,1B\r"},
        {"delay", "delay", "005C", "4242,F8\r", 100},
        {"late", "late", "005C", "4242,F8\r", 1500},
        {"late ms", "late:ms=700", "005C", "4242,F8\r", 700},
        {"dribble", "dribble", "005C", "4242,F8\r", 0, 5},
        {"hangup", "hangup", "005C", "", 0, 0, 0, 0, 200},
        {"overlong C", "overlong", "005C", "4242," + std::string(40, ' ') + "F8\r"},
        {"overlong D", "overlong", "123D", "10,20,30," + std::string(36, ' ') + "2A\r"},
        {"trailing", "trailing", "005C", "4242,F8\r#?@"},
        {"resume", "resume", "005C", "4242,F8\r", 0, 0, 4, 1500},
        {"resume D", "resume:ms=40", "123D", "10,20,30,AA\r", 0, 0, 6, 40},
    };
    // Each case builds its own config and responder, so rule counters and value sequences never
    // carry over from one case to the next.
    for (const WireAnswer& c : cases) {
        SimConfig config;
        std::string error;
        ASSERT_TRUE(ParseSimConfig(R"({"values": {"005C": 4242, "123D": [10, 20, 30]}})", &config, &error));
        FaultRule rule;
        // An empty rule means no fault, giving the good answers.
        if (*c.rule != '\0') {
            ASSERT_TRUE(ParseFaultRule(c.rule, &rule, &error)) << error;
            config.faults.Add(rule);
        }
        Responder responder(config.memory, config.faults);
        const Answer answer = Ask(responder, c.key);
        EXPECT_EQ(answer.bytes, c.bytes) << c.name;
        EXPECT_EQ(answer.delay_ms, c.delay_ms) << c.name;
        EXPECT_EQ(answer.gap_ms, c.gap_ms) << c.name;
        EXPECT_EQ(answer.pause_ms, c.pause_ms) << c.name;
        if (c.pause_ms != 0) {
            EXPECT_EQ(answer.pause_at, c.pause_at) << c.name;
        }
        // A hangup is expected exactly when the case gives a downtime.
        EXPECT_EQ(answer.hangup, c.downtime_ms != 0) << c.name;
        EXPECT_EQ(answer.downtime_ms, c.downtime_ms) << c.name;
        // For the overlong answers, the padding must come before the CR, so the first CR lies past
        // byte 40.
        if (c.bytes.size() > 40) {
            EXPECT_GT(answer.bytes.find('\r'), 40u) << c.name;
        }
    }
}

TEST(Responder, AnswersOnlyCompleteFramesInOrder) {
    // A frame is answered only at its CR. Bytes before '>' are skipped, and a new '>' starts the
    // frame over, dropping the unfinished ">00". A wrong checksum or a bad address gets ER97. 1000
    // bytes with no '>' get nothing, and a 100000-digit frame still gets a single ER97.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {Frame("005C"), {"4242,F8\r"}},
        {">005CD8", {}},
        {">005CD8X", {}},
        {">005CD8X\r", {"ER97\r"}},
        {">005CD9\r", {"ER97\r"}},
        {">005XD8\r", {"ER97\r"}},
        {"\r", {}},
        {"xx" + Frame("005C"), {"4242,F8\r"}},
        {">00" + Frame("005C"), {"4242,F8\r"}},
        {Frame("005C") + Frame("012S"), {"4242,F8\r", "-2,8B\r"}},
        {std::string(1000, 'A') + "\r", {}},
        {">" + std::string(100000, '1') + "\r", {"ER97\r"}},
    };
    // Each input goes to a fresh responder, so its answers are only those its own bytes produce.
    for (const auto& [input, expected] : cases) {
        SimConfig config;
        std::string error;
        ASSERT_TRUE(ParseSimConfig(R"({"values": {"005C": 4242, "012S": -2}})", &config, &error));
        Responder responder(config.memory, config.faults);
        std::vector<std::string> answers;
        Answer answer;
        // answer is reused across Feed calls, and its bytes are collected only when Feed reports a
        // finished answer.
        for (char c : input) {
            if (responder.Feed(static_cast<uint8_t>(c), &answer)) answers.push_back(answer.bytes);
        }
        // Only the first 40 bytes of the input are printed, so a failing 100000-byte case stays
        // readable.
        EXPECT_EQ(answers, expected) << input.substr(0, 40);
    }
}

TEST(PlcMemory, CountersAndRampsWrapWithoutOverflow) {
    using K = ValueRule::Kind;
    // Each rule reads as kind, start, step, min and max, as the ramp cases bear out. With start 1
    // and step 3 in -2..2, the reads are 1, then 4 wrapped over the five values to -1, then 2,
    // then 5 to 0, then 3 to -2. Counters wrap at the int64 ends: INT64_MAX + 1 reads as
    // INT64_MIN.
    const std::pair<ValueRule, std::vector<int64_t>> cases[] = {
        {{K::kCounter, INT64_MAX, 1, 0, 0}, {INT64_MAX, INT64_MIN, INT64_MIN + 1}},
        {{K::kCounter, 10, -4, 0, 0}, {10, 6, 2, -2}},
        {{K::kRamp, 1, 3, -2, 2}, {1, -1, 2, 0, -2}},
        {{K::kRamp, 0, -1, 0, 2}, {0, 2, 1, 0}},
        {{K::kRamp, 0, INT64_MIN, INT64_MIN, INT64_MAX}, {0, INT64_MIN, INT64_MIN}},
    };
    for (const auto& [rule, expected] : cases) {
        PlcMemory memory;
        PlcValue value;
        // Only the first number's rule is set, and only element [0] of each read is compared.
        value.numbers[0] = rule;
        memory.Set("005C", value);
        std::vector<int64_t> seen;
        int count = 0;
        for (size_t i = 0; i < expected.size(); ++i) seen.push_back(memory.Next("005C", &count)[0]);
        EXPECT_EQ(seen, expected) << rule.start << " step " << rule.step;
    }
}

// With nothing configured, 005C still answers 5 and then 6, and 123D answers 123, 1230 and 12300.
// After these reads, Peek shows the middle number moved to 1231, and the other two unchanged.
TEST(PlcMemory, UnconfiguredAddressesAnswerValuesOfTheirOwn) {
    PlcMemory memory;
    int count = 0;
    EXPECT_EQ(memory.Next("005C", &count)[0], 5);
    EXPECT_EQ(memory.Next("005C", &count)[0], 6);
    EXPECT_EQ(memory.Next("012S", &count)[0], 36);
    EXPECT_EQ(memory.Next("123D", &count), (std::array<int64_t, 3>{123, 1230, 12300}));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(memory.Peek("123D", &count), (std::array<int64_t, 3>{123, 1231, 12300}));
}

// The in-process simulator's stop ends even an hour-long pause at once.
TEST(SimulatorThread, StopEndsALongPauseAndRemovesTheLink) {
    simtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    SimConfig config;
    FaultRule rule;
    std::string error;
    // An hour-long pause: without a prompt stop, tearing down the simulator would wait on it.
    ASSERT_TRUE(ParseFaultRule("resume:ms=3600000", &rule, &error));
    config.faults.Add(rule);
    auto sim = std::make_unique<SimulatorThread>(std::move(config));
    // The simulator publishes its pty under the name PLC in the temporary directory; the raw port
    // opens it there.
    ASSERT_TRUE(sim->Start(dir / "PLC", &error)) << error;
    simtest::RawPort port(dir / "PLC");
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.Write(Frame("005C")));
    // 005C is unconfigured, so it answers 5 first, as the unconfigured-address test shows. The
    // resume fault sends its first part and then pauses, so exactly "5," arrives.
    EXPECT_EQ(simtest::Bytes(port.Read(2)), "5,") << "the first half, then the pause";
    const auto stop = simtest::Clock::now();
    // Destroying the SimulatorThread must stop it. The time is taken from just before, to show the
    // stop does not wait out the pause.
    sim.reset();
    EXPECT_LT(simtest::MsSince(stop), 5000);
    // access fails once the stop has removed the PLC link.
    EXPECT_NE(access((dir / "PLC").c_str(), F_OK), 0);
}

// A pseudo-terminal the test holds the master of.
class HeldPty {
public:
    // posix_openpt gives the master; grantpt and unlockpt must both succeed before the slave can
    // be opened. On any failure path_ stays empty, which callers check.
    HeldPty() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~HeldPty() {
        // While the master is held, the slave path names a live pty; closing it lets that pty go.
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }

private:
    // The master's descriptor, negative if posix_openpt failed.
    int master_;
    std::string path_;
};

// What a claim finds at the name: taken when the pty it names is gone or is
// the claimant's own (a killed simulator's number, given again); refused, and
// left as it is, when it names a pty someone else holds.
TEST(PtyLink, TakesAStaleOrOwnPtysLinkNeverALiveOnesOfAnother) {
    simtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    HeldPty ours, theirs;
    ASSERT_FALSE(ours.path().empty() || theirs.path().empty());
    // Each case is the target found at the link and whether a claim by ours should take it. 999999
    // is a pty number taken as not existing, so its link is stale.
    const std::pair<std::string, bool> cases[] = {
        {"/dev/pts/999999", true},
        {ours.path(), true},
        {theirs.path(), false},
    };
    for (const auto& [found, taken] : cases) {
        const std::string link = dir / "PLC";
        // Clears the previous case's link; on the first pass there is none, and the failure is
        // ignored.
        unlink(link.c_str());
        ASSERT_EQ(symlink(found.c_str(), link.c_str()), 0);
        std::string error;
        // Every claim is made for ours.path(), whatever the link held before.
        EXPECT_EQ(ClaimLink(link, ours.path(), &error), taken) << found << ": " << error;
        // A claim that is taken points the link at ours; a refused one leaves the other holder's
        // target untouched.
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), taken ? ours.path() : found) << found;
    }
}

// Simulators started together over the stale link of one that has gone:
// exactly one takes the name, the others are told it is in use.
TEST(PtyLink, OneOfManyClaimsOfAStaleLinkWins) {
    // Each claimant gets its own pty, held open until the end, so every target stays live and none
    // is stale.
    constexpr int kClaimants = 8;
    simtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<int> masters;
    std::vector<std::string> targets;
    for (int i = 0; i < kClaimants; ++i) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        masters.push_back(master);
        targets.push_back(ptsname(master));
    }
    // Each round uses a new link name, so the winner's link from one round never faces the claims
    // of the next.
    for (int round = 0; round < 50; ++round) {
        const std::string link = dir / ("PLC" + std::to_string(round));
        ASSERT_EQ(symlink("/dev/pts/999999", link.c_str()), 0) << "a stale link";
        std::atomic<int> ready{0}, won{0};
        std::vector<std::thread> claimants;
        for (int i = 0; i < kClaimants; ++i) {
            // Each thread counts itself ready and spins until all eight are, so the claims start
            // as close together as threads allow and really race.
            claimants.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kClaimants) {
                }
                std::string error;
                if (ClaimLink(link, targets[i], &error)) ++won;
            });
        }
        // All threads are joined before won is read, so every claim has finished.
        for (std::thread& claimant : claimants) claimant.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
    }
    // The masters are closed only after all rounds, keeping every claimant's target live
    // throughout.
    for (int master : masters) close(master);
}

}  // namespace
}  // namespace moxsim
