// What the MQTT topics say, without a broker: each point's message, news
// sent once and only the latest of it, heartbeats, stale and failed reads,
// line states, and the topics a reload clears.
#include <gtest/gtest.h>

#include <set>

#include "host/plant/mqtt_payload.h"
#include "host/plant/mqtt_topics.h"
#include "host/plant/tests/mqtt_fixture.h"

namespace plant {
namespace {

using namespace std::chrono_literals;
using testing::MakeMqttPoint;
using testing::MqttPointSpec;
using testing::ServedForTest;

// 2026-12-13T06:11:25.123Z
const WallClock::time_point kReadTime{std::chrono::milliseconds(1797142285123)};
// kReadText is kReadTime written as the payloads write it; tests that move the clock shift both
// together, so 30 s after the start reads "2026-12-13T06:11:55.123Z".
const std::string kReadText = "2026-12-13T06:11:25.123Z";

// Each row pairs a point spec and a sample with the exact JSON expected. In the signed S row the
// raw 65535 - 214 = 65321 reads as 16-bit -215, and a scale of 0.1 gives -21.5. In the signed D
// row 4294967291 reads as 32-bit -5, and 0.5 gives -2.5. Failed rows carry no value or scaled,
// only the unit, the failure and the time.
TEST(MqttPayload, SaysValueScaledUnitQualityAndTime) {
    const struct {
        const char* what;
        MqttPointSpec point;
        PointSample sample;
        std::string payload;
    } rows[] = {
        {"a C point as read", {"A", "c", "005C"}, {Quality::kGood, ReadFailure::kNone, {4242, 0, 0}, kReadTime},
         R"({"value":4242,"scaled":4242.0,"unit":"","quality":"good","time":")" + kReadText + "\"}"},
        {"a signed S point scaled, with its unit", {"A", "t", "012S", 0.1, "degC", true},
         {Quality::kGood, ReadFailure::kNone, {65535 - 214, 0, 0}, kReadTime},
         R"({"value":-215,"scaled":-21.5,"unit":"degC","quality":"good","time":")" + kReadText + "\"}"},
        {"a D point: arrays of three", {"B", "d", "1230", 1, "h"},
         {Quality::kGood, ReadFailure::kNone, {10, 20, 4294967291u}, kReadTime},
         R"({"value":[10,20,4294967291],"scaled":[10.0,20.0,4294967291.0],"unit":"h","quality":"good","time":")" +
             kReadText + "\"}"},
        {"a signed D point", {"B", "d", "1230", 0.5, "", true},
         {Quality::kGood, ReadFailure::kNone, {4294967291u, 1, 0}, kReadTime},
         R"({"value":[-5,1,0],"scaled":[-2.5,0.5,0.0],"unit":"","quality":"good","time":")" + kReadText + "\"}"},
        {"stale: the value, so marked", {"A", "c", "005C"}, {Quality::kStale, ReadFailure::kNone, {7, 0, 0}, kReadTime},
         R"({"value":7,"scaled":7.0,"unit":"","quality":"stale","time":")" + kReadText + "\"}"},
        {"failed: why, and no value", {"A", "t", "012S", 0.1, "degC"},
         {Quality::kFailed, ReadFailure::kNoAnswer, {}, kReadTime},
         R"({"unit":"degC","quality":"failed","failure":"no answer","time":")" + kReadText + "\"}"},
        {"a unit with a quote, escaped", {"A", "c", "005C", 1, "\"x\\"},
         {Quality::kFailed, ReadFailure::kPortClosed, {}, kReadTime},
         R"({"unit":"\"x\\","quality":"failed","failure":"port closed","time":")" + kReadText + "\"}"},
    };
    // The row's description follows any failure, so a broken row can be told apart from the
    // others.
    for (const auto& row : rows) {
        EXPECT_EQ(PointPayload(MakeMqttPoint(row.point), row.sample), row.payload) << row.what;
    }
}

// The extra 999 µs still prints .123, showing the fraction is truncated. The epoch and the leap
// day 2000-02-29 check the calendar arithmetic from both ends.
TEST(MqttPayload, TimesAreUtcToTheMillisecond) {
    EXPECT_EQ(IsoTime(kReadTime), kReadText);
    EXPECT_EQ(IsoTime(kReadTime + 999us), kReadText) << "cut, not rounded";
    EXPECT_EQ(IsoTime(WallClock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoTime(WallClock::time_point{std::chrono::milliseconds(951782400007)}), "2000-02-29T00:00:00.007Z");
}

// The point's maximum age is 1000 ms, so the bound is inclusive: an age of exactly 1000 ms stays
// good and 1001 ms turns stale.
TEST(MqttPayload, JudgesAgainstTheMaximumAge) {
    const Point point = MakeMqttPoint({"A", "c", "005C", 1, "", false, 1000});
    const Clock::time_point read_at = Clock::now();
    const ReadOutcome ok = ReadOutcome::Ok({5, 0, 0}, read_at);
    EXPECT_EQ(SamplePoint(point, ok, read_at + 1000ms, kReadTime).quality, Quality::kGood);
    EXPECT_EQ(SamplePoint(point, ok, read_at + 1001ms, kReadTime).quality, Quality::kStale);
    // A failed read is judged failed even with no time elapsed, and a default ReadOutcome counts
    // as never read.
    EXPECT_EQ(SamplePoint(point, ReadOutcome::Failed(ReadFailure::kErAnswer, read_at), read_at, kReadTime).quality,
              Quality::kFailed);
    EXPECT_EQ(SamplePoint(point, ReadOutcome{}, read_at, kReadTime).quality, Quality::kUnread);
}

// Two ports: A with a and b, B with c.
class MqttTopicsTest : public ::testing::Test {
protected:
    // The points get ids 0, 1 and 2 in this order (a, b, c), and the prefix "p" makes their topics
    // p/A/a, p/A/b and p/B/c.
    MqttTopicsTest() : plant_({{"A", "a", "005C"}, {"A", "b", "012S"}, {"B", "c", "1230"}}), topics_("p") {
        topics_.Serve(plant_.served);
    }

    // Both clocks move by the same offset, so the steady time used for ages and the wall time
    // written in payloads stay in step.
    Clocks At(Clock::duration since_start) const { return {start_ + since_start, kReadTime + since_start}; }
    // The value fills all three slots, so a C, S or D point shows it the same way.
    void Store(PointId point, uint32_t value, Clock::duration since_start) {
        plant_.cache->Store(point, ReadOutcome::Ok({value, value, value}, start_ + since_start));
    }
    // Everything waiting, by topic (a topic twice would show as one).
    std::map<std::string, std::string> Drain(Clock::duration since_start) {
        std::map<std::string, std::string> sent;
        MqttMessage message;
        while (topics_.Next(start_ + since_start, &message)) {
            EXPECT_FALSE(sent.contains(message.topic)) << message.topic << " waits twice";
            sent[message.topic] = message.payload;
        }
        return sent;
    }

    // Every offset passed to Store, At and Drain is measured from this steady-clock start.
    const Clock::time_point start_ = Clock::now();
    ServedForTest plant_;
    MqttTopics topics_;
};

// Throughout, the 60 s passed to Scan is the heartbeat interval.
TEST_F(MqttTopicsTest, SendsNewsOnceAndOnlyItsLatest) {
    EXPECT_TRUE(Drain(0s).empty()) << "nothing read yet, nothing to say";
    Store(0, 1, 0s);
    Store(2, 1, 0s);
    topics_.Scan(At(0s), 60s);
    const auto first = Drain(0s);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(first.contains("p/A/a") && first.contains("p/B/c")) << "b was never read";

    Store(0, 1, 1s);  // read again, the same value
    topics_.Scan(At(1s), 60s);
    EXPECT_TRUE(Drain(1s).empty()) << "a new read of the same value is no news";

    // No Drain runs between these five scans, as if the broker were away. Each scan replaces a
    // point's waiting message rather than adding one, so 4 of the 5 are superseded for each of the
    // two points, 8 in all.
    for (uint32_t value = 2; value <= 6; ++value) {  // the broker away: nothing taken
        Store(0, value, 2s);
        Store(2, value, 2s);
        topics_.Scan(At(2s), 60s);
    }
    const auto latest = Drain(2s);
    ASSERT_EQ(latest.size(), 2u) << "one message per point, however many changes";
    EXPECT_NE(latest.at("p/A/a").find("\"value\":6,"), std::string::npos) << latest.at("p/A/a");
    EXPECT_NE(latest.at("p/B/c").find("\"value\":[6,6,6]"), std::string::npos) << latest.at("p/B/c");
    EXPECT_EQ(topics_.superseded(), 8u) << "4 of each point's 5 changes never went out";
}

TEST_F(MqttTopicsTest, HeartbeatSendsTheLatestReadTime) {
    Store(0, 1, 0s);
    topics_.Scan(At(0s), 60s);
    Drain(0s);
    // The read at 30 s repeats the same value, so it is not news. It still becomes the latest read
    // time the heartbeat reports.
    Store(0, 1, 30s);
    topics_.Scan(At(59s), 60s);
    EXPECT_TRUE(Drain(59s).empty());
    // The beat comes 60 s after the last message sent (at 0 s), not after the last read, and it
    // carries the read made 30 s in.
    topics_.Scan(At(60s), 60s);
    const auto beat = Drain(60s);
    ASSERT_EQ(beat.size(), 1u);
    EXPECT_NE(beat.at("p/A/a").find("\"time\":\"2026-12-13T06:11:55.123Z\""), std::string::npos)
        << "the read 30 s in: " << beat.at("p/A/a");
    topics_.Scan(At(61s), 60s);
    EXPECT_TRUE(Drain(61s).empty()) << "the next beat is 60 s after the last";
}

// A separate single-point instance with a 1000 ms maximum age is used, so one Next per scan shows
// what changed.
TEST_F(MqttTopicsTest, StaleAndFailedAreNews) {
    ServedForTest aging({{"A", "a", "005C", 1, "", false, 1000}});
    MqttTopics topics("p");
    topics.Serve(aging.served);
    const auto quality_after = [&](Clock::duration at) {
        topics.Scan(At(at), 60s);
        MqttMessage message;
        if (!topics.Next(start_ + at, &message)) return std::string("none");
        const size_t begin = message.payload.find("\"quality\"");
        // The slice runs from "quality" up to ",\"time\"", so for failed reads it also captures
        // the failure reason.
        return message.payload.substr(begin, message.payload.find(",\"time\"") - begin);
    };
    aging.cache->Store(0, ReadOutcome::Ok({5, 0, 0}, start_));
    EXPECT_EQ(quality_after(0s), R"("quality":"good")");
    EXPECT_EQ(quality_after(1000ms), "none");
    EXPECT_EQ(quality_after(1001ms), R"("quality":"stale")");
    aging.cache->Store(0, ReadOutcome::Failed(ReadFailure::kNoAnswer, start_ + 2s));
    EXPECT_EQ(quality_after(2s), R"("quality":"failed","failure":"no answer")");
    aging.cache->Store(0, ReadOutcome::Failed(ReadFailure::kNoAnswer, start_ + 3s));
    EXPECT_EQ(quality_after(3s), "none") << "failing again the same way is no news";
    aging.cache->Store(0, ReadOutcome::Failed(ReadFailure::kBadChecksum, start_ + 4s));
    EXPECT_EQ(quality_after(4s), R"("quality":"failed","failure":"bad checksum")");
    aging.cache->Store(0, ReadOutcome::Ok({5, 0, 0}, start_ + 5s));
    // Returning to good after failures is news even though the value, 5, is unchanged.
    EXPECT_EQ(quality_after(5s), R"("quality":"good")") << "back, with the value it had";
}

TEST_F(MqttTopicsTest, LineStatesOnChangeAndAfterEveryConnection) {
    // Line states are queued at once, without a Scan. Port Z serves no point and produces no
    // topic.
    topics_.SetLineStates({{"A", "open"}, {"B", "absent"}, {"Z", "open"}});
    const auto told = Drain(0s);
    EXPECT_EQ(told, (std::map<std::string, std::string>{{"p/A/$line", "open"}, {"p/B/$line", "absent"}}));
    // An unchanged state queues nothing, and only the port that changed is sent.
    topics_.SetLineStates({{"A", "open"}, {"B", "absent"}});
    EXPECT_TRUE(Drain(0s).empty());
    topics_.SetLineStates({{"A", "reopening"}, {"B", "absent"}});
    EXPECT_EQ(Drain(0s), (std::map<std::string, std::string>{{"p/A/$line", "reopening"}}));

    Store(1, 3, 0s);
    topics_.Scan(At(0s), 60s);
    Drain(0s);
    // SendAllAgain queues every known line state and every point that has a reading. Only b (id 1)
    // was read, so 2 lines plus 1 point make 3.
    topics_.SendAllAgain();
    const auto again = Drain(0s);
    EXPECT_EQ(again.size(), 3u) << "both lines and the one point read";
    EXPECT_EQ(again.at("p/B/$line"), "absent");
    EXPECT_TRUE(again.contains("p/A/b"));
}

TEST_F(MqttTopicsTest, AReloadClearsWhatItRemovedAndSendsTheRest) {
    Store(0, 1, 0s);
    topics_.SetLineStates({{"A", "open"}, {"B", "open"}});
    topics_.Scan(At(0s), 60s);
    Drain(0s);

    ServedForTest reloaded({{"A", "a", "005C"}, {"A", "d", "006C"}});
    reloaded.cache->Store(0, ReadOutcome::Ok({1, 0, 0}, start_));
    // After the reload only A remains, with a and d. The topics of removed points and of port B's
    // line are cleared by sending them empty payloads.
    topics_.Serve(reloaded.served);
    topics_.Scan(At(1s), 60s);
    const auto sent = Drain(1s);
    std::set<std::string> cleared;
    for (const auto& [topic, payload] : sent) {
        if (payload.empty()) cleared.insert(topic);
    }
    EXPECT_EQ(cleared, (std::set<std::string>{"p/A/b", "p/B/c", "p/B/$line"}));
    EXPECT_EQ(sent.at("p/A/$line"), "open") << "a kept port keeps its state";
    EXPECT_TRUE(sent.contains("p/A/a")) << "sent again: a reload may change its unit or scale";
    EXPECT_FALSE(sent.contains("p/A/d")) << "not read yet";

    // ClearAgain requeues a clear only for a topic that is still removed, so the call for a, which
    // is served again, queues nothing.
    topics_.ClearAgain("p/A/b");  // its clear was lost with a connection
    topics_.ClearAgain("p/A/a");  // served again: never cleared
    EXPECT_EQ(Drain(1s), (std::map<std::string, std::string>{{"p/A/b", ""}}));
}

}  // namespace
}  // namespace plant
