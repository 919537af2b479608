// watch: the plant polled and shown live on a terminal, redrawn four times a
// second and at once on a key; the arrow, page, Home and End keys scroll; q
// or Ctrl-C stops the pollers after their current reads, gives the terminal
// back, writes out the log held meanwhile and prints the summary. Where no
// screen can be drawn, poll's rows, after saying why.
#include <string>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/commands/plant_run.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/event_log.h"
#include "host/moxhost/output/watch_view.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/moxhost/platform/terminal.h"
#include "host/moxhost/polling/plant_session.h"
#include "host/moxhost/polling/wait_for_pollers.h"

namespace moxhost {
namespace {

constexpr int kRedrawMs = 250;

bool IsQuit(int key) { return key == 'q' || key == 'Q'; }

int RowsInstead(const Driver& driver, const Invocation& invocation, const std::string& why) {
    Tell("moxhost: watch: " + why + "; writing rows instead");
    Invocation rows = invocation;
    rows.watch = false;
    return RunPlantPoll(driver, rows);
}

// The screen, with standard error held for it from before the screen
// starts until after it ends, so that the log shows inside it.
class LiveView {
public:
    bool Start() { return screen_.Start(); }

    void Draw(const PlantSession& session) {
        screen_.FollowTheTerminalsSize();
        // Laid out from copies: no lock is held while ncurses draws.
        const PlantView view = TakeView(session);
        const HeldStandardError::Lines log = log_.Newest(screen_.height());
        screen_.Draw(layout_.LayOut(view, log, screen_.height(), screen_.width()));
    }
    // The key pressed within the frame's time; a scrolling key is taken here.
    int Key() {
        const int key = screen_.Key(kRedrawMs);
        layout_.Key(key);
        return key;
    }
    void End() {
        screen_.End();
        log_.Release();
    }

private:
    HeldStandardError log_;  // before the screen: released after it ends
    WatchScreen screen_;
    WatchLayout layout_;
};

// Draws until every poller is done; a second stop ends moxhost at once.
void WatchUntilDone(PlantSession& session, LiveView& view) {
    bool hung_up = false;
    session.WaitUntilDone([&] {
        if (hung_up) return PollerWait::WaitForNews();
        if (TerminalHungUp()) {
            // No one to draw for, or to press q: the reads under way end, then the summary.
            Log(Severity::kNotice, "moxhost: watch: the terminal hung up; stopping after the current reads");
            hung_up = true;
            return true;
        }
        view.Draw(session);
        const bool quit = IsQuit(view.Key());
        if (StopRequests() >= 2) view.End();
        return quit;
    });
}

}  // namespace

int RunWatch(const Driver& driver, const Invocation& invocation) {
    if (const std::string why = WhyNoScreen(); !why.empty()) return RowsInstead(driver, invocation, why);
    PlantRun run(invocation);
    CheckedPlant checked;
    if (const int code = LoadCheckedPlant(driver, invocation.plant_file, &checked); code != kExitOk) return code;
    PlantPollOptions options;
    options.rows = false;
    options.count = invocation.poll.count;
    PlantSession session(driver, invocation.plant_file, std::move(checked), options);
    {
        LiveView view;
        if (!view.Start()) {
            view.End();
            return RowsInstead(driver, invocation, "ncurses cannot draw on this terminal");
        }
        HandleSecondStopInMain(true);  // from here, never an exit with the screen drawn
        session.Open(true);  // a port that does not open is told inside the view
        session.Run();
        run.Started(session);
        WatchUntilDone(session, view);
    }
    return session.Finish();
}

}  // namespace moxhost
