// moxhost's standard output to a reader that stalls, leaves, or never reads
// again, against simulated PLCs: polling goes on whatever the reader does,
// the rows that did not fit are counted and told, and the end never hangs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What moxhost queues for a reader that does not read (README: 1 MiB).
constexpr size_t kQueueBytes = size_t{1} << 20;
constexpr int kPipeBytes = 4096;
constexpr int kExitOutputFailed = 4;

// A pipe for moxhost's standard output, read when the test pleases. One page
// of room, so a reader that stops is felt at once.
class OutputPipe {
public:
    OutputPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        read_ = ends[0];
        write_ = ends[1];
        if (fcntl(write_, F_SETPIPE_SZ, kPipeBytes) < 0) throw std::runtime_error("cannot shrink the pipe");
    }
    ~OutputPipe() {
        close(read_);
        if (write_ >= 0) close(write_);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // The write end, as the child opens it.
    Redirect ForChild() const {
        return Redirect::File("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(write_));
    }
    // Once the child has its own: its end of writing is the end of the file.
    void LetGo() {
        close(write_);
        write_ = -1;
    }
    size_t Held() const {
        int bytes = 0;
        ioctl(read_, FIONREAD, &bytes);
        return static_cast<size_t>(bytes);
    }
    // Reads until `needle` has come and `then` bytes after it, the end of
    // the file, or `limit`.
    bool ReadUntil(const std::string& needle, size_t then, std::chrono::milliseconds limit) {
        size_t searched = 0, at = std::string::npos;
        const auto found = [&] {
            if (at == std::string::npos) at = text_.find(needle, searched);
            searched = text_.size() < needle.size() ? 0 : text_.size() - needle.size();
            return at != std::string::npos && text_.size() - at >= needle.size() + then;
        };
        const auto end = Clock::now() + limit;
        while (!found() && ReadSome(end)) {
        }
        return found();
    }
    bool ReadToEnd(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (ReadSome(end)) {
        }
        return ended_;
    }
    const std::string& text() const { return text_; }

private:
    // False at the end of the file or `until`.
    bool ReadSome(Clock::time_point until) {
        if (ended_ || Clock::now() >= until) return false;
        pollfd wait{read_, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) return true;
        char buffer[65536];
        const ssize_t got = read(read_, buffer, sizeof buffer);
        if (got > 0) text_.append(buffer, static_cast<size_t>(got));
        ended_ = got == 0;
        return !ended_;
    }

    int read_ = -1, write_ = -1;
    std::string text_;
    bool ended_ = false;
};

// The requests a simulator has answered so far, from its trace: a "<<"
// line each. Read as the file grows.
class AnsweredRequests {
public:
    explicit AnsweredRequests(std::string path) : path_(std::move(path)) {}
    size_t operator()() {
        std::ifstream file(path_, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(read_));
        const std::string fresh((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        read_ += fresh.size();
        pending_ += fresh;
        const size_t end = pending_.rfind('\n');
        if (end == std::string::npos) return count_;
        for (const std::string& line : Lines(pending_.substr(0, end))) count_ += line.find("  << ") != std::string::npos;
        pending_.erase(0, end + 1);
        return count_;
    }

private:
    std::string path_;
    size_t read_ = 0;
    std::string pending_;
    size_t count_ = 0;
};

// "--- 2 ports in total poll statistics ---\n1234 requests sent": the reads made.
uint64_t RequestsSent(const std::string& err) {
    static const std::regex total(R"(--- 2 ports in total poll statistics ---\n(\d+) requests? sent)");
    std::smatch match;
    return std::regex_search(err, match, total) ? std::stoull(match[1]) : 0;
}

std::string NotWritten(uint64_t rows) {
    return "moxhost: " + std::to_string(rows) + " rows not written: the reader of standard output fell behind";
}

class OutputTest : public ::testing::Test {
protected:
    // Two PLCs, A and B, each tracing what it answers.
    void SetUp() override {
        for (const char* name : {"A", "B"}) {
            sims_.push_back(std::make_unique<SimProcess>(dir_.path(), name, "--trace " + Trace(name)));
            ASSERT_TRUE(sims_.back()->ready());
            answered_.emplace_back(Trace(name));
        }
    }

    std::string Trace(const std::string& name) const { return dir_.path() + "/" + name + ".trace"; }

    size_t Answered() {
        size_t total = 0;
        for (AnsweredRequests& sim : answered_) total += sim();
        return total;
    }

    // Both PLCs' 005C and 006C, as fast as the line goes.
    std::string Plant() const {
        const std::string path = dir_.path() + "/plant.json";
        std::ofstream(path) << R"({"channels": [
  {"port": "A", "points": [{"name": "a5", "address": "005C", "interval_ms": 1},
                           {"name": "a6", "address": "006C", "interval_ms": 1}]},
  {"port": "B", "points": [{"name": "b5", "address": "005C", "interval_ms": 1},
                           {"name": "b6", "address": "006C", "interval_ms": 1}]}]})";
        return path;
    }

    void Start(Process* moxhost, const std::string& args, const Redirect& output) {
        SpawnOptions options;
        options.output = output;
        options.deadline = 120s;
        std::string error;
        ASSERT_TRUE(moxhost->Start(Command(MOXHOST_PATH, args), options, &error)) << error;
    }

    PortDir dir_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::vector<AnsweredRequests> answered_;
};

// The reader stops for 5 s and long enough for the queue to overflow, then
// reads again. Polling never stopped; the middle number of each D address
// counts up with every read, so the numbers missing from the rows are the
// rows dropped, which the JSON line of the gap and standard error tell.
TEST_F(OutputTest, PollingGoesOnWhileTheReaderStallsAndTheGapIsCountedAndTold) {
#if defined(__i386__)
    // Under qemu-i386 the held pipe never shows a row (its fill level is not
    // seen); the 64-bit and sanitizer builds run this.
    GTEST_SKIP() << "not under the i386 emulation: the pipe's fill level is not seen there";
#endif
    OutputPipe pipe;
    Process moxhost;
    Start(&moxhost, "poll A,B 1230 1240 --interval 0 -f jsonl", pipe.ForChild());
    pipe.LetGo();
    ASSERT_TRUE(WaitFor([&] { return pipe.Held() > 0; }, 30s)) << "no row came";
    // More rows than the queue and the pipe hold, with room to spare: no row is shorter than 100 bytes.
    const size_t overflow = 2 * (kQueueBytes + kPipeBytes) / 100;
    const size_t before = Answered();
    const auto stalled = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return Clock::now() - stalled >= 5s && Answered() - before >= overflow; }, 60s))
        << "polling stopped while the reader stalled: " << Answered() - before << " reads";

    // Reading again: the writer catches up and tells the gap, and rows follow.
    EXPECT_TRUE(pipe.ReadUntil(R"("event":"dropped")", 64 * 1024, 30s)) << "no gap told";
    moxhost.Signal(SIGINT);
    EXPECT_TRUE(pipe.ReadToEnd(60s));
    const auto status = moxhost.Wait();
    EXPECT_EQ(status.code, kExitOutputFailed) << "rows were lost\n" << moxhost.err();

    uint64_t rows = 0, told = 0, told_last = 0;  // told_last: after the last row, the stop's own gap
    std::map<std::string, std::vector<uint64_t>> values;  // by port and address, in output order
    for (const std::string& line : Lines(pipe.text())) {
        const auto record = nlohmann::json::parse(line);
        if (record.contains("event")) {
            EXPECT_EQ(record["event"], "dropped") << line;
            EXPECT_GT(record["rows"].get<uint64_t>(), 0u) << line;
            told += record["rows"].get<uint64_t>();
            told_last += record["rows"].get<uint64_t>();
            continue;
        }
        ++rows;
        told_last = 0;
        values[record["port"].get<std::string>() + " " + record["address"].get<std::string>()].push_back(
            record["value"][1].get<uint64_t>());
    }
    uint64_t missing = 0;
    for (const auto& [point, counts] : values) {
        for (size_t i = 1; i < counts.size(); ++i) {
            ASSERT_GT(counts[i], counts[i - 1]) << point << ": rows out of order";
            missing += counts[i] - counts[i - 1] - 1;
        }
    }
    EXPECT_GT(told, 0u);
    EXPECT_EQ(missing, told - told_last) << "each gap in the values is told where it is";
    EXPECT_EQ(rows + told, RequestsSent(moxhost.err())) << moxhost.err();
    EXPECT_NE(moxhost.err().find(NotWritten(told)), std::string::npos) << moxhost.err();
}

// `| head -1`: the reader takes a line and leaves; moxhost ends as before,
// quietly, with exit code 4.
TEST_F(OutputTest, AReaderThatLeavesEndsThePlantPollQuietly) {
    Process moxhost;
    Start(&moxhost, "poll --plant " + Plant() + " -f csv", Redirect::Pipe());
    std::string header;
    ASSERT_TRUE(moxhost.NextOutputLine(&header)) << moxhost.err();
    EXPECT_EQ(header.rfind("time,port,address,point,", 0), 0u) << header;
    moxhost.CloseOutputPipe();
    const auto status = moxhost.Wait();
    EXPECT_EQ(status.code, kExitOutputFailed) << moxhost.err();
    EXPECT_NE(moxhost.err().find("poll statistics"), std::string::npos) << moxhost.err();
    EXPECT_EQ(moxhost.err().find("cannot write"), std::string::npos) << moxhost.err();
    EXPECT_EQ(moxhost.err().find("not written"), std::string::npos) << moxhost.err();
}

// The reader never reads again: Ctrl-C still ends the run, the writer left
// blocked in its write. Every read is either a whole row in the pipe or
// counted as not written.
TEST_F(OutputTest, AReaderStalledAtTheEndDoesNotHangTheStop) {
#if defined(__i386__)
    // Under qemu-i386 the held pipe never shows a row (its fill level is not
    // seen); the 64-bit and sanitizer builds run this.
    GTEST_SKIP() << "not under the i386 emulation: the pipe's fill level is not seen there";
#endif
    OutputPipe pipe;
    Process moxhost;
    Start(&moxhost, "poll --plant " + Plant() + " -f csv", pipe.ForChild());
    pipe.LetGo();
    // Many more rows than the pipe holds: the writer is blocked, the rest queued.
    ASSERT_TRUE(WaitFor([&] { return pipe.Held() > 0 && Answered() >= 1000; }, 60s)) << "no rows came";
    moxhost.Signal(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return !moxhost.Running(); }, 60s)) << "the stop hangs on the stalled reader";
    const auto status = moxhost.Wait();
    EXPECT_EQ(status.code, kExitOutputFailed) << moxhost.err();

    ASSERT_TRUE(pipe.ReadToEnd(10s));
    const std::vector<std::string> lines = Lines(pipe.text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("time,port,address,point,", 0), 0u) << "the header first: " << lines[0];
    const uint64_t whole_rows = std::count(pipe.text().begin(), pipe.text().end(), '\n') - 1;
    const uint64_t sent = RequestsSent(moxhost.err());
    ASSERT_GT(sent, whole_rows) << moxhost.err();
    EXPECT_NE(moxhost.err().find(NotWritten(sent - whole_rows)), std::string::npos) << moxhost.err();
}

}  // namespace
}  // namespace e2e
