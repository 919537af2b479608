// One register read served from the cache: the registers, or the Modbus
// exception that answers instead. Values that may be wrong are never served.
#pragma once

#include <cstdint>

#include "host/plant/plant.h"
#include "host/plant/served_plant.h"

namespace plant {

enum class ModbusException : uint8_t {
    kNone = 0,
    kIllegalFunction = 0x01,
    kIllegalDataAddress = 0x02,  // a register that belongs to no point
    kIllegalDataValue = 0x03,    // a count outside 1..125
    kTargetFailed = 0x0B,        // a point's last read failed, or its value is too old
};

constexpr uint16_t kMaxReadRegisters = 125;

// Fills registers[0, count) with [first, first + count) when every point in
// the range is fresh at `now`; all the registers of a point always come
// from one and the same read.
ModbusException ReadRegisters(const ServedPlant& served, uint16_t first, uint16_t count, Clock::time_point now,
                              uint16_t* registers);

}  // namespace plant
