/*
 * Gives every point its place in the Modbus register map. Explicit points are placed first, in
 * register order, and checked for running past register 65535 and for overlapping one another. The
 * remaining points are then packed one after another, in file order, from the end of the highest
 * explicit block. Problems are returned as RegisterProblem values for the caller to report, and
 * the points that fit get their first_register written.
 */
#include "host/plant/register_assignment.h"

#include <algorithm>

#include <fmt/core.h>

#include "host/plant/point_value.h"

namespace plant {
namespace {

// Held as uint32 so that one past the last register, 65536, and sums beyond it can be compared
// without wrapping.
constexpr uint32_t kRegisterSpace = 65536;

// One past the point's last register; 65535 plus 6 gives 65541 rather than wrapping.
uint32_t EndOf(const Point& point) { return uint32_t{point.first_register} + RegisterCount(point); }

// Explicit points in register order; reports those that run past the end
// of the map or overlap the one before. Returns where free space begins.
uint32_t PlaceExplicit(const Plant& plant, std::vector<RegisterProblem>* problems) {
    std::vector<PointId> placed;
    for (PointId id = 0; id < plant.points.size(); ++id) {
        if (plant.points[id].register_explicit) placed.push_back(id);
    }
    // stable_sort keeps file order among points that share a first register.
    std::stable_sort(placed.begin(), placed.end(), [&](PointId a, PointId b) {
        return plant.points[a].first_register < plant.points[b].first_register;
    });
    uint32_t end = 0;
    std::optional<PointId> last;
    for (PointId id : placed) {
        const Point& point = plant.points[id];
        if (EndOf(point) > kRegisterSpace) {
            problems->push_back({id,
                                 fmt::format("register {} leaves no room for the {} registers of this point "
                                             "(the last register is 65535)",
                                             point.first_register, RegisterCount(point)),
                                 true, std::nullopt});
            continue;
        }
        // `last` is the placed point reaching furthest, not just the previous one: with A at 0..5,
        // B at 2..3 and C at 4..5, C is still checked against A's end of 6. Each point is reported
        // against one other point at most.
        if (last && point.first_register < EndOf(plant.points[*last])) {
            // Reported on whichever of the two comes later in the file.
            const PointId later = std::max(id, *last), earlier = std::min(id, *last);
            problems->push_back({later, "", true, earlier});
        }
        if (!last || EndOf(point) > EndOf(plant.points[*last])) last = id;
        end = std::max(end, EndOf(point));
    }
    return end;
}

}  // namespace

std::string RegisterRange(const Point& point) {
    const uint16_t count = RegisterCount(point);
    // One register gives "7", more give a range such as "7..8".
    if (count == 1) return fmt::format("{}", point.first_register);
    return fmt::format("{}..{}", point.first_register, point.first_register + count - 1);
}

std::string DescribeRegisters(const Point& point) {
    const bool one = RegisterCount(point) == 1;
    return fmt::format("{} {}", one ? "register" : "registers", RegisterRange(point));
}

std::vector<RegisterProblem> AssignRegisters(Plant& plant) {
    std::vector<RegisterProblem> problems;
    // Free points start after the highest explicit end even when lower registers are unused:
    // explicit points at 100..101 make the first free point start at 102. With no explicit points,
    // numbering starts at 0.
    uint32_t next = PlaceExplicit(plant, &problems);
    for (PointId id = 0; id < plant.points.size(); ++id) {
        Point& point = plant.points[id];
        if (point.register_explicit) continue;
        const uint16_t count = RegisterCount(point);
        // A point that does not fit is reported and skipped, and `next` does not move, so a
        // smaller point later in the file can still be placed.
        if (next + count > kRegisterSpace) {
            problems.push_back({id, "no registers left after the explicit ones: give this point a \"register\"",
                                false, std::nullopt});
            continue;
        }
        point.first_register = static_cast<uint16_t>(next);
        next += count;
    }
    return problems;
}

}  // namespace plant
