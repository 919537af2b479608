// serve: the plant polled into the value cache, one thread per channel, and
// the cache served over Modbus TCP. A Modbus read never waits for a serial
// line; a line that is down only makes its own points answer 0x0B. SIGHUP
// reloads the plant file and swaps the new register map in whole. publish:
// the same polling, published to the file's MQTT broker instead.
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/commands/plant_run.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/event_log.h"
#include "host/moxhost/output/metrics_server.h"
#include "host/moxhost/output/mqtt_publishing.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/polling/plant_session.h"
#include "host/plant/listen_address.h"
#include "host/plant/modbus_gateway.h"
#include "host/plant/register_map.h"

namespace moxhost {
namespace {

struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// Prometheus's usual port for an exporter of this kind, so that a metrics
// address given without one never takes the gateway's.
constexpr uint16_t kDefaultMetricsPort = 9102;

bool EndpointOf(const char* option, const std::string& text, Endpoint* endpoint,
                uint16_t default_port = plant::kDefaultGatewayPort) {
    std::string error;
    if (!plant::ParseListenAddress(text, &endpoint->host, &endpoint->port, &error, default_port)) {
        Tell(fmt::format("moxhost: {} {}: {}", option, text, error));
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

GatewayFigures FiguresOf(const plant::GatewayStats& stats) {
    return {stats.active, stats.accepted, stats.refused, stats.dropped, stats.requests, stats.exceptions_by_code};
}

plant::GatewayOptions GatewayOptionsFor(const Endpoint& endpoint) {
    plant::GatewayOptions options;
    options.host = endpoint.host;
    options.port = endpoint.port;
    // Clients wait a little longer when the machine is busy; a serial read does not.
    options.below_pollers = true;
    options.tell = [](const std::string& text) { Log(Severity::kWarning, text); };
    return options;
}

// The metrics page, loopback unless told otherwise, as the gateway.
bool ServeMetrics(const std::string& text, MetricsServer& metrics) {
    Endpoint endpoint;
    if (!EndpointOf("--metrics", text, &endpoint, kDefaultMetricsPort)) return false;
    std::string error;
    if (!metrics.Start(endpoint.host, endpoint.port, &error)) {
        Tell(fmt::format("moxhost: --metrics {}: {}", text, error));
        return false;
    }
    Log(Severity::kNotice, fmt::format("moxhost: metrics on http://{}/metrics", HostPort(endpoint.host, metrics.port())));
    if (!plant::IsLoopbackHost(endpoint.host)) {
        Log(Severity::kWarning, "moxhost: the metrics page is reachable from other machines");
    }
    return true;
}

}  // namespace

int PrintRegisterMap(const Invocation& invocation) {
    plant::Plant plant;
    if (const int code = LoadPlant(invocation.plant_file, &plant); code != kExitOk) return code;
    return StandardOutput().Write(plant::FormatRegisterMap(plant)) ? kExitOk : kExitOutputFailed;
}

namespace {

// serve and publish: the plant polled, served over Modbus TCP (serve),
// published when the file has an "mqtt" section, both swapped on reload.
int RunPlantService(const Driver& driver, const Invocation& invocation, bool modbus) {
    PlantRun run(invocation);
    CheckedPlant checked;
    if (const int code = LoadCheckedPlant(driver, invocation.plant_file, &checked); code != kExitOk) return code;
    if (!modbus && !checked.plant->mqtt) {
        Tell("moxhost: publish: " + invocation.plant_file + " has no \"mqtt\" section, so no broker to publish to");
        return kExitUsage;
    }
    Endpoint listen;
    if (modbus && !EndpointOf("--listen", invocation.listen, &listen)) return kExitUsage;
    PlantPollOptions options;
    options.rows = false;
    PlantSession session(driver, invocation.plant_file, std::move(checked), options);
    std::optional<plant::Gateway> gateway;
    if (modbus) {
        gateway.emplace(session.Served(), GatewayOptionsFor(listen));
        std::string error;
        if (!gateway->Listen(&error)) {
            Tell(fmt::format("moxhost: cannot listen on {}: {}", invocation.listen, error));
            return kExitUsage;
        }
    }
    session.Open(invocation.poll.quiet);
    if (gateway) {
        Log(Severity::kNotice, "moxhost: listening on " + HostPort(listen.host, gateway->port()));
        if (!gateway->loopback_only()) {
            Log(Severity::kWarning,
                "moxhost: the gateway is reachable from other machines; it answers reads only, to anyone who asks");
        }
    }
    MetricsServer metrics([&session, &gateway] {
        PlantFigures figures = session.Figures();
        if (gateway) figures.gateway = FiguresOf(gateway->stats());
        return figures;
    });
    if (!invocation.metrics.empty() && !ServeMetrics(invocation.metrics, metrics)) return kExitUsage;
    MqttPublishing publishing(session);
    if (!publishing.Start()) return kExitUsage;
    session.Run();
    std::thread server;
    if (gateway) server = std::thread([&gateway] { gateway->Serve(); });
    PlantRun::GatewayFiguresSource gateway_figures;
    if (gateway) gateway_figures = [&gateway] { return FiguresOf(gateway->stats()); };
    run.Started(session, gateway_figures, [&session, &gateway, &publishing] {
        if (gateway) gateway->Swap(session.Served());
        publishing.Reloaded();
    });
    session.WaitUntilDone();
    if (gateway) {
        gateway->RequestStop();
        server.join();
    }
    const int code = session.Finish();
    if (gateway) TellGatewayStats(gateway->stats());
    publishing.Stop();
    // A gateway runs until it is told to stop; failed reads on the way are
    // in the summary and were answered 0x0B, not an error of the run.
    return code == kExitReadFailed ? kExitOk : code;
}

}  // namespace

int RunServe(const Driver& driver, const Invocation& invocation) { return RunPlantService(driver, invocation, true); }

int RunPublish(const Driver& driver, const Invocation& invocation) {
    return RunPlantService(driver, invocation, false);
}

}  // namespace moxhost
