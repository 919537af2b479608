/*
 * Runs the poll command: it decodes the address texts through the driver, opens one channel per
 * port, then starts one thread per port that reads every address once a round and prints each read
 * as a table, CSV or JSON line. Each ChannelPoller keeps its own Totals under a mutex, so the main
 * thread can sum them while the threads still count; all pollers share one StopFlag and one
 * Printer. The main thread waits for wake-ups and turns a stop request or a failed standard output
 * into a stop for every poller. A second stop request prints the summary and exits at once. Every
 * port is opened and the header is written before any thread starts.
 */
#include "host/moxhost/poll_command.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/latency_stats.h"
#include "host/moxhost/output.h"
#include "host/moxhost/stop_flag.h"
#include "host/moxhost/stop_requests.h"

namespace moxhost {
namespace {

using Clock = std::chrono::steady_clock;

// One read as it is printed: the port, the address read (pointing into the address list RunPoll
// owns, which outlives every record), the result code, the three reply words, the read's time in
// microseconds and the reports taken on this thread during it.
struct ReadRecord {
    std::string port;
    const Address* address;
    ResultCode result;
    ReadResult words;
    uint64_t latency_us;
    std::vector<std::string> reports;
};

// Counts of one poller, or of several once merged; reopens counts reopens that worked and
// failed_reopens those that did not, and latency holds every read, good or failed.
struct Totals {
    uint64_t sent = 0, succeeded = 0, failed = 0, reopens = 0, failed_reopens = 0;
    LatencyStats latency;

    // Adds another poller's counts into these; Sum uses it to build the figures for all ports.
    void Merge(const Totals& other) {
        sent += other.sent;
        succeeded += other.succeeded;
        failed += other.failed;
        reopens += other.reopens;
        failed_reopens += other.failed_reopens;
        latency.Merge(other.latency);
    }
};

// The type code is printed as the character of the same value, in the CSV type column and the JSON
// type field.
char TypeLetter(int32_t type) { return static_cast<char>(type); }

// The seconds come from time_t through fmt's gmtime, and the millisecond part is the time since
// the epoch modulo 1000, padded to three digits, so 7 ms prints as .007 and the Z suffix marks
// UTC.
std::string Rfc3339Now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                       static_cast<int>(ms.count()));
}

// The value a user reads: one number for "C" and "S", the three in reply order for "D".
std::string ValueText(const ReadRecord& r) {
    // A failed read has no value, so this column stays empty, though in CSV the raw words still
    // print.
    if (r.result != MOX_DONE) return "";
    // For D the words print as word2/word0/word1, e.g. word0 10, word1 20 and word2 30 give
    // 30/10/20.
    if (r.address->type == MOX_TYPE_D) return fmt::format("{}/{}/{}", r.words.word2, r.words.word0, r.words.word1);
    return fmt::format("{}", r.words.word0);
}

// Any text may hold bytes that are not UTF-8 (a port name from the command
// line): they become U+FFFD rather than an error.
std::string JsonText(const nlohmann::json& value) {
    // An indent of -1 keeps the whole object on one line, as JSON lines need.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Turns ReadRecords into lines on standard output in the chosen format; every poller shares this
// one Printer, which holds only a reference to the options, so the options must outlive it.
class Printer {
public:
    explicit Printer(const PollOptions& options) : options_(options) {}

    // Table and CSV get a column line, while JSONL and quiet runs get none; a false return makes
    // RunPoll stop the pollers before their first round.
    bool Header() {
        if (options_.quiet) return true;
        if (options_.format == OutputFormat::kCsv) {
            return Write("timestamp,port,address,type,result,value,word0,word1,word2,latency_ms,reports\n");
        }
        if (options_.format == OutputFormat::kTable) {
            return Write(fmt::format("{:<24} {:<8} {:<6} {:>6} {:<24} {:>10}  {}\n", "time", "port", "addr", "result",
                                     "value", "latency_ms", "reports"));
        }
        return true;
    }

    // False once standard output has failed.
    bool Print(const ReadRecord& r) {
        // A quiet run prints nothing per read but still passes on a failed standard output, so the
        // poller stops.
        if (options_.quiet) return !StandardOutput().failed();
        return Write(Line(r));
    }

private:
    // The time is taken here, once the read is over, not when it began, and the latency goes from
    // microseconds to milliseconds, e.g. 1234 us gives 1.234.
    std::string Line(const ReadRecord& r) const {
        const std::string time = Rfc3339Now();
        const double ms = r.latency_us / 1000.0;
        switch (options_.format) {
            case OutputFormat::kTable:
                // A result other than MOX_DONE prints as rc= and its code, and the reports are
                // joined with " | ".
                return fmt::format("{:<24} {:<8} {:<6} {:>6} {:<24} {:>10.3f}  {}\n", time, r.port, r.address->text,
                                   r.result == MOX_DONE ? "ok" : fmt::format("rc={}", r.result), ValueText(r), ms,
                                   fmt::join(r.reports, " | "));
            case OutputFormat::kCsv:
                // The reports field is wrapped in quotes so that commas inside it do not split the
                // column, and word0 to word2 print as they stand even for a failed read.
                return fmt::format("{},{},{},{},{},{},{},{},{},{:.3f},\"{}\"\n", time, r.port, r.address->text,
                                   TypeLetter(r.address->type), r.result, ValueText(r), r.words.word0, r.words.word1,
                                   r.words.word2, ms, fmt::join(r.reports, " | "));
            case OutputFormat::kJsonl:
                return JsonText(JsonRecord(r, time, ms)) + "\n";
        }
        // Reached only with a format value outside the three the switch names.
        return "";
    }

    // Only a read that succeeded has words and value, and value is one number, or for D an array
    // in the same word2, word0, word1 order as ValueText.
    static nlohmann::json JsonRecord(const ReadRecord& r, const std::string& time, double ms) {
        nlohmann::json line = {{"time", time},
                               {"port", r.port},
                               {"address", r.address->text},
                               {"type", std::string(1, TypeLetter(r.address->type))},
                               {"result", r.result},
                               {"latency_ms", ms},
                               {"reports", r.reports}};
        if (r.result == MOX_DONE) {
            line["words"] = {r.words.word0, r.words.word1, r.words.word2};
            line["value"] = r.address->type == MOX_TYPE_D ? nlohmann::json{r.words.word2, r.words.word0, r.words.word1}
                                                          : nlohmann::json(r.words.word0);
        }
        return line;
    }

    // Every line goes through the shared standard output object, whose failed state the callers
    // check afterwards.
    static bool Write(const std::string& text) { return StandardOutput().Write(text); }

    const PollOptions& options_;
};

// Owns one port's channel and polls it on a thread of its own; Open must succeed on the main
// thread before Run starts, and while Run goes on the main thread reads done and totals, and reads
// error only after the join.
class ChannelPoller {
public:
    ChannelPoller(const Driver& driver, const PollOptions& options, const std::vector<Address>& addresses,
                  std::string port, Printer& printer)
        : channel_(driver), options_(options), addresses_(addresses), port_(std::move(port)), printer_(printer) {}

    bool Open(std::string* error) {
        const ResultCode opened = channel_.Open(port_, options_.line);
        // Reports raised by the open are taken and dropped here, so they are not reported with a
        // later read.
        TakeReports(ReportsOf::kThisThread);
        if (opened != MOX_DONE) *error = DescribeOpenFailure(opened, port_);
        return opened == MOX_DONE;
    }

    // Polls on this thread; an unexpected error stops every poller and is kept.
    void Run(StopFlag& stop) {
        // An exception from a read ends this poller and asks all the others to stop, so the run
        // ends with an internal error rather than going on with one port gone.
        try {
            Poll(stop);
        } catch (const std::exception& error) {
            error_ = error.what();
            stop.Request();
        }
        // The channel is closed before done is set, and WakeMain comes last, so the woken main
        // thread already sees this poller done.
        channel_.Close();
        done_.store(true);
        WakeMain();
    }

    bool done() const { return done_.load(); }
    const std::string& error() const { return error_; }
    const std::string& port() const { return port_; }
    // A copy is taken under the lock because the main thread may sum the totals while this thread
    // is counting.
    Totals totals() const {
        std::lock_guard<std::mutex> hold(totals_lock_);
        return totals_;
    }

private:
    void Poll(StopFlag& stop) {
        auto next = Clock::now();
        // A count of 0 sets no limit on rounds; round 0 reads at once, and a false return from
        // SleepUntil ends the loop.
        for (uint64_t round = 0; !stop.requested() && (options_.count == 0 || round < options_.count); ++round) {
            if (round != 0 && !stop.SleepUntil(next)) break;
            // A round that overran its slot does not make the next ones fire
            // back to back: the schedule restarts from now, as ping does.
            const auto interval = std::chrono::milliseconds(options_.interval_ms);
            // E.g. with 1000 ms and round 0 at 0 s, next becomes 1 s; if round 0 lasts until 3.5
            // s, round 1 starts at once and sets next to max(1, 2.5) + 1 = 3.5 s, so the slots at
            // 2 and 3 s are not replayed one by one.
            next = std::max(next, Clock::now() - interval) + interval;
            for (const Address& address : addresses_) {
                // Checked before each address, so a stop takes effect after the read in progress,
                // not at the end of the round.
                if (stop.requested()) break;
                // The stop flag is shared, so output that cannot be written stops every poller,
                // not only this one.
                if (!ReadOne(address)) stop.Request();
            }
        }
    }

    // False when the read could not be written out.
    bool ReadOne(const Address& address) {
        // The record starts as MOX_FAILED with zero latency, and Read then sets the result and the
        // words.
        ReadRecord record{port_, &address, MOX_FAILED, {}, 0, {}};
        const auto start = Clock::now();
        record.result = channel_.Read(address, &record.words);
        record.latency_us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        // Reports raised on this thread during the read go with this record.
        record.reports = TakeReports(ReportsOf::kThisThread);
        // The read is counted before it is printed, so the totals include it even when its line
        // could not be written.
        Count(record);
        const bool printed = printer_.Print(record);
        // The reopen check runs after the print, so the line of the read that reached the limit
        // comes before the reopen message.
        MaybeReopen();
        return printed;
    }

    // Any good read resets failures_in_a_row_; that counter is used only on this thread, while
    // totals_ is locked for the main thread.
    void Count(const ReadRecord& record) {
        std::lock_guard<std::mutex> hold(totals_lock_);
        ++totals_.sent;
        totals_.latency.Add(record.latency_us);
        if (record.result == MOX_DONE) {
            ++totals_.succeeded;
            failures_in_a_row_ = 0;
        } else {
            ++totals_.failed;
            ++failures_in_a_row_;
        }
    }

    // After a line loss the held descriptor is dead: close it and open the
    // port again by name. Only a reopen that worked counts as one.
    void MaybeReopen() {
        // A reopen_after of 0 turns reopens off; with 3, the third failed read in a row triggers
        // one.
        if (options_.reopen_after == 0 || failures_in_a_row_ < options_.reopen_after) return;
        const uint32_t failures = failures_in_a_row_;
        // The counter is reset whether or not the reopen works, so a failed reopen is tried again
        // only after another reopen_after failed reads.
        failures_in_a_row_ = 0;
        const bool reopened = channel_.Reopen() == MOX_DONE;
        // The reopen's own reports are taken here to explain a failed reopen, rather than going
        // with the next read.
        const std::vector<std::string> reports = TakeReports(ReportsOf::kThisThread);
        {
            std::lock_guard<std::mutex> hold(totals_lock_);
            ++(reopened ? totals_.reopens : totals_.failed_reopens);
        }
        if (reopened) {
            Tell(fmt::format("moxhost: {}: reopened after {} failed reads", port_, failures));
        } else {
            Tell(fmt::format("moxhost: {}: reopen after {} failed reads failed: {}", port_, failures,
                             fmt::join(reports, " | ")));
        }
    }

    Channel channel_;
    const PollOptions& options_;
    const std::vector<Address>& addresses_;
    std::string port_;
    Printer& printer_;
    // Guards totals_ only; it is mutable so that the const totals() can lock it.
    mutable std::mutex totals_lock_;
    Totals totals_;
    uint32_t failures_in_a_row_ = 0;
    std::atomic<bool> done_{false};
    std::string error_;
};

using Pollers = std::vector<std::unique_ptr<ChannelPoller>>;

// E.g. 1 gives "1 request" and 2 gives "2 requests".
std::string Plural(uint64_t count, const char* one, const char* many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

void PrintSummary(const PollOptions& options, const Totals& totals, double seconds) {
    // The failure rate is 0 when nothing was sent; 3 failed of 12 gives 25.0%, and the latency
    // figures here include the failed reads.
    const double rate = totals.sent ? 100.0 * totals.failed / totals.sent : 0.0;
    std::string reopens;
    if (totals.reopens != 0) reopens += ", " + Plural(totals.reopens, "reopen", "reopens");
    if (totals.failed_reopens != 0) reopens += ", " + Plural(totals.failed_reopens, "failed reopen", "failed reopens");
    Tell(fmt::format("--- {} poll statistics ---", fmt::join(options.ports, ",")));
    Tell(fmt::format("{} sent, {} succeeded, {} failed, {:.1f}% failure, time {:.0f} ms{}",
                     Plural(totals.sent, "request", "requests"), totals.succeeded, totals.failed, rate,
                     seconds * 1000.0, reopens));
    Tell(fmt::format("latency min/avg/max/p99 = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms, {:.1f} reads/s",
                     totals.latency.MinMs(), totals.latency.AvgMs(), totals.latency.MaxMs(),
                     totals.latency.QuantileMs(0.99), seconds > 0 ? totals.sent / seconds : 0.0));
}

// Each totals() call locks its own poller, so Sum can run while the pollers still count.
Totals Sum(const Pollers& pollers) {
    Totals totals;
    for (const auto& poller : pollers) totals.Merge(poller->totals());
    return totals;
}

bool AllDone(const Pollers& pollers) {
    for (const auto& poller : pollers) {
        if (!poller->done()) return false;
    }
    return true;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits for the pollers, passing stop requests on; a second request prints
// what there is and ends moxhost at once, the reads in progress abandoned.
void WaitForPollers(const PollOptions& options, const Pollers& pollers, StopFlag& stop, Clock::time_point start,
                    const std::function<void()>& clean_up_now) {
    while (!AllDone(pollers)) {
        WaitForWake();
        // A second stop request prints what was counted so far, runs clean_up_now, then calls
        // _Exit, which skips destructors and exit handlers and does not wait for the threads still
        // reading.
        if (StopRequests() >= 2) {
            PrintSummary(options, Sum(pollers), SecondsSince(start));
            clean_up_now();
            std::_Exit(kExitStoppedNow);
        }
        // One stop request, or output that can no longer be written, asks every poller to stop
        // after the read it is on.
        if (StopRequests() >= 1 || StandardOutput().failed()) stop.Request();
    }
}

// An internal error in any poller comes first, then failed output, then whether any read failed.
int PollExitCode(const Pollers& pollers, const Totals& totals) {
    for (const auto& poller : pollers) {
        if (!poller->error().empty()) {
            Tell("moxhost: internal error: " + poller->error());
            return kExitInternal;
        }
    }
    if (StandardOutput().failed()) {
        // A reader that went away (| head) ends the run quietly.
        if (!StandardOutput().closed_by_reader()) Tell("moxhost: cannot write the output: " + StandardOutput().error());
        return kExitOutputFailed;
    }
    // Any failed read, even one followed by good ones, gives kExitReadFailed.
    return totals.failed == 0 ? kExitOk : kExitReadFailed;
}

// Ports are opened in command-line order, stopping at the first that fails; pollers opened before
// it stay in the list and are never run.
bool OpenAll(const Driver& driver, const PollOptions& options, const std::vector<Address>& addresses,
             Printer& printer, Pollers* pollers) {
    for (const std::string& port : options.ports) {
        pollers->push_back(std::make_unique<ChannelPoller>(driver, options, addresses, port, printer));
        std::string error;
        if (!pollers->back()->Open(&error)) {
            Tell("moxhost: " + error);
            return false;
        }
    }
    return true;
}

}  // namespace

// Appends one Address per text, in order, and stops with a message at the first bad text, leaving
// the ones before it appended.
bool DecodeAddresses(const Driver& driver, const std::vector<std::string>& texts, std::vector<Address>* addresses,
                     std::string* error) {
    for (const std::string& text : texts) {
        AddressBlock block{};
        if (driver.CheckAddress(text, false, &block) != MOX_DONE) {
            *error = "'" + text + "' is not a PLC address (three digits, then 0, 1, 2, C or S)";
            return false;
        }
        // Each Address keeps its text for printing, with the type and number the driver decoded.
        addresses->push_back({text, block.type, block.number});
    }
    return true;
}

int RunPoll(const Driver& driver, const PollOptions& options, const std::function<void()>& clean_up_now) {
    std::vector<Address> addresses;
    std::string error;
    if (!DecodeAddresses(driver, options.address_texts, &addresses, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    Printer printer(options);
    Pollers pollers;
    // A port that cannot be opened ends the run before any read, with the usage exit code.
    if (!OpenAll(driver, options, addresses, printer, &pollers)) return kExitUsage;
    StopFlag stop;
    // With a failed header or a Ctrl-C during the opens, the threads still start but stop before
    // their first round, so the summary still prints.
    if (!printer.Header() || StopRequests() > 0) stop.Request();
    // The clock starts after the opens, so the time in the summary leaves them out.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // Each thread holds a reference to its unique_ptr in the vector, which is not changed after
    // this, so the reference stays valid.
    for (auto& poller : pollers) threads.emplace_back([&poller, &stop] { poller->Run(stop); });
    WaitForPollers(options, pollers, stop, start, clean_up_now);
    for (auto& thread : threads) thread.join();
    // Summed after the join, so the totals are final.
    const Totals totals = Sum(pollers);
    PrintSummary(options, totals, SecondsSince(start));
    return PollExitCode(pollers, totals);
}

}  // namespace moxhost
