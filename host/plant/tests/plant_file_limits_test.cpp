// A plant file that cannot hurt: its size is limited before it is read,
// its nesting while it is parsed, and a stop request ends a load that waits.
#define _FILE_OFFSET_BITS 64  // sparse files past 2 GiB on 32-bit builds too

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/plant/file_text.h"
#include "host/plant/plant_file.h"
#include "host/support/port_directory.h"
#include "host/support/spawn.h"

namespace plant {
namespace {

class PlantFileLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(dir_.Create("plant-file-limits", &error)) << error;
    }

    std::string PathOf(const std::string& name) const { return dir_.path() + "/" + name; }

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = PathOf(name);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return path;
    }

    std::string Fifo(const std::string& name) const {
        const std::string path = PathOf(name);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    kenelec::host::PortDirectory dir_;
};

void WaitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(kenelec::host::WaitFor(done, std::chrono::seconds(30)));
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(PlantFileLimits, SizeIsLimitedBeforeAndWhileReading) {
    const std::string at_limit = Write("at_limit.json", std::string(kMaxPlantFileBytes, ' '));
    const std::string past_limit = Write("past_limit.json", std::string(kMaxPlantFileBytes + 1, ' '));
    // A sparse file as large as the one that once filled memory: refused by
    // its size, with nothing read.
    const std::string huge = PathOf("huge.json");
    ASSERT_EQ(truncate(Write("huge.json", "").c_str(), 23'600'000'000), 0);

    const FileText read = ReadFileText(at_limit, kMaxPlantFileBytes, {});
    EXPECT_EQ(read.status, FileTextStatus::kRead);
    EXPECT_EQ(read.text.size(), kMaxPlantFileBytes);

    const struct {
        std::string path;
        uint64_t size;
    } too_large[] = {{past_limit, kMaxPlantFileBytes + 1}, {huge, 23'600'000'000}};
    for (const auto& row : too_large) {
        const FileText file = ReadFileText(row.path, kMaxPlantFileBytes, {});
        EXPECT_EQ(file.status, FileTextStatus::kTooLarge) << row.path;
        EXPECT_EQ(file.size, row.size) << row.path;
        EXPECT_EQ(file.text, "") << row.path;
        EXPECT_EQ(DescribeFileProblem(file, kMaxPlantFileBytes),
                  "it is " + std::to_string(row.size) + " bytes; a plant file is at most 1048576 bytes");
    }
}

TEST_F(PlantFileLimits, AStreamIsCutOffOneBytePastTheLimit) {
    const std::string fifo = Fifo("endless.json");
    std::thread writer([&] {
        // The reader's close ends this writer with EPIPE, not the test with SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = open(fifo.c_str(), O_WRONLY);
        const std::string spaces(4096, ' ');
        while (fd >= 0 && write(fd, spaces.data(), spaces.size()) > 0) {
        }
        if (fd >= 0) close(fd);
    });
    const FileText file = ReadFileText(fifo, kMaxPlantFileBytes, {});
    writer.join();  // ends when the reader has closed: its write fails (EPIPE)
    EXPECT_EQ(file.status, FileTextStatus::kTooLarge);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(DescribeFileProblem(file, kMaxPlantFileBytes),
              "it holds more than 1048576 bytes, the most a plant file may hold");
}

TEST_F(PlantFileLimits, AStopEndsAWaitForAWriterOrForMoreBytes) {
    // No writer at all: open and read would block for ever.
    const std::string lonely = Fifo("lonely.json");
    int asked = 0;
    FileText file = ReadFileText(lonely, kMaxPlantFileBytes, [&] { return ++asked > 3; });
    EXPECT_EQ(file.status, FileTextStatus::kStopped);

    // A writer that sends half a file and holds the pipe open until the
    // load has ended.
    const std::string half = Fifo("half.json");
    std::atomic<bool> sent{false}, load_ended{false};
    std::thread writer([&] {
        const int fd = open(half.c_str(), O_WRONLY);
        const std::string text = R"({"channels": [)";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        sent = true;
        WaitFor([&] { return load_ended.load(); });
        close(fd);
    });
    int asked_since_sent = 0;
    std::vector<PlantError> errors;
    Plant plant;
    EXPECT_FALSE(LoadPlantFile(half, &plant, &errors, [&] { return sent.load() && ++asked_since_sent > 2; }));
    load_ended = true;
    writer.join();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].stopped);
    EXPECT_EQ(errors[0].message, "loading stopped");
}

TEST(PlantFileNesting, IsRefusedWhereItGoesTooDeep) {
    const struct {
        size_t depth;
        bool refused;
    } rows[] = {{JsonLocations::kMaxDepth, false}, {JsonLocations::kMaxDepth + 1, true}, {20'000, true},
                {200'000, true}};
    for (const auto& row : rows) {
        Plant plant;
        std::vector<PlantError> errors;
        EXPECT_FALSE(ParsePlant(Nested(row.depth), &plant, &errors));
        ASSERT_EQ(errors.size(), 1u) << row.depth;
        const PlantError& error = errors[0];
        if (!row.refused) {
            // Deep enough to pass the scan; then refused for what it is.
            EXPECT_EQ(error.message.find("nested"), std::string::npos) << error.message;
            continue;
        }
        EXPECT_EQ(FormatPlantError("deep.json", error),
                  "deep.json:1:33: not valid JSON: nested more than 32 levels deep")
            << row.depth;
        EXPECT_FALSE(error.stopped);
    }
}

TEST(PlantFileNesting, AStopEndsTheParse) {
    std::string text = R"({"channels": [)";
    for (int i = 0; i < 1000; ++i) text += R"({"port": "p", "points": []},)";
    text += "{}]}";
    int asked = 0;
    Plant plant;
    std::vector<PlantError> errors;
    EXPECT_FALSE(ParsePlant(text, &plant, &errors, [&] { return ++asked > 100; }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].stopped);
    EXPECT_EQ(asked, 101) << "stopped at the first check that said so";
}

}  // namespace
}  // namespace plant
