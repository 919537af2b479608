#include "host/plant/register_map.h"

#include <algorithm>

#include <fmt/core.h>

#include "host/plant/register_assignment.h"

namespace plant {

RegisterMap::RegisterMap(const Plant& plant) {
    spans_.reserve(plant.points.size());
    for (PointId id = 0; id < plant.points.size(); ++id) {
        const Point& point = plant.points[id];
        spans_.push_back({point.first_register, RegisterCount(point.address.type), id});
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const RegisterSpan& a, const RegisterSpan& b) { return a.first < b.first; });
}

uint32_t RegisterMap::end() const {
    uint32_t end = 0;
    for (const RegisterSpan& span : spans_) end = std::max(end, uint32_t{span.first} + span.count);
    return end;
}

bool RegisterMap::Cover(uint16_t first, uint16_t count, std::span<const RegisterSpan>* spans) const {
    if (count == 0) return false;
    // The last span starting at or before `first` is the only one that can hold it.
    auto begin = std::upper_bound(spans_.begin(), spans_.end(), first,
                                  [](uint16_t reg, const RegisterSpan& span) { return reg < span.first; });
    if (begin == spans_.begin()) return false;
    --begin;
    if (uint32_t{begin->first} + begin->count <= first) return false;
    const uint32_t last = uint32_t{first} + count;  // one past
    uint32_t covered = begin->first;
    auto end = begin;
    while (covered < last) {
        if (end == spans_.end() || end->first != covered) return false;
        covered += end->count;
        ++end;
    }
    *spans = std::span<const RegisterSpan>(&*begin, static_cast<size_t>(end - begin));
    return true;
}

void EncodeRegisters(char type, const std::array<uint32_t, 3>& numbers, uint16_t* registers) {
    if (type != 'D') {
        registers[0] = static_cast<uint16_t>(numbers[0]);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        registers[2 * i] = static_cast<uint16_t>(numbers[i] >> 16);
        registers[2 * i + 1] = static_cast<uint16_t>(numbers[i] & 0xFFFF);
    }
}

std::string FormatRegisterMap(const Plant& plant) {
    std::string text = fmt::format("{:<12} {:<5} {:<7} {:<8} {:<24} {}\n", "registers", "type", "address", "port",
                                   "point", "layout");
    const RegisterMap map(plant);
    for (const RegisterSpan& span : map.spans()) {
        const Point& point = plant.points[span.point];
        const char* layout = point.address.type == 'D' ? "3 x 32-bit, reply order, high word first" : "16-bit";
        text += fmt::format("{:<12} {:<5} {:<7} {:<8} {:<24} {}\n", RegisterRange(point), point.address.type,
                            point.address.text, plant.channels[point.channel].port, point.name, layout);
    }
    return text;
}

}  // namespace plant
