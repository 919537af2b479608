// Reads and validates a plant file (JSON). Every error names the key path it
// concerns and where in the text it is, so a commissioning engineer can go
// straight to the line:
//   plant.json:14:28: channels[1].points[3].interval_ms: must be at least 1
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/plant/json_locations.h"
#include "host/plant/plant.h"

namespace plant {

struct PlantError {
    std::string path;  // e.g. "channels[1].points[3].interval_ms"; empty for the whole text
    std::string message;
    TextPosition at;
    bool stopped = false;  // the load was stopped on request: the file is not at fault
};

// Asked while a file loads; true ends the load (a stop request).
using StopCheck = std::function<bool()>;

// "FILE:LINE:COLUMN: PATH: MESSAGE", leaving out what is unknown.
std::string FormatPlantError(std::string_view file, const PlantError& error);

// Parses and validates; on success fills `plant`, registers assigned. On
// failure `errors` holds every problem found, in the order of the text, or
// the one error that says the load was stopped.
bool ParsePlant(std::string_view text, Plant* plant, std::vector<PlantError>* errors, const StopCheck& stopped = {});
// The file is read with a size limit (kMaxPlantFileBytes) and never waits
// for a writer where `stopped` cannot end the wait.
bool LoadPlantFile(const std::string& path, Plant* plant, std::vector<PlantError>* errors,
                   const StopCheck& stopped = {});

}  // namespace plant
