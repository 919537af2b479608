/*
 * Works out everything shown or served for a point from its raw words: the typed number, then the
 * scaled value rounded to the decimals its scale and offset need, then the text, and for Modbus
 * the bits each layout serves, split into registers in the point's word order. Also maps the plant
 * file's type, layout and word order names to their enums; the name tables are indexed by enum
 * value, so their order must follow the enum declarations.
 */
#include "host/plant/point_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace plant {
namespace {

// Holds kMaxDecimals + 1 entries, so index 0..kMaxDecimals is always in range for Decimals and
// Rounded.
constexpr double kPowersOfTen[kMaxDecimals + 1] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};

// Past 2^52 a double holds whole numbers only: nothing left to round.
constexpr double kAllWhole = 4503599627370496.0;

bool IsD(const Point& point) { return point.address.type == 'D'; }

// Decimals that show `number` exactly (to a part in 10^9 of what they show).
int DecimalsOf(double number) {
    for (int decimals = 0; decimals < kMaxDecimals; ++decimals) {
        const double shifted = number * kPowersOfTen[decimals];
        if (std::abs(shifted - std::round(shifted)) <= 1e-9 * std::abs(shifted)) return decimals;
    }
    return kMaxDecimals;
}

// "+ 0.0" turns a -0.0 (-0.04 to one decimal) into 0.0.
double Rounded(double number, int decimals) {
    // NaN and infinities also fail the test and come back unchanged, and very large values are not
    // multiplied, so number * power cannot overflow.
    if (!(std::abs(number) < kAllWhole)) return number;
    const double power = kPowersOfTen[decimals];
    // 21.500000000000004 to 1 decimal: 215.00000000000003 rounds to 215, then 215 / 10 gives 21.5.
    return std::round(number * power) / power + 0.0;
}

// A float32 beyond the single's range is its infinity, not undefined behaviour.
float Single(double number) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (number > kMax) return std::numeric_limits<float>::infinity();
    if (number < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

// The 32 (or, in one register, the low 16) bits the layout serves for one number.
uint32_t NumberBits(const Point& point, uint32_t raw) {
    // int16 and int32 both serve the typed number as two's complement bits, so -5 gives
    // 0xFFFFFFFB, of which a one-register point keeps 0xFFFB.
    switch (point.layout) {
        case ModbusLayout::kRaw: return raw;
        case ModbusLayout::kInt16:
        case ModbusLayout::kInt32: return static_cast<uint32_t>(TypedNumber(point, raw));
        case ModbusLayout::kFloat32: return std::bit_cast<uint32_t>(Single(ScaledValue(point, raw)));
    }
    return raw;
}

// The index of the matching name becomes the enum value; an unknown name leaves *out unchanged.
template <typename Enum, size_t N>
bool ParseName(std::string_view name, const std::string_view (&names)[N], Enum* out) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            *out = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

// In the order of the enums.
constexpr std::string_view kLayoutNames[] = {"raw", "int16", "int32", "float32"};
constexpr std::string_view kWordOrderNames[] = {"high_first", "low_first"};

}  // namespace

int64_t TypedNumber(const Point& point, uint32_t raw) {
    // D keeps all 32 bits: 0xFFFFFFFF is -1 when signed and 4294967295 when not. C and S drop the
    // upper bits first: 0xFFFF is -1 or 65535.
    if (IsD(point)) return point.signed_numbers ? int64_t{static_cast<int32_t>(raw)} : int64_t{raw};
    const auto word = static_cast<uint16_t>(raw);
    return point.signed_numbers ? int64_t{static_cast<int16_t>(word)} : int64_t{word};
}

// The larger need wins: scale 0.1 with offset 0.25 shows 2 decimals.
int Decimals(const Point& point) { return std::max(DecimalsOf(point.scale), DecimalsOf(point.offset)); }

double ScaledValue(const Point& point, uint32_t raw) {
    return Rounded(static_cast<double>(TypedNumber(point, raw)) * point.scale + point.offset, Decimals(point));
}

PointValue ValueOf(const Point& point, const std::array<uint32_t, 3>& raw) {
    PointValue value;
    value.count = ValueCount(point.address.type);
    value.decimals = Decimals(point);
    for (int i = 0; i < value.count; ++i) {
        value.numbers[i] = TypedNumber(point, raw[i]);
        value.scaled[i] = ScaledValue(point, raw[i]);
        if (i != 0) value.scaled_text += ' ';
        // Every number is printed with the point's fixed decimals, so with 2 decimals 21.5 is
        // shown as "21.50".
        value.scaled_text += fmt::format("{:.{}f}", value.scaled[i], value.decimals);
    }
    value.text = point.unit.empty() ? value.scaled_text : value.scaled_text + " " + point.unit;
    return value;
}

std::string_view NumberTypeName(const Point& point) {
    if (IsD(point)) return point.signed_numbers ? "int32" : "uint32";
    return point.signed_numbers ? "int16" : "uint16";
}

std::string_view NumberTypeChoices(char address_type) {
    return address_type == 'D' ? "uint32 or int32" : "uint16 or int16";
}

// The allowed names depend on the address kind: "int32" is rejected for a C or S point, and
// "int16" for a D point.
bool ParseNumberType(std::string_view name, char address_type, bool* signed_numbers) {
    const bool d = address_type == 'D';
    if (name == (d ? "uint32" : "uint16")) {
        *signed_numbers = false;
        return true;
    }
    if (name == (d ? "int32" : "int16")) {
        *signed_numbers = true;
        return true;
    }
    return false;
}

std::string_view LayoutName(ModbusLayout layout) { return kLayoutNames[static_cast<size_t>(layout)]; }

bool ParseLayout(std::string_view name, ModbusLayout* layout) { return ParseName(name, kLayoutNames, layout); }

std::string_view WordOrderName(WordOrder order) { return kWordOrderNames[static_cast<size_t>(order)]; }

bool ParseWordOrder(std::string_view name, WordOrder* order) { return ParseName(name, kWordOrderNames, order); }

// The first matching case wins, so a D point in int16 gets the width message whatever its sign;
// raw and float32 never have a problem, and int32 fits C and S numbers of either sign.
std::string LayoutProblem(const Point& point) {
    if (point.layout == ModbusLayout::kInt16 && IsD(point)) {
        return "int16 is one register and a D number has 32 bits: use raw, int32 or float32";
    }
    if (point.layout == ModbusLayout::kInt16 && !point.signed_numbers) {
        return "a uint16 number above 32767 does not fit int16: give \"type\": \"int16\", or use raw, int32 "
               "or float32";
    }
    if (point.layout == ModbusLayout::kInt32 && IsD(point) && !point.signed_numbers) {
        return "a uint32 number above 2147483647 does not fit int32: give \"type\": \"int32\", or use raw or "
               "float32";
    }
    return "";
}

uint16_t RegistersPerNumber(const Point& point) {
    // A D point takes two registers per number in every layout, raw included.
    const bool wide = IsD(point) || point.layout == ModbusLayout::kInt32 || point.layout == ModbusLayout::kFloat32;
    return wide ? 2 : 1;
}

uint16_t RegisterCount(const Point& point) {
    // At most 3 numbers times 2 registers, i.e. 6, which is kMaxRegistersPerPoint.
    return static_cast<uint16_t>(ValueCount(point.address.type) * RegistersPerNumber(point));
}

// `registers` must have room for RegisterCount(point) entries. For a raw D number 0x00012345,
// high_first writes 0x0001 then 0x2345, and low_first writes them in the reverse order.
void EncodeRegisters(const Point& point, const std::array<uint32_t, 3>& raw, uint16_t* registers) {
    const bool two = RegistersPerNumber(point) == 2;
    const bool high_first = point.word_order == WordOrder::kHighFirst;
    for (int i = 0; i < ValueCount(point.address.type); ++i) {
        const uint32_t bits = NumberBits(point, raw[i]);
        const auto high = static_cast<uint16_t>(bits >> 16), low = static_cast<uint16_t>(bits);
        if (!two) {
            registers[i] = low;
            continue;
        }
        registers[2 * i] = high_first ? high : low;
        registers[2 * i + 1] = high_first ? low : high;
    }
}

}  // namespace plant
