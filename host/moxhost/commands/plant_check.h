// A plant file checked as a start and a reload take it: read and checked,
// every point's address decoded by the driver, no port that moxhost would
// refuse. Nothing is opened, so `moxhost check --plant FILE` gives the
// verdict a reload would without touching a running plant's lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/moxhost/commands/cli.h"
#include "host/moxhost/polling/session.h"
#include "host/plant/plant.h"

namespace moxhost {

struct CheckedPlant {
    std::shared_ptr<const plant::Plant> plant;
    std::vector<std::vector<Address>> addresses;  // by channel, in the order of its points
};

// Reads and checks the file alone (no driver): kExitOk, or the code to end
// with after telling every error (kExitUsage; 130 when stopped loading).
int LoadPlant(const std::string& path, plant::Plant* plant);

// kExitOk with `checked` filled; kExitUsage with every error found in
// `errors`, one line each ("plant.json:3:39: channels[0]..."); or
// kExitStoppedNow when a stop request ended the load.
int CheckPlant(const Driver& driver, const std::string& path, CheckedPlant* checked, std::vector<std::string>* errors);

}  // namespace moxhost
