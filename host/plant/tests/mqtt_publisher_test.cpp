// The MQTT publisher against Debian's mosquitto, read with mosquitto_sub:
// every point's message, failures and returns, status online and offline,
// line states, a reload, a broker killed and restarted, values changing
// while it is away, refused and unreachable brokers, and prompt stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/plant/mqtt_publisher.h"
#include "host/plant/tests/mqtt_fixture.h"
#include "host/support/spawn.h"
#include "tests/support/mosquitto_broker.h"

namespace plant {
namespace {

using namespace std::chrono_literals;
using kenelec::testing::MosquittoBroker;
using kenelec::testing::SeenMessage;
using kenelec::testing::Subscriber;
using nlohmann::json;
using testing::ServedForTest;

// Deadline for messages that should arrive at once; a working publisher ends each wait long before
// it, so only a failing run pays the full 20 s.
constexpr auto kDeadline = 20s;  // for what should come at once; only a broken publisher waits it out

// Milliseconds since the epoch of "2026-12-13T06:11:25.123Z"; -1 when it is not that form.
int64_t ParseIsoTime(const std::string& text) {
    std::tm utc{};
    int ms = 0;
    char zone = 0;
    // Eight conversions must all succeed and the trailing character must be 'Z'; the %2d and %3d
    // widths would also accept shorter fields, so the exact length of 24 rejects forms such as
    // ".5Z" or a one-digit hour.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms, &zone) != 8 ||
        zone != 'Z' || text.size() != 24) {
        return -1;
    }
    // tm_year counts from 1900 and tm_mon from 0, so a read month of 12 becomes 11 here.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, unlike mktime, which would apply the local zone; whole
    // seconds times 1000 plus the parsed milliseconds gives the epoch milliseconds compared in the
    // first test.
    return int64_t{timegm(&utc)} * 1000 + ms;
}

// Whole milliseconds since the clock's epoch; duration_cast truncates any finer part.
int64_t MillisecondsOf(WallClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Collects every line the publisher tells through its tell hook so that tests can count them and
// print them all when an expectation fails.
class Told {
public:
    void operator()(MqttSeverity severity, const std::string& text) {
        // The publisher may call the hook while the test thread is counting, so appends and reads
        // share one mutex.
        const std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back({severity, text});
    }
    // How many told lines of `severity` hold `part`.
    size_t Count(MqttSeverity severity, const std::string& part) const {
        const std::lock_guard<std::mutex> hold(lock_);
        size_t count = 0;
        for (const auto& [told_severity, text] : lines_) {
            if (told_severity == severity && text.find(part) != std::string::npos) ++count;
        }
        return count;
    }
    // Texts only, one per line, severities left out; used as the failure message of many
    // expectations.
    std::string All() const {
        const std::lock_guard<std::mutex> hold(lock_);
        std::string all;
        for (const auto& line : lines_) all += line.second + "\n";
        return all;
    }

private:
    // Mutable so that the const Count and All can still lock it.
    mutable std::mutex lock_;
    std::vector<std::pair<MqttSeverity, std::string>> lines_;
};

class MqttPublisherTest : public ::testing::Test {
protected:
    // Each test gets its own running broker; the ASSERT ends the test at once if it cannot start.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(broker_.Start(&error)) << error;
    }

    // Fills host, port and scheme from the URL, then puts every topic under this process's prefix,
    // which Subscribe and Topic also use.
    MqttSettings Settings(const std::string& url) const {
        MqttSettings settings;
        std::string error;
        EXPECT_TRUE(ParseBrokerUrl(url, &settings, &error)) << error;
        settings.prefix = prefix_;
        return settings;
    }

    // Wires the hooks to the fixture: tell goes to told_, and line_states returns a copy of lines_
    // taken under lines_lock_, so a later SetLine is seen on the publisher's next call. Start
    // failing is only an EXPECT, so the publisher is returned either way.
    std::unique_ptr<MqttPublisher> StartPublisher(MqttSettings settings, std::shared_ptr<const ServedPlant> served) {
        MqttHooks hooks;
        hooks.tell = [this](MqttSeverity severity, const std::string& text) { told_(severity, text); };
        hooks.line_states = [this] {
            const std::lock_guard<std::mutex> hold(lines_lock_);
            return lines_;
        };
        auto publisher = std::make_unique<MqttPublisher>(std::move(settings), std::move(hooks));
        std::string error;
        EXPECT_TRUE(publisher->Start(std::move(served), &error)) << error;
        return publisher;
    }
    // The usual case: the fixture's broker and its four-point plant.
    std::unique_ptr<MqttPublisher> StartPublisher() { return StartPublisher(Settings(broker_.url()), plant_.served); }

    // Subscribes to every topic under the prefix, so status, $line and point topics all arrive on
    // one subscriber.
    std::unique_ptr<Subscriber> Subscribe() {
        auto subscriber = std::make_unique<Subscriber>(broker_, prefix_ + "/#");
        std::string error;
        EXPECT_TRUE(subscriber->Start(&error)) << error;
        return subscriber;
    }

    // Only ports already in lines_ change; an unknown port is not added, so the publisher never
    // hears of it.
    void SetLine(const std::string& port, const std::string& state) {
        const std::lock_guard<std::mutex> hold(lines_lock_);
        for (auto& line : lines_) {
            if (line.first == port) line.second = state;
        }
    }

    // Stores three words value, value+1, value+2 into each read point at one time; A/temp and
    // A/count show the first word and B/totals all three, so after StoreAll(7) AllSay(..., 7)
    // holds for all three topics.
    void StoreAll(uint32_t value) {
        const Clock::time_point now = Clock::now();
        for (PointId id : kReadPoints) plant_.cache->Store(id, ReadOutcome::Ok({value, value + 1, value + 2}, now));
    }

    std::string Topic(const std::string& rest) const { return prefix_ + "/" + rest; }

    // Whether the last message of every read point says `value` (as its first number).
    static bool AllSay(Subscriber& subscriber, const std::vector<std::string>& topics, int64_t value,
                       bool retained = false) {
        // Latest maps each topic to its last message; a topic with no message fails the check.
        const auto latest = subscriber.Latest();
        for (const std::string& topic : topics) {
            const auto found = latest.find(topic);
            if (found == latest.end() || (retained && !found->second.retained)) return false;
            // Parsed without exceptions: an empty payload, such as a cleared topic, gives a
            // discarded value, which contains no "value", so the check returns false instead of
            // throwing.
            const json payload = json::parse(found->second.payload, nullptr, false);
            if (!payload.contains("value")) return false;
            // B/totals carries an array of numbers; only its first element is compared.
            const json& number = payload["value"].is_array() ? payload["value"][0] : payload["value"];
            if (number != value) return false;
        }
        return true;
    }
    // The three points that have been read; B/idle is left out because it never has a value.
    std::vector<std::string> PointTopics() const { return {Topic("A/temp"), Topic("A/count"), Topic("B/totals")}; }
    // With `retained` set, the message must also have arrived flagged as retained, which is how a
    // subscriber that joined later sees it.
    bool StatusIs(Subscriber& subscriber, const std::string& status, bool retained = false) {
        const auto latest = subscriber.Latest();
        const auto found = latest.find(Topic("status"));
        return found != latest.end() && found->second.payload == status && (!retained || found->second.retained);
    }

    // Ids follow the plant's order: 0 A/temp, 1 A/count, 2 B/totals, 3 B/idle.
    static constexpr PointId kReadPoints[] = {0, 1, 2};  // B/idle (3) is never read

    MosquittoBroker broker_;
    // The process id keeps these topics apart from those of any other test process on the same
    // broker.
    const std::string prefix_ = "test/" + std::to_string(getpid());
    // Points of one port come one after another, so A and B each become one channel, with points
    // 0–1 and 2–3.
    ServedForTest plant_{{{"A", "temp", "012S", 0.1, "degC", true},
                          {"A", "count", "005C"},
                          {"B", "totals", "1230", 1, "h"},
                          {"B", "idle", "013S"}}};
    Told told_;
    std::mutex lines_lock_;
    // Initial state of each port; each state is published on its own <port>/$line topic.
    LineStates lines_{{"A", "open"}, {"B", "absent"}};
};

// Values are stored before the publisher starts, so its first messages already carry them.
TEST_F(MqttPublisherTest, PublishesEveryPointRetainedThenOfflineOnStop) {
    const Clock::time_point read_at = Clock::now();
    const int64_t read_ms = MillisecondsOf(WallClock::now());
    // 65535 − 214 = 65321; read as a signed 16-bit number it is 65321 − 65536 = −215, and with
    // scale 0.1 that gives −21.5, as expected below.
    plant_.cache->Store(0, ReadOutcome::Ok({65535 - 214, 0, 0}, read_at));
    plant_.cache->Store(1, ReadOutcome::Ok({4242, 0, 0}, read_at));
    // 4294967291 stays unsigned because B/totals has no signed_numbers; scale 1 makes each scaled
    // value equal its raw number.
    plant_.cache->Store(2, ReadOutcome::Ok({10, 20, 4294967291u}, read_at));
    auto publisher = StartPublisher();

    auto live = Subscribe();
    // Six topics: status, A/$line, B/$line and the three read points.
    ASSERT_TRUE(live->WaitUntil([](Subscriber& s) { return s.Latest().size() == 6; }, kDeadline))
        << live->messages().size() << " messages; told:\n" << told_.All();

    // A subscriber from now on gets each topic's retained message.
    auto later = Subscribe();
    // A subscriber that joins now only receives retained messages, so reaching six proves that all
    // six were retained.
    ASSERT_TRUE(later->WaitUntil([](Subscriber& s) { return s.Latest().size() == 6; }, kDeadline));
    const auto latest = later->Latest();
    for (const auto& [topic, message] : latest) EXPECT_TRUE(message.retained) << topic;
    EXPECT_EQ(latest.at(Topic("status")).payload, "online");
    EXPECT_EQ(latest.at(Topic("A/$line")).payload, "open");
    EXPECT_EQ(latest.at(Topic("B/$line")).payload, "absent");
    EXPECT_FALSE(latest.contains(Topic("B/idle"))) << "never read: nothing to say";

    const struct {
        std::string topic;
        json expected;  // without its time
    } points[] = {
        {Topic("A/temp"), {{"value", -215}, {"scaled", -21.5}, {"unit", "degC"}, {"quality", "good"}}},
        {Topic("A/count"), {{"value", 4242}, {"scaled", 4242.0}, {"unit", ""}, {"quality", "good"}}},
        {Topic("B/totals"),
         {{"value", {10, 20, 4294967291u}}, {"scaled", {10.0, 20.0, 4294967291.0}}, {"unit", "h"}, {"quality", "good"}}},
    };
    for (const auto& point : points) {
        json payload = json::parse(latest.at(point.topic).payload);
        const int64_t time = ParseIsoTime(payload.value("time", ""));
        // read_ms is wall time taken just after the read time was taken on Clock; the payload's
        // time, which must be the read's and not the publish time, has to fall within 50 ms of it.
        EXPECT_NEAR(static_cast<double>(time), static_cast<double>(read_ms), 50) << point.topic << ": the read's time";
        payload.erase("time");
        EXPECT_EQ(payload, point.expected) << point.topic;
    }

    publisher->Stop();
    // Stop publishes "offline" itself before disconnecting.
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return StatusIs(s, "offline"); }, kDeadline));
    // The broker logs "disconnected." only after a DISCONNECT packet.
    EXPECT_TRUE(broker_.WaitForLog("Client " + publisher->client_id() + " disconnected.", kDeadline))
        << "an orderly end, so the broker keeps the will to itself";
    const MqttStats stats = publisher->stats();
    EXPECT_FALSE(stats.connected);
    EXPECT_EQ(stats.connects, 1u);
    // At least seven: online, two line states, three points and offline.
    EXPECT_GE(stats.published, 7u) << "online, two lines, three points, offline";
    // Told once on connecting, naming the URL and the client id.
    EXPECT_EQ(told_.Count(MqttSeverity::kNotice, "publishing to " + broker_.url() + " as 'kenelec-"), 1u)
        << told_.All();
    EXPECT_EQ(told_.Count(MqttSeverity::kWarning, ""), 0u) << told_.All();
}

TEST_F(MqttPublisherTest, APointTurningFailedAndBackAndALineChanging) {
    StoreAll(7);
    auto live = Subscribe();
    auto publisher = StartPublisher();
    const std::string temp = Topic("A/temp");
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return AllSay(s, PointTopics(), 7); }, kDeadline));

    plant_.cache->Store(0, ReadOutcome::Failed(ReadFailure::kNoAnswer, Clock::now()));
    // The first message held the value 7 and the second the failure; the other points get no new
    // message from this store.
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return s.On(temp).size() == 2; }, kDeadline));
    const json failed = json::parse(live->On(temp)[1].payload);
    EXPECT_EQ(failed["quality"], "failed");
    EXPECT_EQ(failed["failure"], "no answer");
    // A failed read carries quality and failure but no numbers.
    EXPECT_FALSE(failed.contains("value") || failed.contains("scaled")) << failed;

    plant_.cache->Store(0, ReadOutcome::Ok({8, 0, 0}, Clock::now()));
    SetLine("B", "open");
    // The third message on A/temp is the good value 8 again, and 8 × 0.1 = 0.8.
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return s.On(temp).size() == 3; }, kDeadline));
    const json back = json::parse(live->On(temp)[2].payload);
    EXPECT_EQ(back["quality"], "good");
    EXPECT_EQ(back["scaled"], 0.8);
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return s.Latest()[Topic("B/$line")].payload == "open"; },
                                kDeadline));
    // A/count received no new store, so it still has only its first message.
    EXPECT_EQ(live->On(Topic("A/count")).size(), 1u) << "nothing new there";
}

TEST_F(MqttPublisherTest, HeartbeatRepeatsAPointThatDoesNotChange) {
    StoreAll(7);
    MqttSettings settings = Settings(broker_.url());
    // With a one-second heartbeat, unchanged points are sent again; three messages arrive within a
    // few seconds although nothing new is stored.
    settings.heartbeat_s = 1;
    auto live = Subscribe();
    auto publisher = StartPublisher(settings, plant_.served);
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return s.On(Topic("A/count")).size() >= 3; }, kDeadline));
    // The comma after 7 makes sure that the value is exactly 7, so that 70 or 7.5 would not match.
    for (const SeenMessage& beat : live->On(Topic("A/count"))) EXPECT_NE(beat.payload.find("\"value\":7,"), std::string::npos);
}

TEST_F(MqttPublisherTest, ABrokerRestartedGetsStatusAndEveryRetainedValueBack) {
    StoreAll(7);
    auto publisher = StartPublisher();
    {
        // Scoped so that this subscriber is gone before the broker is killed.
        auto first = Subscribe();
        ASSERT_TRUE(first->WaitUntil([&](Subscriber& s) { return AllSay(s, PointTopics(), 7); }, kDeadline));
    }
    broker_.Kill();
    // The broker must be known to be lost before it comes back, so that the reconnect path is what
    // gets tested.
    ASSERT_TRUE(kenelec::host::WaitFor([&] { return !publisher->stats().connected; }, kDeadline));
    std::string error;
    ASSERT_TRUE(broker_.StartAgain(&error)) << error;

    auto after = Subscribe();
    // The messages must arrive again within 5 s of the broker coming back, not after a long
    // back-off.
    EXPECT_TRUE(after->WaitUntil([&](Subscriber& s) { return StatusIs(s, "online") && AllSay(s, PointTopics(), 7); }, 5s))
        << "within 5 s of the broker's return; told:\n" << told_.All();
    auto later = Subscribe();
    // A subscriber that joins later sees status and values retained again on the restarted broker.
    EXPECT_TRUE(later->WaitUntil([&](Subscriber& s) { return StatusIs(s, "online", true) && AllSay(s, PointTopics(), 7, true); }, kDeadline))
        << "retained";
    // The first connect plus one reconnect.
    EXPECT_EQ(publisher->stats().connects, 2u);
    // The loss and the return are each told exactly once.
    EXPECT_EQ(told_.Count(MqttSeverity::kWarning, "lost " + broker_.url() + ": the connection was lost; connecting again"), 1u)
        << told_.All();
    EXPECT_EQ(told_.Count(MqttSeverity::kNotice, "connected again to " + broker_.url()), 1u)
        << "told before anything is sent: " << told_.All();
}

TEST_F(MqttPublisherTest, KeepsOnlyTheLatestWhileTheBrokerIsAway) {
    StoreAll(7);
    auto publisher = StartPublisher();
    {
        auto first = Subscribe();
        ASSERT_TRUE(first->WaitUntil([&](Subscriber& s) { return AllSay(s, PointTopics(), 7); }, kDeadline));
    }
    broker_.Kill();
    ASSERT_TRUE(kenelec::host::WaitFor([&] { return !publisher->stats().connected; }, kDeadline));
    // Values change faster than they could be sent, until the publisher has
    // replaced unsent changes of every point a few times over.
    uint32_t value = 100;
    // Each pass stores new values into all three points while disconnected; the loop ends once the
    // publisher reports at least 3 × 3 = 9 replaced unsent updates.
    ASSERT_TRUE(kenelec::host::WaitFor(
        [&] {
            StoreAll(++value);
            return publisher->stats().superseded >= 3 * std::size(kReadPoints);
        },
        kDeadline));
    // The last value before the broker returns; only this one, not any earlier unsent value, may
    // be what every point says afterwards.
    StoreAll(5000);
    std::string error;
    ASSERT_TRUE(broker_.StartAgain(&error)) << error;

    auto after = Subscribe();
    EXPECT_TRUE(after->WaitUntil([&](Subscriber& s) { return AllSay(s, PointTopics(), 5000); }, kDeadline))
        << told_.All();
    // The publisher reports how many updates it replaced while the broker was away.
    EXPECT_NE(told_.All().find("updates superseded so far"), std::string::npos) << told_.All();
}

TEST_F(MqttPublisherTest, AReloadPublishesTheNewPlantAndClearsWhatItRemoved) {
    StoreAll(7);
    auto live = Subscribe();
    auto publisher = StartPublisher();
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return AllSay(s, PointTopics(), 7); }, kDeadline));

    // The new plant has only port A, with temp kept and fresh added; its own cache numbers them 0
    // and 1.
    ServedForTest reloaded({{"A", "temp", "012S", 0.1, "degC", true}, {"A", "fresh", "020S"}});
    reloaded.cache->Store(0, ReadOutcome::Ok({9, 0, 0}, Clock::now()));
    reloaded.cache->Store(1, ReadOutcome::Ok({3, 0, 0}, Clock::now()));
    SetLine("B", "open");  // a port the new plant has not: ignored
    // Points are read from the swapped-in plant's cache from now on; the old cache is no longer
    // published.
    publisher->Swap(reloaded.served);
    // Topics of the old plant that the new one lacks must be cleared; an empty retained MQTT
    // message removes a retained topic, which is what the wait below checks for.
    const std::vector<std::string> gone = {Topic("A/count"), Topic("B/totals"), Topic("B/$line")};
    ASSERT_TRUE(live->WaitUntil(
        [&](Subscriber& s) {
            const auto latest = s.Latest();
            for (const std::string& topic : gone) {
                if (!latest.contains(topic) || !latest.at(topic).payload.empty()) return false;
            }
            return AllSay(s, {Topic("A/temp")}, 9) && AllSay(s, {Topic("A/fresh")}, 3);
        },
        kDeadline))
        << told_.All();

    auto later = Subscribe();
    // Exactly four retained topics remain: status, A/$line, A/temp and A/fresh.
    ASSERT_TRUE(later->WaitUntil([](Subscriber& s) { return s.Latest().size() == 4; }, kDeadline));
    const auto retained = later->Latest();
    for (const std::string& kept : {Topic("status"), Topic("A/$line"), Topic("A/temp"), Topic("A/fresh")}) {
        EXPECT_TRUE(retained.contains(kept)) << kept;
    }
}

TEST_F(MqttPublisherTest, SignsInWithAPasswordFromAFileOrTheEnvironment) {
    const kenelec::testing::TempDir dir;
    // A broker password file with user "plant"; the password contains a space.
    const std::string passwords = kenelec::testing::MakePasswordFile(dir.path() + "/passwords", "plant", "s3cret word");
    // Anonymous clients are refused, so only a correct username and password connect.
    MosquittoBroker with_passwords("allow_anonymous false\npassword_file " + passwords + "\n");
    std::string error;
    ASSERT_TRUE(with_passwords.Start(&error)) << error;
    setenv("KENELEC_MQTT_TEST_PASSWORD", "s3cret word", 1);
    // The file's trailing newline must not become part of the password.
    const std::string right = dir.Write("right", "s3cret word\n");
    const std::string wrong = dir.Write("wrong", "secret word\n");

    const struct {
        const char* what;
        std::string file, env;
        bool connects;
    } rows[] = {
        {"from a file, its line end left out", right, "", true},
        {"from the environment", "", "KENELEC_MQTT_TEST_PASSWORD", true},
        {"a wrong one", wrong, "", false},
    };
    // A fresh publisher and Told for each row; each publisher is destroyed at the end of its
    // iteration.
    for (const auto& row : rows) {
        Told told;
        MqttSettings settings = Settings(with_passwords.url());
        settings.username = "plant";
        settings.password_file = row.file;
        settings.password_env = row.env;
        // Hooks with tell only; line_states is left empty.
        MqttPublisher publisher(settings, {[&](MqttSeverity severity, const std::string& text) { told(severity, text); }, {}});
        ASSERT_TRUE(publisher.Start(plant_.served, &error)) << row.what << ": " << error;
        if (row.connects) {
            EXPECT_TRUE(kenelec::host::WaitFor([&] { return publisher.stats().connected; }, kDeadline))
                << row.what << ": " << told.All();
            continue;
        }
        // Refused, told once however often it is tried, and a prompt stop in the middle of the back-off.
        ASSERT_TRUE(kenelec::host::WaitFor([&] { return publisher.stats().failed_attempts >= 3; }, kDeadline))
            << row.what;
        EXPECT_EQ(told.Count(MqttSeverity::kWarning,
                             "cannot connect to " + with_passwords.url() +
                                 " (user 'plant'): the broker refused the connection: not authorised"),
                  1u)
            << row.what << ": " << told.All();
        const Clock::time_point stopping = Clock::now();
        publisher.Stop();
        // Stop must come well before the next try after the back-off.
        EXPECT_LT(Clock::now() - stopping, 2s) << row.what << ": the next try was 4 s away";
    }
    unsetenv("KENELEC_MQTT_TEST_PASSWORD");
}

TEST_F(MqttPublisherTest, AnUnreachableBrokerIsToldTriedAgainAndNeverHoldsUpAStop) {
    // Started only to get a free port; once it is killed, nothing listens on that port.
    MosquittoBroker gone;
    std::string error;
    ASSERT_TRUE(gone.Start(&error)) << error;
    const std::string url = gone.url();
    gone.Kill();  // its port, now closed
    const struct {
        const char* what;
        std::string url, told;
    } rows[] = {
        {"nobody listening", url, "cannot connect to " + url + ": Connection refused; trying again"},
        {"a host name that does not resolve", "mqtt://no-such-host.invalid", "cannot connect to mqtt://no-such-host.invalid: "},
    };
    for (const auto& row : rows) {
        Told told;
        MqttPublisher publisher(Settings(row.url), {[&](MqttSeverity severity, const std::string& text) { told(severity, text); }, {}});
        ASSERT_TRUE(publisher.Start(plant_.served, &error)) << row.what << ": " << error;
        // Two failed attempts show that it keeps trying after the first failure, while still
        // telling only once.
        ASSERT_TRUE(kenelec::host::WaitFor([&] { return publisher.stats().failed_attempts >= 2; }, kDeadline))
            << row.what;
        EXPECT_EQ(told.Count(MqttSeverity::kWarning, row.told), 1u) << row.what << ": " << told.All();
        const Clock::time_point stopping = Clock::now();
        publisher.Stop();
        EXPECT_LT(Clock::now() - stopping, 2s) << row.what;
        // It never connected to either.
        EXPECT_EQ(publisher.stats().connects, 0u);
    }
}

TEST_F(MqttPublisherTest, AStalledBrokerHoldsUpAStopForASecondAtMost) {
    StoreAll(7);
    auto live = Subscribe();
    auto publisher = StartPublisher();
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return StatusIs(s, "online"); }, kDeadline));
    // The broker stops answering, so the publisher's DISCONNECT is not confirmed.
    broker_.Pause();
    const Clock::time_point stopping = Clock::now();
    publisher->Stop();
    // Stop waits up to a second for the broker, then drops the connection.
    EXPECT_LT(Clock::now() - stopping, 5s) << "a second for the broker to confirm, then the connection is dropped";
    // Resumed so that it writes the log line for the end and sends the will.
    broker_.Resume();
    // The broker's line for the end: "closed its connection." or, by
    // timing, a socket error; "disconnected." only after a DISCONNECT.
    const std::string client = "Client " + publisher->client_id() + " ";
    std::string end;
    ASSERT_TRUE(kenelec::host::WaitFor(
        [&] {
            const std::string log = broker_.log();
            const size_t at = log.find(client);
            if (at == std::string::npos) return false;
            // The rest of the first log line about this client, up to its line end.
            end = log.substr(at + client.size(), log.find('\n', at) - at - client.size());
            return true;
        },
        kDeadline));
    // An end without DISCONNECT makes the broker publish the will.
    EXPECT_NE(end, "disconnected.") << "dropped without a DISCONNECT, so that the broker sends the will";
    EXPECT_TRUE(live->WaitUntil([&](Subscriber& s) { return StatusIs(s, "offline"); }, kDeadline));
}

TEST_F(MqttPublisherTest, TheWillSaysOfflineRetainedWhenThePublisherDies) {
    kenelec::host::Process killed;
    kenelec::host::SpawnOptions options;
    options.deadline = 60s;
    std::string error, line;
    // A separate helper process, so that it can be killed with no chance to stop cleanly; it
    // prints "connected" once it is up.
    ASSERT_TRUE(killed.Start({MQTT_TEST_PUBLISHER, broker_.url(), prefix_}, options, &error)) << error;
    ASSERT_TRUE(killed.NextOutputLine(&line)) << killed.err();
    ASSERT_EQ(line, "connected");
    auto live = Subscribe();
    // Two topics: status and the helper's single point A/p.
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return StatusIs(s, "online") && s.Latest().size() == 2; },
                                kDeadline));
    // SIGKILL cannot be caught, so no DISCONNECT is sent and the broker publishes the will.
    killed.Signal(SIGKILL);
    killed.Wait();
    ASSERT_TRUE(live->WaitUntil([&](Subscriber& s) { return StatusIs(s, "offline"); }, kDeadline));

    auto later = Subscribe();
    // A later subscriber gets the retained will and the last retained value of A/p.
    ASSERT_TRUE(later->WaitUntil([](Subscriber& s) { return s.Latest().size() == 2; }, kDeadline));
    EXPECT_TRUE(StatusIs(*later, "offline", true)) << "the will is retained";
    EXPECT_TRUE(AllSay(*later, {Topic("A/p")}, 42, true)) << "the last value stays";
}

// An authority, a broker certificate for 127.0.0.1 and a client certificate
// it signed, and an authority that signed neither; made with openssl.
struct Certificates {
    // File paths: the authority, the broker's key pair, the client's key pair, and the second
    // authority's certificate.
    std::string ca, broker_cert, broker_key, client_cert, client_key, other_ca;
};

// Runs openssl once for each step and stops at the first step that exits with a non-zero status;
// the error names its subcommand ("req" or "x509") and its error output.
bool MakeCertificates(const kenelec::testing::TempDir& dir, Certificates* made, std::string* error) {
    const std::string at = dir.path() + "/";
    const std::string names = dir.Write("names.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Each step makes a new unencrypted P-256 key (-nodes) with CN=name, and `rest` decides
    // whether it becomes a self-signed certificate (-x509) or a signing request.
    const auto key_and = [&](const std::string& name, const std::vector<std::string>& rest) {
        std::vector<std::string> argv = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes", "-keyout", at + name + ".key", "-subj", "/CN=" + name};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    };
    const auto sign = [&](const std::string& name, bool with_names) {
        std::vector<std::string> argv = {"openssl", "x509", "-req", "-in", at + name + ".csr", "-CA", at + "ca.pem",
                                         "-CAkey", at + "ca.key", "-CAcreateserial", "-days", "2", "-out",
                                         at + name + ".pem"};
        if (with_names) argv.insert(argv.end(), {"-extfile", names});
        return argv;
    };
    // The order matters: ca exists before anything is signed; other is self-signed and signs
    // nothing.
    const std::vector<std::vector<std::string>> steps = {
        key_and("ca", {"-x509", "-days", "2", "-out", at + "ca.pem"}),
        key_and("other", {"-x509", "-days", "2", "-out", at + "other.pem"}),
        key_and("broker", {"-out", at + "broker.csr"}),
        sign("broker", true),
        key_and("client", {"-out", at + "client.csr"}),
        sign("client", false),
    };
    kenelec::host::SpawnOptions options;
    options.built_program = false;
    for (const auto& step : steps) {
        const kenelec::host::Finished run = kenelec::host::Run(step, options);
        if (run.status.code != 0) {
            *error = step[1] + " failed: " + run.err;
            return false;
        }
    }
    *made = {at + "ca.pem", at + "broker.pem", at + "broker.key", at + "client.pem", at + "client.key", at + "other.pem"};
    return true;
}

TEST_F(MqttPublisherTest, OverTlsWithTheBrokersAuthorityAndAClientCertificate) {
    const kenelec::testing::TempDir dir;
    Certificates files;
    std::string error;
    ASSERT_TRUE(MakeCertificates(dir, &files, &error)) << error;
    const std::string tls_settings = "allow_anonymous true\ncafile " + files.ca + "\ncertfile " + files.broker_cert +
                                     "\nkeyfile " + files.broker_key + "\n";
    MosquittoBroker tls(tls_settings);
    // Same certificates, but the broker also requires a client certificate signed by ca.
    MosquittoBroker mutual(tls_settings + "require_certificate true\n");
    ASSERT_TRUE(tls.Start(&error)) << error;
    ASSERT_TRUE(mutual.Start(&error)) << error;

    const struct {
        const char* what;
        const MosquittoBroker& broker;
        std::string ca, cert, key;
        // Either the URL only or the URL and a certificate; the mqtts scheme turns on TLS.
        std::string told;  // empty: it connects
    } rows[] = {
        {"the broker's authority", tls, files.ca, "", "", ""},
        {"a client certificate where the broker wants one", mutual, files.ca, files.client_cert, files.client_key, ""},
        {"an authority that did not sign the broker's certificate", tls, files.other_ca, "", "",
         "TLS failed: OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
        {"no client certificate where the broker wants one", mutual, files.ca, "", "",
         "the broker closed the connection before accepting it"},
    };
    for (const auto& row : rows) {
        Told told;
        MqttSettings settings = Settings("mqtts://127.0.0.1:" + std::to_string(row.broker.port()));
        settings.ca_file = row.ca;
        settings.cert_file = row.cert;
        settings.key_file = row.key;
        MqttPublisher publisher(settings, {[&](MqttSeverity severity, const std::string& text) { told(severity, text); }, {}});
        ASSERT_TRUE(publisher.Start(plant_.served, &error)) << row.what << ": " << error;
        if (row.told.empty()) {
            EXPECT_TRUE(kenelec::host::WaitFor([&] { return publisher.stats().connected; }, kDeadline))
                << row.what << ": " << told.All();
        } else {
            // A failing row must be told exactly once and must not connect; waiting on the told
            // line avoids checking before the first attempt has ended.
            EXPECT_TRUE(kenelec::host::WaitFor([&] { return told.Count(MqttSeverity::kWarning, row.told) == 1; },
                                               kDeadline))
                << row.what << ": " << told.All();
            EXPECT_FALSE(publisher.stats().connected) << row.what;
        }
    }
}

// Start must refuse settings that cannot work and give the reason, before any connection is tried.
TEST(MqttPublisherStart, RefusesSettingsThatCannotWork) {
    ServedForTest plant({{"A", "a", "005C"}});
    const auto with_password = [](std::string file, std::string variable) {
        MqttSettings settings;
        settings.username = "u";
        settings.password_file = std::move(file);
        settings.password_env = std::move(variable);
        return settings;
    };
    MqttSettings tls;
    tls.tls = true;
    tls.ca_file = "/nonexistent/ca.pem";
    const struct {
        const char* what;
        MqttSettings settings;
        std::string error;
    } rows[] = {
        {"no password file", with_password("/nonexistent/password", ""),
         "cannot read password_file '/nonexistent/password': No such file or directory"},
        {"an empty password file", with_password("/dev/null", ""), "password_file '/dev/null' holds no password"},
        {"no such variable", with_password("", "KENELEC_NO_SUCH_VARIABLE"),
         "the environment variable KENELEC_NO_SUCH_VARIABLE (password_env) is not set"},
        {"no CA file", tls, "cannot read ca_file '/nonexistent/ca.pem': No such file or directory"},
    };
    for (const auto& row : rows) {
        MqttSettings settings = row.settings;
        // Set by hand because these settings do not come from ParseBrokerUrl.
        settings.host = "127.0.0.1";
        // No hooks: only Start's error string is checked.
        MqttPublisher publisher(settings);
        std::string error;
        EXPECT_FALSE(publisher.Start(plant.served, &error)) << row.what;
        EXPECT_EQ(error, row.error) << row.what;
    }
}

}  // namespace
}  // namespace plant
