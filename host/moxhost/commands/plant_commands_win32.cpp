// The plant commands need the plant libraries, which are built for Linux only.
#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/output/diagnostics.h"

namespace moxhost {
namespace {

int NotHere() {
    Tell("moxhost: plant files (poll --plant, watch, serve, publish, check --plant) are not available in this build");
    return kExitUsage;
}

}  // namespace

int RunPlantPoll(const Driver&, const Invocation&) { return NotHere(); }
int RunWatch(const Driver&, const Invocation&) { return NotHere(); }
int RunServe(const Driver&, const Invocation&) { return NotHere(); }
int RunPublish(const Driver&, const Invocation&) { return NotHere(); }
int PrintRegisterMap(const Invocation&) { return NotHere(); }
int RunCheckPlant(const Driver&, const Invocation&) { return NotHere(); }

}  // namespace moxhost
