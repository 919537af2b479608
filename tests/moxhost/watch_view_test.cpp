// The live view's cells and layout, without a terminal: what a row says
// of a point's last good value, and what fits on a screen of a given size.
#include <gtest/gtest.h>

#include <curses.h>

#include <chrono>
#include <set>
#include <sstream>

#include "host/moxhost/output/watch_view.h"

namespace moxhost {
namespace {

using namespace std::chrono_literals;

plant::Point Temperature() {
    // Scale 0.1 turns the raw value 215 used below into "21.5 degC"; max_age_ms 3000 makes a good
    // read 3.1 s old stale.
    plant::Point point;
    point.name = "boiler_temperature";
    point.address.type = 'S';
    point.unit = "degC";
    point.scale = 0.1;
    point.interval_ms = 1000;
    point.max_age_ms = 3000;
    return point;
}

// A point read well `good_ago` before now (if ever), its last read ending as `last`.
PointStatus Status(std::optional<plant::Clock::duration> good_ago, ReadOutcome last, plant::Clock::time_point now,
                   std::string reports = "") {
    // The last read took 1500 microseconds; good is set only when good_ago is given, stamped now -
    // good_ago, so the shown age equals good_ago.
    PointStatus status;
    status.read = true;
    status.last = last;
    status.last_reports = std::move(reports);
    status.last_latency_us = 1500;
    if (good_ago) status.good = plant::ReadOutcome::Ok({215, 0, 0}, now - *good_ago);
    return status;
}

TEST(WatchCellsTest, ValueAndAgeAreOfTheLastGoodReadAndTheResultOfTheLastRead) {
    const plant::Clock::time_point now = plant::Clock::now();
    struct Case {
        const char* what;
        PointStatus status;
        const char* value;
        const char* age;
        const char* result;
        RowMark mark;
    };
    // Ages under a minute show tenths of a second (2.5s, 35.0s); longer ones show two units, the
    // second zero-padded: 150 s is 2m30s, 2h5min is 2h05m, 76 h is 3d04h. A failed or closed last
    // read keeps the last good value but marks the row failed.
    const Case cases[] = {
        {"never read", PointStatus{}, "-", "-", "waiting", RowMark::kPlain},
        {"read well", Status(2500ms, ReadOutcome::kOk, now), "21.5 degC", "2.5s", "ok", RowMark::kPlain},
        {"older than max_age_ms", Status(3100ms, ReadOutcome::kOk, now), "21.5 degC", "3.1s", "ok, stale",
         RowMark::kStale},
        {"failing for a while", Status(35s, ReadOutcome::kFailed, now, "5x no answer"), "21.5 degC", "35.0s",
         "failed (5x no answer)", RowMark::kFailed},
        {"never good", Status(std::nullopt, ReadOutcome::kFailed, now, "5x ER"), "-", "-", "failed (5x ER)",
         RowMark::kFailed},
        {"port gone", Status(150s, ReadOutcome::kClosed, now, "port closed"), "21.5 degC", "2m30s", "closed",
         RowMark::kFailed},
        {"hours", Status(2h + 5min, ReadOutcome::kFailed, now, "5x no answer"), "21.5 degC", "2h05m",
         "failed (5x no answer)", RowMark::kFailed},
        {"days", Status(24h * 3 + 4h, ReadOutcome::kFailed, now, "5x no answer"), "21.5 degC", "3d04h",
         "failed (5x no answer)", RowMark::kFailed},
    };
    for (const Case& c : cases) {
        const PointCells cells = CellsOf(Temperature(), c.status, now);
        EXPECT_EQ(cells.value, c.value) << c.what;
        EXPECT_EQ(cells.age, c.age) << c.what;
        EXPECT_EQ(cells.result, c.result) << c.what;
        EXPECT_EQ(cells.mark, c.mark) << c.what;
    }
}

PointCells Cells(const std::string& name, const std::string& value, RowMark mark = RowMark::kPlain) {
    // Age and latency are fixed; only failed rows get a failure result and a failures count.
    return {name, value, "0.3s", mark == RowMark::kFailed ? "failed (5x no answer)" : "ok", "12.5ms",
            mark == RowMark::kFailed ? "3 no answer" : "", mark};
}

// One channel of `count` points named p000, p001...
PlantView ManyPoints(size_t count, size_t failed_from = SIZE_MAX) {
    // With failed_from at SIZE_MAX no point fails; otherwise every point from index failed_from on
    // is marked failed. Point i has the value i*3.
    PlantView view;
    view.channels.push_back({{"A", "9600 7E1", "open", "3.3 reads/s", "10 ok, 0 failed"}, RowMark::kPlain, {}});
    for (size_t i = 0; i < count; ++i) {
        char name[8];
        // "%03zu" zero-pads to three digits; name holds "p199" and its terminator.
        std::snprintf(name, sizeof name, "p%03zu", i);
        view.channels[0].points.push_back(
            Cells(name, std::to_string(i * 3), i >= failed_from ? RowMark::kFailed : RowMark::kPlain));
    }
    return view;
}

std::vector<std::string> Texts(const std::vector<ScreenLine>& lines) {
    std::vector<std::string> texts;
    for (const ScreenLine& line : lines) texts.push_back(line.text);
    return texts;
}

bool Starts(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// 200 points at 80x24: 21 rows, a line for the other 180, and the keys
// reach every row, never past the ends.
TEST(WatchLayoutTest, RowsThatDoNotFitAreCountedAndScrolledTo) {
    // Rows 0 and 1 are the title and header, and rows 2 to 22 hold 21 rows: the channel and p000
    // to p019. The 201 rows less these 21 leave 180, of which p190 to p199 are the 10 failed ones.
    const PlantView view = ManyPoints(200, 190);
    WatchLayout layout;
    std::vector<std::string> screen = Texts(layout.LayOut(view, {}, 24, 80));
    ASSERT_EQ(screen.size(), 24u);
    EXPECT_TRUE(Starts(screen[2], "A  9600 7E1  open")) << screen[2];
    EXPECT_TRUE(Starts(screen[22], "  p019 ")) << screen[22];
    EXPECT_TRUE(Starts(screen[23], "-- 180 more below, 10 of them failed (arrows, PgUp/PgDn, Home/End) --"))
        << screen[23];

    // Each handled key returns true, and the layout is drawn again so its scroll position shows.
    const auto after = [&](int key) {
        EXPECT_TRUE(layout.Key(key));
        return Texts(layout.LayOut(view, {}, 24, 80));
    };
    screen = after(KEY_NPAGE);
    // PgDn moves a whole page of 21 rows: p020 to p040 are shown, 21 rows lie above, and 201 - 42
    // = 159 lie below.
    EXPECT_TRUE(Starts(screen[2], "  p020 ")) << screen[2];
    EXPECT_TRUE(Starts(screen[23], "-- 159 more below, 21 above,")) << screen[23];
    screen = after(KEY_DOWN);
    EXPECT_TRUE(Starts(screen[2], "  p021 ")) << screen[2];
    screen = after(KEY_UP);
    screen = after(KEY_PPAGE);
    EXPECT_TRUE(Starts(screen[2], "A  9600")) << screen[2];
    screen = after(KEY_UP);
    // Up at the top does not scroll past the first row.
    EXPECT_TRUE(Starts(screen[2], "A  9600")) << "not above the top: " << screen[2];
    screen = after(KEY_END);
    EXPECT_TRUE(Starts(screen[22], "  p199 ")) << screen[22];
    // At the end, the 180 rows above are all unfailed, since the ten failed ones are on screen, so
    // the line does not mention failures.
    EXPECT_EQ(screen[23], "-- 180 above (arrows, PgUp/PgDn, Home/End) --") << "the failed rows are all shown";
    screen = after(KEY_DOWN);
    EXPECT_TRUE(Starts(screen[22], "  p199 ")) << "not below the end: " << screen[22];
    screen = after(KEY_HOME);
    EXPECT_TRUE(Starts(screen[2], "A  9600")) << screen[2];
    EXPECT_FALSE(layout.Key('x'));

    // A taller screen shows them all, with no line about the rest.
    screen = Texts(layout.LayOut(view, {}, 203, 80));
    // 203 lines are the 2 heading lines plus all 201 rows, so nothing is left over.
    EXPECT_TRUE(Starts(screen.back(), "  p199 ")) << screen.back();
}

// At every width: no line wider, the header's columns whole (left out, never
// cut: the less wanted first), and each value's right edge under the
// header's "value".
TEST(WatchLayoutTest, ColumnsFitTheWidthWhole) {
    PlantView view = ManyPoints(0);
    view.channels[0].points = {Cells("boiler_temperature", "21.5 degC"), Cells("burner_hours", "100000 2 3"),
                               Cells("pump_starts", "-", RowMark::kFailed)};
    // Narrowing drops failures first, then latency and age, then result; point and value always
    // stay.
    const std::pair<size_t, std::set<std::string>> cases[] = {
        {132, {"point", "value", "age", "result", "latency", "failures"}},
        {80, {"point", "value", "age", "result", "latency"}},
        {60, {"point", "value", "result"}},
        {50, {"point", "value", "result"}},
        {40, {"point", "value"}},
        {20, {"point", "value"}},
    };
    for (const auto& [width, titles] : cases) {
        WatchLayout layout;
        const std::vector<std::string> screen = Texts(layout.LayOut(view, {}, 24, width));
        for (const std::string& line : screen) EXPECT_LE(line.size(), width) << width << ": " << line;
        // screen[1] is the header, screen[2] the channel row, and screen[3] and screen[4] the
        // first two points.
        const std::string& header = screen[1];
        std::istringstream words(header);
        std::set<std::string> shown;
        for (std::string word; words >> word;) shown.insert(word);
        EXPECT_EQ(shown, titles) << width << ": " << header;
        // Five is the length of "value", so value_end is the column just past the header's title;
        // adding the lengths of "21.5 degC" (9) and "100000 2 3" (10) checks that both values are
        // right-aligned to it.
        const size_t value_end = header.find("value") + 5;
        EXPECT_EQ(screen[3].find("21.5 degC") + 9, value_end) << width << ":\n" << header << "\n" << screen[3];
        EXPECT_EQ(screen[4].find("100000 2 3") + 10, value_end) << width << ":\n" << header << "\n" << screen[4];
    }
}

// A value too wide for a narrow screen is never cut into another number.
TEST(WatchLayoutTest, AValueThatDoesNotFitShowsAsHashes) {
    PlantView view = ManyPoints(0);
    view.channels[0].points = {Cells("flow_totals_of_the_north_line", "4562000 4562001 4562002")};
    WatchLayout layout;
    // At 16 columns the three-number value cannot fit, so it is shown as hashes and no digits are
    // shown.
    const std::vector<std::string> screen = Texts(layout.LayOut(view, {}, 10, 16));
    EXPECT_EQ(screen[3].find("456"), std::string::npos) << screen[3];
    EXPECT_NE(screen[3].find("#####"), std::string::npos) << screen[3];
}

// The log takes the rows the plant leaves, newest last and wrapped; a full
// plant leaves it a few, and the plant keeps its line about the rest.
TEST(WatchLayoutTest, TheLogShowsItsNewestLinesBelowThePlant) {
    HeldStandardError::Lines log;
    // Seven lines were held in all, of which only the two newest are given.
    log.total = 7;
    log.newest = {"moxhost: cannot open port 'B' (/dev/ttyUSB1): no such device; trying again in 1 s, then less often",
                  "moxhost: B: open again, at try 3"};
    WatchLayout layout;
    std::vector<std::string> screen = Texts(layout.LayOut(ManyPoints(2), log, 24, 60));
    // Nine lines: title, header, the channel and its two points, the log heading held to 60
    // columns, then the first log line wrapped into two, and the second log line.
    ASSERT_EQ(screen.size(), 9u) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[5], "-- log: 7 lines, the newest last; all written out when watch");
    EXPECT_EQ(screen[6], "moxhost: cannot open port 'B' (/dev/ttyUSB1): no such device");
    EXPECT_EQ(screen[7], "; trying again in 1 s, then less often");
    EXPECT_EQ(screen[8], "moxhost: B: open again, at try 3");

    screen = Texts(layout.LayOut(ManyPoints(200), log, 24, 60));
    ASSERT_EQ(screen.size(), 24u);
    EXPECT_TRUE(Starts(screen[19], "-- 184 more below")) << screen[19];
    EXPECT_TRUE(Starts(screen[20], "-- log: 7 lines")) << screen[20];
    EXPECT_EQ(screen[23], "moxhost: B: open again, at try 3");

    screen = Texts(layout.LayOut(ManyPoints(200), log, 4, 60));
    ASSERT_EQ(screen.size(), 4u);
    // At four lines, after the title, header and channel row only the "more below" line fits, so
    // no point is shown and the log is left out.
    EXPECT_TRUE(Starts(screen[3], "-- 200 more below")) << "no room for the log: " << screen[3];
}

}  // namespace
}  // namespace moxhost
