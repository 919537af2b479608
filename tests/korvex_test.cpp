// The err stand-in: exact texts, bounded memory, visible cuts, threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/korvex/korvex_reports.h"

namespace {

class Korvex : public ::testing::Test {
protected:
    void SetUp() override {
        korvex_set_echo(0);
        korvex_clear_reports();
    }
    static std::string Take() {
        char text[KORVEX_REPORT_SIZE];
        return korvex_take_report(text, sizeof text, nullptr) >= 0 ? text : "<none>";
    }
};

TEST_F(Korvex, FormatsAndKeepsReportsInOrder) {
    // Two raises keep two reports, which are taken back oldest first.
    err(32, "MOX%s : Fail to open %s", "KENELEC", "COM3");
    err(7, "[ZIZER] Fail to send msg to PLC (rc=104)");
    EXPECT_EQ(korvex_report_count(), 2);
    char text[KORVEX_REPORT_SIZE];
    int32_t category = 0;
    // The return value is the text's length: "MOXKENELEC : Fail to open COM3" is 10 + 3 + 13 + 4 =
    // 30 characters.
    EXPECT_EQ(korvex_take_report(text, sizeof text, &category), 30);
    EXPECT_STREQ(text, "MOXKENELEC : Fail to open COM3");
    EXPECT_EQ(category, 32);
    EXPECT_EQ(Take(), "[ZIZER] Fail to send msg to PLC (rc=104)");
    EXPECT_EQ(Take(), "<none>");
}

TEST_F(Korvex, LongReportIsCutVisibly) {
    const std::string long_text(2000, 'x');
    err(32, "%s", long_text.c_str());
    char text[KORVEX_REPORT_SIZE];
    // The return value is the length before the cut, 2000. The kept text fills the buffer less its
    // terminator and ends with KORVEX_CUT_MARKER.
    EXPECT_EQ(korvex_take_report(text, sizeof text, nullptr), 2000) << "the full length is reported";
    const std::string kept = text;
    EXPECT_EQ(kept.size(), KORVEX_REPORT_SIZE - 1u);
    EXPECT_EQ(kept.substr(kept.size() - std::strlen(KORVEX_CUT_MARKER)), KORVEX_CUT_MARKER);
    // A small caller buffer gets a terminated prefix.
    err(32, "abcdef");
    char small[4];
    // The return value is still the full length, 6, while the 4-byte buffer receives three
    // characters and the terminator.
    EXPECT_EQ(korvex_take_report(small, sizeof small, nullptr), 6);
    EXPECT_STREQ(small, "abc");
}

TEST_F(Korvex, MemoryIsBoundedAndLossIsCounted) {
    const uint64_t dropped_before = korvex_dropped_reports();
    // Ten more reports than there are slots: the store stays at its slot count, the 10 oldest are
    // dropped and counted, and the oldest one kept is "report 10".
    for (int i = 0; i < KORVEX_REPORT_SLOTS + 10; ++i) err(32, "report %d", i);
    EXPECT_EQ(korvex_report_count(), KORVEX_REPORT_SLOTS);
    EXPECT_EQ(korvex_dropped_reports() - dropped_before, 10u);
    EXPECT_EQ(Take(), "report 10") << "the oldest give way";
}

TEST_F(Korvex, ThreadsRaiseAndTakeTheirOwnReports) {
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    std::vector<int> own(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread raises a report and then takes every report it owns. A count of kEach per
        // thread and an empty store after the joins show that each thread got exactly its own
        // reports and none was lost.
        threads.emplace_back([t, &own] {
            for (int i = 0; i < kEach; ++i) {
                err(32, "thread %d report %d", t, i);
                char text[KORVEX_REPORT_SIZE];
                while (korvex_take_own_report(text, sizeof text, nullptr) >= 0) {
                    if (std::string(text).rfind("thread " + std::to_string(t) + " ", 0) == 0) ++own[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(own[t], kEach) << "thread " << t;
    EXPECT_EQ(korvex_report_count(), 0);
}

// A host that shows reports while the request runs hears each one at once,
// on the thread that raised it, and still finds it kept.
TEST_F(Korvex, CallbackHearsEachReportOnItsThread) {
    struct Heard {
        std::vector<std::string> texts;
        std::thread::id thread;
    } heard;
    korvex_set_report_callback(
        [](void* context, int32_t category, const char* text) {
            auto* h = static_cast<Heard*>(context);
            h->texts.push_back(std::to_string(category) + " " + text);
            h->thread = std::this_thread::get_id();
        },
        &heard);
    // The report is raised on a separate thread so the thread id recorded by the callback can be
    // compared with the raiser's. The join makes the callback's writes visible here.
    std::thread raiser([] { err(32, "[ZIZER] Received ER from PLC (rc=%d)", 145); });
    const std::thread::id raiser_id = raiser.get_id();
    raiser.join();
    // With the callback removed, "after removal" is kept but not heard. The report heard earlier
    // is also still in the store, first in order.
    korvex_set_report_callback(nullptr, nullptr);
    err(32, "after removal");
    EXPECT_EQ(heard.texts, std::vector<std::string>{"32 [ZIZER] Received ER from PLC (rc=145)"});
    EXPECT_EQ(heard.thread, raiser_id);
    EXPECT_EQ(Take(), "[ZIZER] Received ER from PLC (rc=145)");
}

}  // namespace
