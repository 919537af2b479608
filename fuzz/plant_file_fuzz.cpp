// A plant file as anyone may write it: every text is either a plant whose
// every point has a port, an address and registers inside the map, or
// errors that each say where and what, and nothing in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/plant/plant_file.h"
#include "host/plant/point_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    plant::Plant plant;
    std::vector<plant::PlantError> errors;
    const bool loaded = plant::ParsePlant(text, &plant, &errors);
    if (loaded != errors.empty()) std::abort();
    for (const plant::PlantError& error : errors) {
        if (error.message.empty() || plant::FormatPlantError("plant.json", error).empty()) std::abort();
    }
    if (!loaded) return 0;
    for (const plant::Point& point : plant.points) {
        if (point.channel >= plant.channels.size() || point.name.empty()) std::abort();
        if (uint32_t{point.first_register} + plant::RegisterCount(point) > 65536u) std::abort();
    }
    return 0;
}
