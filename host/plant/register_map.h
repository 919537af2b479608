// The Modbus register map of a plant, for serving reads. Function 4 (input
// registers) and function 3 (holding registers) read the same map.
//
// Each point takes RegisterCount(point) registers from its first one: its
// numbers in the PLC's reply order, each in the point's layout
// (point_value.h). A raw D point, high word first (the default):
//   first+0 first number, high word    first+3 second number, low word
//   first+1 first number, low word     first+4 third number, high word
//   first+2 second number, high word   first+5 third number, low word
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/plant/plant.h"
#include "host/plant/read_outcome.h"

namespace plant {

struct RegisterSpan {
    uint16_t first;
    uint16_t count;
    PointId point;
};

class RegisterMap {
public:
    // `plant` as ParsePlant left it: every point placed, none overlapping.
    explicit RegisterMap(const Plant& plant);

    // The spans that cover [first, first + count) without a gap, in register
    // order; false when a register in that range belongs to no point.
    bool Cover(uint16_t first, uint16_t count, std::span<const RegisterSpan>* spans) const;

    std::span<const RegisterSpan> spans() const { return spans_; }
    uint32_t end() const;  // one past the highest mapped register

private:
    std::vector<RegisterSpan> spans_;
};

// The map as a table, one point per line, for `moxhost serve --print-map`.
std::string FormatRegisterMap(const Plant& plant);

}  // namespace plant
