// A point's numbers as engineers read them, known in this one place: the
// typed number of a raw word, the scaled value and its decimals, the text
// shown ("21.5 degC"), and the registers each Modbus layout serves.
//
// Raw words stay as the driver stored them (and as the value cache holds
// them); everything here is worked out from them when shown or served.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/plant/plant.h"

namespace plant {

constexpr int kMaxDecimals = 6;

// The number a raw word stands for: its low 16 bits for C and S, all 32
// for D, read as two's complement when the point is signed.
int64_t TypedNumber(const Point& point, uint32_t raw);

// Decimals a point's values show, the same on every read: as many as its
// scale and offset need (0.1 gives 1, 0.25 gives 2), at most kMaxDecimals.
int Decimals(const Point& point);

// Typed number * scale + offset, rounded to the point's decimals: the value
// shown, exported and served as float32 (215 * 0.1 is 21.5, not 21.500000000000004).
double ScaledValue(const Point& point, uint32_t raw);

// One read's numbers (in reply order, as ReadOutcome keeps them) worked out.
struct PointValue {
    int count = 1;                     // 3 for a D point
    std::array<int64_t, 3> numbers{};  // typed
    std::array<double, 3> scaled{};    // ScaledValue
    int decimals = 0;
    std::string scaled_text;  // "21.5"; a D point's three, space-separated
    std::string text;         // "21.5 degC": scaled_text and the unit
};
PointValue ValueOf(const Point& point, const std::array<uint32_t, 3>& raw);

// The names the plant file uses.
std::string_view NumberTypeName(const Point& point);  // "uint16", "int16", "uint32" or "int32"
// The two names a point of `address_type` may take ("uint16 or int16").
std::string_view NumberTypeChoices(char address_type);
// False when `name` is not one of NumberTypeChoices(address_type).
bool ParseNumberType(std::string_view name, char address_type, bool* signed_numbers);
std::string_view LayoutName(ModbusLayout layout);  // "raw", "int16", "int32" or "float32"
bool ParseLayout(std::string_view name, ModbusLayout* layout);
std::string_view WordOrderName(WordOrder order);  // "high_first" or "low_first"
bool ParseWordOrder(std::string_view name, WordOrder* order);

// Why the point's numbers may not fit its layout (int16 for a D point, or
// an unsigned number in a signed register of its own width); empty when they fit.
std::string LayoutProblem(const Point& point);

// Registers one number takes: two for every D number and for int32 and float32.
uint16_t RegistersPerNumber(const Point& point);
// Registers the point takes in the Modbus map, at most kMaxRegistersPerPoint.
uint16_t RegisterCount(const Point& point);
constexpr uint16_t kMaxRegistersPerPoint = 6;

// Writes the RegisterCount(point) registers of one read: its numbers in
// reply order, each in the point's layout, a two-register one in its word order.
void EncodeRegisters(const Point& point, const std::array<uint32_t, 3>& raw, uint16_t* registers);

}  // namespace plant
