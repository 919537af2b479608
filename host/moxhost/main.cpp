// moxhost: loads the driver as the supervisory host does and drives it from
// the command line.
#include <exception>
#include <string>

#include "host/korvex/korvex_reports.h"
#include "host/moxhost/commands/cli.h"
#include "host/moxhost/commands/commands.h"
#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/commands/poll_setup.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/frame_trace.h"
#include "host/moxhost/platform/port_links.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/support/driver_library.h"
#include "host/support/text/tool_version.h"

namespace moxhost {
namespace {

int Dispatch(const Driver& driver, const Invocation& invocation, const std::string& driver_path) {
    switch (invocation.command) {
        case CommandName::kVersion: return PrintVersion(driver, driver_path);
        case CommandName::kDescribe: return Describe(driver, invocation.raw);
        case CommandName::kCheck:
            return invocation.plant_file.empty() ? Check(driver, invocation.addresses, invocation.bit)
                                                 : RunCheckPlant(driver, invocation);
        case CommandName::kRead: return ReadOnce(driver, invocation);
        case CommandName::kPoll:
            return invocation.plant_file.empty() ? RunPollCommand(driver, invocation)
                                                 : RunPlantPoll(driver, invocation);
        case CommandName::kWatch: return RunWatch(driver, invocation);
        case CommandName::kServe: return RunServe(driver, invocation);
        case CommandName::kPublish: return RunPublish(driver, invocation);
    }
    return kExitInternal;
}

// A plant run may read its file again while its pollers run, and a new
// port may need a link (port_links.h): the driver's port directory is
// settled now, before any thread starts.
bool OpensPlantPorts(const Invocation& invocation) {
    switch (invocation.command) {
        case CommandName::kPoll: return !invocation.plant_file.empty();
        case CommandName::kWatch:
        case CommandName::kServe:
        case CommandName::kPublish: return true;
        default: return false;
    }
}

int Main(int argc, char** argv) {
    Invocation invocation;
    if (const auto done = ParseCommandLine(argc, argv, &invocation)) return *done;
    // The map needs neither the driver nor a port.
    if (invocation.command == CommandName::kServe && invocation.print_map) return PrintRegisterMap(invocation);
    std::string error;
    // Started before the driver opens a port, stopped after the last closed.
    FrameTrace trace;
    if (invocation.trace && !trace.Start(invocation.trace_path, invocation.poll.local_time, &error)) {
        Tell("moxhost: --trace: " + error);
        return kExitUsage;
    }
    kenelec::host::DriverLibrary library;
    if (!library.Load(invocation.driver_path, &error)) {
        if (invocation.command == CommandName::kVersion) Tell(kenelec::host::ToolVersion("moxhost"));
        Tell("moxhost: cannot load the driver: " + error);
        return kExitNoDriver;
    }
    if (OpensPlantPorts(invocation) && !PreparePortLinks({}, true, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    korvex_set_echo(0);  // moxhost shows reports in their own places
    const Driver driver(library);
    return Dispatch(driver, invocation, library.path());
}

}  // namespace
}  // namespace moxhost

int main(int argc, char** argv) {
    // First of all: a Ctrl-C during start-up must not kill moxhost half-way.
    moxhost::InstallStopHandlers();
    try {
        return moxhost::Main(argc, argv);
    } catch (const std::exception& error) {
        moxhost::Tell(std::string("moxhost: internal error: ") + error.what());
    } catch (...) {
        moxhost::Tell("moxhost: internal error");
    }
    return moxhost::kExitInternal;
}
