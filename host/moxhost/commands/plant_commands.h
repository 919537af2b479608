// The commands that take a plant file: poll --plant, watch, serve, publish and check --plant.
#pragma once

#include "host/moxhost/commands/cli.h"
#include "host/moxhost/polling/session.h"

namespace moxhost {

// poll --plant FILE (with --watch: the live view on a terminal).
int RunPlantPoll(const Driver& driver, const Invocation& invocation);
// watch --plant FILE: the live view, line output without a terminal.
int RunWatch(const Driver& driver, const Invocation& invocation);
// serve --plant FILE: polls the plant and serves its values over Modbus TCP
// (and publishes them when the file has an "mqtt" section).
int RunServe(const Driver& driver, const Invocation& invocation);
// publish --plant FILE: polls the plant and publishes it to its MQTT broker.
int RunPublish(const Driver& driver, const Invocation& invocation);
// check --plant FILE: the file checked as a reload would, nothing opened.
int RunCheckPlant(const Driver& driver, const Invocation& invocation);
// serve --print-map: the register map, without the driver or a port.
int PrintRegisterMap(const Invocation& invocation);

}  // namespace moxhost
