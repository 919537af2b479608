// moxhost publishing a plant to Debian's mosquitto, read with mosquitto_sub:
// every point's payload is the PLC's value, a PLC that stops answering turns
// its points failed and back, the will says offline when moxhost dies, and
// four gateways of eight lines each share one broker.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"
#include "tests/support/mosquitto_broker.h"

namespace e2e {
namespace {

using kenelec::testing::MosquittoBroker;
using kenelec::testing::SeenMessage;
using kenelec::testing::Subscriber;
using nlohmann::json;

// Writes text to dir/name and returns the path. std::ofstream truncates any earlier file of that
// name, so a test can rewrite plant.json freely.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Parses with exceptions off, so bad JSON becomes a discarded value rather than a throw. Bare
// payloads such as "online" or "open" therefore fail is_object(), which the checks below rely on.
json Payload(const SeenMessage& message) { return json::parse(message.payload, nullptr, false); }

// Each test gets a broker of its own, a subscriber to everything under test/, and a private
// directory for the simulated ports.
class MqttTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The broker must be up before the subscriber starts, because the subscriber connects to
        // it.
        ASSERT_TRUE(broker_.Start(&error)) << error;
        ASSERT_TRUE(subscriber_.Start(&error)) << error;
    }

    // moxhost COMMAND --plant FILE, its log on a pipe.
    void StartMoxhost(Process* moxhost, const std::string& command, const std::string& plant) {
        // Standard output is discarded, so only standard error is kept. The 240 s deadline covers
        // the longest test, which waits twice for up to 120 s.
        SpawnOptions options;
        options.output = Redirect::Null();
        options.deadline = 240s;
        std::string error;
        std::string args = command + " --plant " + plant;
        // Port 0 lets the system pick a free port, so the two serve gateways of the four-gateway
        // test never clash over one.
        if (command == "serve") args += " --listen 127.0.0.1:0";
        ASSERT_TRUE(moxhost->Start(Command(MOXHOST_PATH, args), options, &error)) << error;
    }

    // The latest payload of every topic under `prefix` that is a point's
    // (not the status, not a line), good and equal to `expected`.
    bool AllGood(const std::string& prefix, const std::map<std::string, json>& expected) {
        // Works on one snapshot of the latest message per topic. Topics not named in `expected`
        // are ignored. One missing, not good or unequal point makes the whole result false.
        std::map<std::string, SeenMessage> latest = subscriber_.Latest();
        for (const auto& [topic, value] : expected) {
            const auto seen = latest.find(prefix + "/" + topic);
            if (seen == latest.end()) return false;
            const json payload = Payload(seen->second);
            if (!payload.is_object() || payload.value("quality", "") != "good" || payload["value"] != value) return false;
        }
        return true;
    }

    // The order of these members matters: subscriber_ is built from broker_, so it must be
    // declared after it. It is then destroyed before the broker.
    PortDir dir_;
    MosquittoBroker broker_;
    Subscriber subscriber_{broker_, "test/#"};
};

TEST_F(MqttTest, PublishesEveryPointAndItsQualityAndTheWillSaysOfflineWhenMoxhostDies) {
    // Both simulators read this one file. 1230 holds an array, so a point's value need not be a
    // scalar.
    const std::string values = WriteFile(dir_.path(), "plc.json",
                                         R"({"values": {"005C": 4242, "012S": 215, "1230": [100000, 2, 3]}})");
    SimProcess a(dir_.path(), "A", "--config " + values);
    SimProcess b(dir_.path(), "B", "--config " + values);
    ASSERT_TRUE(a.ready() && b.ready());
    // The doubled braces are literal JSON braces for fmt::format, and {} takes the broker's URL.
    // "qos": 1 and the prefix apply to every point.
    const std::string plant = WriteFile(dir_.path(), "plant.json", fmt::format(R"({{
  "mqtt": {{"broker": "{}", "prefix": "test/line3", "qos": 1}},
  "channels": [
    {{"port": "A", "points": [
      {{"name": "boiler", "address": "012S", "interval_ms": 50, "scale": 0.1, "unit": "degC"}},
      {{"name": "hours", "address": "1230", "interval_ms": 50}}]}},
    {{"port": "B", "points": [{{"name": "starts", "address": "005C", "interval_ms": 50}}]}}]}})",
                                                                      broker_.url()));
    Process serve;
    StartMoxhost(&serve, "serve", plant);
    // Waits up to 30 s for all three points to be good with their raw values. On failure it prints
    // moxhost's log.
    ASSERT_TRUE(subscriber_.WaitUntil(
        [&](Subscriber&) {
            return AllGood("test/line3", {{"A/boiler", 215}, {"A/hours", {100000, 2, 3}}, {"B/starts", 4242}});
        },
        30s))
        << serve.err();
    // A subscriber that comes later gets it all from the broker, retained.
    Subscriber late(broker_, "test/#");
    std::string error;
    ASSERT_TRUE(late.Start(&error)) << error;
    // Five topics are checked below: the status, A's line and the three points.
    ASSERT_TRUE(late.WaitUntil([](Subscriber& s) { return s.Latest().size() >= 5; }, 20s));
    std::map<std::string, SeenMessage> latest = late.Latest();
    EXPECT_EQ(latest["test/line3/status"].payload, "online");
    EXPECT_EQ(latest["test/line3/A/$line"].payload, "open");
    for (const char* topic : {"test/line3/status", "test/line3/A/$line", "test/line3/A/boiler", "test/line3/A/hours",
                              "test/line3/B/starts"}) {
        EXPECT_TRUE(latest[topic].retained) << topic;
    }
    const json boiler = Payload(latest["test/line3/A/boiler"]);
    // boiler's raw value 215 times its scale 0.1 gives 21.5. "value" stays raw, as AllGood checked
    // above.
    EXPECT_EQ(boiler["scaled"], 21.5) << boiler;
    EXPECT_EQ(boiler["unit"], "degC") << boiler;
    EXPECT_EQ(Payload(latest["test/line3/A/hours"])["value"], json({100000, 2, 3}));

    // A stops answering: its points turn failed, B's stay good; back when it returns.
    a.Signal(SIGSTOP);
    ASSERT_TRUE(subscriber_.WaitUntil(
        [&](Subscriber& s) {
            const json payload = Payload(s.Latest()["test/line3/A/boiler"]);
            return payload.is_object() && payload.value("quality", "") == "failed";
        },
        60s));
    EXPECT_EQ(Payload(subscriber_.Latest()["test/line3/A/boiler"])["failure"], "no answer");
    EXPECT_EQ(Payload(subscriber_.Latest()["test/line3/B/starts"])["quality"], "good");
    // SIGCONT resumes A. boiler reading 215 again shows that the point recovered on its own.
    a.Signal(SIGCONT);
    ASSERT_TRUE(subscriber_.WaitUntil([&](Subscriber&) { return AllGood("test/line3", {{"A/boiler", 215}}); }, 60s));

    // Killed: no orderly goodbye, the broker's will says offline.
    serve.Signal(SIGKILL);
    serve.Wait();
    EXPECT_TRUE(subscriber_.WaitUntil(
        [](Subscriber& s) { return s.Latest()["test/line3/status"].payload == "offline"; }, 30s));
}

TEST_F(MqttTest, PublishNeedsABrokerAndStopsPromptlyWithoutOne) {
    // The simulator must be ready even though the first run is refused before any broker is
    // contacted.
    SimProcess a(dir_.path(), "A", "");
    ASSERT_TRUE(a.ready());
    const std::string bare = WriteFile(dir_.path(), "bare.json", R"({"channels": [
      {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 50}]}]})");
    // Without an "mqtt" section, publish fails as a usage error (exit 2).
    const Outcome refused = RunProgram(Command(MOXHOST_PATH, "publish --plant " + bare));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("has no \"mqtt\" section"), std::string::npos) << refused.err;

    // Nobody on the broker's port: told, tried again, and Ctrl-C still stops at once.
    MosquittoBroker gone;
    std::string error;
    ASSERT_TRUE(gone.Start(&error)) << error;
    const std::string url = gone.url();
    gone.Kill();
    const std::string plant = WriteFile(dir_.path(), "plant.json", fmt::format(R"({{
      "mqtt": {{"broker": "{}", "prefix": "test/nowhere"}},
      "channels": [{{"port": "A", "points": [{{"name": "boiler", "address": "012S", "interval_ms": 50}}]}}]}})",
                                                                      url));
    Process publish;
    StartMoxhost(&publish, "publish", plant);
    // Both the URL and "refused" must appear, so the log shows the failed connection before the
    // interrupt.
    ASSERT_TRUE(publish.Collect([&](const Process& p) { return p.err().find(url) != std::string::npos &&
                                                             p.err().find("refused") != std::string::npos; }))
        << publish.err();
    publish.Signal(SIGINT);
    const auto asked = std::chrono::steady_clock::now();
    // Ctrl-C while the broker is unreachable is still a clean stop (exit 0). Its statistics block
    // reports 0 connections.
    EXPECT_EQ(publish.Wait().code, 0) << publish.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "stops without waiting on the broker";
    EXPECT_NE(publish.err().find("--- MQTT " + url + " ---\n0 connections"), std::string::npos) << publish.err();
}

// Four gateways (two serve, two publish) of eight lines with sixteen points
// each, every one with a prefix of its own on one broker: all 512 points
// arrive, and each goes on changing (the PLCs count up at every read).
TEST_F(MqttTest, FourGatewaysOfEightLinesShareOneBroker) {
    // 4 × 8 × 16 = 512 points, served by 32 simulator processes.
    constexpr int kGateways = 4, kLines = 8, kPoints = 16;
    json counters = json::object();
    // {:03}S turns 100..115 into addresses 100S..115S. Each holds a counter that starts at 1 and
    // steps by 1, so every read sees a larger value.
    for (int p = 0; p < kPoints; ++p) counters[fmt::format("{:03}S", 100 + p)] = {{"counter", {{"start", 1}, {"step", 1}}}};
    const std::string values = WriteFile(dir_.path(), "plc.json", json{{"values", counters}}.dump());
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Process>> gateways;
    for (int g = 0; g < kGateways; ++g) {
        json channels = json::array();
        for (int l = 0; l < kLines; ++l) {
            const std::string port = fmt::format("G{}L{}", g, l);
            sims.push_back(std::make_unique<SimProcess>(dir_.path(), port, "--config " + values));
            ASSERT_TRUE(sims.back()->ready()) << port;
            json points = json::array();
            for (int p = 0; p < kPoints; ++p) {
                points.push_back({{"name", fmt::format("l{}p{}", l, p)}, {"address", fmt::format("{:03}S", 100 + p)},
                                  {"interval_ms", 1000}});
            }
            channels.push_back({{"port", port}, {"points", points}});
        }
        const json plant = {{"mqtt", {{"broker", broker_.url()}, {"prefix", fmt::format("test/host{}", g)}}},
                            {"channels", channels}};
        gateways.push_back(std::make_unique<Process>());
        // g = 0 and 2 run serve, g = 1 and 3 run publish, so both commands share the broker.
        StartMoxhost(gateways.back().get(), g % 2 == 0 ? "serve" : "publish",
                     WriteFile(dir_.path(), fmt::format("plant{}.json", g), plant.dump()));
    }
    // Each point's first good value, then a later one above it.
    std::map<std::string, long> first;
    // In the first pass, the first good value seen per topic goes into `first`; emplace never
    // overwrites it. It then counts every topic that is good now. In the second pass, only topics
    // whose value has risen above that first value count. Status and $line payloads are not
    // objects and are skipped.
    const auto count_good = [&](Subscriber& s, bool advanced) {
        size_t good = 0;
        for (const auto& [topic, message] : s.Latest()) {
            const json payload = Payload(message);
            if (!payload.is_object() || payload.value("quality", "") != "good") continue;
            const long value = payload["value"].get<long>();
            if (!advanced) {
                first.emplace(topic, value);
                ++good;
            } else if (first.count(topic) != 0 && value > first[topic]) {
                ++good;
            }
        }
        return good;
    };
    const size_t all = static_cast<size_t>(kGateways * kLines * kPoints);
    const bool arrived = subscriber_.WaitUntil([&](Subscriber& s) { return count_good(s, false) == all; }, 120s);
    // If the points did not arrive, every gateway is stopped and reaped before the assertion below
    // ends the test, so none is left running.
    if (!arrived) {
        for (auto& gateway : gateways) gateway->Signal(SIGTERM);
        for (auto& gateway : gateways) gateway->Wait();
    }
    ASSERT_TRUE(arrived) << first.size() << " of " << all << " points; " << subscriber_.messages().size()
                         << " messages, the first gateway's log:\n" << gateways[0]->err();
    EXPECT_TRUE(subscriber_.WaitUntil([&](Subscriber& s) { return count_good(s, true) == all; }, 120s));
    // SIGTERM is an orderly stop: each gateway must exit 0 and publish "offline" on its own status
    // topic.
    for (auto& gateway : gateways) gateway->Signal(SIGTERM);
    for (auto& gateway : gateways) EXPECT_EQ(gateway->Wait().code, 0) << gateway->err();
    std::map<std::string, SeenMessage> latest = subscriber_.Latest();
    for (int g = 0; g < kGateways; ++g) {
        EXPECT_EQ(latest[fmt::format("test/host{}/status", g)].payload, "offline") << "an orderly stop says so";
    }
}

}  // namespace
}  // namespace e2e
