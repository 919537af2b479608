// The gateway read by mbpoll, a Modbus client nobody here wrote, through
// plant_test_server's fixed cache (see test_server.cpp for its values).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/support/spawn.h"
#include "tests/support/mbpoll_output.h"

namespace plant {
namespace {

using kenelec::host::Finished;
using kenelec::host::Process;
using kenelec::host::SpawnOptions;

using kenelec::testing::MbpollValues;

// The values mbpoll showed, on either stream.
std::map<int, long long> Values(const Finished& run) { return MbpollValues(run.out + run.err); }

// What mbpoll printed, on either stream.
std::string Output(const Finished& run) { return run.out + run.err; }

class GatewayWithMbpoll : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(MBPOLL_PATH).empty() || access(MBPOLL_PATH, X_OK) != 0) {
            GTEST_SKIP() << "mbpoll is not installed (tools/install-deps installs it)";
        }
        std::string error;
        ASSERT_TRUE(server_.Start({PLANT_TEST_SERVER}, ServerOptions(), &error)) << error;
        std::string line;
        server_.NextOutputLine(&line);
        const std::smatch match = Match(line);
        ASSERT_FALSE(match.empty()) << "server said '" << line << "'";
        port_ = match[1];
        ASSERT_TRUE(server_.NextOutputLine(&line));
        ASSERT_EQ(line, "loopback only");
    }

    static std::smatch Match(const std::string& line) {
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
        std::smatch match;
        std::regex_match(line, match, listening);
        return match;
    }

    // Started through the launcher; its errors go to the test's output.
    static SpawnOptions ServerOptions() {
        SpawnOptions options;
        options.errors = kenelec::host::Redirect::Inherit();
        options.deadline = std::chrono::seconds(60);
        return options;
    }

    // mbpoll, once, as a SCADA engineer would call it.
    Finished Mbpoll(const std::string& options, const std::string& values = "") {
        std::vector<std::string> argv{MBPOLL_PATH, "-m", "tcp", "-a", "1"};
        std::istringstream words(options + " -1 -o 5 -p " + port_ + " 127.0.0.1 " + values);
        for (std::string word; words >> word;) argv.push_back(word);
        SpawnOptions run;
        run.built_program = false;
        run.deadline = std::chrono::seconds(30);
        return kenelec::host::Run(argv, run);
    }

    // SIGTERM, then the exit code (-1 when a signal ended it).
    int Stop() {
        server_.Signal(SIGTERM);
        return server_.Wait().code;
    }

    Process server_;
    std::string port_;
};

TEST_F(GatewayWithMbpoll, ReadsCSAndDPoints) {
    // -r is 1-based: reference 1 is register 0.
    const Finished cs = Mbpoll("-t 3 -r 1 -c 2");
    ASSERT_EQ(cs.status.code, 0) << Output(cs);
    EXPECT_EQ(Values(cs), (std::map<int, long long>{{1, 215}, {2, 65535}})) << Output(cs);

    // The D point's three numbers as 32-bit integers, high word first.
    const Finished d = Mbpoll("-t 3:int -B -r 3 -c 3");
    ASSERT_EQ(d.status.code, 0) << Output(d);
    EXPECT_EQ(Values(d), (std::map<int, long long>{{3, 100000}, {5, 2}, {7, 3}})) << Output(d);

    // Holding registers, 0-based, serve the same map.
    const Finished holding = Mbpoll("-0 -t 4 -r 0 -c 8");
    ASSERT_EQ(holding.status.code, 0) << Output(holding);
    EXPECT_EQ(Values(holding),
              (std::map<int, long long>{{0, 215}, {1, 65535}, {2, 1}, {3, 34464}, {4, 0}, {5, 2}, {6, 0}, {7, 3}}))
        << Output(holding);
}

TEST_F(GatewayWithMbpoll, ShowsTheExceptions) {
    const struct {
        const char* what;
        std::string options;
        std::string values;
        std::string message;
    } rows[] = {
        {"stale point", "-t 3 -r 9 -c 1", "", "Target device failed to respond"},
        {"failed point", "-t 4 -r 10 -c 1", "", "Target device failed to respond"},
        {"outside the map", "-t 3 -r 11 -c 1", "", "Illegal data address"},
        {"a write", "-t 4 -r 1", "5", "Illegal function"},
    };
    for (const auto& row : rows) {
        const Finished result = Mbpoll(row.options, row.values);
        EXPECT_NE(result.status.code, 0) << row.what;
        EXPECT_NE(Output(result).find(row.message), std::string::npos) << row.what << ":\n" << Output(result);
        EXPECT_TRUE(Values(result).empty()) << row.what << ": no value shown";
    }
    EXPECT_EQ(Stop(), 0) << "a clean stop on SIGTERM";
    EXPECT_EQ(server_.out(), "stopped\n");
}

}  // namespace
}  // namespace plant
