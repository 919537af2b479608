// A point's values as engineers read them: the typed number of a raw word,
// the scaled value, its decimals and text, and the registers each Modbus
// layout serves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/plant/point_address.h"
#include "host/plant/point_value.h"

namespace plant {
namespace {

// Aggregate fields run address, signedness, scale, offset, unit, layout, word order, so a row
// names them positionally and leaves the trailing ones at their defaults. For example, {"012S",
// true, 0.1, 0, "degC"} is a signed point scaled by 0.1 with unit degC.
struct PointSpec {
    const char* address;
    bool signed_numbers = false;
    double scale = 1.0;
    double offset = 0.0;
    const char* unit = "";
    ModbusLayout layout = ModbusLayout::kRaw;
    WordOrder word_order = WordOrder::kHighFirst;
};

// A bad address is reported with its text through EXPECT rather than ASSERT, so the row still gets
// a point and the loop goes on to the next rows. The other fields are copied over unchanged.
Point MakePoint(const PointSpec& spec) {
    Point point;
    EXPECT_TRUE(ParsePointAddress(spec.address, &point.address)) << spec.address;
    point.signed_numbers = spec.signed_numbers;
    point.scale = spec.scale;
    point.offset = spec.offset;
    point.unit = spec.unit;
    point.layout = spec.layout;
    point.word_order = spec.word_order;
    return point;
}

// Each row traces one raw word through typing, scaling, decimals and text. The "scale and offset"
// row proves the order: 655 * 0.1 - 40 gives 25.5, where (655 - 40) * 0.1 would give 61.5.
// Decimals come from both scale and offset, are capped at six, and the scaled value is rounded to
// them.
TEST(PointValue, TypedScaledWithTheDecimalsOfItsScaleAndOffset) {
    const struct {
        const char* what;
        PointSpec point;
        uint32_t raw;
        int64_t typed;
        double scaled;
        int decimals;
        const char* text;  // C and S; a D point's below
    } rows[] = {
        {"uint16 as it comes", {"012S"}, 65534, 65534, 65534, 0, "65534"},
        {"int16: -2", {"012S", true}, 65534, -2, -2, 0, "-2"},
        {"C and S keep the low 16 bits", {"005C", true}, 0x1FFFE, -2, -2, 0, "-2"},
        {"int16 scaled, with its unit", {"012S", true, 0.1, 0, "degC"}, 215, 215, 21.5, 1, "21.5 degC"},
        {"a negative scaled value", {"012S", true, 0.1, 0, "degC"}, 65535, -1, -0.1, 1, "-0.1 degC"},
        {"as many decimals on a whole value", {"012S", false, 0.1}, 210, 210, 21, 1, "21.0"},
        {"scale and offset", {"012S", false, 0.1, -40, "degC"}, 655, 655, 25.5, 1, "25.5 degC"},
        {"0.25: two decimals", {"012S", false, 0.25}, 3, 3, 0.75, 2, "0.75"},
        {"0.07: two decimals, not the float's noise", {"012S", false, 0.07}, 3, 3, 0.21, 2, "0.21"},
        {"the offset's decimals count too", {"012S", false, 1, 0.5, "bar"}, 2, 2, 2.5, 1, "2.5 bar"},
        {"a third: capped at six", {"012S", false, 1.0 / 3}, 2, 2, 0.666667, 6, "0.666667"},
        {"seven decimals: capped at six", {"012S", false, 0.1000001}, 10, 10, 1.000001, 6, "1.000001"},
        {"a tiny scale: six, rounded", {"012S", false, 1e-7}, 65534, 65534, 0.006553, 6, "0.006553"},
        {"rounded to nothing: 0, never -0", {"012S", true, 1e-7}, 65535, -1, 0, 6, "0.000000"},
        {"uint32", {"1230"}, 4294967295u, 4294967295, 4294967295.0, 0, nullptr},
        {"int32: -1", {"1230", true}, 4294967295u, -1, -1, 0, nullptr},
        {"a large number rounded too", {"1230", false, 0.7}, 3999999999u, 3999999999, 2799999999.3, 1, nullptr},
        {"int32: the lowest", {"1230", true}, 0x80000000u, -2147483648, -2147483648.0, 0, nullptr},
    };
    for (const auto& row : rows) {
        const Point point = MakePoint(row.point);
        // For C and S points only the low 16 bits count. 0x1FFFE keeps 0xFFFE, which as a signed
        // point is -2.
        EXPECT_EQ(TypedNumber(point, row.raw), row.typed) << row.what;
        // Decimals depend on the point alone, never on the raw word.
        EXPECT_EQ(Decimals(point), row.decimals) << row.what;
        // Exactly the double the decimals give: what JSON dumps.
        EXPECT_DOUBLE_EQ(ScaledValue(point, row.raw), row.scaled) << row.what;
        // In "rounded to nothing", raw 65535 is -1 and times 1e-7 gives -1e-7. Rounded to six
        // decimals that is zero, which must come back as +0.
        if (row.scaled == 0) {
            EXPECT_FALSE(std::signbit(ScaledValue(point, row.raw))) << row.what << ": -0 would show as -0.0";
        }
        // Single values fill only the first of the three numbers. Text for D points is checked in
        // the next test.
        if (row.text != nullptr) {
            EXPECT_EQ(ValueOf(point, {row.raw, 0, 0}).text, row.text) << row.what;
        }
    }
}

// All three numbers share the point's signedness, scale, decimals and unit. 4294967295 read as
// signed is -1, and times 0.5 gives -0.5. The unit follows the last number once, not after each.
TEST(PointValue, ADPointShowsItsThreeNumbersInReplyOrderWithOneUnit) {
    const Point point = MakePoint({"1230", true, 0.5, 0, "h"});
    const PointValue value = ValueOf(point, {4294967295u, 2, 3});
    EXPECT_EQ(value.count, 3);
    EXPECT_EQ(value.numbers, (std::array<int64_t, 3>{-1, 2, 3}));
    EXPECT_EQ(value.scaled, (std::array<double, 3>{-0.5, 1, 1.5}));
    EXPECT_EQ(value.decimals, 1);
    EXPECT_EQ(value.scaled_text, "-0.5 1.0 1.5");
    EXPECT_EQ(value.text, "-0.5 1.0 1.5 h");
}

TEST(PointValue, NamesReadBackAsTheyWereGiven) {
    const struct {
        const char* name;
        char kind;
        bool parses, signed_numbers;
    } types[] = {
        {"uint16", 'S', true, false}, {"int16", 'C', true, true},   {"uint32", 'D', true, false},
        {"int32", 'D', true, true},   {"int32", 'S', false, false}, {"int16", 'D', false, false},
        {"Int16", 'S', false, false}, {"", 'S', false, false},
    };
    for (const auto& row : types) {
        // Starts as the opposite of the expected value, so the check below proves the parser wrote
        // it.
        bool signed_numbers = !row.signed_numbers;
        ASSERT_EQ(ParseNumberType(row.name, row.kind, &signed_numbers), row.parses) << row.name << " " << row.kind;
        if (!row.parses) continue;
        EXPECT_EQ(signed_numbers, row.signed_numbers) << row.name;
        // Any kind but D is tried on an S address, so the C row checks its name there.
        Point point = MakePoint({row.kind == 'D' ? "1230" : "012S", signed_numbers});
        EXPECT_EQ(NumberTypeName(point), row.name);
    }
    // Each layout name must parse and print back unchanged.
    for (const char* name : {"raw", "int16", "int32", "float32"}) {
        ModbusLayout layout{};
        ASSERT_TRUE(ParseLayout(name, &layout)) << name;
        EXPECT_EQ(LayoutName(layout), name);
    }
    for (const char* name : {"high_first", "low_first"}) {
        WordOrder order{};
        ASSERT_TRUE(ParseWordOrder(name, &order)) << name;
        EXPECT_EQ(WordOrderName(order), name);
    }
    // Unknown names are refused rather than mapped to a default.
    ModbusLayout layout{};
    WordOrder order{};
    EXPECT_FALSE(ParseLayout("float64", &layout));
    EXPECT_FALSE(ParseWordOrder("big_endian", &order));
}

// int32 and int16 layouts encode the typed number with scale and offset left out, so 215 stays
// 215. float32 encodes the scaled value, so 215 * 0.1 gives 21.5. A D point takes six registers:
// two per number in the point's word order.
TEST(PointValue, RegistersOfEachLayoutAndWordOrder) {
    using enum ModbusLayout;
    const WordOrder low = WordOrder::kLowFirst;
    const struct {
        const char* what;
        PointSpec point;
        std::array<uint32_t, 3> raw;
        std::vector<uint16_t> registers;  // all the point takes
    } rows[] = {
        {"raw 16-bit", {"012S", true}, {65534}, {0xFFFE}},
        {"int16: -2", {"012S", true, 1, 0, "", kInt16}, {65534}, {0xFFFE}},
        {"int32 of an int16: sign-extended", {"012S", true, 1, 0, "", kInt32}, {65534}, {0xFFFF, 0xFFFE}},
        {"int32 of a uint16", {"012S", false, 1, 0, "", kInt32}, {65534}, {0x0000, 0xFFFE}},
        {"int32, low word first", {"012S", true, 1, 0, "", kInt32, low}, {65534}, {0xFFFE, 0xFFFF}},
        {"int32 leaves scale and offset out", {"012S", false, 0.1, 5, "", kInt32}, {215}, {0x0000, 215}},
        {"float32 of the scaled value: 21.5", {"012S", false, 0.1, 0, "", kFloat32}, {215}, {0x41AC, 0x0000}},
        {"float32, low word first", {"012S", false, 0.1, 0, "", kFloat32, low}, {215}, {0x0000, 0x41AC}},
        {"float32 of a typed negative: -0.2", {"012S", true, 0.1, 0, "", kFloat32}, {65534}, {0xBE4C, 0xCCCD}},
        {"float32 past its range: infinity", {"012S", false, 1e38, 0, "", kFloat32}, {65535}, {0x7F80, 0x0000}},
        {"raw D: three numbers, high word first",
         {"1230"},
         {0x12345678, 0x0000FFFF, 0xFFFFFFFB},
         {0x1234, 0x5678, 0x0000, 0xFFFF, 0xFFFF, 0xFFFB}},
        {"raw D, low word first",
         {"1230", false, 1, 0, "", kRaw, low},
         {0x12345678, 0x0000FFFF, 0xFFFFFFFB},
         {0x5678, 0x1234, 0xFFFF, 0x0000, 0xFFFB, 0xFFFF}},
        {"int32 D: -1, 1, the lowest",
         {"1230", true, 1, 0, "", kInt32},
         {0xFFFFFFFF, 1, 0x80000000},
         {0xFFFF, 0xFFFF, 0x0000, 0x0001, 0x8000, 0x0000}},
        {"float32 D: 100000, 2, 3",
         {"1230", false, 1, 0, "", kFloat32},
         {100000, 2, 3},
         {0x47C3, 0x5000, 0x4000, 0x0000, 0x4040, 0x0000}},
        {"float32 D, low word first, offset",
         {"1230", false, 1, -1, "", kFloat32, low},
         {100001, 3, 4},
         {0x5000, 0x47C3, 0x0000, 0x4000, 0x0000, 0x4040}},
    };
    for (const auto& row : rows) {
        const Point point = MakePoint(row.point);
        // ASSERT, since the slice below relies on the count.
        ASSERT_EQ(RegisterCount(point), row.registers.size()) << row.what;
        // One slot beyond the most a point can take, filled with 0x7777, so a write past the
        // point's registers shows at the end.
        std::vector<uint16_t> registers(kMaxRegistersPerPoint + 1, 0x7777);
        EncodeRegisters(point, row.raw, registers.data());
        EXPECT_EQ(std::vector<uint16_t>(registers.begin(), registers.begin() + RegisterCount(point)), row.registers)
            << row.what;
        EXPECT_EQ(registers[RegisterCount(point)], 0x7777) << row.what << ": nothing past the point's registers";
    }
}

}  // namespace
}  // namespace plant
