// Host and PLC stay in step on a line at real speed: a reply carries no
// address, so an answer that comes late, or the tail of one, must never be
// taken for the reply to a later request. Reads of different addresses in a
// row over a scripted half-duplex PLC in virtual time, one that queues what
// arrives while it is busy and one that drops it; whatever the line's
// trouble, no read returns a value that is not its address's.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "driver/reports.h"
#include "protocol/ha_exchange.h"
#include "tests/fake_com.h"
#include "tests/test_support.h"

namespace kenelec::testing {
namespace {

constexpr ComHandle kPort = 0x42;
constexpr uint32_t kTimeoutMs = 100;  // per reply byte
constexpr LineParams k9600_7E1{9600, 7, 0, 2};
constexpr uint32_t kWireMs = 9;  // a request frame's 8 characters at 9600 7E1

const std::string kReceive = kReportReceiveFailed;
const std::string kEr = kReportErAnswer;
const std::string kChecksum = kReportBadChecksum;

// The PLC's memory, keyed by the request frame's address field.
const std::map<std::string, std::string> kTruth = {{"005C", "5,"}, {"012S", "36,"}};

// How the PLC answers one frame: the good reply (with its checksum and CR) in.
using Fault = FakeExchange (*)(const std::string& good);

FakeExchange Good(const std::string& good) { return {{{1, good, 0}}, ComResult::kOk, -1}; }
FakeExchange Silent(const std::string&) { return {}; }
// "ER", then the rest of the ER answer after the driver's guard interval.
FakeExchange ErWithTail(const std::string&) { return {{{1, "ER", 0}, {30, "97\r", 0}}, ComResult::kOk, -1}; }
// More than 40 bytes before the CR, one byte a millisecond.
FakeExchange Overlong(const std::string& good) {
    return {{{1, Reply(good.substr(0, good.size() - 3) + std::string(44, ' ')), 1}}, ComResult::kOk, -1};
}
// The whole answer after the host's byte wait ran out.
FakeExchange Late(const std::string& good) { return {{{kTimeoutMs + 50, good, 0}}, ComResult::kOk, -1}; }
// Three and four read time-outs late: behind a held answer, later than it was.
FakeExchange LateThrice(const std::string& good) { return {{{3 * kTimeoutMs, good, 0}}, ComResult::kOk, -1}; }
FakeExchange LateFourTimes(const std::string& good) { return {{{4 * kTimeoutMs, good, 0}}, ComResult::kOk, -1}; }
// Later than the horizon for a line that has shown no lateness yet; and six
// read time-outs late, far more than twice the lateness seen before it.
FakeExchange LateTwoAndHalf(const std::string& good) { return {{{kTimeoutMs * 5 / 2, good, 0}}, ComResult::kOk, -1}; }
FakeExchange LateSixTimes(const std::string& good) { return {{{6 * kTimeoutMs, good, 0}}, ComResult::kOk, -1}; }
// The first byte, then the rest after the host gave up on it.
FakeExchange CutThenRest(const std::string& good) {
    return {{{1, good.substr(0, 1), 0}, {kTimeoutMs + 50, good.substr(1), 0}}, ComResult::kOk, -1};
}
// The first byte, and nothing more ever.
FakeExchange CutForGood(const std::string& good) { return {{{1, good.substr(0, 1), 0}}, ComResult::kOk, -1}; }
// Stray bytes right behind a good reply, so they reach the next request.
FakeExchange Trailing(const std::string& good) { return {{{1, good, 0}, {5, "#?@", 0}}, ComResult::kOk, -1}; }
// A reply that fails its checksum, then strays after its CR, within the guard.
FakeExchange BadThenStray(const std::string& good) {
    std::string bad = good;
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    return {{{1, bad, 0}, {10, "#?@", 0}}, ComResult::kOk, -1};
}
FakeExchange StrayBefore(const std::string& good) { return {{{1, "#?@" + good, 0}}, ComResult::kOk, -1}; }
// A line that talks for a second without a CR: longer than all five attempts
// together may wait for quiet.
FakeExchange Babble(const std::string&) { return {{{1, std::string(1000, '#'), 1}}, ComResult::kOk, -1}; }

// One port on a 9600 7E1 line whose frames take 9 ms to cross it, a
// channel holding it, and reads of 005C.
class ScriptedLine : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFake();
        TakeReports();
        port_ = &Fake().Port(kPort);
        port_->timeout_ms = kTimeoutMs;
        port_->wire_ms = kWireMs;
        record_.port = kPort;
        record_.timeout_ticks = kTimeoutMs / 10;
        record_.settings.line_params = k9600_7E1;
        std::strcpy(record_.settings.name, "COM7");
    }
    void Script(uint32_t count, const FakeExchange& exchange) {
        for (uint32_t i = 0; i < count; ++i) port_->exchanges.push_back(exchange);
    }
    ResultCode Read(int32_t type = MOX_TYPE_C, int32_t address = 5) {
        words_ = {};
        ReadBlock block{};
        block.type = type;
        block.address = address;
        block.result = &words_;
        return Call(MOX_OP_READ_ANY, &record_, &block);
    }

    FakePort* port_ = nullptr;
    ChannelRecord record_{};
    ReadResult words_{};
};

struct SyncCase {
    const char* what;
    std::map<size_t, Fault> faults;  // by write, counted from 0 over both reads
    ResultCode first_result;
    std::vector<std::string> first_reports;
    std::vector<std::string> second_reports;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class LineSync : public ScriptedLine, public ::testing::WithParamInterface<SyncCase> {
protected:
    void SetUp() override {
        ScriptedLine::SetUp();
        port_->plc = [](const std::string& frame, size_t index) {
            const std::string good = Reply(kTruth.at(frame.substr(1, 4)));
            const auto fault = GetParam().faults.find(index);
            return fault == GetParam().faults.end() ? Good(good) : fault->second(good);
        };
    }

    // Reads `address` and checks that whatever came back is that address's.
    ResultCode Read(int32_t type, int32_t address, const std::string& key) {
        ReadResult words{7, 8, 9};
        ReadBlock block{};
        block.type = type;
        block.address = address;
        block.result = &words;
        const ResultCode result = Call(MOX_OP_READ_ANY, &record_, &block);
        const std::string truth = kTruth.at(key);
        if (result == MOX_DONE) {
            EXPECT_EQ(std::to_string(words.word0) + ",", truth) << "a wrong value reported as good for " << key;
        } else {
            EXPECT_EQ(words.word0, 7u) << "a failed read wrote the result";
        }
        return result;
    }
};

uint64_t WorstCaseMs() { return line_timing::ReadBoundsFor(k9600_7E1, kTimeoutMs).worst_ms; }

TEST_P(LineSync, NoReadTakesAnotherAnswer) {
    const SyncCase& c = GetParam();
    const uint64_t start = Fake().now_ms;
    EXPECT_EQ(Read(MOX_TYPE_C, 5, "005C"), c.first_result);
    EXPECT_EQ(TakeReports(), c.first_reports);
    EXPECT_LE(Fake().now_ms - start, WorstCaseMs()) << "the read outlived its bound";
    EXPECT_EQ(Read(MOX_TYPE_S, 12, "012S"), MOX_DONE);
    EXPECT_EQ(TakeReports(), c.second_reports);
    EXPECT_EQ(Read(MOX_TYPE_C, 5, "005C"), MOX_DONE);
    EXPECT_TRUE(TakeReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineSync,
    ::testing::Values(
        SyncCase{"clean", {}, MOX_DONE, {}, {}},
        SyncCase{"er_tail_arrives_after_the_next_flush", {{0, ErWithTail}}, MOX_DONE, {kEr}, {}},
        SyncCase{"er_every_attempt", {{0, ErWithTail}, {1, ErWithTail}, {2, ErWithTail}, {3, ErWithTail}, {4, ErWithTail}},
                 MOX_FAILED, {kEr, kEr, kEr, kEr, kEr}, {}},
        SyncCase{"bytes_after_a_40_byte_reply", {{0, Overlong}}, MOX_DONE, {kChecksum}, {}},
        SyncCase{"late_answer", {{0, Late}}, MOX_DONE, {kReceive}, {}},
        SyncCase{"late_twice", {{0, Late}, {1, Late}}, MOX_DONE, {kReceive, kReceive}, {}},
        SyncCase{"late_on_the_last_attempt", {{0, Silent}, {1, Silent}, {2, Silent}, {3, Silent}, {4, Late}},
                 MOX_FAILED, {kReceive, kReceive, kReceive, kReceive, kReceive}, {kReceive}},
        // The failed read's last answer comes after the next read's request,
        // which the PLC drops (it was busy sending that answer): nothing
        // follows the held answer, which is the failed read's and must not
        // be taken.
        SyncCase{"a_failed_reads_answer_then_a_dropped_request",
                 {{0, Silent}, {1, Silent}, {2, Silent}, {3, Silent}, {4, LateTwoAndHalf}, {5, Silent}},
                 MOX_FAILED, {kReceive, kReceive, kReceive, kReceive, kReceive}, {kReceive}},
        // The failed read's last answer comes while the next read waits for
        // its own, which comes far later than the line has shown so far: the
        // held answer is known for the other read's only once that comes.
        SyncCase{"a_failed_reads_answer_then_a_slow_one",
                 {{0, Silent}, {1, Silent}, {2, Silent}, {3, Silent}, {4, LateTwoAndHalf}, {5, LateSixTimes}},
                 MOX_FAILED, {kReceive, kReceive, kReceive, kReceive, kReceive}, {kReceive}},
        SyncCase{"rest_of_a_cut_reply_comes_late", {{0, CutThenRest}}, MOX_DONE, {kReceive}, {}},
        // A half answer that never ends is written off with its request: the
        // next answer starts afresh, not as that one's tail.
        SyncCase{"cut_replies_that_never_end",
                 {{0, CutForGood}, {1, CutForGood}, {2, CutForGood}, {3, CutForGood}, {4, CutForGood}},
                 MOX_FAILED, {kReceive, kReceive, kReceive, kReceive, kReceive}, {kReceive}},
        SyncCase{"stray_bytes_before_the_reply", {{0, StrayBefore}}, MOX_DONE, {kChecksum}, {}},
        SyncCase{"stray_bytes_after_the_reply", {{0, Trailing}}, MOX_DONE, {}, {kChecksum}},
        SyncCase{"stray_bytes_after_a_bad_reply", {{0, BadThenStray}}, MOX_DONE, {kChecksum}, {}},
        // Once the babble has ended and the line has been quiet, the next
        // request is answered.
        SyncCase{"babbling_line", {{0, Babble}}, MOX_DONE, {kChecksum}, {kReceive}}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.what); });

// Late answers, as a PLC slower than the host's time-out gives them: every
// pattern against a PLC that queues requests and one that drops them while
// busy. Nine reads of three addresses; a read may fail, but a read that
// succeeds carries its own address's numbers, and each ends within its bound.
enum class Busy { kQueues, kDrops };
enum class When { kOnce, kInRuns, kEveryTime };

struct LatePattern {
    const char* what;
    uint32_t tenths;  // lateness in tenths of a read time-out
    When when;
    std::map<size_t, Fault> mixed;  // other faults by write, where no late answer is
};

void PrintTo(const LatePattern& p, std::ostream* os) { *os << p.what; }

// Word 0 of each address's reply, distinct from every other number here.
const std::map<std::string, std::string> kLateTruth = {{"005C", "5,"}, {"012S", "36,"}, {"123D", "10,20,30,"}};
const std::map<std::string, uint32_t> kWord0 = {{"005C", 5}, {"012S", 36}, {"123D", 20}};

class LateAnswers : public ScriptedLine, public ::testing::WithParamInterface<std::tuple<LatePattern, Busy>> {
protected:
    void SetUp() override {
        ScriptedLine::SetUp();
        port_->drops_when_busy = std::get<1>(GetParam()) == Busy::kDrops;
        port_->plc = [this](const std::string& frame, size_t index) { return Answer(frame, index); };
    }

    bool IsLate(size_t index) const {
        switch (pattern().when) {
            case When::kOnce: return index == 0;
            case When::kInRuns: return index % 8 < 3;
            case When::kEveryTime: return true;
        }
        return false;
    }

    FakeExchange Answer(const std::string& frame, size_t index) const {
        const std::string good = Reply(kLateTruth.at(frame.substr(1, 4)));
        if (IsLate(index)) return {{{kTimeoutMs * pattern().tenths / 10, good, 0}}, ComResult::kOk, -1};
        const auto fault = pattern().mixed.find(index);
        return fault == pattern().mixed.end() ? Good(good) : fault->second(good);
    }

    // Reads `key`; a value that is not the address's own fails the test.
    ResultCode Read(const std::string& key) {
        const int32_t type = key[3];
        const int32_t number = std::stoi(key.substr(0, 3)) * (type == MOX_TYPE_D ? 10 : 1);
        ReadResult words{7, 8, 9};
        ReadBlock block{};
        block.type = type;
        block.address = number;
        block.result = &words;
        const uint64_t start = Fake().now_ms;
        const ResultCode result = Call(MOX_OP_READ_ANY, &record_, &block);
        EXPECT_LE(Fake().now_ms - start, WorstCaseMs()) << "a read of " << key << " outlived its bound";
        if (result == MOX_DONE) {
            EXPECT_EQ(words.word0, kWord0.at(key)) << "a wrong value reported as good for " << key;
            if (type == MOX_TYPE_D) {
                EXPECT_EQ(words.word1 * 100 + words.word2, 3010u) << key;
            }
        } else {
            EXPECT_EQ(words.word0, 7u) << "a failed read wrote the result";
        }
        return result;
    }

    const LatePattern& pattern() const { return std::get<0>(GetParam()); }
};

TEST_P(LateAnswers, NoReadTakesAnotherAnswer) {
    const char* keys[] = {"005C", "012S", "123D"};
    int good = 0;
    for (int i = 0; i < 9; ++i) good += Read(keys[i % 3]) == MOX_DONE;
    // Between late answers the line recovers. (A PLC late every time may
    // still give a read its address's numbers: a dropping PLC's only answer
    // to the read, taken once no other answer followed it.)
    if (pattern().when != When::kEveryTime) {
        EXPECT_GE(good, 5);
    }
}

std::vector<LatePattern> LatePatterns() {
    std::vector<LatePattern> patterns;
    struct Named {
        const char* name;
        uint32_t tenths;
    };
    static const Named kLateness[] = {{"1_2", 12}, {"1_5", 15}, {"2", 20}, {"2_5", 25}, {"4", 40}};
    static const std::string kNames[5][3] = {
        {"1_2_once", "1_2_in_runs", "1_2_every_time"}, {"1_5_once", "1_5_in_runs", "1_5_every_time"},
        {"2_once", "2_in_runs", "2_every_time"},       {"2_5_once", "2_5_in_runs", "2_5_every_time"},
        {"4_once", "4_in_runs", "4_every_time"}};
    for (int l = 0; l < 5; ++l) {
        for (int w = 0; w < 3; ++w) {
            patterns.push_back({kNames[l][w].c_str(), kLateness[l].tenths, static_cast<When>(w), {}});
        }
    }
    const std::map<size_t, Fault> mixed = {{3, ErWithTail}, {4, CutThenRest}, {5, Overlong},
                                           {11, ErWithTail}, {12, CutThenRest}, {13, Overlong}};
    patterns.push_back({"2_5_in_runs_with_er_cut_and_overlong", 25, When::kInRuns, mixed});
    // Later than the first horizon before the line has shown any lateness,
    // then answers each more than a read time-out behind the one before.
    patterns.push_back({"2_5_once_then_1_5_twice", 25, When::kOnce, {{1, Late}, {2, Late}}});
    patterns.push_back({"2_5_once_then_3_then_4", 25, When::kOnce, {{1, LateThrice}, {2, LateFourTimes}}});
    patterns.push_back({"4_in_runs_with_er_cut_and_overlong", 40, When::kInRuns, mixed});
    return patterns;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LateAnswers, ::testing::Combine(::testing::ValuesIn(LatePatterns()), ::testing::Values(Busy::kQueues, Busy::kDrops)),
    [](const ::testing::TestParamInfo<std::tuple<LatePattern, Busy>>& info) {
        return std::string(std::get<0>(info.param).what) +
               (std::get<1>(info.param) == Busy::kQueues ? "_queueing" : "_dropping");
    });

// One answer 1.5 read time-outs late: counted when its CR comes, so the
// next request goes out a guard's quiet after it rather than at the
// horizon, and the engineer is told how late it was.
TEST_F(ScriptedLine, TheNextRequestFollowsTheLateAnswersEnd) {
    Script(1, {{{150, Reply("5,"), 0}}, ComResult::kOk, -1});
    Script(1, Good(Reply("5,")));
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{kReceive});
    // The late answer whole at 159 (its frame's 9 ms on the line, then
    // 150); quiet for the guard (20 ms); then the second frame, its reply
    // 10 ms later.
    const uint32_t late_ms = kWireMs + 150;
    EXPECT_EQ(Fake().now_ms, late_ms + line_timing::kGuardFloorMs + kWireMs + 1);
    HaLateAnswers late;
    ASSERT_TRUE(HaLateAnswersOf(kPort, &late));
    EXPECT_EQ(late.discarded, 1u);
    EXPECT_EQ(late.latest_ms, late_ms);
    EXPECT_EQ(late.keep_ms, late_ms);
    EXPECT_EQ(Fake().notes, std::vector<std::string>{"late 159 159"});
}

// The first attempt's answer comes after two retries went out, and they are
// never answered (a PLC that was busy with the first). While only this
// read's own requests are in doubt, the answer is this address's whichever
// attempt it answers: taken as it ends, with no wait for another behind it.
TEST_F(ScriptedLine, AnAnswerWhileOnlyItsOwnReadIsInDoubtIsTakenAtOnce) {
    Script(1, {{{450, Reply("5,"), 0}}, ComResult::kOk, -1});
    Script(2, Silent(""));
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(words_.word0, 5u);
    EXPECT_EQ(TakeReports(), (std::vector<std::string>{kReceive, kReceive}));
    EXPECT_EQ(Fake().now_ms, kWireMs + 450u);
}

// A reply that begins before our request could have crossed the line, on a
// line that has shown it keeps wire time, is an earlier request's: here the
// answer to a written-off request, 2 ms after the next frame went out. It
// is discarded at once, and the next reply is taken without waiting for
// another to follow.
TEST_F(ScriptedLine, AReplyBeforeTheFrameCrossedTheLineIsSomeoneElses) {
    // Replies 10 ms after their frames; then a frame written off at the
    // horizon, when the next goes out, its answer 2 ms after that.
    const uint32_t horizon = line_timing::kHorizonTimeouts * kTimeoutMs;
    Script(HaLedger::kWireTimeEvidence, Good(Reply("5,")));
    Script(1, {{{horizon + 2 - kWireMs, Reply("36,"), 0}}, ComResult::kOk, -1});
    Script(1, Good(Reply("5,")));
    for (uint32_t i = 0; i < HaLedger::kWireTimeEvidence; ++i) ASSERT_EQ(Read(), MOX_DONE);
    const uint64_t start = Fake().now_ms;
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(words_.word0, 5u);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{kReceive});
    EXPECT_EQ(Fake().now_ms, start + horizon + kWireMs + 1) << "the reply was taken as soon as it ended";
    // Attributed to the written-off frame, 202 ms after it went out.
    EXPECT_EQ(Fake().notes, (std::vector<std::string>{"writeoff 1 200", "late 202 202"}));
}

// The reading thread is held up as its write returns (a busy machine), past
// the moment its own reply begins: the reply is still its own, never taken
// for an earlier request's and discarded.
TEST_F(ScriptedLine, AThreadHeldUpAfterItsWriteKeepsItsOwnReply) {
    Script(HaLedger::kWireTimeEvidence + 2, Good(Reply("5,")));
    for (uint32_t i = 0; i < HaLedger::kWireTimeEvidence; ++i) ASSERT_EQ(Read(), MOX_DONE);
    port_->held_after_write_ms = kWireMs + 5;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Read(), MOX_DONE);
        EXPECT_EQ(words_.word0, 5u);
    }
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_TRUE(Fake().notes.empty()) << "no answer was taken for a late one";
}

// A line that seemed to keep wire time, then delivers sooner (as a
// pseudo-terminal can, once its simulator thread is scheduled promptly): the
// reply taken for someone else's was the only one, so the rule goes off for
// good, and the read still gets its value on the next attempt.
TEST_F(ScriptedLine, ALineThatDeliversSoonerThanTheWireTurnsTheRuleOff) {
    Script(HaLedger::kWireTimeEvidence + 4, Good(Reply("5,")));
    for (uint32_t i = 0; i < HaLedger::kWireTimeEvidence; ++i) ASSERT_EQ(Read(), MOX_DONE);
    port_->wire_ms = 0;
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(words_.word0, 5u);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{kReceive});
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_TRUE(TakeReports().empty()) << "the rule stayed on";
}

// A PLC that never answers (or dropped every request): each unanswered
// request is waited for two read time-outs, the floor of the horizon, and
// no longer; the last one's wait falls to the next request. Within the bound
// moxhost states for a silent PLC.
TEST_F(ScriptedLine, ASilentPlcCostsTheHorizonPerAttemptAndNoMore) {
    EXPECT_EQ(Read(), MOX_FAILED);
    const uint64_t horizon = line_timing::kHorizonTimeouts * kTimeoutMs;
    const uint64_t deferred = horizon - kTimeoutMs - line_timing::kGuardFloorMs;
    EXPECT_EQ(Fake().now_ms, 4 * horizon + kTimeoutMs + line_timing::kGuardFloorMs);
    EXPECT_LE(Fake().now_ms + deferred, line_timing::ReadBoundsFor(k9600_7E1, kTimeoutMs).silent_ms);
    EXPECT_EQ(Fake().notes, std::vector<std::string>(4, "writeoff 1 200"));
}

// What a line owes belongs to the channel's line, not to one handle: a
// reopen by opcode 13 or 15 keeps it. A read ends with its five attempts'
// answers still owed; the port is reopened; one of them arrives before the
// next read's reply could, and must not be taken for it. The next reply
// could still be another of them (the PLC may yet answer any), and with
// none behind it, it is not believed either: the read's second attempt,
// on a line quiet since, gets the value. A close (opcode 11) forgets the
// ledger.
class LedgerAcrossReopen : public ScriptedLine, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LedgerAcrossReopen, AnAnswerOwedBeforeTheReopenIsNotTakenAfterIt) {
    Script(1, Good(Reply("5,")));
    Script(5, {});  // then silence
    ASSERT_EQ(Read(), MOX_DONE);
    ASSERT_EQ(Read(MOX_TYPE_S, 12), MOX_FAILED);
    TakeReports();

    ChangeBlock change{};
    std::strcpy(change.name, "COM7");
    change.line_params = k9600_7E1;
    ASSERT_EQ(Call(GetParam(), &record_, GetParam() == MOX_OP_CHANGE ? &change : nullptr), MOX_DONE);
    ASSERT_NE(record_.port, kPort);
    HaLateAnswers late;
    EXPECT_FALSE(HaLateAnswersOf(kPort, &late)) << "the old handle kept a ledger";
    FakePort& reopened = Fake().Port(record_.port);
    reopened.timeout_ms = kTimeoutMs;
    reopened.wire_ms = kWireMs;
    Fake().Arrive(record_.port, 5, Reply("36,"));  // 012S's answer, at last
    reopened.exchanges.push_back(Good(Reply("5,")));
    reopened.exchanges.push_back(Good(Reply("5,")));
    EXPECT_EQ(Read(), MOX_DONE);
    EXPECT_EQ(words_.word0, 5u) << "012S's late answer taken for 005C";
    EXPECT_EQ(TakeReports(), std::vector<std::string>{kReceive});
    ASSERT_TRUE(HaLateAnswersOf(record_.port, &late));
    EXPECT_EQ(late.discarded, 2u);

    const ComHandle last = record_.port;
    ASSERT_EQ(Call(MOX_OP_CLOSE, &record_, nullptr), MOX_DONE);
    EXPECT_FALSE(HaLateAnswersOf(last, &late)) << "a closed port kept its ledger";
}

INSTANTIATE_TEST_SUITE_P(Opcodes, LedgerAcrossReopen, ::testing::Values(MOX_OP_REOPEN, MOX_OP_CHANGE),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == MOX_OP_REOPEN ? std::string("reopen") : std::string("change");
                         });

// The fast path: a first attempt that succeeds waits for nothing more.
TEST(LineSyncCost, GoodFirstAttemptMakesNoQuietWait) {
    ResetFake();
    FakePort& port = Fake().Port(kPort);
    port.timeout_ms = kTimeoutMs;
    port.exchanges.push_back(Good(Reply("5,")));
    ChannelRecord record{};
    record.port = kPort;
    record.timeout_ticks = kTimeoutMs / 10;
    ReadResult words{};
    ReadBlock block{};
    block.type = MOX_TYPE_C;
    block.address = 5;
    block.result = &words;
    EXPECT_EQ(Call(MOX_OP_READ_ANY, &record, &block), MOX_DONE);
    EXPECT_EQ(Fake().now_ms, 1u) << "only the reply's own time passed";
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"flush 66", "write 66 3E 30 30 35 43 44 38 0D"}));
}

TEST(LineSyncGuard, FollowsTheLineSpeedAboveAFloor) {
    EXPECT_EQ(HaLink(kPort, {9600, 7, 0, 2}).guard_ms(), line_timing::kGuardFloorMs);
    // 300 baud 8N1: 33.4 ms a character, four of them.
    EXPECT_EQ(HaLink(kPort, {300, 8, 0, 0}).guard_ms(), 134u);
    EXPECT_EQ(line_timing::CharacterTimeUs({9600, 7, 0, 2}), 1042u);  // start, 7 data, parity, stop
    EXPECT_EQ(line_timing::CharacterTimeUs({1200, 8, 2, 0}), 9167u);  // start, 8 data, 2 stop
}

}  // namespace
}  // namespace kenelec::testing
