// watch: the plant polled and shown live on a terminal, redrawn four times a
// second; q or Ctrl-C stops the pollers after their current reads, gives the
// terminal back and prints the summary. Without a terminal, poll's rows.
#include <unistd.h>

#include <cstdlib>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/output.h"
#include "host/moxhost/plant_commands.h"
#include "host/moxhost/plant_run.h"
#include "host/moxhost/plant_session.h"
#include "host/moxhost/poll_setup.h"
#include "host/moxhost/stop_requests.h"
#include "host/moxhost/watch_view.h"

namespace moxhost {
namespace {

constexpr int kRedrawMs = 250;
constexpr int kRepaintEvery = 4;  // frames: a whole repaint once a second

bool IsQuit(int key) { return key == 'q' || key == 'Q'; }

// Draws until every poller is done; a second stop ends moxhost at once.
void WatchUntilDone(PlantSession& session, WatchScreen& screen) {
    HandleSecondStopInMain(true);
    for (int frame = 0; !session.AllDone(); ++frame) {
        screen.Draw(WatchLines(session, screen.width()), frame % kRepaintEvery == 0);
        const int key = screen.Key(kRedrawMs);
        if (StopRequests() >= 2) {
            screen.End();
            session.EndNow();
        }
        if (StopRequests() >= 1 && !session.stopping()) session.TellStopping();
        if (IsQuit(key) || StopRequests() >= 1) session.RequestStop();
        session.ReloadIfAsked();
    }
    HandleSecondStopInMain(false);
}

}  // namespace

int RunWatch(const Driver& driver, const Invocation& invocation) {
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) {
        Tell("moxhost: watch: not on a terminal; writing rows instead");
        Invocation rows = invocation;
        rows.watch = false;
        return RunPlantPoll(driver, rows);
    }
    PlantRun run(invocation);
    CheckedPlant checked;
    if (const int code = LoadCheckedPlant(driver, invocation.plant_file, &checked); code != kExitOk) return code;
    PlantPollOptions options;
    options.rows = false;
    options.count = invocation.poll.count;
    PlantSession session(driver, invocation.plant_file, std::move(checked), options);
    session.Open(true);
    {
        WatchScreen screen;
        session.Run();
        run.Started(session);
        WatchUntilDone(session, screen);
    }
    return session.Finish();
}

}  // namespace moxhost
