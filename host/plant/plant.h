// A plant as its file describes it: serial channels, each with its line
// settings and the named points read on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/plant/mqtt_settings.h"

namespace plant {

using PointId = uint32_t;  // index into Plant::points, and into the value cache

// The driver's line parameter codes, so a channel's settings go into its
// open request unchanged.
enum class Parity : uint16_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class StopBits : uint16_t { kOne = 0, kOneAndHalf = 1, kTwo = 2 };

struct LineSettings {
    uint16_t baud = 9600;
    uint16_t data_bits = 7;
    Parity parity = Parity::kEven;
    StopBits stop_bits = StopBits::kOne;
};

// An address in the notation the driver's parser takes: "1230" (D),
// "005C" (C), "012S" (S), kept upper-case.
struct PointAddress {
    std::string text;
    char type = 'C';      // 'C', 'S' or 'D'
    int32_t number = 0;   // 0..999 for C and S, 0..9992 for D
};

// How a point's numbers go into Modbus registers.
enum class ModbusLayout : uint8_t {
    kRaw,      // the words as read: one register for C and S, two per D number
    kInt16,    // the typed number in one register (C and S)
    kInt32,    // the typed number as a 32-bit integer, two registers per number
    kFloat32,  // the scaled value as an IEEE-754 single, two registers per number
};

// Which half of a two-register number comes first.
enum class WordOrder : uint8_t { kHighFirst, kLowFirst };

struct Point {
    std::string name;
    PointAddress address;
    uint32_t interval_ms = 0;
    uint32_t max_age_ms = 0;  // older values are stale; three intervals unless set
    bool signed_numbers = false;  // "int16" or "int32": the words read as two's complement
    std::string unit;
    double scale = 1.0;  // shown value = typed number * scale + offset (point_value.h)
    double offset = 0.0;
    ModbusLayout layout = ModbusLayout::kRaw;
    WordOrder word_order = WordOrder::kHighFirst;
    uint16_t first_register = 0;
    bool register_explicit = false;
    size_t channel = 0;  // index into Plant::channels
};

struct Channel {
    std::string port;
    LineSettings line;
    uint32_t timeout_ms = 1000;  // per reply byte
    uint32_t reopen_after = 3;   // failed reads in a row before a reopen; 0 never
    PointId first_point = 0;     // its points are Plant::points[first_point, +point_count)
    uint32_t point_count = 0;
};

struct Plant {
    std::vector<Channel> channels;
    std::vector<Point> points;
    std::optional<MqttSettings> mqtt;  // published to a broker when present

    std::span<const Point> PointsOf(const Channel& channel) const {
        return std::span<const Point>(points).subspan(channel.first_point, channel.point_count);
    }
};

// Numbers a read of this type returns: three for D, one for C and S.
constexpr int ValueCount(char type) { return type == 'D' ? 3 : 1; }

}  // namespace plant
