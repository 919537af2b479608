// Plant files that once filled memory or held moxhost for minutes: each is
// refused at once, with its place or size, in little memory, and a stop
// request while a file loads ends moxhost.
#define _FILE_OFFSET_BITS 64  // sparse files past 2 GiB on 32-bit builds too

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

// GCC says so with macros, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLANT_LIMITS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLANT_LIMITS_SANITIZED 1
#endif
#endif
#ifdef PLANT_LIMITS_SANITIZED
constexpr bool kSanitized = true;  // their shadow memory dwarfs any cap
#else
constexpr bool kSanitized = false;
#endif

constexpr rlim_t kMemoryCap = rlim_t{512} << 20;
constexpr long kPeakKilobytes = 256 * 1024;

class PlantFileLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(dir_.Create("plant-limits", &error)) << error;
        // On the test process, and so on moxhost: a regression fails here
        // instead of taking the machine's memory.
        ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved_), 0);
        if (!kSanitized) {
            rlimit capped = saved_;
            capped.rlim_cur = std::min(saved_.rlim_cur, kMemoryCap);
            ASSERT_EQ(setrlimit(RLIMIT_DATA, &capped), 0);
        }
    }
    void TearDown() override { setrlimit(RLIMIT_DATA, &saved_); }

    std::string PathOf(const std::string& name) const { return dir_.path() + "/" + name; }

    std::string WriteFile(const std::string& name, const std::string& text) const {
        std::ofstream(PathOf(name)) << text;
        return PathOf(name);
    }

    Outcome Poll(const std::string& plant) const {
        SpawnOptions options;
        options.deadline = 60s;
        return RunProgram({MOXHOST_PATH, "poll", "--plant", plant}, options);
    }

    kenelec::host::PortDirectory dir_;
    rlimit saved_{};
};

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Writes without end into a FIFO until its reader closes it.
class EndlessWriter {
public:
    explicit EndlessWriter(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~EndlessWriter() {
        // A reader that never came: open the other end so the writer's open returns.
        const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (reader >= 0) close(reader);
    }

private:
    void Run() const {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // EPIPE ends it, not SIGPIPE
        const int fd = open(path_.c_str(), O_WRONLY);
        const std::string chunk(4096, '[');
        while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
        }
        if (fd >= 0) close(fd);
    }

    std::string path_;
    std::thread thread_;
};

TEST_F(PlantFileLimits, HostileFilesAreRefusedAtOnceInLittleMemory) {
    const std::string sparse = WriteFile("sparse.json", "");
    ASSERT_EQ(truncate(sparse.c_str(), 23'600'000'000), 0);
    const std::string stream = PathOf("stream.json");
    ASSERT_EQ(mkfifo(stream.c_str(), 0600), 0);
    const EndlessWriter writer(stream);
    const struct {
        std::string what;
        std::string path;
        std::string message;
    } rows[] = {
        {"23.6 GB, sparse", sparse, sparse + ": it is 23600000000 bytes; a plant file is at most 1048576 bytes"},
        {"a stream without end", stream, stream + ": it holds more than 1048576 bytes"},
        {"20,000 deep", WriteFile("deep.json", Nested(20'000)),
         "deep.json:1:33: not valid JSON: nested more than 32 levels deep"},
        {"200,000 deep", WriteFile("deeper.json", "\n  " + Nested(200'000)),
         "deeper.json:2:35: not valid JSON: nested more than 32 levels deep"},
    };
    for (const auto& row : rows) {
        const Outcome run = Poll(row.path);
        EXPECT_EQ(run.exit_code, 2) << row.what << ": " << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << row.what << ": " << run.err;
    }
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    if (!kSanitized) {
        EXPECT_LT(children.ru_maxrss, kPeakKilobytes) << "kilobytes at the peak";
    }
}

// A plant file that is a FIFO whose writer sent half a file and went quiet:
// moxhost waits for the rest, and the first Ctrl-C ends the wait.
TEST_F(PlantFileLimits, AStopWhileAFileLoadsEndsMoxhost) {
    const std::string fifo = PathOf("half.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process moxhost;
    SpawnOptions options;
    options.deadline = 60s;
    std::string error;
    ASSERT_TRUE(moxhost.Start({MOXHOST_PATH, "poll", "--plant", fifo}, options, &error)) << error;
    // A non-blocking open for writing succeeds once moxhost has the file open.
    int writer = -1;
    ASSERT_TRUE(WaitFor([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30s));
    const std::string half = R"({"channels": [{"port": "A", )";
    ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    moxhost.Signal(SIGINT);
    const kenelec::host::ExitStatus status = moxhost.Wait();
    close(writer);
    EXPECT_EQ(status.code, 130) << moxhost.err();
    EXPECT_FALSE(status.killed_at_deadline);
    EXPECT_NE(moxhost.err().find("moxhost: stopped while loading " + fifo), std::string::npos) << moxhost.err();
}

}  // namespace
}  // namespace e2e
