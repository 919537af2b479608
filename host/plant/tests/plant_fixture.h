// A small plant built in code for the map, cache and gateway tests.
#pragma once

#include <string>
#include <vector>

#include "host/plant/plant.h"
#include "host/plant/point_address.h"
#include "host/plant/register_assignment.h"

namespace plant::testing {

struct PointSpec {
    std::string name;
    std::string address;
    int first_register = -1;  // -1: assigned
    uint32_t interval_ms = 1000;
    ModbusLayout layout = ModbusLayout::kRaw;
};

// One channel holding `points`, registers assigned; empty problems expected.
inline Plant MakePlant(const std::vector<PointSpec>& points, std::vector<RegisterProblem>* problems = nullptr) {
    Plant plant;
    plant.channels.push_back({"ttyS0", {}, 1000, 0, 0, static_cast<uint32_t>(points.size())});
    for (const PointSpec& spec : points) {
        Point point;
        point.name = spec.name;
        ParsePointAddress(spec.address, &point.address);
        point.interval_ms = spec.interval_ms;
        point.layout = spec.layout;
        point.max_age_ms = 3 * spec.interval_ms;
        point.register_explicit = spec.first_register >= 0;
        point.first_register = static_cast<uint16_t>(spec.first_register >= 0 ? spec.first_register : 0);
        plant.points.push_back(point);
    }
    std::vector<RegisterProblem> found = AssignRegisters(plant);
    if (problems != nullptr) *problems = found;
    return plant;
}

}  // namespace plant::testing
