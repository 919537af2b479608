// The live view of a plant on a terminal: a title, the column header, a line
// per channel (port, line, state, reads/s) and a row per point (its last
// good value scaled, with its unit; that value's age, the last read's
// result, failures by kind, latency), scrolled when they do not fit, and
// the newest lines of the log at the bottom. Failed and stale rows stand
// out. Laid out as plain lines (testable), drawn with ncurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/moxhost/platform/terminal.h"
#include "host/moxhost/polling/plant_poller.h"
#include "host/moxhost/polling/plant_session.h"
#include "host/plant/plant.h"

namespace moxhost {

enum class RowMark : uint8_t { kPlain, kFailed, kStale };

// A point's row, every cell from one snapshot of its status.
struct PointCells {
    std::string name, value, age, result, latency, failures;
    RowMark mark = RowMark::kPlain;
};
PointCells CellsOf(const plant::Point& point, const PointStatus& status, plant::Clock::time_point now);

// The plant as the view shows it at one moment.
struct PlantView {
    struct Channel {
        std::vector<std::string> parts;  // port, line, state, reads/s, reads, reopens
        RowMark mark = RowMark::kPlain;  // failed while the line is not open
        std::vector<PointCells> points;
    };
    std::vector<Channel> channels;
    bool stopping = false;
};
// Copies what it needs and holds no lock afterwards: the pollers never wait for the drawing.
PlantView TakeView(const PlantSession& session);

struct ScreenLine {
    std::string text;
    RowMark mark = RowMark::kPlain;
};

// What the view keeps from one frame to the next: the scroll position,
// moved by the arrow, page, Home and End keys, and the widest cells seen,
// so that columns stay put.
class WatchLayout {
public:
    // False when `key` does not scroll.
    bool Key(int key);

    // What goes on a screen of `height` lines and `width` columns, each
    // line within the width: title, column header, the plant's rows from
    // the scroll position (the last one saying how many are not shown when
    // they do not all fit), then the newest lines of the log, wrapped.
    std::vector<ScreenLine> LayOut(const PlantView& view, const HeldStandardError::Lines& log, size_t height,
                                   size_t width);

private:
    struct Columns {
        size_t name = 5, value = 5, age = 0, result = 6, latency = 0, failures = 0;  // 0: left out
    };
    enum class Move { kNone, kUp, kDown, kPageUp, kPageDown, kHome, kEnd };

    Columns Fit(const PlantView& view, size_t width);
    static std::string Row(const Columns& columns, const PointCells& cells);
    void Page(const std::vector<ScreenLine>& rows, size_t page, size_t width, std::vector<ScreenLine>* lines);
    // The first of `total` rows shown when `page` of them fit.
    size_t Top(size_t total, size_t page);

    Columns widest_;
    Move pending_ = Move::kNone;
    size_t top_ = 0;
};

// The terminal in ncurses' hands from construction to End().
class WatchScreen {
public:
    WatchScreen() = default;
    ~WatchScreen();
    WatchScreen(const WatchScreen&) = delete;
    WatchScreen& operator=(const WatchScreen&) = delete;

    // False when ncurses cannot take the terminal after all.
    bool Start();

    // Before laying out a frame: a resize is not signalled.
    void FollowTheTerminalsSize();
    void Draw(const std::vector<ScreenLine>& lines);
    size_t height() const;
    size_t width() const;
    // The key pressed within `timeout_ms`, or -1.
    int Key(int timeout_ms);
    // Gives the terminal back (before the summary goes to it).
    void End();

private:
    int Attributes(RowMark mark) const;

    bool started_ = false;
    bool colours_ = false;
};

}  // namespace moxhost
