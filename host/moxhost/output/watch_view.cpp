#include "host/moxhost/output/watch_view.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "host/moxhost/commands/line_settings.h"
#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/report_kinds.h"
#include "host/plant/point_value.h"
#include "host/plant/value_cache.h"

namespace moxhost {
namespace {

constexpr size_t kGap = 2;  // spaces before every column, the first included
constexpr size_t kAgeWidth = 6;
constexpr size_t kLatencyWidth = 8;
// Cells wider than these are cut: one long name must not push the values off the screen.
constexpr size_t kNameMost = 32;
constexpr size_t kValueMost = 24;
constexpr size_t kResultMost = 28;
constexpr size_t kLogRowsMost = 5;  // when the plant's rows fill the screen

// "12.3s" under 100 s, then minutes, hours and days: six characters at
// most under 100 days.
std::string AgeText(plant::Clock::duration age) {
    const double seconds = std::chrono::duration<double>(age).count();
    if (seconds < 100) return fmt::format("{:.1f}s", std::max(seconds, 0.0));
    const auto whole = static_cast<uint64_t>(seconds);
    if (whole < 3600) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
    if (whole < 86400) return fmt::format("{}h{:02}m", whole / 3600, whole / 60 % 60);
    return fmt::format("{}d{:02}h", whole / 86400, whole / 3600 % 24);
}

// Port, line, state, rate, reads and reopens: as many as fit, in that order.
std::vector<std::string> ChannelParts(const PlantChannelPoller& poller, double seconds) {
    const PortTotals totals = poller.totals();
    const LineSettings line = LineOf(poller.config());
    std::vector<std::string> parts = {
        poller.port(), fmt::format("{} {}", line.params.baud, LineShortForm(line)), LineStateName(poller.state()),
        fmt::format("{:.1f} reads/s", seconds > 0 ? static_cast<double>(totals.sent) / seconds : 0.0),
        fmt::format("{} ok, {} failed", totals.succeeded, totals.failed)};
    if (totals.reopens + totals.failed_reopens != 0) {
        parts.push_back(
            fmt::format("{} reopens ({} failed)", totals.reopens + totals.failed_reopens, totals.failed_reopens));
    }
    return parts;
}

std::string JoinWithin(const std::vector<std::string>& parts, size_t width) {
    std::string text = parts.empty() ? "" : parts.front();
    for (size_t i = 1; i < parts.size() && text.size() + kGap + parts[i].size() <= width; ++i) {
        text += "  " + parts[i];
    }
    return text.substr(0, width);
}

// The longest of `choices` (longest first) that fits, else the last cut.
std::string Longest(std::initializer_list<const char*> choices, size_t width) {
    for (const char* choice : choices) {
        if (std::char_traits<char>::length(choice) <= width) return choice;
    }
    return std::string(*(choices.end() - 1)).substr(0, width);
}

// A text cut to `width` ends in '~' so that it is not taken for whole. A
// number cut would read as another number: a value that does not fit
// shows as '#'s instead.
std::string Cut(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    if (width == 0) return "";
    return text.substr(0, width - 1) + "~";
}
std::string CutValue(const std::string& text, size_t width) {
    return text.size() <= width ? text : std::string(width, '#');
}

// `text` in pieces of at most `width` characters.
std::vector<std::string> Wrapped(const std::string& text, size_t width) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size() || pieces.empty(); at += width) pieces.push_back(text.substr(at, width));
    return pieces;
}

ScreenLine TitleLine(bool stopping, size_t width) {
    if (stopping) {
        return {Longest({"moxhost watch: stopping after the current reads (Ctrl-C again: at once)",
                         "stopping (Ctrl-C again: at once)", "stopping"},
                        width)};
    }
    return {Longest({"moxhost watch: q or Ctrl-C quits", "watch: q quits", "q quits"}, width)};
}

// What the rows before `top` and from `top + shown` on are: how many, and
// how many of them failed (the line stands out then).
ScreenLine MoreLine(const std::vector<ScreenLine>& rows, size_t top, size_t shown, size_t width) {
    const size_t below = rows.size() - top - shown;
    size_t failed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((i < top || i >= top + shown) && rows[i].mark == RowMark::kFailed) ++failed;
    }
    std::string more = "--";
    if (below != 0) more += fmt::format(" {} more below", below);
    if (top != 0) more += fmt::format("{} {} above", below != 0 ? "," : "", top);
    if (failed != 0) more += fmt::format(", {} of them failed", failed);
    more += " (arrows, PgUp/PgDn, Home/End) --";
    return {more.substr(0, width), failed != 0 ? RowMark::kFailed : RowMark::kPlain};
}

// The lines the log takes at the foot, its title included: what the plant
// leaves free, and a few more when the plant fills the screen; none when
// it would not leave the plant a line or would show no line of its own.
size_t LogSpace(size_t log_rows, size_t plant_rows, size_t free) {
    if (log_rows == 0 || free < 3) return 0;
    const size_t spare = free > plant_rows ? free - plant_rows : 0;
    const size_t space = std::min({log_rows + 1, std::max(spare, std::min(kLogRowsMost, free / 4) + 1), free - 1});
    return space < 2 ? 0 : space;
}

}  // namespace

PointCells CellsOf(const plant::Point& point, const PointStatus& status, plant::Clock::time_point now) {
    PointCells cells;
    cells.name = point.name;
    const bool ever_good = status.good.status == plant::ReadStatus::kOk;
    cells.value = ever_good ? plant::ValueOf(point, status.good.numbers).text : "-";
    cells.age = ever_good ? AgeText(now - status.good.read_at) : "-";
    if (!status.read) {
        cells.result = "waiting";
        return cells;
    }
    cells.latency = fmt::format("{:.1f}ms", static_cast<double>(status.last_latency_us) / 1000.0);
    cells.failures = FailureCountsText(status.failures);
    if (status.last == ReadOutcome::kFailed) {
        cells.result = fmt::format("failed ({})", status.last_reports);
        cells.mark = RowMark::kFailed;
    } else if (status.last == ReadOutcome::kClosed) {
        cells.result = OutcomeName(status.last);
        cells.mark = RowMark::kFailed;
    } else if (plant::Judge(status.good, now, std::chrono::milliseconds(point.max_age_ms)) ==
               plant::Freshness::kStale) {
        cells.result = "ok, stale";
        cells.mark = RowMark::kStale;
    } else {
        cells.result = "ok";
    }
    return cells;
}

PlantView TakeView(const PlantSession& session) {
    PlantView view;
    view.stopping = session.stopping();
    const double seconds = session.Seconds();
    const plant::Clock::time_point now = plant::Clock::now();
    for (const PlantSession::Poller& poller : session.pollers()) {
        PlantView::Channel channel;
        channel.parts = ChannelParts(*poller, seconds);
        channel.mark = poller->state() == LineState::kOpen ? RowMark::kPlain : RowMark::kFailed;
        const std::vector<PointStatus> statuses = poller->points();
        const auto configs = poller->point_configs();
        for (size_t i = 0; i < statuses.size() && i < configs.size(); ++i) {
            channel.points.push_back(CellsOf(configs[i], statuses[i], now));
        }
        view.channels.push_back(std::move(channel));
    }
    return view;
}

bool WatchLayout::Key(int key) {
    switch (key) {
        case KEY_UP: pending_ = Move::kUp; return true;
        case KEY_DOWN: pending_ = Move::kDown; return true;
        case KEY_PPAGE: pending_ = Move::kPageUp; return true;
        case KEY_NPAGE: pending_ = Move::kPageDown; return true;
        case KEY_HOME: pending_ = Move::kHome; return true;
        case KEY_END: pending_ = Move::kEnd; return true;
        default: return false;
    }
}

size_t WatchLayout::Top(size_t total, size_t page) {
    const size_t last = total > page ? total - page : 0;
    switch (pending_) {
        case Move::kNone: break;
        case Move::kUp: top_ = top_ > 0 ? top_ - 1 : 0; break;
        case Move::kDown: ++top_; break;
        case Move::kPageUp: top_ = top_ > page ? top_ - page : 0; break;
        case Move::kPageDown: top_ += page; break;
        case Move::kHome: top_ = 0; break;
        case Move::kEnd: top_ = last; break;
    }
    pending_ = Move::kNone;
    top_ = std::min(top_, last);
    return top_;
}

// Every column as wide as its widest cell (and never narrower than it has
// been, so that columns do not jump about); then, while the row is wider
// than the screen, latency and age are left out, the names cut to 8, the
// result left out, and names and values cut further, in that order.
// Failures take what is left once everything else fits.
WatchLayout::Columns WatchLayout::Fit(const PlantView& view, size_t width) {
    for (const PlantView::Channel& channel : view.channels) {
        for (const PointCells& cells : channel.points) {
            widest_.name = std::max(widest_.name, std::min(cells.name.size(), kNameMost));
            widest_.value = std::max(widest_.value, std::min(cells.value.size(), kValueMost));
            widest_.result = std::max(widest_.result, std::min(cells.result.size(), kResultMost));
        }
    }
    Columns columns = widest_;
    columns.age = kAgeWidth;
    columns.latency = kLatencyWidth;
    const auto used = [&columns] {
        size_t total = 0;
        for (size_t column : {columns.name, columns.value, columns.age, columns.result, columns.latency}) {
            if (column != 0) total += kGap + column;
        }
        return total;
    };
    const auto shrink = [&](size_t& column, size_t least) {
        const size_t over = used() > width ? used() - width : 0;
        column = std::max(std::min(column, least), column > over ? column - over : 0);
    };
    if (used() > width) columns.latency = 0;
    if (used() > width) columns.age = 0;
    if (used() > width) shrink(columns.name, 8);
    if (used() > width) columns.result = 0;
    if (used() > width) shrink(columns.name, 4);
    if (used() > width) shrink(columns.value, 5);
    if (used() > width) shrink(columns.name, 1);
    const size_t rest = width > used() + kGap ? width - used() - kGap : 0;
    const bool all_others = columns.latency != 0;
    columns.failures = all_others && rest >= std::char_traits<char>::length("failures") ? rest : 0;
    return columns;
}

std::string WatchLayout::Row(const Columns& columns, const PointCells& cells) {
    std::string row = fmt::format("  {:<{}}  {:>{}}", Cut(cells.name, columns.name), columns.name,
                                  CutValue(cells.value, columns.value), columns.value);
    if (columns.age != 0) row += fmt::format("  {:>{}}", cells.age, columns.age);
    if (columns.result != 0) row += fmt::format("  {:<{}}", Cut(cells.result, columns.result), columns.result);
    if (columns.latency != 0) row += fmt::format("  {:>{}}", cells.latency, columns.latency);
    if (columns.failures != 0) row += "  " + Cut(cells.failures, columns.failures);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
}

std::vector<ScreenLine> WatchLayout::LayOut(const PlantView& view, const HeldStandardError::Lines& log, size_t height,
                                            size_t width) {
    std::vector<ScreenLine> lines;
    if (height == 0 || width == 0) return lines;
    lines.push_back(TitleLine(view.stopping, width));
    if (height == 1) return lines;
    const Columns columns = Fit(view, width);
    lines.push_back({Row(columns, {"point", "value", "age", "result", "latency", "failures", RowMark::kPlain})});
    std::vector<ScreenLine> rows;
    for (const PlantView::Channel& channel : view.channels) {
        rows.push_back({JoinWithin(channel.parts, width), channel.mark});
        for (const PointCells& cells : channel.points) rows.push_back({Row(columns, cells), cells.mark});
    }
    std::vector<std::string> log_rows;
    for (const std::string& line : log.newest) {
        for (std::string& piece : Wrapped(line, width)) log_rows.push_back(std::move(piece));
    }
    const size_t free = height - lines.size();
    const size_t log_space = LogSpace(log_rows.size(), rows.size(), free);
    Page(rows, free - log_space, width, &lines);
    if (log_space != 0) {
        lines.push_back({fmt::format("-- log: {} line{}, the newest last; all written out when watch ends --",
                                     log.total, log.total == 1 ? "" : "s")
                             .substr(0, width)});
        for (size_t i = log_rows.size() - (log_space - 1); i < log_rows.size(); ++i) lines.push_back({log_rows[i]});
    }
    return lines;
}

// The plant's rows on `page` lines from the scroll position; when they do
// not all fit, the last line says what is above and below.
void WatchLayout::Page(const std::vector<ScreenLine>& rows, size_t page, size_t width,
                       std::vector<ScreenLine>* lines) {
    if (page == 0) return;
    const size_t shown = rows.size() <= page ? rows.size() : page - 1;
    const size_t top = Top(rows.size(), shown);
    lines->insert(lines->end(), rows.begin() + static_cast<std::ptrdiff_t>(top),
                  rows.begin() + static_cast<std::ptrdiff_t>(top + shown));
    if (shown < rows.size()) lines->push_back(MoreLine(rows, top, shown, width));
}

bool WatchScreen::Start() {
    // newterm, unlike initscr, says when it cannot take the terminal instead of exiting.
    if (newterm(nullptr, stdout, stdin) == nullptr) return false;
    started_ = true;
    cbreak();  // keys at once; Ctrl-C still a signal
    noecho();
    curs_set(0);
    keypad(stdscr, TRUE);
    colours_ = has_colors();
    if (colours_) {
        start_color();
        const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
        init_pair(1, COLOR_RED, background);
        init_pair(2, COLOR_YELLOW, background);
    }
    return true;
}

WatchScreen::~WatchScreen() { End(); }

void WatchScreen::End() {
    if (!started_) return;
    started_ = false;
    endwin();
}

size_t WatchScreen::height() const { return static_cast<size_t>(std::max(LINES, 0)); }
size_t WatchScreen::width() const { return static_cast<size_t>(std::max(COLS, 0)); }

// Red and yellow where the terminal has colours; reverse and bold otherwise.
int WatchScreen::Attributes(RowMark mark) const {
    switch (mark) {
        case RowMark::kPlain: return A_NORMAL;
        case RowMark::kFailed: return static_cast<int>(colours_ ? COLOR_PAIR(1) : A_REVERSE);
        case RowMark::kStale: return static_cast<int>(colours_ ? COLOR_PAIR(2) : A_BOLD);
    }
    return A_NORMAL;
}

// The resize signal is blocked in every thread: the size is read here, and
// ncurses told of a change, before each frame.
void WatchScreen::FollowTheTerminalsSize() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
    if (size.ws_row != LINES || size.ws_col != COLS) resizeterm(size.ws_row, size.ws_col);
}

void WatchScreen::Draw(const std::vector<ScreenLine>& lines) {
    erase();
    for (size_t row = 0; row < lines.size() && row < height(); ++row) {
        attrset(Attributes(lines[row].mark));
        mvaddnstr(static_cast<int>(row), 0, lines[row].text.c_str(), COLS);
    }
    attrset(A_NORMAL);
    refresh();
}

int WatchScreen::Key(int timeout_ms) {
    timeout(timeout_ms);
    const int key = getch();
    return key == ERR ? -1 : key;
}

}  // namespace moxhost
