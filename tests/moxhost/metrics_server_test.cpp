// The metrics page as a scraper gets it: served on a loopback port, fetched
// over HTTP, its samples against the figures they came from, and the whole
// page past promtool's parser and linter.
#include "host/moxhost/output/metrics_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <mutex>
#include <optional>
#include <string>

#include "host/support/spawn.h"
#include "tests/support/http_get.h"
#include "tests/support/metrics_page.h"

namespace moxhost {
namespace {

using kenelec::testing::HttpGet;
using kenelec::testing::HttpReply;
using kenelec::testing::Sample;
using Clock = std::chrono::system_clock;

// 1700000000 s plus 250 ms, which the page must show as 1700000000.25.
const Clock::time_point kLastGood = Clock::from_time_t(1700000000) + std::chrono::milliseconds(250);

// Wall-clock seconds since the epoch, as a double, to bracket the age the page reports.
double UnixNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Sets only the fields every test point needs. last_good, scaled and latency keep their defaults,
// which is what makes a point look never read.
PointFigures Point(std::string name, std::string address, std::string unit, uint64_t reads) {
    PointFigures point;
    point.name = std::move(name);
    point.address = std::move(address);
    point.unit = std::move(unit);
    point.reads = reads;
    return point;
}

// Two channels, one open and one absent; a single value, a D point and a
// point that has never been read well; a gateway with exceptions.
PlantFigures SomePlant() {
    ChannelFigures open{"ttyS0", "open", {}, {}};
    open.totals.sent = 10;
    open.totals.succeeded = 7;
    open.totals.failed = 3;
    open.totals.reopens = 2;
    open.totals.failed_reopens = 1;
    // Failure counts are indexed by the FailureKind value. Kinds left unset stay 0, which is why
    // the "er" series is expected at 0.
    open.totals.failures[static_cast<int>(FailureKind::kNoAnswer)] = 2;
    open.totals.failures[static_cast<int>(FailureKind::kChecksum)] = 1;
    // Only the first of these three numbers is checked on the page, as moxhost_late_answers_total
    // 4.
    open.totals.late_answers.Observe(KenelecLateAnswerCounts{4, 150, 160});
    PointFigures boiler = Point("boiler temp", "1230", "°C", 7);
    boiler.last_good = kLastGood;
    boiler.scaled = {21.5};
    // Reads of 3 ms, 15 ms and 20 s give cumulative buckets of 1 at le 0.01, 2 at le 0.02, still 2
    // at le 10 and 3 at +Inf. Their sum is 20.018 s.
    for (uint64_t micros : {3'000, 15'000, 20'000'000}) boiler.latency.Add(micros);
    PointFigures flow = Point("flow", "0100D", "m3/h", 4);
    flow.last_good = kLastGood;
    // Three values, which the page tells apart by index 0 to 2.
    flow.scaled = {1.5, -2, 3e6};
    // "stale" has no last_good and no scaled values, so its value, timestamp and age series must
    // all be missing.
    open.points = {boiler, flow, Point("stale", "012S", "", 3)};

    ChannelFigures absent{"ttyUSB1", "absent", {}, {}};
    // Every read on the absent channel failed, each as a closed port.
    absent.totals.sent = absent.totals.failed = 5;
    absent.totals.failures[static_cast<int>(FailureKind::kClosed)] = 5;
    absent.points = {Point("tank level", "0200", "%", 5)};

    GatewayFigures gateway;
    gateway.clients = 2;
    gateway.accepted = 5;
    gateway.refused = 1;
    gateway.dropped = 1;
    gateway.requests = 40;
    // Of these codes the test checks 0x0B and 0x07. It also expects 0x01 to be listed at 0 and
    // 0x05 not to appear at all.
    gateway.exceptions_by_code[0x0B] = 3;
    gateway.exceptions_by_code[0x02] = 1;
    gateway.exceptions_by_code[0x07] = 1;

    PlantFigures figures;
    figures.seconds = 12.5;
    figures.channels = {open, absent};
    figures.gateway = gateway;
    figures.reloads = 2;
    figures.refused_reloads = 1;
    return figures;
}

// promtool's exit code and what it said, for the page on its standard input.
kenelec::host::Finished Promtool(const std::string& page) { return kenelec::testing::Promtool(PROMTOOL_PATH, page); }

class MetricsServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port; port() must then report the one actually bound.
    // Tests are skipped in builds without prometheus-cpp.
    void SetUp() override {
        if (!MetricsServer::Available()) GTEST_SKIP() << "built without prometheus-cpp";
        std::string error;
        ASSERT_TRUE(server_.Start("127.0.0.1", 0, &error)) << error;
        ASSERT_NE(server_.port(), 0);
    }

    // A non-200 reply is recorded as a failure, but its body is still returned so later checks
    // report what came back.
    std::string Scrape() {
        const HttpReply reply = HttpGet(server_.port(), "/metrics");
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.body;
    }

    // Runs the change under lock_, so a scrape's snapshot sees the figures either wholly before or
    // wholly after it.
    void Change(const std::function<void(PlantFigures&)>& change) {
        std::lock_guard<std::mutex> hold(lock_);
        change(figures_);
    }

    // Guards figures_ between the test thread and the server's snapshot callback.
    std::mutex lock_;
    PlantFigures figures_ = SomePlant();
    // Counts snapshot callbacks, so tests can tell whether a request took a snapshot. It is atomic
    // because the server calls it while the test thread reads it.
    std::atomic<int> snapshots_{0};
    // Declared last so that it is built after lock_ and figures_ and destroyed before them, since
    // the callback it holds uses both.
    MetricsServer server_{[this] {
        ++snapshots_;
        std::lock_guard<std::mutex> hold(lock_);
        return figures_;
    }};
};

TEST_F(MetricsServerTest, SamplesAreTheFigures) {
    const struct {
        const char* series;
        double value;
    } expected[] = {
        {"moxhost_uptime_seconds", 12.5},
        {R"(moxhost_reloads_total{result="ok"})", 2},
        {R"(moxhost_reloads_total{result="refused"})", 1},
        {R"(moxhost_reads_total{port="ttyS0",result="ok"})", 7},
        {R"(moxhost_reads_total{port="ttyS0",result="failed"})", 3},
        {R"(moxhost_read_failures_total{port="ttyS0",kind="no_answer"})", 2},
        {R"(moxhost_read_failures_total{port="ttyS0",kind="checksum"})", 1},
        {R"(moxhost_read_failures_total{port="ttyS0",kind="er"})", 0},
        {R"(moxhost_read_failures_total{port="ttyUSB1",kind="port_closed"})", 5},
        {R"(moxhost_late_answers_total{port="ttyS0"})", 4},
        {R"(moxhost_port_reopens_total{port="ttyS0",result="ok"})", 2},
        {R"(moxhost_port_reopens_total{port="ttyS0",result="failed"})", 1},
        {R"(moxhost_line_state{port="ttyS0",state="open"})", 1},
        {R"(moxhost_line_state{port="ttyS0",state="absent"})", 0},
        {R"(moxhost_line_state{port="ttyUSB1",state="absent"})", 1},
        {R"(moxhost_line_state{port="ttyUSB1",state="reopening"})", 0},
        {R"(moxhost_point_info{port="ttyS0",point="boiler temp",address="1230",unit="°C"})", 1},
        {R"(moxhost_point_reads_total{port="ttyS0",point="boiler temp"})", 7},
        {R"(moxhost_point_reads_total{port="ttyUSB1",point="tank level"})", 5},
        {R"(moxhost_point_last_good_read_timestamp_seconds{port="ttyS0",point="boiler temp"})", 1700000000.25},
        {R"(moxhost_point_value{port="ttyS0",point="boiler temp",index="0"})", 21.5},
        {R"(moxhost_point_value{port="ttyS0",point="flow",index="1"})", -2},
        {R"(moxhost_point_value{port="ttyS0",point="flow",index="2"})", 3e6},
        {R"(moxhost_point_read_duration_seconds_bucket{port="ttyS0",point="boiler temp",le="0.01"})", 1},
        {R"(moxhost_point_read_duration_seconds_bucket{port="ttyS0",point="boiler temp",le="0.02"})", 2},
        {R"(moxhost_point_read_duration_seconds_bucket{port="ttyS0",point="boiler temp",le="10"})", 2},
        {R"(moxhost_point_read_duration_seconds_bucket{port="ttyS0",point="boiler temp",le="+Inf"})", 3},
        {R"(moxhost_point_read_duration_seconds_count{port="ttyS0",point="boiler temp"})", 3},
        {R"(moxhost_point_read_duration_seconds_sum{port="ttyS0",point="boiler temp"})", 20.018},
        {"moxhost_gateway_clients", 2},
        {"moxhost_gateway_connections_accepted_total", 5},
        {"moxhost_gateway_connections_refused_total", 1},
        {"moxhost_gateway_connections_dropped_total", 1},
        {"moxhost_gateway_requests_total", 40},
        {R"(moxhost_gateway_exceptions_total{code="0x0B"})", 3},
        {R"(moxhost_gateway_exceptions_total{code="0x01"})", 0},
        {R"(moxhost_gateway_exceptions_total{code="0x07"})", 1},
    };
    // The first entry stops before the closing brace, so no value of "stale" at any index may
    // appear.
    const char* absent[] = {
        R"(moxhost_point_value{port="ttyS0",point="stale")",
        R"(moxhost_point_last_good_read_timestamp_seconds{port="ttyS0",point="stale"})",
        R"(moxhost_point_last_good_read_age_seconds{port="ttyS0",point="stale"})",
        R"(moxhost_gateway_exceptions_total{code="0x05"})",
    };
    // The clock is read just before and just after the scrape, so the age the page computed must
    // lie between the two, with 1 ms of slack.
    const double before = UnixNow();
    const std::string page = Scrape();
    const double after = UnixNow();
    for (const auto& sample : expected) {
        EXPECT_EQ(Sample(page, sample.series), std::optional<double>(sample.value)) << sample.series;
    }
    for (const char* series : absent) EXPECT_EQ(page.find(series), std::string::npos) << series;
    const double last_good = 1700000000.25;
    const std::optional<double> age =
        Sample(page, R"(moxhost_point_last_good_read_age_seconds{port="ttyS0",point="boiler temp"})");
    ASSERT_TRUE(age.has_value());
    EXPECT_GE(*age, before - last_good - 0.001);
    EXPECT_LE(*age, after - last_good + 0.001);

    // promtool parses and lints the whole page. On failure its output and the page are printed.
    const kenelec::host::Finished check = Promtool(page);
    EXPECT_EQ(check.status.code, 0) << check.out << check.err << page;
}

// Port and point names are the plant file's text: a quote, a backslash or a
// line break in one must stay inside its label, escaped.
TEST_F(MetricsServerTest, HostileNamesAreEscaped) {
    // The port gets a quote and a backslash, the point name a quote, a backslash and a line break,
    // and the unit text that would close the label and start a TYPE line if it were not escaped.
    Change([](PlantFigures& figures) {
        figures.channels[0].port = R"(tty"0\)";
        figures.channels[0].points[0].name = "say \"hi\"\\ and\nbreak";
        figures.channels[0].points[0].unit = "}\n# TYPE x counter";
    });
    const std::string page = Scrape();
    EXPECT_EQ(Sample(page, R"(moxhost_point_value{port="tty\"0\\",point="say \"hi\"\\ and\nbreak",index="0"})"),
              std::optional<double>(21.5))
        << page;
    // The unit's line break must not start a line of its own.
    EXPECT_EQ(page.find("\n# TYPE x"), std::string::npos);
    const kenelec::host::Finished check = Promtool(page);
    EXPECT_EQ(check.status.code, 0) << check.out << check.err << page;
}

TEST_F(MetricsServerTest, EachScrapeTakesOneFreshSnapshot) {
    const std::string boiler_value = R"(moxhost_point_value{port="ttyS0",point="boiler temp",index="0"})";
    ASSERT_EQ(Sample(Scrape(), boiler_value), std::optional<double>(21.5));
    // One scrape, one snapshot.
    EXPECT_EQ(snapshots_, 1);

    Change([](PlantFigures& figures) {
        ++figures.channels[0].totals.succeeded;
        // With no scaled values, the value series drops off the page instead of keeping 21.5.
        figures.channels[0].points[0].scaled.clear();  // its value has aged out
        // Exactly one state gauge per channel reads 1, so the old "absent" gauge must fall to 0.
        figures.channels[1].line_state = "reopening";
        // With gateway emptied, every moxhost_gateway_ series must go.
        figures.gateway.reset();
    });
    const std::string page = Scrape();
    EXPECT_EQ(snapshots_, 2);
    EXPECT_EQ(Sample(page, R"(moxhost_reads_total{port="ttyS0",result="ok"})"), std::optional<double>(8));
    EXPECT_EQ(Sample(page, boiler_value), std::nullopt);
    EXPECT_EQ(Sample(page, R"(moxhost_line_state{port="ttyUSB1",state="reopening"})"), std::optional<double>(1));
    EXPECT_EQ(Sample(page, R"(moxhost_line_state{port="ttyUSB1",state="absent"})"), std::optional<double>(0));
    EXPECT_EQ(page.find("moxhost_gateway_"), std::string::npos);
}

TEST_F(MetricsServerTest, OnlyTheMetricsPathIsServed) {
    EXPECT_EQ(HttpGet(server_.port(), "/").status, 404);
    // A path that only begins with /metrics is still refused.
    EXPECT_EQ(HttpGet(server_.port(), "/metrics/../etc/passwd").status, 404);
    // Refused paths never ask for a snapshot.
    EXPECT_EQ(snapshots_, 0);
}

TEST_F(MetricsServerTest, ASecondStartIsRefused) {
    std::string error;
    // The second Start must fail and name the port already in use, and the first server must go on
    // answering.
    EXPECT_FALSE(server_.Start("127.0.0.1", 0, &error));
    EXPECT_NE(error.find("already served on port " + std::to_string(server_.port())), std::string::npos) << error;
    EXPECT_EQ(Sample(Scrape(), "moxhost_uptime_seconds"), std::optional<double>(12.5));
}

// A port held by another listener on 127.0.0.1; 0 when none could be had.
class HeldPort {
public:
    // Binding port 0 on loopback, then listening and asking getsockname, gives a port this object
    // keeps occupied until it is destroyed. If any step fails, port_ stays 0.
    HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Each case checks only a fragment of the error text. localhost reaches the held port through name
// resolution, so the message there is the system's "Address already in use".
TEST(MetricsServer, StartSaysWhyItCannotServe) {
    if (!MetricsServer::Available()) GTEST_SKIP() << "built without prometheus-cpp";
    const HeldPort held;
    ASSERT_NE(held.port(), 0);
    const struct {
        const char* host;
        uint16_t port;
        std::string says;
    } cases[] = {
        {"127.0.0.1", held.port(), "cannot bind to 127.0.0.1:" + std::to_string(held.port())},
        {"localhost", held.port(), "Address already in use"},
        {"192.0.2.1", 0, "cannot bind to 192.0.2.1:0"},  // an address no machine has
        {"no-such-host.invalid", 0, "cannot resolve 'no-such-host.invalid'"},
        {"127.0.0.1,0.0.0.0", 0, "cannot resolve '127.0.0.1,0.0.0.0'"},
    };
    for (const auto& one : cases) {
        // A fresh server per case, since a failed Start must leave port() at 0.
        MetricsServer server([] { return PlantFigures{}; });
        std::string error;
        EXPECT_FALSE(server.Start(one.host, one.port, &error)) << one.host;
        EXPECT_NE(error.find(one.says), std::string::npos) << one.host << ": " << error;
        EXPECT_EQ(server.port(), 0);
    }
}

// civetweb serves IPv6 only when built for it; without, the address is
// refused in words that say what to give instead.
TEST(MetricsServer, IPv6IsServedOrRefusedClearly) {
    if (!MetricsServer::Available()) GTEST_SKIP() << "built without prometheus-cpp";
    MetricsServer server([] { return PlantFigures{}; });
    std::string error;
    // Either outcome passes: served with a real port, or refused with the hint.
    if (server.Start("::1", 0, &error)) {
        EXPECT_NE(server.port(), 0);
    } else {
        EXPECT_NE(error.find("give an IPv4 address such as 127.0.0.1"), std::string::npos) << error;
    }
}

TEST(MetricsServer, LoopbackByNameIsServed) {
    if (!MetricsServer::Available()) GTEST_SKIP() << "built without prometheus-cpp";
    MetricsServer server([] { return SomePlant(); });
    std::string error;
    ASSERT_TRUE(server.Start("localhost", 0, &error)) << error;
    EXPECT_EQ(Sample(HttpGet(server.port(), "/metrics").body, "moxhost_uptime_seconds"), std::optional<double>(12.5));
}

// A plant whose snapshot fails leaves the page without its figures; the
// server goes on answering.
TEST(MetricsServer, AFailedSnapshotIsAnEmptyPage) {
    if (!MetricsServer::Available()) GTEST_SKIP() << "built without prometheus-cpp";
    // The snapshot always throws.
    MetricsServer server([]() -> PlantFigures { throw std::bad_alloc(); });
    std::string error;
    ASSERT_TRUE(server.Start("127.0.0.1", 0, &error)) << error;
    // Two scrapes: the second shows the server still answers after the first throw.
    for (int scrape = 0; scrape < 2; ++scrape) {
        const HttpReply reply = HttpGet(server.port(), "/metrics");
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.body.find("moxhost_"), std::string::npos) << reply.body;
    }
}

TEST(MetricsServer, WithoutPrometheusStartSaysSo) {
    // Runs only in builds without metrics, where Start must fail with exactly this text.
    if (MetricsServer::Available()) GTEST_SKIP() << "built with prometheus-cpp";
    MetricsServer server([] { return PlantFigures{}; });
    std::string error;
    EXPECT_FALSE(server.Start("127.0.0.1", 0, &error));
    EXPECT_EQ(error, "this moxhost was built without metrics (prometheus-cpp)");
    EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace moxhost
