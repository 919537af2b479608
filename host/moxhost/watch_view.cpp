/*
 * Builds the text of the watch screen and draws it with ncurses. WatchLines takes one clock
 * reading and produces a header, a column title, and then for each poller a channel line followed
 * by its point rows, each cut to the width. WatchScreen puts those lines on the terminal and reads
 * keys with a time-out. End gives the terminal back before anything else writes to it.
 */
#include "host/moxhost/watch_view.h"

#include <curses.h>

#include <algorithm>

#include <fmt/core.h>

#include "host/moxhost/line_settings.h"
#include "host/plant/point_value.h"
#include "host/plant/value_cache.h"

namespace moxhost {
namespace {

// Shared by PointLine and the column title in WatchLines, so the headings line up over the values.
constexpr int kNameWidth = 22;
constexpr int kValueWidth = 22;

std::string ValueText(const plant::Point& point, const plant::ReadOutcome& outcome) {
    // A value is shown only for a successful read; every other status prints a dash.
    if (outcome.status != plant::ReadStatus::kOk) return "-";
    return plant::ValueOf(point, outcome.numbers).text;
}

std::string AgeText(const plant::ReadOutcome& outcome, plant::Clock::time_point now) {
    if (outcome.status == plant::ReadStatus::kNeverRead) return "-";
    const double seconds = std::chrono::duration<double>(now - outcome.read_at).count();
    // Uses one decimal below 100 seconds and whole seconds from then on: 12.34 prints as 12.3s and
    // 154.2 as 154s.
    return seconds < 100 ? fmt::format("{:.1f}s", seconds) : fmt::format("{:.0f}s", seconds);
}

std::string ResultText(const PointStatus& status, const plant::ReadOutcome& outcome, const plant::Point& point,
                       plant::Clock::time_point now) {
    if (!status.read) return "waiting";
    // A failed last read shows its outcome name with its reports count, and freshness is never
    // checked for it.
    if (status.last != ReadOutcome::kOk) return fmt::format("{} ({})", OutcomeName(status.last), status.last_reports);
    const auto max_age = std::chrono::milliseconds(point.max_age_ms);
    return plant::Judge(outcome, now, max_age) == plant::Freshness::kStale ? "ok, stale" : "ok";
}

std::string LatencyText(const PointStatus& status) {
    if (!status.read) return "";
    // Converts microseconds to milliseconds with one decimal: 1500 prints as 1.5ms.
    return fmt::format("{:.1f}ms", status.last_latency_us / 1000.0);
}

std::string ChannelLine(const PlantChannelPoller& poller, double seconds) {
    const PortTotals totals = poller.totals();
    const LineSettings line = LineOf(poller.config());
    // Requests sent per second over the session so far; zero elapsed seconds gives 0 instead of a
    // division by zero.
    const double rate = seconds > 0 ? totals.sent / seconds : 0.0;
    std::string text = fmt::format("{}  {} {}  {}  {:.1f} reads/s  {} ok, {} failed", poller.port(),
                                   line.params.baud, LineShortForm(line), LineStateName(poller.state()), rate,
                                   totals.succeeded, totals.failed);
    // The reopen figure appears only after a first attempt, and it counts failed attempts as well
    // as successful ones.
    if (totals.reopens + totals.failed_reopens != 0) {
        text += fmt::format(", {} reopens ({} failed)", totals.reopens + totals.failed_reopens, totals.failed_reopens);
    }
    return text;
}

std::string PointLine(const plant::Point& point, const PointStatus& status, const plant::ReadOutcome& outcome,
                      plant::Clock::time_point now) {
    return fmt::format("  {:<{}} {:>{}} {:>6}  {:<24} {:>8}  {}", point.name, kNameWidth,
                       ValueText(point, outcome), kValueWidth, AgeText(outcome, now),
                       ResultText(status, outcome, point, now), LatencyText(status),
                       FailureCountsText(status.failures));
}

}  // namespace

std::vector<std::string> WatchLines(const PlantSession& session, size_t width) {
    const plant::Clock::time_point now = plant::Clock::now();
    std::vector<std::string> lines;
    // Once the session is stopping, the header tells the person that a second Ctrl-C ends moxhost
    // at once.
    lines.push_back(session.stopping() ? "moxhost watch: stopping after the current reads (Ctrl-C again: at once)"
                                       : "moxhost watch: q or Ctrl-C quits");
    lines.push_back(fmt::format("  {:<{}} {:>{}} {:>6}  {:<24} {:>8}  {}", "point", kNameWidth, "value", kValueWidth,
                                "age", "last read", "latency", "failures"));
    for (const auto& poller : session.pollers()) {
        lines.push_back(ChannelLine(*poller, session.Seconds()));
        const std::vector<PointStatus> statuses = poller->points();
        const auto points = poller->point_configs();
        // Statuses, point configs and cache entries are matched by position, so all three must
        // list the points in the same order.
        for (size_t i = 0; i < statuses.size(); ++i) {
            const plant::ReadOutcome outcome = poller->cache()->Load(static_cast<plant::PointId>(i));
            lines.push_back(PointLine(points[i], statuses[i], outcome, now));
        }
    }
    for (std::string& line : lines) {
        if (line.size() > width) line.resize(width);
    }
    return lines;
}

WatchScreen::WatchScreen() {
    initscr();
    cbreak();  // keys at once; Ctrl-C still a signal
    noecho();
    curs_set(0);
    keypad(stdscr, TRUE);
}

WatchScreen::~WatchScreen() { End(); }

void WatchScreen::End() {
    // Running this twice is harmless: after an explicit End, the destructor's call returns early,
    // so endwin runs once.
    if (ended_) return;
    ended_ = true;
    endwin();
}

// The width is never below 20 columns, even on a very narrow terminal.
size_t WatchScreen::width() const { return static_cast<size_t>(std::max(COLS, 20)); }

// Redrawn whole now and then: a message from a reopen may have been
// written over the screen behind ncurses' back.
void WatchScreen::Draw(const std::vector<std::string>& lines, bool repaint) {
    erase();
    // Rows past the screen height are dropped, and mvaddnstr cuts each remaining row to COLS.
    for (size_t row = 0; row < lines.size() && static_cast<int>(row) < LINES; ++row) {
        mvaddnstr(static_cast<int>(row), 0, lines[row].c_str(), COLS);
    }
    // clearok on curscr makes the next refresh redraw every cell instead of only the cells that
    // changed.
    if (repaint) clearok(curscr, TRUE);
    refresh();
}

int WatchScreen::Key(int timeout_ms) {
    timeout(timeout_ms);
    const int key = getch();
    // getch returns ERR when the time-out passes with no key pressed, and that becomes -1 here.
    return key == ERR ? -1 : key;
}

}  // namespace moxhost
