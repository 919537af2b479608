// The live view of a plant on a terminal, drawn with ncurses: a header line
// per channel (port, line, state, reads/s) and a row per point (its typed
// value scaled, with its unit; age, last result, failures by kind, latency).
#pragma once

#include <string>
#include <vector>

#include "host/moxhost/plant_session.h"
#include "host/plant/plant.h"

namespace moxhost {

// The screen's lines for a plant being polled, `width` columns at most.
std::vector<std::string> WatchLines(const PlantSession& session, size_t width);

// The terminal in ncurses' hands from construction to destruction.
class WatchScreen {
public:
    WatchScreen();
    ~WatchScreen();
    WatchScreen(const WatchScreen&) = delete;
    WatchScreen& operator=(const WatchScreen&) = delete;

    void Draw(const std::vector<std::string>& lines, bool repaint);
    size_t width() const;
    // The key pressed within `timeout_ms`, or -1.
    int Key(int timeout_ms);
    // Gives the terminal back (before the summary goes to it).
    void End();

private:
    bool ended_ = false;
};

}  // namespace moxhost
