#include "host/moxhost/poll_command.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "host/moxhost/latency_stats.h"

namespace moxhost {
namespace {

using Clock = std::chrono::steady_clock;

struct ReadRecord {
    std::string port;
    const Address* address;
    ResultCode result;
    ReadResult words;
    uint64_t latency_us;
    std::vector<std::string> reports;
};

struct Totals {
    uint64_t sent = 0, succeeded = 0, failed = 0, reopens = 0;
    LatencyStats latency;

    void Merge(const Totals& other) {
        sent += other.sent;
        succeeded += other.succeeded;
        failed += other.failed;
        reopens += other.reopens;
        latency.Merge(other.latency);
    }
};

char TypeLetter(int32_t type) { return static_cast<char>(type); }

std::string Rfc3339Now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                       static_cast<int>(ms.count()));
}

// The value a user reads: one number for "C" and "S", the three in reply order for "D".
std::string ValueText(const ReadRecord& r) {
    if (r.result != MOX_DONE) return "";
    if (r.address->type == MOX_TYPE_D) return fmt::format("{}/{}/{}", r.words.word2, r.words.word0, r.words.word1);
    return fmt::format("{}", r.words.word0);
}

class Printer {
public:
    explicit Printer(const PollOptions& options) : options_(options) {}

    void Header() {
        if (options_.quiet) return;
        if (options_.format == OutputFormat::kCsv) {
            fmt::print("timestamp,port,address,type,result,value,word0,word1,word2,latency_ms,reports\n");
        } else if (options_.format == OutputFormat::kTable) {
            fmt::print("{:<24} {:<8} {:<6} {:>6} {:<24} {:>10}  {}\n", "time", "port", "addr", "result",
                       "value", "latency_ms", "reports");
        }
        std::fflush(stdout);
    }

    void Print(const ReadRecord& r) {
        if (options_.quiet) return;
        std::lock_guard<std::mutex> hold(lock_);
        const std::string time = Rfc3339Now();
        const double ms = r.latency_us / 1000.0;
        switch (options_.format) {
            case OutputFormat::kTable:
                fmt::print("{:<24} {:<8} {:<6} {:>6} {:<24} {:>10.3f}  {}\n", time, r.port, r.address->text,
                           r.result == MOX_DONE ? "ok" : fmt::format("rc={}", r.result), ValueText(r), ms,
                           fmt::join(r.reports, " | "));
                break;
            case OutputFormat::kCsv:
                fmt::print("{},{},{},{},{},{},{},{},{},{:.3f},\"{}\"\n", time, r.port, r.address->text,
                           TypeLetter(r.address->type), r.result, ValueText(r), r.words.word0, r.words.word1,
                           r.words.word2, ms, fmt::join(r.reports, " | "));
                break;
            case OutputFormat::kJsonl: {
                nlohmann::json line = {
                    {"time", time}, {"port", r.port}, {"address", r.address->text},
                    {"type", std::string(1, TypeLetter(r.address->type))}, {"result", r.result},
                    {"latency_ms", ms}, {"reports", r.reports}};
                if (r.result == MOX_DONE) {
                    line["words"] = {r.words.word0, r.words.word1, r.words.word2};
                    line["value"] = r.address->type == MOX_TYPE_D
                                        ? nlohmann::json{r.words.word2, r.words.word0, r.words.word1}
                                        : nlohmann::json(r.words.word0);
                }
                fmt::print("{}\n", line.dump());
                break;
            }
        }
        std::fflush(stdout);
    }

private:
    const PollOptions& options_;
    std::mutex lock_;
};

// Sleeps to an absolute point, waking early when asked to stop.
void SleepUntil(Clock::time_point at, const std::atomic<bool>& stop) {
    while (!stop.load() && Clock::now() < at) {
        std::this_thread::sleep_for(std::min<Clock::duration>(at - Clock::now(), std::chrono::milliseconds(50)));
    }
}

class ChannelPoller {
public:
    ChannelPoller(const Driver& driver, const PollOptions& options, const std::vector<Address>& addresses,
                  std::string port, Printer& printer)
        : channel_(driver), options_(options), addresses_(addresses), port_(std::move(port)), printer_(printer) {}

    bool Open(std::string* error) {
        const ResultCode opened = channel_.Open(port_, options_.line);
        TakeReports(ReportsOf::kThisThread);
        if (opened != MOX_DONE) *error = DescribeOpenFailure(opened, port_);
        return opened == MOX_DONE;
    }

    void Run(const std::atomic<bool>& stop) {
        auto next = Clock::now();
        for (uint64_t round = 0; !stop.load() && (options_.count == 0 || round < options_.count); ++round) {
            if (round != 0) SleepUntil(next, stop);
            // A round that overran its slot does not make the next ones fire
            // back to back: the schedule restarts from now, as ping does.
            next = std::max(next, Clock::now() - std::chrono::milliseconds(options_.interval_ms)) +
                   std::chrono::milliseconds(options_.interval_ms);
            for (const Address& address : addresses_) {
                if (stop.load()) break;
                ReadOne(address);
            }
        }
        channel_.Close();
    }

    const Totals& totals() const { return totals_; }

private:
    void ReadOne(const Address& address) {
        ReadRecord record{port_, &address, MOX_FAILED, {}, 0, {}};
        const auto start = Clock::now();
        record.result = channel_.Read(address, &record.words);
        record.latency_us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        record.reports = TakeReports(ReportsOf::kThisThread);
        ++totals_.sent;
        totals_.latency.Add(record.latency_us);
        if (record.result == MOX_DONE) {
            ++totals_.succeeded;
            failures_in_a_row_ = 0;
        } else {
            ++totals_.failed;
            ++failures_in_a_row_;
        }
        printer_.Print(record);
        MaybeReopen();
    }

    // After a line loss the held descriptor is dead: reopen by name.
    void MaybeReopen() {
        if (options_.reopen_after == 0 || failures_in_a_row_ < options_.reopen_after) return;
        failures_in_a_row_ = 0;
        ++totals_.reopens;
        channel_.Reopen();
        TakeReports(ReportsOf::kThisThread);
    }

    Channel channel_;
    const PollOptions& options_;
    const std::vector<Address>& addresses_;
    std::string port_;
    Printer& printer_;
    Totals totals_;
    uint32_t failures_in_a_row_ = 0;
};

void PrintSummary(const PollOptions& options, const Totals& totals, double seconds) {
    const double rate = totals.sent ? 100.0 * totals.failed / totals.sent : 0.0;
    FILE* out = options.format == OutputFormat::kTable ? stdout : stderr;
    fmt::print(out, "--- {} poll statistics ---\n", fmt::join(options.ports, ","));
    fmt::print(out, "{} requests sent, {} succeeded, {} failed, {:.1f}% failure, time {:.0f} ms{}\n",
               totals.sent, totals.succeeded, totals.failed, rate, seconds * 1000.0,
               totals.reopens ? fmt::format(", {} reopens", totals.reopens) : "");
    fmt::print(out, "latency min/avg/max/p99 = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms, {:.1f} reads/s\n",
               totals.latency.MinMs(), totals.latency.AvgMs(), totals.latency.MaxMs(),
               totals.latency.QuantileMs(0.99), seconds > 0 ? totals.sent / seconds : 0.0);
    std::fflush(out);
}

}  // namespace

bool DecodeAddresses(const Driver& driver, const std::vector<std::string>& texts,
                     std::vector<Address>* addresses, std::string* error) {
    for (const std::string& text : texts) {
        AddressBlock block{};
        if (driver.CheckAddress(text, false, &block) != MOX_DONE) {
            *error = "'" + text + "' is not a PLC address (three digits, then 0, 1, 2, C or S)";
            return false;
        }
        addresses->push_back({text, block.type, block.number});
    }
    return true;
}

int RunPoll(const Driver& driver, const PollOptions& options, const std::atomic<bool>& stop) {
    std::vector<Address> addresses;
    std::string error;
    if (!DecodeAddresses(driver, options.address_texts, &addresses, &error)) {
        fmt::print(stderr, "moxhost: {}\n", error);
        return 2;
    }
    Printer printer(options);
    std::vector<std::unique_ptr<ChannelPoller>> pollers;
    for (const std::string& port : options.ports) {
        pollers.push_back(std::make_unique<ChannelPoller>(driver, options, addresses, port, printer));
        if (!pollers.back()->Open(&error)) {
            fmt::print(stderr, "moxhost: {}\n", error);
            return 2;
        }
    }
    printer.Header();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& poller : pollers) threads.emplace_back([&poller, &stop] { poller->Run(stop); });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Totals totals;
    for (const auto& poller : pollers) totals.Merge(poller->totals());
    PrintSummary(options, totals, seconds);
    return totals.failed == 0 ? 0 : 1;
}

}  // namespace moxhost
