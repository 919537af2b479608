// What moxhost tells systemd, taken from a stand-in notification socket:
// each state as one datagram, the watchdog's pings only while the pollers
// make progress, the status refreshed, and nothing at all outside systemd.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host/moxhost/platform/service_notify.h"
#include "tests/support/notify_socket.h"

namespace moxhost {
namespace {

using namespace std::chrono_literals;
using kenelec::testing::NotifySocket;

// Upper bound on every wait for a datagram or for the pinger's questions; a missing datagram still
// ends the test, only later.
constexpr auto kPatience = 10s;

class ServiceNotify : public ::testing::Test {
protected:
    // Each test starts with the manager's socket pointing at this test's NotifySocket and no
    // watchdog; tests that want a watchdog set WATCHDOG_USEC before they construct their
    // ServiceManager.
    void SetUp() override {
        setenv("NOTIFY_SOCKET", systemd_.path().c_str(), 1);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    // All three variables are cleared so that later tests in the same process do not inherit a
    // systemd environment.
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }

    NotifySocket systemd_;
};

TEST_F(ServiceNotify, EachStateIsOneDatagramWithAOneLineStatus) {
    struct Case {
        const char* call;
        std::function<void(ServiceManager&)> notify;
        const char* datagram;
    };
    // Status flattens line breaks to spaces, one space per character: "B: away\nC:\r\nback" keeps
    // the single space after "away:", and the "\r\n" pair becomes two spaces, giving "B: away C:
    // back".
    const Case cases[] = {
        {"Ready", [](ServiceManager& m) { m.Ready("polling 2 channels"); }, "READY=1\nSTATUS=polling 2 channels"},
        {"Stopping", [](ServiceManager& m) { m.Stopping("stopping"); }, "STOPPING=1\nSTATUS=stopping"},
        {"Status", [](ServiceManager& m) { m.Status("B: away\nC:\r\nback"); }, "STATUS=B: away C:  back"},
        {"WatchdogAlive", [](ServiceManager& m) { m.WatchdogAlive(); }, "WATCHDOG=1"},
    };
    ServiceManager manager;
    // True here only because SetUp set NOTIFY_SOCKET; without it every case below would receive
    // nothing.
    ASSERT_TRUE(manager.notifying());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        c.notify(manager);
        EXPECT_EQ(systemd_.Receive(kPatience), c.datagram);
        // An empty drain after each datagram shows that a call sends exactly one datagram, not its
        // fields split over several.
        EXPECT_TRUE(systemd_.Drain().empty());
    }
}

TEST_F(ServiceNotify, ReloadingTellsWhenOnTheMonotonicClock) {
    ServiceManager manager;
    // Reads steady_clock in microseconds since its epoch, the scale the MONOTONIC_USEC field is
    // compared on.
    const auto micros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto before = micros();
    manager.Reloading("reloading plant.json");
    const auto after = micros();
    const std::optional<std::string> datagram = systemd_.Receive(kPatience);
    ASSERT_TRUE(datagram);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(*datagram, fields,
                                 std::regex("RELOADING=1\nMONOTONIC_USEC=([0-9]+)\nSTATUS=reloading plant.json")))
        << *datagram;
    // The stamp must fall between the readings taken just before and just after Reloading, so it
    // was taken during the call and on the same clock.
    const long long at = std::stoll(fields[1]);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
}

TEST_F(ServiceNotify, TheWatchdogIsOnlyThisProcesssAndOnlyWithASocket) {
    struct Case {
        const char* notify_socket;  // nullptr: unset
        const char* usec;
        pid_t pid;  // 0: WATCHDOG_PID unset
        std::optional<std::chrono::microseconds> interval;
    };
    const pid_t self = getpid();
    const std::string socket = systemd_.path();
    // 30000000 microseconds is 30 s; an interval is expected only with a non-empty socket,
    // WATCHDOG_USEC set, and WATCHDOG_PID unset or equal to this process's id.
    const Case cases[] = {
        {socket.c_str(), "30000000", 0, 30s},
        {socket.c_str(), "30000000", self, 30s},
        {socket.c_str(), "30000000", self + 1, std::nullopt},  // a watchdog meant for another process
        {socket.c_str(), nullptr, 0, std::nullopt},
        {nullptr, "30000000", 0, std::nullopt},
        {"", "30000000", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.notify_socket ? c.notify_socket : "(unset)") << " "
                                        << (c.usec ? c.usec : "(unset)") << " pid " << c.pid);
        // Every case sets or unsets all three variables, so no case inherits another's
        // environment.
        c.notify_socket ? setenv("NOTIFY_SOCKET", c.notify_socket, 1) : unsetenv("NOTIFY_SOCKET");
        c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
        c.pid ? setenv("WATCHDOG_PID", std::to_string(c.pid).c_str(), 1) : unsetenv("WATCHDOG_PID");
        const ServiceManager manager;
        // An empty NOTIFY_SOCKET counts the same as an unset one.
        EXPECT_EQ(manager.notifying(), c.notify_socket != nullptr && *c.notify_socket != '\0');
        EXPECT_EQ(manager.watchdog_interval(), c.interval);
    }
}

TEST_F(ServiceNotify, OutsideSystemdNothingIsSentAndNothingSaid) {
    unsetenv("NOTIFY_SOCKET");
    // A watchdog variable without a socket must still give no pinging, as the inactive pinger
    // below shows even with its 1 ms period.
    setenv("WATCHDOG_USEC", "20000", 1);
    testing::internal::CaptureStderr();
    ServiceManager manager;
    manager.Ready("ready");
    manager.Reloading("reloading");
    manager.Status("status");
    manager.WatchdogAlive();
    manager.Stopping("stopping");
    const WatchdogPinger pinger(
        manager, [](std::chrono::microseconds) { return true; }, [] { return std::string("status"); }, 1ms);
    EXPECT_FALSE(pinger.active());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(systemd_.Drain().empty());
}

TEST_F(ServiceNotify, ASocketThatIsGoneIsToldOnceAndNothingElseHappens) {
    // A path beside the test socket's, with ".gone" appended, so that every send fails.
    setenv("NOTIFY_SOCKET", (systemd_.path() + ".gone").c_str(), 1);
    testing::internal::CaptureStderr();
    ServiceManager manager;
    manager.Ready("ready");
    manager.Status("status");
    manager.WatchdogAlive();
    const std::string told = testing::internal::GetCapturedStderr();
    // Position 0 means the message opens the captured text; what follows the colon is left
    // unchecked.
    EXPECT_EQ(told.find("moxhost: cannot notify systemd at " + systemd_.path() + ".gone: "), 0u) << told;
    // One newline for three failed sends: only the first failure is reported.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
}

// What the pinger asks: whether the pollers progress, answered by the test;
// every question counted, so that the test knows when a ping was skipped.
class Progress {
public:
    // Records the limit and counts the question under the lock, wakes any AwaitQuestions, then
    // gives the answer last set by the test.
    bool Ask(std::chrono::microseconds limit) {
        std::lock_guard<std::mutex> hold(lock_);
        limit_ = limit;
        ++asked_;
        changed_.notify_all();
        return progressing_;
    }
    void Set(bool progressing) {
        std::lock_guard<std::mutex> hold(lock_);
        progressing_ = progressing;
    }
    int asked() {
        std::lock_guard<std::mutex> hold(lock_);
        return asked_;
    }
    std::chrono::microseconds limit() {
        std::lock_guard<std::mutex> hold(lock_);
        return limit_;
    }
    // Until `questions` more have begun.
    bool AwaitQuestions(int questions) {
        // The target is taken from asked_ under the lock, so only questions begun after this call
        // count; false means kPatience ran out first.
        std::unique_lock<std::mutex> hold(lock_);
        const int until = asked_ + questions;
        return changed_.wait_for(hold, kPatience, [&] { return asked_ >= until; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Starts true so that the pinger pings from its first question.
    bool progressing_ = true;
    int asked_ = 0;
    std::chrono::microseconds limit_{};
};

bool HasPing(const std::vector<std::string>& datagrams) {
    return std::find(datagrams.begin(), datagrams.end(), "WATCHDOG=1") != datagrams.end();
}

TEST_F(ServiceNotify, PingsOnlyWhileThePollersProgress) {
    // 40000 microseconds is a 40 ms watchdog interval, so three pings arrive quickly.
    setenv("WATCHDOG_USEC", "40000", 1);
    ServiceManager manager;
    Progress progress;
    WatchdogPinger pinger(
        manager, [&progress](std::chrono::microseconds limit) { return progress.Ask(limit); }, nullptr);
    for (int ping = 0; ping < 3; ++ping) ASSERT_TRUE(systemd_.ReceiveWith("WATCHDOG=1", kPatience)) << ping;
    EXPECT_EQ(progress.limit(), 40ms) << "the pollers are held to the whole interval";

    progress.Set(false);
    // A question begun before the change may still have answered true: once
    // two more have begun, every later one answers false.
    ASSERT_TRUE(progress.AwaitQuestions(2));
    // Throws away any pings sent on answers given before Set(false) took effect.
    systemd_.Drain();
    ASSERT_TRUE(progress.AwaitQuestions(3));
    EXPECT_FALSE(HasPing(systemd_.Drain())) << "three questions answered false, no ping";

    // Once progress is back, pings resume without restarting the pinger.
    progress.Set(true);
    EXPECT_TRUE(systemd_.ReceiveWith("WATCHDOG=1", kPatience));
}

// No WATCHDOG_USEC here, so the pinger only refreshes the status and never asks about progress.
TEST_F(ServiceNotify, WithoutAWatchdogOnlyTheStatusIsRefreshed) {
    ServiceManager manager;
    Progress progress;
    int round = 0;
    {
        WatchdogPinger pinger(
            manager, [&progress](std::chrono::microseconds limit) { return progress.Ask(limit); },
            [&round] { return "round " + std::to_string(++round); }, 1ms);
        EXPECT_EQ(systemd_.Receive(kPatience), "STATUS=round 1");
        EXPECT_EQ(systemd_.Receive(kPatience), "STATUS=round 2");
    }
    // Checked after the block has destroyed the pinger, so no question can still arrive.
    EXPECT_EQ(progress.asked(), 0);
}

TEST_F(ServiceNotify, TheStatusAlsoGoesOutBetweenPings) {
    // 3600000000 microseconds is one hour, so with the 1 ms period the status must arrive long
    // before any second ping.
    setenv("WATCHDOG_USEC", "3600000000", 1);  // the next ping half an hour after the first
    ServiceManager manager;
    const WatchdogPinger pinger(
        manager, [](std::chrono::microseconds) { return true; }, [] { return std::string("3 channels open"); }, 1ms);
    EXPECT_TRUE(pinger.active());
    EXPECT_EQ(systemd_.Receive(kPatience), "WATCHDOG=1");
    EXPECT_EQ(systemd_.Receive(kPatience), "STATUS=3 channels open");
}

// A pinger whose next ping is half an hour away still ends at once: it waits
// on its stop, not in a sleep (a sleeping one would outlast the test's time-out).
TEST_F(ServiceNotify, APingerStopsWithoutWaitingForItsNextPing) {
    setenv("WATCHDOG_USEC", "3600000000", 1);
    ServiceManager manager;
    {
        WatchdogPinger pinger(
            manager, [](std::chrono::microseconds) { return true; }, [] { return std::string("s"); });
        ASSERT_TRUE(systemd_.ReceiveWith("WATCHDOG=1", kPatience)) << "the first ping goes out as it starts";
    }
    // After the pinger ends, nothing more is sent: no second ping and no status.
    EXPECT_TRUE(systemd_.Drain().empty());
}

}  // namespace
}  // namespace moxhost
