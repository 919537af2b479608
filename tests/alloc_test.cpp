// The driver allocates nothing on the heap while it serves a request: every
// buffer lives in the call that uses it.
#include <gtest/gtest.h>

#include <memory>
#include <cstdlib>
#include <cstring>

#include "host/korvex/korvex_reports.h"
#include "host/support/driver_library.h"
#include "host/support/port_directory.h"
#include "kenelec/mox.h"
#include "sim/sim_thread.h"
#include "tests/support/alloc_counter.h"

namespace {

TEST(DriverHeap, CounterSeesAllocations) {
    if (!alloc_counter::Available()) GTEST_SKIP() << "the sanitizer runtime owns malloc";
    // Through a library call, as the driver's would be, so the compiler
    // cannot fold the allocation away.
    alloc_counter::Start();
    char* copy = strdup("copy");
    const uint64_t seen = alloc_counter::Stop();
    std::free(copy);
    EXPECT_EQ(seen, 1u);
}

TEST(DriverHeap, NoAllocationPerRequest) {
    if (!alloc_counter::Available()) GTEST_SKIP() << "the sanitizer runtime owns malloc";
    kenelec::host::DriverLibrary library;
    std::string error;
    ASSERT_TRUE(library.Load(KENELEC_DRIVER_PATH, &error)) << error;
    auto moxmain = [&library](MoxRequest* request) { return library.Call(request); };
    korvex_set_echo(0);

    moxsim::SimConfig config;
    ASSERT_TRUE(moxsim::ParseSimConfig(R"({"faults": [{"kind": "er", "every": 3}]})", &config, &error));
    kenelec::host::PortDirectory ports;
    ASSERT_TRUE(ports.Create("kenelec-alloc", &error)) << error;
    auto sim = std::make_unique<moxsim::SimulatorThread>(std::move(config));
    ASSERT_TRUE(sim->Start(ports.path() + "/PLC", &error)) << error;

    ChannelRecord record{};
    OpenBlock open{"PLC", 1, 50, {9600, 7, 0, 2}};
    ChangeBlock change{"PLC", {19200, 8, 0, 0}};
    AddressBlock address{"1230", 0, 5, 3, 0, 0, 0, 0, 0};
    DriverInfo info{};
    ReadResult words{};
    ReadBlock read_d{{}, MOX_TYPE_D, 1230, {}, &words};
    ReadBlock read_c{{}, MOX_TYPE_C, 5, {}, &words};
    auto call = [&](int32_t opcode, void* params) {
        MoxRequest request{&record, opcode, 0, 0, params};
        return moxmain(&request);
    };
    // Warm up once outside the count: lazy binding and the C library's own
    // first-use buffers are not the driver's.
    ASSERT_EQ(call(MOX_OP_OPEN, &open), MOX_DONE);
    call(MOX_OP_READ_ANY, &read_d);
    call(MOX_OP_CLOSE, nullptr);
    korvex_clear_reports();

    alloc_counter::Start();
    const ResultCode opened = call(MOX_OP_OPEN, &open);
    for (int i = 0; i < 20; ++i) {
        call(MOX_OP_READ_ANY, &read_d);  // every third answer is ER: reports too
        call(MOX_OP_READ_SC, &read_c);
        call(MOX_OP_PARSE_WORD, &address);
        call(MOX_OP_PARSE_BIT, &address);
        call(MOX_OP_DESCRIBE, &info);
        call(MOX_OP_FLUSH, nullptr);
    }
    const ResultCode changed = call(MOX_OP_CHANGE, &change);
    const ResultCode reopened = call(MOX_OP_REOPEN, nullptr);
    const ResultCode closed = call(MOX_OP_CLOSE, nullptr);
    const uint64_t allocations = alloc_counter::Stop();

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(opened, MOX_DONE);
    EXPECT_EQ(changed, MOX_DONE);
    EXPECT_EQ(reopened, MOX_FAILED) << "the port is held by the channel itself";
    EXPECT_EQ(closed, MOX_DONE);
    EXPECT_GT(korvex_total_reports(), 0u);
    sim.reset();  // removes the link before the directory goes
}

}  // namespace
