// The Modbus TCP gateway against libmodbus's own client and against raw
// frames: values served from the cache, the exceptions, hostile clients,
// several clients, the connection limit and a prompt stop.
#include <gtest/gtest.h>
#include <sched.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/plant/gateway_connection.h"
#include "host/plant/listen_address.h"
#include "host/plant/modbus_gateway.h"
#include "host/plant/tests/modbus_test_support.h"
#include "host/plant/tests/plant_fixture.h"
#include "host/support/spawn.h"

namespace plant {
namespace {

using namespace std::chrono_literals;
using testing::ConnectModbus;
using testing::Frame;
using testing::RawClient;
using testing::ReadInput;
using testing::Request;

// Waits for `condition` under the common deadline.
bool Eventually(const std::function<bool()>& condition) { return kenelec::host::WaitFor(condition, testing::kDeadline); }

class GatewayTest : public ::testing::Test {
protected:
    // c at 0, s at 1, d at 2..7, old at 8, bad at 9; nothing from 10 on.
    GatewayTest()
        : plant_(testing::MakePlant({{"c", "005C"}, {"s", "012S"}, {"d", "1230"}, {"old", "013S"}, {"bad", "006C"}})),
          cache_(plant_.points.size()) {
        // Each outcome's time is set relative to one `now`, so the fresh and stale points do not
        // depend on how long the setup takes.
        const Clock::time_point now = Clock::now();
        cache_.Store(0, ReadOutcome::Ok({65535, 0, 0}, now + 1h));  // fresh for the whole test
        // 4464 is 0x1170, which the raw read of register 1 expects as bytes 0x11 0x70.
        cache_.Store(1, ReadOutcome::Ok({4464, 0, 0}, now + 1h));
        // D's three numbers, high word first: 10 becomes 0x0000 0x000A, 0x12345678 becomes 0x1234
        // 0x5678, and 4294967291 (0xFFFFFFFB) becomes 0xFFFF 0xFFFB; these are registers 2..7 in
        // ExpectGoodRead.
        cache_.Store(2, ReadOutcome::Ok({10, 0x12345678, 4294967291u}, now + 1h));
        // Read an hour ago, this point is not judged fresh, so any read that touches register 8
        // gets 0x0B.
        cache_.Store(3, ReadOutcome::Ok({5, 0, 0}, now - 1h));
        // A failed last read makes register 9 answer 0x0B until a good outcome is stored.
        cache_.Store(4, ReadOutcome::Failed(ReadFailure::kNoAnswer, now));
    }

    // The thread must be joined before the std::thread member is destroyed, or the program
    // terminates; Stop does the join and also keeps Serve from outliving the gateway.
    ~GatewayTest() override { Stop(); }

    void Start(GatewayOptions options = {}) {
        // Port 0 lets Listen pick a free port, which port() reports afterwards.
        options.port = 0;
        gateway_ = std::make_unique<Gateway>(plant_, cache_, options);
        std::string error;
        ASSERT_TRUE(gateway_->Listen(&error)) << error;
        ASSERT_NE(gateway_->port(), 0);
        server_ = std::thread([this] { gateway_->Serve(); });
    }

    void Stop() {
        // It can be called twice: after a join the thread is not joinable, so tests that Start and
        // Stop in a loop and the destructor can both call it.
        if (!server_.joinable()) return;
        gateway_->RequestStop();
        server_.join();
    }

    uint16_t port() const { return gateway_->port(); }

    // A client's read of C, S and D gives the cached values.
    static void ExpectGoodRead(modbus_t* client) {
        const testing::RegisterReply reply = ReadInput(client, 0, 8);
        ASSERT_EQ(reply.error, 0) << modbus_strerror(reply.error);
        EXPECT_EQ(reply.registers, (std::vector<uint16_t>{65535, 4464, 0, 10, 0x1234, 0x5678, 0xFFFF, 0xFFFB}));
    }

    Plant plant_;
    ValueCache cache_;
    std::unique_ptr<Gateway> gateway_;
    std::thread server_;
};

TEST_F(GatewayTest, ServesCSAndDPointsThroughBothReadFunctions) {
    Start();
    const auto client = ConnectModbus(port());
    ASSERT_TRUE(client);
    ExpectGoodRead(client.get());
    uint16_t holding[6] = {};
    // Function 3 at registers 2..7 must give the same D words as function 4, because both read one
    // map.
    ASSERT_EQ(modbus_read_registers(client.get(), 2, 6, holding), 6) << modbus_strerror(errno);
    const uint16_t d[6] = {0, 10, 0x1234, 0x5678, 0xFFFF, 0xFFFB};
    EXPECT_TRUE(std::equal(holding, holding + 6, d));
    // A read that starts inside a point gets only that register: register 5 is D's fourth word.
    const testing::RegisterReply middle = ReadInput(client.get(), 5, 1);
    ASSERT_EQ(middle.error, 0);
    EXPECT_EQ(middle.registers[0], 0x5678) << "part of a D point";
}

TEST_F(GatewayTest, AnswersExceptionsAndKeepsTheConnection) {
    Start();
    const auto client = ConnectModbus(port());
    ASSERT_TRUE(client);
    modbus_t* c = client.get();
    uint16_t words[8] = {};
    uint8_t bits[8] = {};
    const struct {
        const char* what;
        std::function<int()> call;
        int expected_errno;
    } rows[] = {
        {"stale point", [&] { return modbus_read_input_registers(c, 8, 1, words); }, EMBXGTAR},
        {"failed point", [&] { return modbus_read_registers(c, 9, 1, words); }, EMBXGTAR},
        {"fresh and stale together", [&] { return modbus_read_input_registers(c, 7, 2, words); }, EMBXGTAR},
        {"outside the map", [&] { return modbus_read_input_registers(c, 10, 1, words); }, EMBXILADD},
        {"running off the map", [&] { return modbus_read_registers(c, 9, 3, words); }, EMBXILADD},
        {"write one register", [&] { return modbus_write_register(c, 0, 1); }, EMBXILFUN},
        {"write registers", [&] { return modbus_write_registers(c, 0, 2, words); }, EMBXILFUN},
        {"write a coil", [&] { return modbus_write_bit(c, 0, 1); }, EMBXILFUN},
        {"read coils", [&] { return modbus_read_bits(c, 0, 8, bits); }, EMBXILFUN},
        {"write and read", [&] { return modbus_write_and_read_registers(c, 0, 1, words, 0, 1, words); }, EMBXILFUN},
        {"mask write", [&] { return modbus_mask_write_register(c, 0, 0xFF, 0); }, EMBXILFUN},
    };
    for (const auto& row : rows) {
        // errno is cleared so that a value left by an earlier row cannot pass this one.
        errno = 0;
        const int result = row.call();
        // errno is copied at once, before the EXPECT macros run code that could change it.
        const int error = errno;
        EXPECT_EQ(result, -1) << row.what;
        EXPECT_EQ(error, row.expected_errno) << row.what << ": " << modbus_strerror(error);
    }
    // After eleven exceptions the same connection must still be served.
    ExpectGoodRead(c);
    const GatewayStats stats = gateway_->stats();
    EXPECT_EQ(stats.dropped, 0u);
    // The rows give three 0x0B (stale, failed, fresh and stale together), two 0x02 and six 0x01,
    // which is eleven in all, with no connection dropped.
    EXPECT_EQ(stats.exceptions_by_code[0x0B], 3u);
    EXPECT_EQ(stats.exceptions_by_code[0x02], 2u);
    EXPECT_EQ(stats.exceptions_by_code[0x01], 6u);
    EXPECT_EQ(stats.exceptions, 11u);
}

TEST_F(GatewayTest, ServesAPointAgainOnceItsLineRecovers) {
    Start();
    const auto client = ConnectModbus(port());
    ASSERT_TRUE(client);
    EXPECT_EQ(ReadInput(client.get(), 9, 1).error, EMBXGTAR);
    cache_.Store(4, ReadOutcome::Ok({77, 0, 0}, Clock::now()));
    const testing::RegisterReply reply = ReadInput(client.get(), 9, 1);
    ASSERT_EQ(reply.error, 0);
    EXPECT_EQ(reply.registers[0], 77);
}

// Function 0x41 (none libmodbus sizes) with data up to the MBAP `length`.
std::vector<uint8_t> LargestUnknown(uint16_t transaction, uint16_t length) {
    // The MBAP length counts the unit id, so the PDU is length - 1 bytes: for 254, function 0x41
    // is followed by 252 zero bytes.
    std::vector<uint8_t> pdu(length - 1u, 0x00);
    pdu[0] = 0x41;
    return Frame(transaction, 0, length, 1, pdu);
}

TEST_F(GatewayTest, AnswersRawRequestsLikeAnyServer) {
    Start();
    RawClient raw(port());
    ASSERT_TRUE(raw.connected());
    const struct {
        const char* what;
        std::vector<uint8_t> request;
        std::vector<uint8_t> reply;
    } rows[] = {
        {"read input 1", Request(0x0102, {0x04, 0x00, 0x01, 0x00, 0x01}),
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0x11, 0x70}},
        {"any unit id", Frame(7, 0, 6, 0xFF, {0x03, 0x00, 0x00, 0x00, 0x01}),
         {0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x02, 0xFF, 0xFF}},
        {"no registers", Request(3, {0x04, 0x00, 0x00, 0x00, 0x00}),
         {0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x03}},
        {"126 registers", Request(4, {0x03, 0x00, 0x00, 0x00, 0x7E}),
         {0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x03}},
        {"device identification, with its data", Request(5, {0x2B, 0x0E, 0x01, 0x00}),
         {0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x01, 0xAB, 0x01}},
        {"report server id", Request(6, {0x11}), {0x00, 0x06, 0x00, 0x00, 0x00, 0x03, 0x01, 0x91, 0x01}},
        // A code with the exception flag set is no function: answered 0x01
        // under its own code, never wrapped round to a code that looks served.
        {"flagged read holding", Request(7, {0x83, 0x00, 0x00, 0x00, 0x01}),
         {0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x01}},
        {"flagged read input", Request(8, {0x84, 0x00, 0x00, 0x00, 0x01}),
         {0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x01}},
        {"0x80 alone", Request(9, {0x80}), {0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x01, 0x80, 0x01}},
        {"0xFF with data", Request(10, {0xFF, 0x01, 0x02}), {0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x01, 0xFF, 0x01}},
        // The largest frame TCP allows (a length of 254), of a function that
        // libmodbus does not size: its data read past, then refused.
        {"unknown function filling the largest frame", LargestUnknown(12, 254),
         {0x00, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x01, 0xC1, 0x01}},
        {"read input after them, still in step", Request(11, {0x04, 0x00, 0x00, 0x00, 0x01}),
         {0x00, 0x0B, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0xFF, 0xFF}},
    };
    // All rows share one connection, and each reply is read at its exact size, so a request left
    // half-read would shift every later row.
    for (const auto& row : rows) {
        ASSERT_TRUE(raw.Send(row.request)) << row.what;
        EXPECT_EQ(raw.Receive(row.reply.size()), row.reply) << row.what;
    }
}

// Each frame ends its own connection; a client connected before it keeps
// being served, as does one that connects after.
TEST_F(GatewayTest, DisconnectsAClientThatSendsAMalformedFrame) {
    GatewayOptions options;
    // The short frame timeout makes rows whose declared length never arrives close in 200 ms
    // instead of waiting.
    options.frame_timeout = 200ms;
    Start(options);
    const auto bystander = ConnectModbus(port());
    ASSERT_TRUE(bystander);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
        {"truncated header", {0x00, 0x01, 0x00, 0x00}},
        {"header without the rest", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04}},
        {"length longer than the request", Frame(1, 0, 100, 1, {0x04, 0x00, 0x00, 0x00, 0x01})},
        {"length shorter than the request", Frame(1, 0, 2, 1, {0x04, 0x00, 0x00, 0x00, 0x01})},
        {"length zero", Frame(1, 0, 0, 1, {0x04, 0x00, 0x00, 0x00, 0x01})},
        {"wrong protocol id", Frame(1, 1, 6, 1, {0x04, 0x00, 0x00, 0x00, 0x01})},
        {"unknown function claiming more than a frame holds", Frame(1, 0, 300, 1, {0x41, 0x00})},
        {"unknown function whose data never comes", Frame(1, 0, 10, 1, {0x41, 0x00})},
        {"unknown function one byte past the largest frame", LargestUnknown(1, 255)},
        {"write with a byte count past the frame", Frame(1, 0, 262, 1, {0x10, 0x00, 0x00, 0x00, 0x7F, 0xFF})},
    };
    for (const auto& row : rows) {
        // Each malformed frame gets its own connection, because the gateway closes it.
        RawClient bad(port());
        ASSERT_TRUE(bad.connected()) << row.what;
        ASSERT_TRUE(bad.Send(row.bytes)) << row.what;
        EXPECT_TRUE(bad.ClosedByPeer()) << row.what;
        // The bystander, connected before any bad frame, must still be answered after each one.
        ExpectGoodRead(bystander.get());
        const auto later = ConnectModbus(port());
        ASSERT_TRUE(later) << row.what;
        ExpectGoodRead(later.get());
    }
    // Each `later` client is closed at the end of its row, so only the bystander stays active.
    EXPECT_TRUE(Eventually([&] { return gateway_->stats().active == 1; }));
}

TEST_F(GatewayTest, ServesASecondClientWhileTheFirstHoldsItsConnection) {
    GatewayOptions options;
    // The long frame timeout keeps the stuck client's half request pending for the whole test.
    options.frame_timeout = 5s;
    Start(options);
    const auto first = ConnectModbus(port());
    ASSERT_TRUE(first);
    ExpectGoodRead(first.get());
    // A third client stuck halfway through a request holds its own thread only.
    RawClient stuck(port());
    // Three bytes of a seven-byte header: a request that never completes.
    ASSERT_TRUE(stuck.Send({0x00, 0x01, 0x00}));
    const auto second = ConnectModbus(port());
    ASSERT_TRUE(second);
    ExpectGoodRead(second.get());
    ExpectGoodRead(first.get());
    // Three connections are active: first, stuck and second.
    EXPECT_TRUE(Eventually([&] { return gateway_->stats().active == 3; }));
}

// Every place taken by a client that has asked something within the hour.
TEST_F(GatewayTest, RefusesClientsOverTheLimitAtOnce) {
    GatewayOptions options;
    options.max_clients = 2;
    // An hour of idleness is needed before anyone gives way, so the full table refuses the third
    // client instead of displacing anyone.
    options.idle_before_giving_way = 1h;
    Start(options);
    auto first = ConnectModbus(port());
    const auto second = ConnectModbus(port());
    ASSERT_TRUE(first && second);
    ExpectGoodRead(first.get());
    ExpectGoodRead(second.get());

    RawClient third(port());
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.ClosedByPeer());
    EXPECT_EQ(gateway_->stats().refused, 1u);
    ExpectGoodRead(second.get());

    // Closing the first client frees a place; the wait lets the gateway notice before the fourth
    // client connects.
    first.reset();
    ASSERT_TRUE(Eventually([&] { return gateway_->stats().active == 1; }));
    const auto fourth = ConnectModbus(port());
    ASSERT_TRUE(fourth);
    ExpectGoodRead(fourth.get());
    // The fourth client took the freed place, so the refused count stays at the third client's
    // one.
    EXPECT_EQ(gateway_->stats().refused, 1u);
}

TEST_F(GatewayTest, TellsOfRefusedClientsWithoutFloodingTheLog) {
    std::mutex lock;
    std::vector<std::string> told;
    GatewayOptions options;
    options.max_clients = 1;
    options.idle_before_giving_way = 1h;
    options.notice_every = 1h;  // a second notice only once the first is an hour old
    options.tell = [&](const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        told.push_back(text);
    };
    Start(options);
    const auto held = ConnectModbus(port());
    ASSERT_TRUE(held);
    ExpectGoodRead(held.get());
    for (int i = 0; i < 3; ++i) {
        RawClient refused(port());
        ASSERT_TRUE(refused.connected());
        EXPECT_TRUE(refused.ClosedByPeer());
    }
    // Refusals are counted on the gateway's side after the close, so the test waits for all three.
    ASSERT_TRUE(Eventually([&] { return gateway_->stats().refused == 3; }));
    // The lock is held while reading `told`, because `tell` runs on the gateway's threads.
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(told.size(), 1u);
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(told[0].rfind("moxhost: refused a client from 127.0.0.1:", 0), 0u) << told[0];
    EXPECT_NE(told[0].find("all 1 connections are in use, none idle for 3600 s"), std::string::npos) << told[0];
}

// With every place taken, a newcomer takes the place of the connection that
// has had no complete request for the set time, whatever it sends short of
// one meanwhile (the 500 ms between bytes kept); a connection with a recent
// request keeps its place and the newcomer is refused.
TEST_F(GatewayTest, AConnectionIdleLongEnoughGivesWayToANewClient) {
    constexpr auto kGiveWay = 2s;
    // One byte at a time, `every` apart, until `until`.
    const auto trickle = [](RawClient& client, const std::vector<uint8_t>& bytes, std::chrono::milliseconds every,
                            std::chrono::steady_clock::time_point until) {
        // Sending stops once `until` has passed, even with bytes left, so the holder never
        // finishes a request inside the window.
        for (size_t i = 0; i < bytes.size() && std::chrono::steady_clock::now() < until; ++i) {
            ASSERT_TRUE(client.Send({bytes[i]}));
            std::this_thread::sleep_for(every);
        }
        std::this_thread::sleep_until(until);
    };
    // 12 bytes in all (a 7-byte header and a 5-byte PDU); at 250 ms a byte this takes 3 s, longer
    // than kGiveWay.
    const std::vector<uint8_t> read_request = Request(1, {0x04, 0x00, 0x00, 0x00, 0x01});
    const std::vector<uint8_t> read_reply = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0xFF, 0xFF};
    const struct {
        const char* what;
        // From the moment the holder is in, until `until` (kGiveWay later).
        std::function<void(RawClient&, std::chrono::steady_clock::time_point until)> meanwhile;
        bool gives_way;
    } rows[] = {
        {"silent since it connected", [](RawClient&, auto until) { std::this_thread::sleep_until(until); }, true},
        {"trickling a read, never complete (12 bytes at 250 ms)",
         [&](RawClient& holder, auto until) { trickle(holder, read_request, 250ms, until); }, true},
        {"trickling the data of a function libmodbus does not size",
         [&](RawClient& holder, auto until) {
             // The frame declares 200 bytes after the header's first six, and only the function
             // code is sent now. The 199 data bytes at 100 ms each would take about 20 s to
             // arrive.
             ASSERT_TRUE(holder.Send(Frame(1, 0, 200, 1, {0x41})));
             trickle(holder, std::vector<uint8_t>(199, 0), 100ms, until);
         },
         true},
        {"a complete request just before the newcomer",
         [&](RawClient& holder, auto until) {
             // The request completes right at the end of the window, so the holder was active
             // within the idle time and keeps its place.
             std::this_thread::sleep_until(until);
             ASSERT_TRUE(holder.Send(read_request));
             ASSERT_EQ(holder.Receive(read_reply.size()), read_reply);
         },
         false},
    };
    for (const auto& row : rows) {
        GatewayOptions options;
        options.max_clients = 1;
        options.idle_before_giving_way = kGiveWay;
        options.frame_timeout = 1s;
        Start(options);
        RawClient holder(port());
        // Waiting until the holder is accepted makes its open time come before the window starts.
        ASSERT_TRUE(Eventually([&] { return gateway_->stats().accepted == 1; })) << row.what;
        row.meanwhile(holder, std::chrono::steady_clock::now() + kGiveWay);

        RawClient newcomer(port());
        ASSERT_TRUE(newcomer.Send(read_request)) << row.what;
        RawClient& served = row.gives_way ? newcomer : holder;
        RawClient& closed = row.gives_way ? holder : newcomer;
        if (!row.gives_way) {
            // When the holder keeps its place, it must still be answered after the newcomer has
            // been refused.
            ASSERT_TRUE(holder.Send(read_request)) << row.what;
        }
        EXPECT_EQ(served.Receive(read_reply.size()), read_reply) << row.what;
        EXPECT_TRUE(closed.ClosedByPeer()) << row.what;
        const GatewayStats stats = gateway_->stats();
        EXPECT_EQ(stats.displaced, row.gives_way ? 1u : 0u) << row.what;
        EXPECT_EQ(stats.refused, row.gives_way ? 0u : 1u) << row.what;
        // Each row gets a fresh gateway, so the counts below start from zero.
        Stop();
    }
}

// The connection idle longest goes first; one reading now and then, and
// newcomers that have only just come in, keep their places.
TEST_F(GatewayTest, TheConnectionIdleLongestGivesWayFirst) {
    std::mutex lock;
    std::vector<std::string> told;
    GatewayOptions options;
    options.max_clients = 3;
    options.idle_before_giving_way = 2s;
    options.notice_every = 1h;
    options.tell = [&](const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        told.push_back(text);
    };
    Start(options);
    RawClient oldest(port());
    ASSERT_TRUE(Eventually([&] { return gateway_->stats().accepted == 1; }));
    RawClient older(port());
    ASSERT_TRUE(Eventually([&] { return gateway_->stats().accepted == 2; }));
    // Taken once both quiet clients are in: after this moment, each has been idle at least the
    // give-way time.
    const auto both_idle_enough = std::chrono::steady_clock::now() + options.idle_before_giving_way;
    const auto reader = ConnectModbus(port());
    ASSERT_TRUE(reader);
    // The reader connected after that moment, so when the sleep ends only the two quiet clients
    // are idle long enough.
    std::this_thread::sleep_until(both_idle_enough);

    // The reader asks something just before each newcomer, so it never becomes the one idle
    // longest.
    ExpectGoodRead(reader.get());
    // With all three places taken, the first newcomer displaces `oldest`, whose open time is the
    // earliest.
    const auto first = ConnectModbus(port());
    ASSERT_TRUE(first);
    ExpectGoodRead(first.get());
    EXPECT_TRUE(oldest.ClosedByPeer());
    EXPECT_EQ(gateway_->stats().displaced, 1u) << "the older one stays";

    ExpectGoodRead(reader.get());
    // The next newcomer displaces `older`, the remaining quiet client.
    const auto second = ConnectModbus(port());
    ASSERT_TRUE(second);
    ExpectGoodRead(second.get());
    EXPECT_TRUE(older.ClosedByPeer());

    // Every holder served just now: on a loaded machine the steps above may
    // have taken longer than the idle rule, which would let one give way.
    ExpectGoodRead(first.get());
    ExpectGoodRead(second.get());
    ExpectGoodRead(reader.get());
    // All three holders have been served just now, so this client is refused and no one is
    // displaced.
    RawClient refused(port());
    EXPECT_TRUE(refused.ClosedByPeer());
    ExpectGoodRead(reader.get());
    const GatewayStats stats = gateway_->stats();
    EXPECT_EQ(stats.displaced, 2u);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.active, 3u);

    std::lock_guard<std::mutex> hold(lock);
    // The second displacement falls within notice_every of the first, so only the first
    // displacement and the refusal are reported.
    ASSERT_EQ(told.size(), 2u) << "one notice of each kind within the hour";
    EXPECT_EQ(told[0].rfind("moxhost: closed the client from 127.0.0.1:", 0), 0u) << told[0];
    EXPECT_NE(told[0].find(", to make room for a client from 127.0.0.1:"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(": all 3 connections are in use, and the one idle longest gives way once idle for 2 s"),
              std::string::npos)
        << told[0];
    EXPECT_NE(told[1].find("none idle for 2 s"), std::string::npos) << told[1];
}

// A connection's activity as the accept loop sees it: one answering a
// request never gives way, and one that gave way answers no more.
TEST(ConnectionActivityTest, GivesWayOnlyWhenIdleSinceTheCutOffAndNotAnswering) {
    // Every row starts from this one Opened time.
    const Clock::time_point opened = Clock::now();
    const auto nothing = [](ConnectionActivity&) {};
    const auto answering = [](ConnectionActivity& activity) { ASSERT_TRUE(activity.StartAnswering()); };
    const auto answered_at = [](Clock::time_point at) {
        return [at](ConnectionActivity& activity) {
            ASSERT_TRUE(activity.StartAnswering());
            activity.Answered(at);
        };
    };
    const struct {
        const char* what;
        std::function<void(ConnectionActivity&)> before;
        // A connection gives way only if it has been idle since cut_off or earlier; equal times
        // count as idle long enough.
        Clock::time_point cut_off;  // idle since then at the latest
        bool gives_way;
    } rows[] = {
        {"opened at the cut-off", nothing, opened, true},
        {"opened after the cut-off", nothing, opened - 1ms, false},
        {"answering a request", answering, opened + 1h, false},
        {"answered at the cut-off", answered_at(opened + 1s), opened + 1s, true},
        {"answered after the cut-off", answered_at(opened + 1s), opened + 999ms, false},
    };
    for (const auto& row : rows) {
        ConnectionActivity activity;
        activity.Opened(opened);
        row.before(activity);
        EXPECT_EQ(activity.Displace(row.cut_off), row.gives_way) << row.what;
        if (!row.gives_way) continue;
        // Once displaced, the connection refuses to start another answer and cannot be displaced a
        // second time.
        EXPECT_FALSE(activity.StartAnswering()) << row.what << ": answers no more";
        EXPECT_FALSE(activity.Displace(row.cut_off)) << row.what << ": gives way once";
    }
}

// A reload swaps in a new plant and map; a connection that stays open is
// answered from the new one at its next request, registers past the old
// map's end included.
TEST_F(GatewayTest, AnswersFromASwappedInPlantOnTheSameConnection) {
    Start();
    const auto client = ConnectModbus(port());
    ASSERT_TRUE(client);
    ExpectGoodRead(client.get());
    // The new plant maps "far" at register 300, well past the old map's end of 10.
    auto bigger = std::make_shared<Plant>(testing::MakePlant({{"c", "005C", 0}, {"far", "013S", 300}}));
    auto values = std::make_shared<ValueCache>(bigger->points.size());
    values->Store(0, ReadOutcome::Ok({11, 0, 0}, Clock::now() + 1h));
    values->Store(1, ReadOutcome::Ok({4242, 0, 0}, Clock::now() + 1h));
    // The swap takes a ServedPlant built over its own plant and cache; the client's connection
    // stays open across it.
    gateway_->Swap(std::make_shared<const ServedPlant>(bigger, values));

    const testing::RegisterReply far = ReadInput(client.get(), 300, 1);
    ASSERT_EQ(far.error, 0) << modbus_strerror(far.error);
    EXPECT_EQ(far.registers[0], 4242);
    EXPECT_EQ(ReadInput(client.get(), 0, 1).registers, std::vector<uint16_t>{11});
    // Register 1 held "s" in the old map and belongs to no point in the new one, so it now answers
    // 0x02.
    EXPECT_EQ(ReadInput(client.get(), 1, 1).error, EMBXILADD) << "the old map's registers are gone";
    // One accepted connection shows that the answers above did not come from a reconnect.
    EXPECT_EQ(gateway_->stats().accepted, 1u);
}

// Served per channel: each point found in its own channel's cache by its
// place there, whichever channel comes first in the plant.
TEST(ServedPlantTest, FindsEachPointInItsChannelsCache) {
    auto plant = std::make_shared<Plant>(testing::MakePlant({{"a0", "005C"}, {"a1", "006C"}, {"b0", "007C"}}));
    // The first two points are given to channel 0 and the third is moved to the added channel, so
    // it becomes index 0 in cache b.
    plant->channels[0].point_count = 2;
    plant->channels.push_back({"ttyS1", {}, 1000, 0, 2, 1});
    plant->points[2].channel = 1;
    auto a = std::make_shared<ValueCache>(2);
    auto b = std::make_shared<ValueCache>(1);
    a->Store(1, ReadOutcome::Ok({21, 0, 0}, Clock::now()));
    b->Store(0, ReadOutcome::Ok({30, 0, 0}, Clock::now()));
    const ServedPlant served(plant, std::vector<std::shared_ptr<const ValueCache>>{a, b});
    // Nothing was stored at index 0 of cache a, so point 0 reads as never read.
    EXPECT_EQ(served.Load(0).status, ReadStatus::kNeverRead);
    EXPECT_EQ(served.Load(1).numbers[0], 21u);
    // Point 2 is read from cache b at index 0, not from cache a at index 2.
    EXPECT_EQ(served.Load(2).numbers[0], 30u);
}

TEST_F(GatewayTest, ClosesAClientThatStaysSilent) {
    GatewayOptions options;
    // A client that sends nothing is closed once 200 ms pass.
    options.idle_timeout = 200ms;
    Start(options);
    RawClient silent(port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.ClosedByPeer());
}

// Threads of this process whose scheduling policy is SCHED_IDLE.
int ThreadsAtIdlePriority() {
    int count = 0;
    // Each entry in /proc/self/task is one thread of this process, named by its thread id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        // Every thread of the test process is counted, so the counts expected below take in the
        // test's own threads too.
        if (sched_getscheduler(tid) == SCHED_IDLE) ++count;
    }
    return count;
}

// moxhost serve asks for its clients' threads to give way to the pollers;
// the gateway alone leaves them as they are.
TEST_F(GatewayTest, ConnectionThreadsGiveWayToThePollersWhenAsked) {
    for (const bool below_pollers : {false, true}) {
        GatewayOptions options;
        options.below_pollers = below_pollers;
        Start(options);
        const auto client = ConnectModbus(port());
        ASSERT_TRUE(client);
        // A read that has been answered shows that the connection's thread exists and has run.
        ExpectGoodRead(client.get());  // its connection thread is running now
        // With below_pollers set, exactly one thread, the connection's, is at SCHED_IDLE; without
        // it, none is.
        EXPECT_EQ(ThreadsAtIdlePriority(), below_pollers ? 1 : 0) << "below_pollers " << below_pollers;
        Stop();
    }
}

TEST_F(GatewayTest, StopsPromptlyWithClientsConnected) {
    GatewayOptions options;
    // With a 60 s frame timeout, the half-sent frame would hold its connection for a minute, so
    // the 5 s bound shows Stop interrupts it.
    options.frame_timeout = 60s;
    options.idle_timeout = 0ms;
    Start(options);
    const auto idle = ConnectModbus(port());
    ASSERT_TRUE(idle);
    ExpectGoodRead(idle.get());
    RawClient halfway(port());
    // Five of the seven header bytes are sent, leaving a request halfway.
    ASSERT_TRUE(halfway.Send({0x00, 0x01, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(Eventually([&] { return gateway_->stats().active == 2; }));

    const auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(halfway.ClosedByPeer());
    // After the stop, the idle client's next read must fail.
    EXPECT_EQ(ReadInput(idle.get(), 0, 1).error != 0, true);
}

TEST_F(GatewayTest, StopsBeforeServingWhenAskedFirst) {
    // No server thread is started here, so the fixture's Stop finds nothing to join.
    gateway_ = std::make_unique<Gateway>(plant_, cache_, GatewayOptions{"127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(gateway_->Listen(&error)) << error;
    // A stop asked for before Serve must make Serve return without serving.
    gateway_->RequestStop();
    gateway_->Serve();  // returns at once
}

TEST_F(GatewayTest, SaysWhyItCannotListen) {
    Start();
    // The port is the first gateway's, which is still listening, so this bind fails.
    Gateway second(plant_, cache_, GatewayOptions{"127.0.0.1", port()});
    std::string error;
    EXPECT_FALSE(second.Listen(&error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1 port"), std::string::npos) << error;
    // Names under .invalid are reserved and never resolve.
    Gateway nowhere(plant_, cache_, GatewayOptions{"no.such.host.invalid", 0});
    EXPECT_FALSE(nowhere.Listen(&error));
    EXPECT_NE(error.find("cannot resolve"), std::string::npos) << error;
}

// Whether other machines can reach the gateway is told by the address bound,
// not by the text asked for: the gateway server is run with an /etc/hosts of
// its own (in a mount namespace of its own) where a name that begins "127."
// stands for every interface and another for a loopback address.
TEST(GatewayListenTest, TellsLoopbackByTheAddressBound) {
    // A probe: if unshare cannot create the namespaces, every row would fail for reasons unrelated
    // to the gateway.
    if (kenelec::host::Run({"unshare", "-rm", "true"}, [] {
            kenelec::host::SpawnOptions quiet;
            quiet.built_program = false;
            return quiet;
        }()).status.code != 0) {
        GTEST_SKIP() << "unshare cannot make a user and mount namespace here";
    }
    const std::filesystem::path hosts =
        std::filesystem::temp_directory_path() / ("gateway_hosts_" + std::to_string(getpid()));
    {
        std::ofstream file(hosts);
        // A name that starts with "127." stands for every interface and another name stands for a
        // loopback address, so only the bound address tells them apart.
        file << "0.0.0.0 127.every-interface.test\n127.0.0.9 plant-gateway.test\n";
    }
    const struct {
        const char* host;
        const char* bound;  // before the port
        const char* reach;
    } rows[] = {
        {"127.every-interface.test", "0.0.0.0:", "reachable from other machines"},
        {"plant-gateway.test", "127.0.0.9:", "loopback only"},
        {"0.0.0.0", "0.0.0.0:", "reachable from other machines"},
        {"::1", "[::1]:", "loopback only"},
    };
    for (const auto& row : rows) {
        kenelec::host::SpawnOptions options;
        options.built_program = false;  // unshare; the server goes through the launcher below
        options.errors = kenelec::host::Redirect::Inherit();
        options.deadline = 30s;
        // $0 is the hosts file, $1 the server and $2 the host; the bind mount stays inside the new
        // mount namespace, so the real /etc/hosts is untouched.
        const std::string script =
            std::string("mount --bind \"$0\" /etc/hosts && exec ") + KENELEC_TEST_LAUNCHER + " \"$1\" \"$2\"";
        kenelec::host::Process server;
        std::string error, listening, reach;
        ASSERT_TRUE(server.Start({"unshare", "-rm", "sh", "-c", script, hosts.string(), PLANT_TEST_SERVER, row.host},
                                 options, &error))
            << error;
        // The server prints its bound address first and its reach second.
        ASSERT_TRUE(server.NextOutputLine(&listening)) << row.host;
        ASSERT_TRUE(server.NextOutputLine(&reach)) << row.host;
        EXPECT_EQ(listening.rfind(std::string("listening on ") + row.bound, 0), 0u) << row.host << ": " << listening;
        EXPECT_EQ(reach, row.reach) << row.host;
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait().code, 0) << row.host;
    }
    // The temporary hosts file is removed after the last row.
    std::filesystem::remove(hosts);
}

TEST(ListenAddress, ParsesHostAndPort) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } rows[] = {
        {"127.0.0.1:1502", true, "127.0.0.1", 1502}, {"0.0.0.0:502", true, "0.0.0.0", 502},
        {"[::1]:1502", true, "::1", 1502},           {"localhost", true, "localhost", 1502},
        {"[::1]", true, "::1", 1502},                {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:15x", false, "", 0},
        {"::1:1502", false, "", 0},                  {":1502", false, "", 0},
        {"[::1", false, "", 0},                      {"", false, "", 0},
    };
    for (const auto& row : rows) {
        std::string host, error;
        uint16_t port = 0;
        ASSERT_EQ(ParseListenAddress(row.text, &host, &port, &error), row.ok) << row.text << ": " << error;
        if (!row.ok) continue;
        EXPECT_EQ(host, row.host) << row.text;
        EXPECT_EQ(port, row.port) << row.text;
    }
    EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
    EXPECT_TRUE(IsLoopbackHost("::1"));
    EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(IsLoopbackHost("192.0.2.5"));
}

}  // namespace
}  // namespace plant
