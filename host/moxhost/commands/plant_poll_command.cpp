// poll --plant: every channel of the plant polled on its own thread, the rows
// in poll's formats with the point's name beside its address.
#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/commands/plant_run.h"
#include "host/moxhost/commands/poll_setup.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/polling/plant_session.h"
#include "host/moxhost/polling/read_progress.h"

namespace moxhost {

int RunPlantPoll(const Driver& driver, const Invocation& invocation) {
    if (invocation.watch) return RunWatch(driver, invocation);
    PlantRun run(invocation);
    CheckedPlant checked;
    if (const int code = LoadCheckedPlant(driver, invocation.plant_file, &checked); code != kExitOk) return code;
    const PollChoice& choice = invocation.poll;
    PlantPollOptions options;
    options.style = PlantRowStyle(*checked.plant, StyleOf(choice, {}));
    options.rows = !choice.quiet;
    options.count = choice.count;
    PlantSession session(driver, invocation.plant_file, std::move(checked), options);
    const ReadProgress progress(!choice.quiet);
    QueuedOutput output(options.style);
    session.Open(choice.quiet);
    if (options.rows && !StandardOutput().Write(HeaderText(options.style))) session.RequestStop();
    session.Run();
    run.Started(session);
    session.WaitUntilDone();
    output.Finish();  // the rows before the summary
    return session.Finish();
}

}  // namespace moxhost
