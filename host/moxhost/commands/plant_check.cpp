/*
 * Loads a plant file and checks it against the driver without opening any port. LoadInto collects
 * errors as text instead of telling them, so LoadPlant can tell them at once while CheckPlant
 * hands them to its caller. RunCheckPlant tells them itself and, on success, reports the channel
 * and point counts and the last Modbus register. Decoding goes on past a failing channel, so one
 * pass collects every problem.
 */
#include "host/moxhost/commands/plant_check.h"

#include <fmt/core.h>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/plant_commands.h"
#include "host/moxhost/commands/read_setup.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/plant/plant_file.h"
#include "host/plant/register_map.h"

namespace moxhost {
namespace {

int LoadInto(const std::string& path, plant::Plant* plant, std::vector<std::string>* errors) {
    std::vector<plant::PlantError> found;
    // The load calls the stop callback, so a stop request (StopRequests above zero) can end a long
    // load early.
    if (plant::LoadPlantFile(path, plant, &found, [] { return StopRequests() > 0; })) return kExitOk;
    // A stop arrives as a single error marked stopped and gives kExitStoppedNow instead of a usage
    // error.
    if (found.size() == 1 && found.front().stopped) {
        errors->push_back("moxhost: stopped while loading " + path);
        return kExitStoppedNow;
    }
    for (const plant::PlantError& error : found) errors->push_back(plant::FormatPlantError(path, error));
    // A failed load that listed no error still gets one line, so a usage error always comes with a
    // message.
    if (found.empty()) errors->push_back("moxhost: " + path + ": not a plant file");
    return kExitUsage;
}

void DecodeChannels(const Driver& driver, const plant::Plant& plant, CheckedPlant* checked,
                    std::vector<std::string>* errors) {
    for (const plant::Channel& channel : plant.channels) {
        std::vector<std::string> texts;
        for (const plant::Point& point : plant.PointsOf(channel)) texts.push_back(point.address.text);
        std::string error;
        // A slot is added for every channel even when decoding fails, which keeps the addresses
        // indexed by channel.
        checked->addresses.emplace_back();
        if (!DecodeAddresses(driver, texts, &checked->addresses.back(), &error)) errors->push_back("moxhost: " + error);
        // Each channel's port is also checked against moxhost's own refusals, and the reason is
        // collected alongside any decode error.
        if (std::string refusal = RefuseBeforeOpen(channel.port); !refusal.empty()) {
            errors->push_back("moxhost: " + refusal);
        }
    }
}

}  // namespace

int LoadPlant(const std::string& path, plant::Plant* plant) {
    std::vector<std::string> errors;
    const int code = LoadInto(path, plant, &errors);
    for (const std::string& error : errors) Tell(error);
    return code;
}

int CheckPlant(const Driver& driver, const std::string& path, CheckedPlant* checked, std::vector<std::string>* errors) {
    auto plant = std::make_shared<plant::Plant>();
    // The plant is built in a shared_ptr so CheckedPlant can keep it as const once it has passed
    // the checks.
    if (const int code = LoadInto(path, plant.get(), errors); code != kExitOk) return code;
    CheckedPlant decoded;
    DecodeChannels(driver, *plant, &decoded, errors);
    // `checked` is written only when no channel gave an error; on any error it keeps its former
    // contents.
    if (!errors->empty()) return kExitUsage;
    decoded.plant = std::move(plant);
    *checked = std::move(decoded);
    return kExitOk;
}

int RunCheckPlant(const Driver& driver, const Invocation& invocation) {
    CheckedPlant checked;
    std::vector<std::string> errors;
    const int code = CheckPlant(driver, invocation.plant_file, &checked, &errors);
    for (const std::string& error : errors) Tell(error);
    if (code != kExitOk) return code;
    const plant::Plant& plant = *checked.plant;
    const uint32_t registers = plant::RegisterMap(plant).end();
    Tell(fmt::format("moxhost: {}: good: {} channel{}, {} point{}, Modbus registers 0 to {}", invocation.plant_file,
                     plant.channels.size(), plant.channels.size() == 1 ? "" : "s", plant.points.size(),
                     plant.points.size() == 1 ? "" : "s", registers == 0 ? 0 : registers - 1));
    return kExitOk;
}

}  // namespace moxhost
