// The gateway read by mbpoll, a Modbus client nobody here wrote, through
// plant_test_server's fixed cache (see test_server.cpp for its values).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "host/plant/tests/child_process.h"

namespace plant {
namespace {

using testing::ChildProcess;
using testing::RunCommand;

// "[3]: \t100000" lines of mbpoll's output, by reference.
std::map<int, long long> Values(const std::string& output) {
    std::map<int, long long> values;
    const std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        values[std::stoi((*it)[1])] = std::stoll((*it)[2]);
    }
    return values;
}

class GatewayWithMbpoll : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(MBPOLL_PATH).empty() || access(MBPOLL_PATH, X_OK) != 0) {
            GTEST_SKIP() << "mbpoll is not installed (tools/install-deps installs it)";
        }
        const std::string line = server_.ReadLine(std::chrono::seconds(10));
        const std::smatch match = Match(line);
        ASSERT_FALSE(match.empty()) << "server said '" << line << "'";
        port_ = match[1];
    }

    static std::smatch Match(const std::string& line) {
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
        std::smatch match;
        std::regex_match(line, match, listening);
        return match;
    }

    // mbpoll, once, as a SCADA engineer would call it.
    testing::CommandResult Mbpoll(const std::string& options, const std::string& values = "") {
        return RunCommand(std::string(MBPOLL_PATH) + " -m tcp -a 1 " + options + " -1 -o 5 -p " + port_ +
                          " 127.0.0.1 " + values);
    }

    ChildProcess server_{PLANT_TEST_SERVER};
    std::string port_;
};

TEST_F(GatewayWithMbpoll, ReadsCSAndDPoints) {
    // -r is 1-based: reference 1 is register 0.
    const testing::CommandResult cs = Mbpoll("-t 3 -r 1 -c 2");
    ASSERT_EQ(cs.exit_code, 0) << cs.output;
    EXPECT_EQ(Values(cs.output), (std::map<int, long long>{{1, 215}, {2, 65535}})) << cs.output;

    // The D point's three numbers as 32-bit integers, high word first.
    const testing::CommandResult d = Mbpoll("-t 3:int -B -r 3 -c 3");
    ASSERT_EQ(d.exit_code, 0) << d.output;
    EXPECT_EQ(Values(d.output), (std::map<int, long long>{{3, 100000}, {5, 2}, {7, 3}})) << d.output;

    // Holding registers, 0-based, serve the same map.
    const testing::CommandResult holding = Mbpoll("-0 -t 4 -r 0 -c 8");
    ASSERT_EQ(holding.exit_code, 0) << holding.output;
    EXPECT_EQ(Values(holding.output), (std::map<int, long long>{{0, 215}, {1, 65535}, {2, 1}, {3, 34464}, {4, 0},
                                                                {5, 2}, {6, 0}, {7, 3}}))
        << holding.output;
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
        const testing::CommandResult result = Mbpoll(row.options, row.values);
        EXPECT_NE(result.exit_code, 0) << row.what;
        EXPECT_NE(result.output.find(row.message), std::string::npos) << row.what << ":\n" << result.output;
        EXPECT_TRUE(Values(result.output).empty()) << row.what << ": no value shown";
    }
    EXPECT_EQ(server_.Terminate(), 0) << "a clean stop on SIGTERM";
    EXPECT_EQ(server_.ReadLine(std::chrono::seconds(10)), "stopped");
}

}  // namespace
}  // namespace plant
