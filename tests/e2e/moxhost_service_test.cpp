// moxhost serve as a service, as systemd and a plant engineer run it
// against simulated PLCs: a reload (SIGHUP) under eight Modbus clients
// reading flat out, a refused reload, check --plant, the log's stamps, and
// what systemd is told through a notification socket of the test's own.
#include <gtest/gtest.h>
#include <modbus.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"
#include "tests/support/http_get.h"
#include "tests/support/metrics_page.h"
#include "tests/support/notify_socket.h"

namespace e2e {
namespace {

constexpr char kSimValues[] = R"({"values": {"005C": 4242, "012S": 215, "1230": [100000, 2, 3], "200S": 77}})";

std::string WriteFile(const PortDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << text;
    std::rename(temporary.c_str(), path.c_str());  // whole, as an editor saves it
    return path;
}

// A on register 0, B's pump_starts on 1: the first plant.
constexpr char kFirstPlant[] = R"({"channels": [
  {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 50, "register": 0}]},
  {"port": "B", "points": [{"name": "pump_starts", "address": "005C", "interval_ms": 50, "register": 1}]}]})";
// A as it was; B with another time-out and a new point on register 5; C new.
constexpr char kSecondPlant[] = R"({"channels": [
  {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 50, "register": 0}]},
  {"port": "B", "timeout_ms": 500, "points": [
    {"name": "pump_starts", "address": "005C", "interval_ms": 50, "register": 1},
    {"name": "tank_level", "address": "200S", "interval_ms": 50, "register": 5}]},
  {"port": "C", "points": [{"name": "hours", "address": "1230", "interval_ms": 50, "register": 10}]}]})";
// Two faults: an address no PLC has and an interval of no time.
constexpr char kBrokenPlant[] = R"({"channels": [
  {"port": "A", "points": [{"name": "boiler", "address": "X12S", "interval_ms": 50, "register": 0}]},
  {"port": "B", "points": [{"name": "pump_starts", "address": "005C", "interval_ms": 0, "register": 1}]}]})";
// B removed.
constexpr char kThirdPlant[] = R"({"channels": [
  {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 50, "register": 0}]},
  {"port": "C", "points": [{"name": "hours", "address": "1230", "interval_ms": 50, "register": 10}]}]})";

struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Client = std::unique_ptr<modbus_t, ModbusFree>;

Client Connect(const std::string& port) {
    Client client(modbus_new_tcp("127.0.0.1", std::stoi(port)));
    if (client && modbus_connect(client.get()) != 0) client.reset();
    if (client) modbus_set_response_timeout(client.get(), 5, 0);
    return client;
}

// One register read: its value, or -1 with the exception or error in errno.
long ReadOne(modbus_t* client, int reg) {
    uint16_t value = 0;
    return modbus_read_input_registers(client, reg, 1, &value) == 1 ? value : -1;
}

// Clients that read a register again and again on connections of their own,
// which they keep across reloads, counting every request that fails.
class Readers {
public:
    Readers(const std::string& port, int count, int reg) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, reg] {
                const Client client = Connect(port);
                if (!client) {
                    ++failed_;
                    return;
                }
                while (!stop_) {
                    if (ReadOne(client.get(), reg) == 215) {
                        ++good_;
                    } else {
                        ++failed_;
                    }
                }
            });
        }
    }
    ~Readers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    uint64_t good() const { return good_; }
    uint64_t failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> good_{0}, failed_{0};
    std::vector<std::thread> threads_;
};

class ServiceTest : public ::testing::Test {
protected:
    void StartSims(const std::vector<std::string>& ports, const std::string& args = "") {
        const std::string config = WriteFile(dir_, "plc.json", kSimValues);
        for (const std::string& port : ports) {
            sims_[port] = std::make_unique<SimProcess>(dir_.path(), port, "--config " + config + " " + args);
            ASSERT_TRUE(sims_[port]->ready()) << port;
        }
    }

    // serve on a free port; true once it listens.
    void StartServe(const std::string& plant, const std::vector<std::string>& environment = {},
                    const std::string& extra = "") {
        SpawnOptions options;
        options.output = Redirect::File(dir_.path() + "/serve.out");
        options.environment = environment;
        options.deadline = 240s;
        std::string error;
        ASSERT_TRUE(serve_.Start(Command(MOXHOST_PATH, "serve --plant " + plant + " --listen 127.0.0.1:0 " + extra),
                                 options, &error))
            << error;
        static const std::regex listening(R"(moxhost: listening on 127\.0\.0\.1:(\d+)\n)");
        std::smatch match;
        ASSERT_TRUE(serve_.Collect([&](const Process& p) { return std::regex_search(p.err(), match, listening); }))
            << serve_.err();
        port_ = match[1];
    }

    // Waits for `count` lines of serve's log holding `text`.
    bool Logged(const std::string& text, size_t count = 1) {
        return serve_.Collect([&](const Process& p) {
            size_t seen = 0;
            for (size_t at = p.err().find(text); at != std::string::npos; at = p.err().find(text, at + 1)) ++seen;
            return seen >= count;
        });
    }

    // A register read until it gives `value` (-1: until it fails), on a new connection each time.
    bool ReadsUntil(int reg, long value) {
        return WaitFor(
            [&] {
                const Client client = Connect(port_);
                return client && ReadOne(client.get(), reg) == value;
            },
            20s);
    }

    PortDir dir_;
    std::map<std::string, std::unique_ptr<SimProcess>> sims_;
    Process serve_;
    std::string port_;
};

TEST_F(ServiceTest, ReloadKeepsUnchangedChannelsServedAndSwapsTheMapWhole) {
    StartSims({"A", "B", "C"});
    const std::string plant = WriteFile(dir_, "plant.json", kFirstPlant);
    StartServe(plant);
    ASSERT_TRUE(ReadsUntil(0, 215));
    ASSERT_TRUE(ReadsUntil(1, 4242));
    Readers readers(port_, 8, 0);
    ASSERT_TRUE(WaitFor([&] { return readers.good() >= 80; }, 20s));

    WriteFile(dir_, "plant.json", kSecondPlant);
    serve_.Signal(SIGHUP);
    ASSERT_TRUE(Logged("moxhost: reloaded " + plant)) << serve_.err();
    EXPECT_NE(serve_.err().find("kept A; restarted B; stopped none; started C"), std::string::npos) << serve_.err();
    EXPECT_TRUE(ReadsUntil(5, 77)) << "B's new point";
    EXPECT_TRUE(ReadsUntil(10, 1)) << "C's point, the high word of 100000";
    EXPECT_TRUE(ReadsUntil(1, 4242)) << "B's point, carried over";

    // A file that fails its checks: every error logged, the plant as it was.
    WriteFile(dir_, "plant.json", kBrokenPlant);
    serve_.Signal(SIGHUP);
    ASSERT_TRUE(Logged("moxhost: reload refused")) << serve_.err();
    EXPECT_NE(serve_.err().find("plant.json:2:"), std::string::npos) << serve_.err();
    EXPECT_NE(serve_.err().find("plant.json:3:"), std::string::npos) << serve_.err();
    EXPECT_NE(serve_.err().find("(2 errors); the plant runs on as loaded before"), std::string::npos) << serve_.err();
    EXPECT_TRUE(ReadsUntil(5, 77));
    EXPECT_TRUE(ReadsUntil(10, 1));

    WriteFile(dir_, "plant.json", kThirdPlant);
    serve_.Signal(SIGHUP);
    ASSERT_TRUE(Logged("moxhost: reloaded " + plant, 2)) << serve_.err();
    EXPECT_NE(serve_.err().find("kept A, C; restarted none; stopped B; started none"), std::string::npos)
        << serve_.err();
    const uint64_t good_before = readers.good();
    ASSERT_TRUE(WaitFor([&] { return readers.good() >= good_before + 80; }, 20s));
    readers.Stop();
    EXPECT_EQ(readers.failed(), 0u) << "requests to the unchanged channel through three reloads";
    EXPECT_GT(readers.good(), 160u);
    const Client client = Connect(port_);
    ASSERT_TRUE(client);
    EXPECT_EQ(ReadOne(client.get(), 1), -1);
    EXPECT_EQ(errno, EMBXILADD) << "B's registers left the map with it";

    serve_.Signal(SIGTERM);
    EXPECT_EQ(serve_.Wait().code, 0) << serve_.err();
    // The summary counts every channel that ran, B's reads before its removal included.
    EXPECT_NE(serve_.err().find("--- B poll statistics ---"), std::string::npos) << serve_.err();
}

// poll --plant goes on writing the unchanged channel's rows through a
// reload: no gap in their read times beyond a wide margin.
TEST_F(ServiceTest, PollPlantKeepsTheUnchangedChannelsRowsFlowing) {
    StartSims({"A", "B", "C"});
    const std::string plant = WriteFile(dir_, "plant.json", kFirstPlant);
    Process poll;
    SpawnOptions options;
    options.deadline = 120s;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll --plant " + plant + " -f jsonl"), options, &error)) << error;
    const auto rows_of = [](const Process& p, const std::string& port) {
        size_t rows = 0;
        for (size_t at = p.out().find("\"port\":\"" + port + "\""); at != std::string::npos;
             at = p.out().find("\"port\":\"" + port + "\"", at + 1)) {
            ++rows;
        }
        return rows;
    };
    ASSERT_TRUE(poll.Collect([&](const Process& p) { return rows_of(p, "A") >= 20; })) << poll.err();
    WriteFile(dir_, "plant.json", kSecondPlant);
    poll.Signal(SIGHUP);
    ASSERT_TRUE(poll.Collect([&](const Process& p) { return p.err().find("moxhost: reloaded") != std::string::npos; }))
        << poll.err();
    const size_t a_rows = rows_of(poll, "A");
    ASSERT_TRUE(poll.Collect([&](const Process& p) { return rows_of(p, "A") >= a_rows + 20 && rows_of(p, "C") >= 5; }))
        << poll.err();
    poll.Signal(SIGINT);
    EXPECT_EQ(poll.Wait().code, 0) << poll.err();

    long long last_ms = -1, widest_gap_ms = 0;
    for (const std::string& line : Lines(poll.out())) {
        const nlohmann::json row = nlohmann::json::parse(line);
        if (row["port"] != "A") continue;
        EXPECT_EQ(row["result"], "ok") << row;
        const std::string time = row["time"];
        const long long ms = std::stoll(time.substr(11, 2)) * 3600000 + std::stoll(time.substr(14, 2)) * 60000 +
                             std::stoll(time.substr(17, 2)) * 1000 + std::stoll(time.substr(20, 3));
        if (last_ms >= 0) widest_gap_ms = std::max(widest_gap_ms, ms - last_ms);
        last_ms = ms;
    }
    // 50 ms apart; a restart of the channel would not show as more than this
    // either, but a stall of the poller while the others restart would.
    EXPECT_LT(widest_gap_ms, 3000) << poll.err();
}

TEST_F(ServiceTest, CheckPlantGivesAReloadsVerdictWithoutAPort) {
    struct Case {
        const char* what;
        const char* text;
        int exit_code;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"good, with ports that do not exist here", kSecondPlant, 0,
         {"plant.json: good: 3 channels, 4 points, Modbus registers 0 to 15"}},
        {"two faults", kBrokenPlant, 2, {"plant.json:2:", "plant.json:3:"}},
        {"not JSON", "{\"channels\": [", 2, {"plant.json:1:"}},
    };
    for (const Case& c : cases) {
        const std::string plant = WriteFile(dir_, "plant.json", c.text);
        const Outcome run = RunProgram(Command(MOXHOST_PATH, "check --plant " + plant));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err;
        for (const std::string& text : c.told) EXPECT_NE(run.err.find(text), std::string::npos) << c.what << "\n" << run.err;
    }
    EXPECT_EQ(RunProgram(Command(MOXHOST_PATH, "check")).exit_code, 2);
    EXPECT_EQ(RunProgram(Command(MOXHOST_PATH, "check 1230 --plant " + dir_.path() + "/plant.json")).exit_code, 2);
}

// A command that has no plant file to reload still stops on a hang-up.
TEST_F(ServiceTest, HangUpStillStopsAPlainPoll) {
    StartSims({"A"});
    Process poll;
    SpawnOptions options;
    options.deadline = 60s;
    std::string error;
    ASSERT_TRUE(poll.Start(Command(MOXHOST_PATH, "poll A 012S -i 50 -f jsonl"), options, &error)) << error;
    ASSERT_TRUE(poll.Collect([](const Process& p) { return p.out().find("\"ok\"") != std::string::npos; }));
    poll.Signal(SIGHUP);
    EXPECT_EQ(poll.Wait().code, 0) << poll.err();
    EXPECT_NE(poll.err().find("poll statistics"), std::string::npos) << poll.err();
}

TEST_F(ServiceTest, LogLinesCarryTheTimeAndSeverityOrJournaldsPriority) {
    StartSims({"A"});
    const std::string plant = WriteFile(dir_, "plant.json", R"({"channels": [
      {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 50}]},
      {"port": "GONE", "points": [{"name": "x", "address": "005C", "interval_ms": 50}]}]})");
    StartServe(plant, {}, "--log-every 0.02");
    ASSERT_TRUE(Logged("info moxhost: summary: 2 channels (1 absent, 1 open)")) << serve_.err();
    serve_.Signal(SIGTERM);
    serve_.Wait();
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    for (const std::string& line : {stamp + "notice moxhost: listening on 127\\.0\\.0\\.1:\\d+",
                                    stamp + "warning moxhost: cannot open port 'GONE' .*",
                                    stamp + "notice moxhost: stopping after the current reads.*"}) {
        EXPECT_TRUE(std::regex_search(serve_.err(), std::regex("(^|\n)" + line + "\n"))) << line << "\n" << serve_.err();
    }

    // Under systemd standard error is the journal's stream: its priority, no time.
    const std::string log = dir_.path() + "/journal.err";
    std::ofstream(log).close();
    struct stat file {};
    ASSERT_EQ(stat(log.c_str(), &file), 0);
    Process journaled;
    SpawnOptions options;
    options.errors = Redirect::File(log);
    options.environment = {"JOURNAL_STREAM=" + std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino)};
    std::string error;
    ASSERT_TRUE(journaled.Start(Command(MOXHOST_PATH, "serve --plant " + plant + " --listen 127.0.0.1:0"), options,
                                &error));
    ASSERT_TRUE(WaitFor([&] { return Slurp(log).find("listening on") != std::string::npos; }, 20s)) << Slurp(log);
    journaled.Signal(SIGTERM);
    journaled.Wait();
    const std::string journal = Slurp(log);
    EXPECT_TRUE(std::regex_search(journal, std::regex("(^|\n)<5>notice moxhost: listening on 127\\.0\\.0\\.1:\\d+\n")))
        << journal;
    EXPECT_TRUE(std::regex_search(journal, std::regex("\n<4>warning moxhost: cannot open port 'GONE'"))) << journal;
}

// systemd hears READY=1 once moxhost listens, RELOADING=1 and READY=1
// around a reload, and WATCHDOG=1 only while every poller makes progress: a
// PLC stopped for longer than the watchdog holds its poller in a read.
TEST_F(ServiceTest, TellsSystemdAndPingsTheWatchdogOnlyWhilePolling) {
    StartSims({"A"});
    const std::string plant = WriteFile(dir_, "plant.json", R"({"channels": [
      {"port": "A", "timeout_ms": 1000, "points": [{"name": "boiler", "address": "012S", "interval_ms": 50}]}]})");
    kenelec::testing::NotifySocket systemd;
    StartServe(plant, {systemd.EnvironmentEntry(), "WATCHDOG_USEC=1000000"});
    ASSERT_TRUE(systemd.ReceiveWith("READY=1", 20s));
    ASSERT_TRUE(systemd.ReceiveWith("WATCHDOG=1", 20s));

    serve_.Signal(SIGHUP);
    ASSERT_TRUE(systemd.ReceiveWith("RELOADING=1", 20s));
    const std::optional<std::string> ready = systemd.ReceiveWith("READY=1", 20s);
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->find("STATUS=1 channel (1 open)"), std::string::npos) << *ready;

    // Held: a read waits up to two seconds per attempt, longer than the watchdog.
    sims_["A"]->Signal(SIGSTOP);
    const auto quiet_for = [&](std::chrono::milliseconds span) {
        return !systemd.ReceiveWith("WATCHDOG=1", span).has_value();
    };
    EXPECT_TRUE(WaitFor([&] { return quiet_for(2500ms); }, 30s)) << "pings go on while the poller is held";
    sims_["A"]->Signal(SIGCONT);
    EXPECT_TRUE(systemd.ReceiveWith("WATCHDOG=1", 30s)) << "pings resume once it reads again";

    serve_.Signal(SIGTERM);
    EXPECT_TRUE(systemd.ReceiveWith("STOPPING=1", 20s));
    EXPECT_EQ(serve_.Wait().code, 0) << serve_.err();
}

// The metrics page scraped again and again while clients read: promtool
// passes it every time it is asked, and its counts are those of the summary.
TEST_F(ServiceTest, MetricsPageStaysValidAndAgreesWithTheSummary) {
    StartSims({"A"}, "--fault er:addr=005C");
    const std::string plant = WriteFile(dir_, "plant.json", R"({"channels": [{"port": "A", "points": [
      {"name": "boiler", "address": "012S", "interval_ms": 50, "register": 0},
      {"name": "refused", "address": "005C", "interval_ms": 200, "register": 1}]}]})");
    StartServe(plant, {}, "--metrics 127.0.0.1:0");
    static const std::regex metrics_at(R"(moxhost: metrics on http://127\.0\.0\.1:(\d+)/metrics\n)");
    std::smatch match;
    constexpr char kWithout[] = "built without metrics";
    ASSERT_TRUE(serve_.Collect([&](const Process& p) {
        return std::regex_search(p.err(), match, metrics_at) || p.err().find(kWithout) != std::string::npos;
    })) << serve_.err();
    if (serve_.err().find(kWithout) != std::string::npos) GTEST_SKIP() << serve_.err();
    const auto metrics_port = static_cast<uint16_t>(std::stoi(match[1]));
    ASSERT_TRUE(ReadsUntil(0, 215));  // one client, one request
    {
        const Client client = Connect(port_);
        ASSERT_TRUE(client);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(ReadOne(client.get(), 0), 215);
            EXPECT_EQ(ReadOne(client.get(), 1), -1);
        }
    }
    constexpr int kScrapes = 200;
    std::string page;
    for (int i = 0; i < kScrapes; ++i) {
        const kenelec::testing::HttpReply reply = kenelec::testing::HttpGet(metrics_port, "/metrics");
        ASSERT_EQ(reply.status, 200) << reply.error;
        page = reply.body;
        if (i % 50 == 0 && !std::string(PROMTOOL_PATH).empty()) {
            const kenelec::host::Finished check = kenelec::testing::Promtool(PROMTOOL_PATH, page);
            ASSERT_EQ(check.status.code, 0) << check.out << check.err << "\n" << page;
        }
    }
    using kenelec::testing::Sample;
    const std::optional<double> requests = Sample(page, "moxhost_gateway_requests_total");
    const std::optional<double> failed_point = Sample(page, R"(moxhost_gateway_exceptions_total{code="0x0B"})");
    ASSERT_TRUE(requests && failed_point) << page;
    EXPECT_GE(*requests, 41.0);  // ReadsUntil's, and the forty after them
    EXPECT_GE(*failed_point, 20.0);
    EXPECT_EQ(Sample(page, R"(moxhost_line_state{port="A",state="open"})"), 1.0);
    EXPECT_EQ(Sample(page, R"(moxhost_point_value{port="A",point="boiler",index="0"})"), 215.0);
    EXPECT_EQ(Sample(page, R"(moxhost_point_value{port="A",point="refused",index="0"})"), std::nullopt);
    const std::optional<double> ok = Sample(page, R"(moxhost_reads_total{port="A",result="ok"})");
    const std::optional<double> er = Sample(page, R"(moxhost_read_failures_total{port="A",kind="er"})");
    ASSERT_TRUE(ok && er) << page;

    serve_.Signal(SIGTERM);
    EXPECT_EQ(serve_.Wait().code, 0) << serve_.err();
    // No request came after the last scrape: the gateway's counts are the summary's.
    EXPECT_NE(serve_.err().find(fmt::format("{} requests answered, {} with an exception", *requests, *failed_point)),
              std::string::npos)
        << serve_.err();
    static const std::regex summary(R"((\d+) requests sent, (\d+) succeeded, (\d+) failed[^]*failed reads: (\d+) ER)");
    ASSERT_TRUE(std::regex_search(serve_.err(), match, summary)) << serve_.err();
    // Reads go on between the last scrape and the stop: never fewer at the end.
    EXPECT_GE(std::stod(match[2]), *ok);
    EXPECT_GE(std::stod(match[4]), *er);
    EXPECT_GT(*er, 0);
}

}  // namespace
}  // namespace e2e
