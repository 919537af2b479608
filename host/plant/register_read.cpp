/*
 * Serves one Modbus register read from cached outcomes and fills the caller's buffer only when the
 * whole read can be answered. It first checks the count, then the address range against the
 * register map, then the freshness of every point in the range. Any failure returns its exception
 * before a register is written. It then encodes each point's numbers from the outcome it judged
 * and copies only the registers that fall inside the requested range.
 */
#include "host/plant/register_read.h"

#include <algorithm>

#include "host/plant/point_value.h"

namespace plant {

// The order of the checks fixes which exception wins. A bad count comes before a bad address, and
// a bad address comes before a stale point, so a read at 9 of 3 registers with nothing at 10 gets
// 0x02 even though point 9 has failed.
ModbusException ReadRegisters(const ServedPlant& served, uint16_t first, uint16_t count, Clock::time_point now,
                              uint16_t* registers) {
    const Plant& plant = served.plant();
    // The count is checked before the address, so 126 registers at 0 get 0x03 although the range
    // is mapped.
    if (count == 0 || count > kMaxReadRegisters) return ModbusException::kIllegalDataValue;
    std::span<const RegisterSpan> spans;
    // The sum is taken in 32 bits, so first 65535 with count 2 gives 65537 and is refused here
    // without asking the map.
    if (uint32_t{first} + count > 65536 || !served.map().Cover(first, count, &spans)) {
        return ModbusException::kIllegalDataAddress;
    }
    // Every point judged before anything is written: all fresh, or nothing.
    ReadOutcome outcomes[kMaxReadRegisters];
    for (size_t i = 0; i < spans.size(); ++i) {
        const Point& point = plant.points[spans[i].point];
        // The outcome is kept, and the same one is encoded below, so all of a point's registers
        // come from this single Load even if the cache is updated in the meantime.
        outcomes[i] = served.Load(spans[i].point);
        if (Judge(outcomes[i], now, std::chrono::milliseconds(point.max_age_ms)) != Freshness::kFresh) {
            // One point that is not fresh fails the whole read with 0x0B, and `registers` is left
            // untouched.
            return ModbusException::kTargetFailed;
        }
    }
    const uint32_t end = uint32_t{first} + count;
    for (size_t i = 0; i < spans.size(); ++i) {
        const RegisterSpan& span = spans[i];
        uint16_t words[kMaxRegistersPerPoint];
        // All of the point's registers are encoded, even when only some of them were asked for.
        EncodeRegisters(plant.points[span.point], outcomes[i].numbers, words);
        // Only the part of the point that lies in the range asked for.
        const uint32_t from = std::max<uint32_t>(span.first, first);
        const uint32_t to = std::min<uint32_t>(uint32_t{span.first} + span.count, end);
        for (uint32_t reg = from; reg < to; ++reg) registers[reg - first] = words[reg - span.first];
    }
    return ModbusException::kNone;
}

}  // namespace plant
