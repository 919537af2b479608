// moxhost serve as a service, measured: reloads of the plant file while
// eight Modbus clients read an unchanged channel flat out, and the metrics
// page scraped a thousand times, each page put through promtool.
//
// Figures: the clients' requests and how many failed (none may); the widest
// gap between the unchanged channel's reads across the reloads and how soon
// the restarted channel reads again, both from the metrics page's
// last-good-read times; every page's promtool verdict; moxhost's resident
// memory after the first hundred scrapes and after the last.
//   service_bench [--reloads N] [--scrapes N] [--promtool-every N]
#include <modbus.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/support/port_directory.h"
#include "host/support/spawn.h"
#include "tests/support/http_get.h"
#include "tests/support/metrics_page.h"

namespace {

using kenelec::host::Process;
using kenelec::host::Redirect;
using kenelec::host::SpawnOptions;
using kenelec::testing::Sample;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr char kUnchanged[] = R"(moxhost_point_last_good_read_timestamp_seconds{port="A",point="boiler"})";
constexpr char kRestarted[] = R"(moxhost_point_last_good_read_timestamp_seconds{port="B",point="pump"})";
constexpr char kReloads[] = R"(moxhost_reloads_total{result="ok"})";

// B's time-out changes with every reload, so B restarts each time; A never
// changes. Values stay servable for 10 s, so that a machine too busy to keep
// a 20 ms interval shows as a gap, not as failed requests.
std::string Plant(int generation) {
    return R"({"channels": [
  {"port": "A", "points": [{"name": "boiler", "address": "012S", "interval_ms": 20, "max_age_ms": 10000, "register": 0}]},
  {"port": "B", "timeout_ms": )" +
           std::to_string(500 + 10 * (generation % 2)) + R"(, "points": [
    {"name": "pump", "address": "005C", "interval_ms": 20, "max_age_ms": 10000, "register": 1}]}]})";
}

void WritePlant(const std::string& path, int generation) {
    std::ofstream(path + ".new") << Plant(generation);
    std::rename((path + ".new").c_str(), path.c_str());
}

struct Options {
    int reloads = 10;
    int scrapes = 1000;
    int promtool_every = 1;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) return false;
        if (name == "--reloads") {
            options->reloads = value;
        } else if (name == "--scrapes") {
            options->scrapes = value;
        } else if (name == "--promtool-every") {
            options->promtool_every = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

// Reads register 0 flat out on one connection until `stop`.
void Hammer(int port, const std::atomic<bool>& stop, std::atomic<uint64_t>& good, std::atomic<uint64_t>& failed) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (context == nullptr || modbus_connect(context) != 0) {
        ++failed;
        if (context != nullptr) modbus_free(context);
        return;
    }
    uint16_t value = 0;
    while (!stop.load()) ++(modbus_read_input_registers(context, 0, 1, &value) == 1 && value == 215 ? good : failed);
    modbus_close(context);
    modbus_free(context);
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

class Serve {
public:
    bool Start(const std::string& plant) {
        SpawnOptions options;
        options.output = Redirect::Null();
        options.deadline = 3600s;
        std::string error;
        if (!process_.Start({MOXHOST_PATH, "serve", "--plant", plant, "--listen", "127.0.0.1:0", "--metrics",
                             "127.0.0.1:0", "-q"},
                            options, &error)) {
            std::fprintf(stderr, "service_bench: %s\n", error.c_str());
            return false;
        }
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+)[^]*metrics on http://127\.0\.0\.1:(\d+))");
        std::smatch match;
        if (!process_.Collect([&](const Process& p) { return std::regex_search(p.err(), match, listening); })) {
            without_metrics = process_.err().find("built without metrics") != std::string::npos;
            if (!without_metrics) std::fprintf(stderr, "service_bench: serve did not start:\n%s", process_.err().c_str());
            return false;
        }
        modbus_port = std::stoi(match[1]);
        metrics_port = static_cast<uint16_t>(std::stoi(match[2]));
        return true;
    }
    size_t Reloaded() {
        process_.Collect([](const Process&) { return true; });
        size_t count = 0;
        for (size_t at = process_.err().find("moxhost: reloaded"); at != std::string::npos;
             at = process_.err().find("moxhost: reloaded", at + 1)) {
            ++count;
        }
        return count;
    }
    Process& process() { return process_; }

    int modbus_port = 0;
    uint16_t metrics_port = 0;
    bool without_metrics = false;  // a build without prometheus-cpp (i386)

private:
    Process process_;
};

std::string Scrape(uint16_t port) { return kenelec::testing::HttpGet(port, "/metrics").body; }

// The widest step between the distinct values of a series seen while
// scraping until `done`, in seconds.
struct GapWatch {
    double last = 0, widest = 0;
    void See(std::optional<double> value) {
        if (!value || *value == last) return;
        if (last != 0) widest = std::max(widest, *value - last);
        last = *value;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: service_bench [--reloads N] [--scrapes N] [--promtool-every N]\n");
        return 2;
    }
    kenelec::host::PortDirectory dir;
    std::string error;
    if (!dir.Create("service-bench", &error)) {
        std::fprintf(stderr, "service_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string values = dir.path() + "/plc.json";
    std::ofstream(values) << R"({"values": {"012S": 215, "005C": 4242}})";
    std::vector<std::unique_ptr<Process>> sims;
    for (const char* port : {"A", "B"}) {
        sims.push_back(std::make_unique<Process>());
        SpawnOptions sim_options;
        sim_options.output = Redirect::Null();
        sim_options.deadline = 3600s;
        const std::string link = dir.path() + "/" + port;
        if (!sims.back()->Start({MOXSIM_PATH, "--link", link, "--config", values}, sim_options, &error) ||
            !kenelec::host::WaitFor([&] { return access(link.c_str(), F_OK) == 0; }, 10s)) {
            std::fprintf(stderr, "service_bench: moxsim did not start: %s\n", error.c_str());
            return 1;
        }
    }
    const std::string plant = dir.path() + "/plant.json";
    WritePlant(plant, 0);
    Serve serve;
    if (!serve.Start(plant)) {
        if (!serve.without_metrics) return 1;
        std::printf("service_bench: this moxhost has no metrics page (built without prometheus-cpp); nothing to measure\n");
        return 0;
    }
    if (!Sample(Scrape(serve.metrics_port), kReloads)) {
        std::fprintf(stderr, "service_bench: no metrics page (a build without prometheus-cpp)\n");
        serve.process().Signal(SIGTERM);
        serve.process().Wait();
        return 0;
    }

    // Reloads under eight clients, once A has a value to serve: the
    // unchanged channel's reads as the page shows them.
    if (!kenelec::host::WaitFor([&] { return Sample(Scrape(serve.metrics_port), kUnchanged).has_value(); }, 30s)) {
        std::fprintf(stderr, "service_bench: channel A never read\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> good{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(Hammer, serve.modbus_port, std::cref(stop), std::ref(good), std::ref(failed));
    }
    GapWatch unchanged;
    double slowest_back_s = 0;
    for (int reload = 1; reload <= options.reloads; ++reload) {
        const std::string before = Scrape(serve.metrics_port);
        unchanged.See(Sample(before, kUnchanged));
        WritePlant(plant, reload);
        const auto sent = Clock::now();
        serve.process().Signal(SIGHUP);
        // B's new poller has read once its point has a last good read again.
        bool back = false;
        while (!back && Clock::now() - sent < 30s) {
            const std::string page = Scrape(serve.metrics_port);
            unchanged.See(Sample(page, kUnchanged));
            back = Sample(page, kReloads) == reload && Sample(page, kRestarted).has_value();
        }
        if (!back) {
            std::fprintf(stderr, "service_bench: channel B did not read again after reload %d\n", reload);
            return 1;
        }
        slowest_back_s = std::max(slowest_back_s, std::chrono::duration<double>(Clock::now() - sent).count());
    }
    stop.store(true);
    for (std::thread& client : clients) client.join();

    // Scrapes, each page through promtool.
    int invalid = 0;
    long rss_early = 0;
    const auto scrape_start = Clock::now();
    for (int i = 1; i <= options.scrapes; ++i) {
        const std::string page = Scrape(serve.metrics_port);
        if (i % options.promtool_every == 0 && kenelec::testing::Promtool("promtool", page).status.code != 0) ++invalid;
        if (i == std::min(100, options.scrapes)) rss_early = ResidentKiB(serve.process().pid());
    }
    const double scrape_s = std::chrono::duration<double>(Clock::now() - scrape_start).count();
    const long rss_late = ResidentKiB(serve.process().pid());
    serve.process().Signal(SIGTERM);
    const int code = serve.process().Wait().code;
    for (auto& sim : sims) sim->Signal(SIGTERM);

    std::printf("%d reloads under %d Modbus clients flat out: %llu requests answered, %llu failed\n", options.reloads,
                kClients, static_cast<unsigned long long>(good.load()), static_cast<unsigned long long>(failed.load()));
    std::printf("unchanged channel (20 ms interval): widest gap between reads %.0f ms\n", unchanged.widest * 1000);
    std::printf("restarted channel: reading again at most %.0f ms after SIGHUP\n", slowest_back_s * 1000);
    std::printf("%d scrapes in %.1f s, %d checked by promtool, %d invalid; moxhost RSS %ld kB after %d, %ld kB after %d\n",
                options.scrapes, scrape_s, options.scrapes / options.promtool_every, invalid, rss_early,
                std::min(100, options.scrapes), rss_late, options.scrapes);
    return failed.load() == 0 && invalid == 0 && code == 0 ? 0 : 1;
}
