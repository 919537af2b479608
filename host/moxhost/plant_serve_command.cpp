// serve: the plant polled into the value cache, one thread per channel, and
// the cache served over Modbus TCP. A Modbus read never waits for a serial
// line; a line that is down only makes its own points answer 0x0B.
#include <thread>

#include <fmt/core.h>

#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/output.h"
#include "host/moxhost/plant_commands.h"
#include "host/moxhost/plant_session.h"
#include "host/plant/listen_address.h"
#include "host/plant/modbus_gateway.h"
#include "host/plant/register_map.h"

namespace moxhost {
namespace {

bool GatewayOptionsOf(const std::string& listen, plant::GatewayOptions* options) {
    std::string error;
    if (!plant::ParseListenAddress(listen, &options->host, &options->port, &error)) {
        Tell("moxhost: --listen " + listen + ": " + error);
        return false;
    }
    return true;
}

std::string HostPort(const std::string& host, uint16_t port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

void TellGatewayStats(const plant::GatewayStats& stats) {
    Tell(fmt::format("--- Modbus TCP gateway ---\n{} clients, {} refused over the limit, {} dropped for a bad frame; "
                     "{} requests answered, {} with an exception",
                     stats.accepted, stats.refused, stats.dropped, stats.requests, stats.exceptions));
}

}  // namespace

int PrintRegisterMap(const Invocation& invocation) {
    plant::Plant plant;
    if (const int code = LoadPlant(invocation.plant_file, &plant); code != kExitOk) return code;
    return StandardOutput().Write(plant::FormatRegisterMap(plant)) ? kExitOk : kExitOutputFailed;
}

int RunServe(const Driver& driver, const Invocation& invocation) {
    plant::Plant plant;
    if (const int code = LoadPlant(invocation.plant_file, &plant); code != kExitOk) return code;
    plant::GatewayOptions gateway_options;
    if (!GatewayOptionsOf(invocation.listen, &gateway_options)) return kExitUsage;
    // Clients wait a little longer when the machine is busy; a serial read does not.
    gateway_options.below_pollers = true;
    PlantPollOptions options;
    options.rows = false;
    PlantSession session(driver, plant, options);
    const plant::RegisterMap map(plant);
    plant::Gateway gateway(plant, map, session.cache(), gateway_options);
    std::string error;
    if (!gateway.Listen(&error)) {
        Tell(fmt::format("moxhost: cannot listen on {}: {}", invocation.listen, error));
        return kExitUsage;
    }
    if (!session.Open(invocation.poll.quiet)) return kExitUsage;
    Tell("moxhost: listening on " + HostPort(gateway_options.host, gateway.port()));
    if (!plant::IsLoopbackHost(gateway_options.host)) {
        Tell("moxhost: the gateway is reachable from other machines; it answers reads only, to anyone who asks");
    }
    session.Run();
    std::thread server([&gateway] { gateway.Serve(); });
    session.WaitUntilDone();
    gateway.RequestStop();
    server.join();
    const int code = session.Finish();
    TellGatewayStats(gateway.stats());
    // A gateway runs until it is told to stop; failed reads on the way are
    // in the summary and were answered 0x0B, not an error of the run.
    return code == kExitReadFailed ? kExitOk : code;
}

}  // namespace moxhost
