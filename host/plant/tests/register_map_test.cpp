// The register map: where points go, the D layout, which ranges a read may
// cover, and what a read serves from the cache.
#include <gtest/gtest.h>

#include "host/plant/plant_file.h"
#include "host/plant/register_map.h"
#include "host/plant/register_read.h"
#include "host/plant/tests/plant_fixture.h"

namespace plant {
namespace {

using testing::MakePlant;
using namespace std::chrono_literals;

// Lists the first register of each point in the plant's point order, to compare with a row.
std::vector<uint16_t> Firsts(const Plant& plant) {
    std::vector<uint16_t> firsts;
    for (const Point& point : plant.points) firsts.push_back(point.first_register);
    return firsts;
}

// Explicit points keep their registers. The rest follow in file order from one past the highest
// explicit point's last register, or from 0 when none is explicit. In row two, d at 100 takes
// 100..105, so c lands on 106 and s on 107, while e stays at 10. In the last row, float32 takes
// two registers, D takes six even as float32, int32 takes two, and int16 and raw S take one each.
TEST(RegisterAssignment, PlacesPointsInFileOrderAfterTheExplicitOnes) {
    const struct {
        const char* what;
        std::vector<testing::PointSpec> points;
        std::vector<uint16_t> firsts;
    } rows[] = {
        {"none explicit: from 0, a D point taking six",
         {{"c", "005C"}, {"d", "1230"}, {"s", "012S"}}, {0, 1, 7}},
        {"after the highest explicit one, gaps left alone",
         {{"c", "005C"}, {"d", "1230", 100}, {"s", "012S"}, {"e", "001S", 10}}, {106, 100, 107, 10}},
        {"explicit 0 and auto",
         {{"d", "1230", 0}, {"c", "005C"}}, {0, 6}},
        {"a D point ending on the last register",
         {{"d", "1230", 65530}, {"c", "005C", 0}}, {65530, 0}},
        {"explicit neighbours touching", {{"c", "005C", 6}, {"d", "1230", 0}}, {6, 0}},
        {"two registers for int32 and float32, six for D whatever its layout",
         {{"f", "005C", -1, 1000, ModbusLayout::kFloat32},
          {"d", "1230", -1, 1000, ModbusLayout::kFloat32},
          {"i", "012S", -1, 1000, ModbusLayout::kInt32},
          {"s", "013S", -1, 1000, ModbusLayout::kInt16},
          {"t", "014S"}},
         {0, 2, 8, 10, 11}},
    };
    for (const auto& row : rows) {
        std::vector<RegisterProblem> problems;
        const Plant plant = MakePlant(row.points, &problems);
        // The streamed message is evaluated only when the expectation fails, which is exactly when
        // problems has a first element.
        EXPECT_TRUE(problems.empty()) << row.what << ": " << problems[0].message;
        EXPECT_EQ(Firsts(plant), row.firsts) << row.what;
    }
}

// Each row yields exactly one problem, reported on the later of two clashing points with the
// earlier as other_point. A point that overruns the address space has no other point: D at 65531
// needs 65531..65536, one past the top. An explicit D ending on 65535 leaves no room for the
// auto-placed c.
TEST(RegisterAssignment, RefusesOverlapsAndPointsThatDoNotFit) {
    const struct {
        const char* what;
        std::vector<testing::PointSpec> points;
        PointId at_fault;
        std::optional<PointId> other;
    } rows[] = {
        {"C inside a D", {{"d", "1230", 10}, {"c", "005C", 15}}, 1, 0},
        {"D over a C, reported on the later one", {{"c", "005C", 12}, {"d", "1230", 10}}, 1, 0},
        {"same register", {{"a", "005C", 3}, {"b", "006C", 3}}, 1, 0},
        {"D past 65535", {{"d", "1230", 65531}}, 0, std::nullopt},
        {"no room after the explicit ones", {{"d", "1230", 65530}, {"c", "005C"}}, 1, std::nullopt},
    };
    for (const auto& row : rows) {
        std::vector<RegisterProblem> problems;
        MakePlant(row.points, &problems);
        // ASSERT, since problems[0] is read next.
        ASSERT_EQ(problems.size(), 1u) << row.what;
        EXPECT_EQ(problems[0].point, row.at_fault) << row.what;
        EXPECT_EQ(problems[0].other_point, row.other) << row.what;
    }
}

// A range is covered only when every register belongs to some point. The spans list each point
// touched, in register order, even a point touched only in part: 3+2 lies inside d. 7+2 reaches
// gap register 8, and 0+0 is empty.
TEST(RegisterMap, CoversOnlyRangesWithoutGaps) {
    // c at 0, d at 1..6, s at 7, gap 8..19, t at 20.
    const Plant plant = MakePlant({{"c", "005C", 0}, {"d", "1230", 1}, {"s", "012S", 7}, {"t", "013S", 20}});
    const RegisterMap map(plant);
    // One past the last used register: t on 20 gives 21.
    EXPECT_EQ(map.end(), 21u);
    const struct {
        uint16_t first, count;
        bool covered;
        std::vector<PointId> points;
    } rows[] = {
        {0, 1, true, {0}},       {0, 8, true, {0, 1, 2}}, {3, 2, true, {1}},   {6, 2, true, {1, 2}},
        {20, 1, true, {3}},      {7, 2, false, {}},       {8, 1, false, {}},   {19, 2, false, {}},
        {21, 1, false, {}},      {65535, 1, false, {}},   {0, 0, false, {}},
    };
    for (const auto& row : rows) {
        std::span<const RegisterSpan> spans;
        ASSERT_EQ(map.Cover(row.first, row.count, &spans), row.covered) << row.first << "+" << row.count;
        std::vector<PointId> points;
        for (const RegisterSpan& span : spans) points.push_back(span.point);
        // Spans are compared only for covered ranges.
        if (row.covered) {
            EXPECT_EQ(points, row.points) << row.first << "+" << row.count;
        }
    }
}

// Loads the example plant file the build names and checks a few of its lines.
TEST(RegisterMap, PrintsTheExamplePlantsMap) {
    Plant plant;
    std::vector<PlantError> errors;
    ASSERT_TRUE(LoadPlantFile(KENELEC_EXAMPLE_PLANT, &plant, &errors));
    const std::string map = FormatRegisterMap(plant);
    EXPECT_NE(map.find("0          S     012S     ttyUSB0  boiler_temperature  uint16  0.1    -40     degC  "
                       "raw 16-bit\n"),
              std::string::npos)
        << map;
    EXPECT_NE(map.find("1..6       D     4560     ttyUSB1  flow_totals         uint32  1      0             "
                       "raw 32-bit x 3, reply order, high word first\n"),
              std::string::npos)
        << map;
    EXPECT_NE(map.find("7          S     013S     ttyUSB0  boiler_pressure"), std::string::npos) << map;
    EXPECT_NE(map.find("15         S     200S     ttyUSB1  tank_level"), std::string::npos) << map;
    // The D point on 1..6 prints before the S point on 7, whatever their order in the file.
    EXPECT_LT(map.find("flow_totals"), map.find("boiler_pressure")) << "lines in register order";
}

// Every column of each layout, the plant's word order and a point's own.
TEST(RegisterMap, PrintsEachPointsNumbersAndLayout) {
    // The plant's low_first applies unless a point sets its own, as totals does. Explicit totals
    // on 100..105 pushes the auto points to 106 onward: float32 temperature 106..107, int16 level
    // 108, D hours 109..114, int32 starts 115..116. Only two-word layouts print a word order.
    Plant plant;
    std::vector<PlantError> errors;
    ASSERT_TRUE(ParsePlant(R"({"word_order": "low_first", "channels": [{"port": "ttyS3", "points": [
      {"name": "temperature", "address": "012S", "interval_ms": 1, "type": "int16", "unit": "degC", "scale": 0.1,
       "offset": -40, "modbus": "float32"},
      {"name": "totals", "address": "1230", "interval_ms": 1, "type": "int32", "modbus": "int32",
       "word_order": "high_first", "register": 100},
      {"name": "level", "address": "200S", "interval_ms": 1, "type": "int16", "modbus": "int16"},
      {"name": "hours", "address": "4560", "interval_ms": 1, "unit": "h", "scale": 0.25},
      {"name": "starts", "address": "005C", "interval_ms": 1, "modbus": "int32"}]}]})",
                           &plant, &errors))
        << FormatPlantError("", errors.at(0));
    EXPECT_EQ(FormatRegisterMap(plant),
              "registers  type  address  port   point        number  scale  offset  unit  layout\n"
              "100..105   D     1230     ttyS3  totals       int32   1      0             "
              "int32 x 3, reply order, high word first\n"
              "106..107   S     012S     ttyS3  temperature  int16   0.1    -40     degC  float32, low word first\n"
              "108        S     200S     ttyS3  level        int16   1      0             int16\n"
              "109..114   D     4560     ttyS3  hours        uint32  0.25   0       h     "
              "raw 32-bit x 3, reply order, low word first\n"
              "115..116   C     005C     ttyS3  starts       uint16  1      0             int32, low word first\n");
}

// Points are auto-placed with interval 1000, so the fixture's max age is 3000 ms. d at 2999 ms
// sits just inside it and old at 3001 ms just past it. bad's last read failed and never is left
// unstored.
class RegisterRead : public ::testing::Test {
protected:
    // c at 0, d at 1..6, s at 7, old at 8, bad at 9, never at 10.
    RegisterRead()
        : plant_(MakePlant({{"c", "005C"}, {"d", "1230"}, {"s", "012S"}, {"old", "013S"}, {"bad", "014S"},
                            {"never", "015S"}})),
          cache_(plant_.points.size()) {
        cache_.Store(0, ReadOutcome::Ok({65535, 0, 0}, now_));
        cache_.Store(1, ReadOutcome::Ok({10, 20, 0x89ABCDEF}, now_ - 2999ms));
        cache_.Store(2, ReadOutcome::Ok({4464, 0, 0}, now_));
        cache_.Store(3, ReadOutcome::Ok({1, 0, 0}, now_ - 3001ms));
        cache_.Store(4, ReadOutcome::Failed(ReadFailure::kNoAnswer, now_));
    }

    // Fills the buffer with 0xEEEE first, so each test can see which registers a read wrote.
    ModbusException Read(uint16_t first, uint16_t count) {
        std::fill(std::begin(registers_), std::end(registers_), 0xEEEE);
        return ReadRegisters(*ServeAsIs(plant_, cache_), first, count, now_, registers_);
    }

    const Clock::time_point now_ = Clock::now();
    Plant plant_;
    ValueCache cache_;
    // One slot beyond the largest read a request may ask for.
    uint16_t registers_[kMaxReadRegisters + 1];
};

// d's three numbers go high word first: 10 gives 0, 10 and 0x89ABCDEF gives 0x89AB, 0xCDEF. A read
// from 4 starts mid-point, on the low word of d's second number.
TEST_F(RegisterRead, ServesFreshPointsWholeOrInPart) {
    ASSERT_EQ(Read(0, 8), ModbusException::kNone);
    const uint16_t all[8] = {65535, 0, 10, 0, 20, 0x89AB, 0xCDEF, 4464};
    EXPECT_TRUE(std::equal(all, all + 8, registers_));
    ASSERT_EQ(Read(4, 2), ModbusException::kNone);
    EXPECT_EQ(registers_[0], 20);
    EXPECT_EQ(registers_[1], 0x89AB);
    EXPECT_EQ(registers_[2], 0xEEEE) << "nothing written past the count";
}

// Any stale, failed or never-read point in range fails the whole read. A range reaching past end()
// is an address error, and a count of 0 or above 125 is a value error. No row writes any register.
TEST_F(RegisterRead, AnswersExceptionsForWhatItMustNotServe) {
    const struct {
        const char* what;
        uint16_t first, count;
        ModbusException expected;
    } rows[] = {
        {"older than three intervals", 8, 1, ModbusException::kTargetFailed},
        {"last read failed", 9, 1, ModbusException::kTargetFailed},
        {"never read", 10, 1, ModbusException::kTargetFailed},
        {"fresh points spanning a stale one", 7, 2, ModbusException::kTargetFailed},
        {"past the map", 11, 1, ModbusException::kIllegalDataAddress},
        {"running off the map", 10, 2, ModbusException::kIllegalDataAddress},
        {"at the top of the address space", 65535, 2, ModbusException::kIllegalDataAddress},
        {"no registers", 0, 0, ModbusException::kIllegalDataValue},
        {"more than 125", 0, 126, ModbusException::kIllegalDataValue},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Read(row.first, row.count), row.expected) << row.what;
        EXPECT_EQ(registers_[0], 0xEEEE) << row.what << ": nothing served";
    }
}

// A later Ok store replaces the failure outright; nothing else has to be reset.
TEST_F(RegisterRead, ServesAPointAgainOnceItsLineRecovers) {
    ASSERT_EQ(Read(9, 1), ModbusException::kTargetFailed);
    cache_.Store(4, ReadOutcome::Ok({321, 0, 0}, now_));
    ASSERT_EQ(Read(9, 1), ModbusException::kNone);
    EXPECT_EQ(registers_[0], 321);
}

// The last register of the address space is as readable as any other.
TEST(RegisterReadAtTheTop, ServesThePointOnRegister65535) {
    const Clock::time_point now = Clock::now();
    const Plant plant = MakePlant({{"top", "005C", 65535}});
    ValueCache cache(plant.points.size());
    cache.Store(0, ReadOutcome::Ok({4321, 0, 0}, now));
    uint16_t registers[2] = {0xEEEE, 0xEEEE};
    ASSERT_EQ(ReadRegisters(*ServeAsIs(plant, cache), 65535, 1, now, registers), ModbusException::kNone);
    EXPECT_EQ(registers[0], 4321);
    EXPECT_EQ(registers[1], 0xEEEE);
}

}  // namespace
}  // namespace plant
