// Gives every point its place in the Modbus register map: points with an
// explicit register keep it; the others follow, in the order of the file,
// from the register after the highest explicit one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/plant/plant.h"

namespace plant {

struct RegisterProblem {
    PointId point;
    std::string message;
    bool explicit_register = false;       // the point's own "register" is at fault
    std::optional<PointId> other_point;   // the point it overlaps
};

// Sets first_register of every point; empty when every point fits once.
std::vector<RegisterProblem> AssignRegisters(Plant& plant);

// "12" or "12..17".
std::string RegisterRange(const Point& point);
// "register 12" or "registers 12..17".
std::string DescribeRegisters(const Point& point);

}  // namespace plant
