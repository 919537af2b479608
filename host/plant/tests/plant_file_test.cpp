// The plant file: a valid file read in full, and each kind of error reported
// once, with its key path and the line and column where it is.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/plant/plant_file.h"
#include "host/plant/point_value.h"

namespace plant {
namespace {

// Line and column (1-based) of the first occurrence of `marker` in `text`.
TextPosition PositionOfMarker(const std::string& text, const std::string& marker) {
    const size_t offset = text.find(marker);
    EXPECT_NE(offset, std::string::npos) << marker;
    TextPosition at{1, 1};
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// Two channels; the second has `channel_members` and the port `port`.
std::string WithChannel(const std::string& channel_members, const std::string& port = "\"ttyS1\"") {
    // The port is pasted in raw, so a caller passes JSON text: quotes and all for a name, or a
    // bare "7" to test a port that is not text. `channel_members` must end with a newline and must
    // not end with a comma. The first channel and its point "a" come before it, so plant.points[0]
    // always belongs to channels[0].
    return "{\"channels\": [\n"
           "  {\"port\": \"ttyS0\",\n"
           "   \"points\": [{\"name\": \"a\", \"address\": \"005C\", \"interval_ms\": 100}]},\n"
           "  {\"port\": " + port + ",\n" +
           channel_members +
           "  }\n"
           "]}\n";
}

// A second channel whose points are given one per line, after a first point.
std::string WithPoints(const std::vector<std::string>& points) {
    // The second channel's list always starts with the point "first" at D address 1230. Each extra
    // point goes on its own line after a comma, so the first extra point is channels[1].points[1]
    // and plant.points[2].
    std::string list = "   \"points\": [\n    {\"name\": \"first\", \"address\": \"1230\", \"interval_ms\": 1000}";
    for (const std::string& point : points) list += ",\n    " + point;
    // The list is closed on its own line. This keeps the closing of the second channel the same
    // for every caller of WithChannel.
    return WithChannel(list + "\n   ]\n");
}

// The plant of WithPoints with an "mqtt" section of `section` before its channels.
std::string WithMqtt(const std::string& section, const std::vector<std::string>& points = {}) {
    return "{\"mqtt\": " + section + ",\n" + WithPoints(points).substr(1);
}

// Loads the example plant file from disk through LoadPlantFile, not ParsePlant. This also covers
// reading the file, and it checks every field the example sets.
TEST(PlantFile, ReadsTheExample) {
    Plant plant;
    std::vector<PlantError> errors;
    // The streamed message is built only when the assertion fails. The empty() test keeps it from
    // indexing an empty error list.
    ASSERT_TRUE(LoadPlantFile(KENELEC_EXAMPLE_PLANT, &plant, &errors))
        << (errors.empty() ? "" : FormatPlantError("plant.json", errors[0]));
    ASSERT_EQ(plant.channels.size(), 2u);
    const Channel& second = plant.channels[1];
    EXPECT_EQ(second.port, "ttyUSB1");
    EXPECT_EQ(second.line.baud, 19200);
    EXPECT_EQ(second.line.data_bits, 8);
    EXPECT_EQ(second.line.parity, Parity::kNone);
    EXPECT_EQ(second.line.stop_bits, StopBits::kOne);
    EXPECT_EQ(second.timeout_ms, 500u);
    EXPECT_EQ(second.reopen_after, 3u);
    // PointsOf gives only the points of the channel passed in. The checks below index that view
    // rather than the whole plant.points list.
    ASSERT_EQ(plant.PointsOf(second).size(), 3u);

    // plant.points[0] is the first point of the whole plant, so it comes from the first channel.
    const Point& temperature = plant.points[0];
    EXPECT_EQ(temperature.name, "boiler_temperature");
    EXPECT_EQ(temperature.address.text, "012S");
    EXPECT_EQ(temperature.address.type, 'S');
    EXPECT_EQ(temperature.address.number, 12);
    EXPECT_EQ(temperature.unit, "degC");
    EXPECT_DOUBLE_EQ(ScaledValue(temperature, 655), 25.5);
    EXPECT_EQ(temperature.max_age_ms, 3000u);  // three intervals unless set

    const Point& valves = plant.PointsOf(second)[2];
    // The example writes this address in lower case. The stored text is upper case.
    EXPECT_EQ(valves.address.text, "021C");  // lower case accepted, kept upper
    EXPECT_EQ(valves.channel, 1u);
    const Point& totals = plant.PointsOf(second)[1];
    EXPECT_EQ(totals.address.type, 'D');
    EXPECT_EQ(totals.address.number, 4560);
    EXPECT_EQ(totals.max_age_ms, 10000u);
}

// WithPoints gives the second channel no line, time-out or reopen settings. Every value read here
// is therefore the parser's default.
TEST(PlantFile, LineSettingsDefaultTo9600_7E1) {
    Plant plant;
    std::vector<PlantError> errors;
    ASSERT_TRUE(ParsePlant(WithPoints({}), &plant, &errors));
    const Channel& channel = plant.channels[1];
    EXPECT_EQ(channel.line.baud, 9600);
    EXPECT_EQ(channel.line.data_bits, 7);
    EXPECT_EQ(channel.line.parity, Parity::kEven);
    EXPECT_EQ(channel.line.stop_bits, StopBits::kOne);
    EXPECT_EQ(channel.timeout_ms, 1000u);
    EXPECT_EQ(channel.reopen_after, 3u);  // as on the command line
}

// Each row sets only some members. Members it leaves out keep their defaults, as in the third row
// with no stop_bits and the fourth row with only parity.
TEST(PlantFile, AcceptsEveryLineSetting) {
    const struct {
        std::string members;
        LineSettings expected;
    } rows[] = {
        {"\"baud\": 50, \"data_bits\": 5, \"stop_bits\": 1.5, \"parity\": \"M\",",
         {50, 5, Parity::kMark, StopBits::kOneAndHalf}},
        {"\"baud\": 57600, \"data_bits\": 8, \"stop_bits\": 2, \"parity\": \"Odd\",",
         {57600, 8, Parity::kOdd, StopBits::kTwo}},
        {"\"baud\": 1200, \"data_bits\": 6, \"parity\": \"space\",", {1200, 6, Parity::kSpace, StopBits::kOne}},
        {"\"parity\": \"n\",", {9600, 7, Parity::kNone, StopBits::kOne}},
    };
    for (const auto& row : rows) {
        Plant plant;
        std::vector<PlantError> errors;
        // rfind finds the last "points" key, which belongs to the second channel. The row's
        // members go just before it. Each row ends with a comma, so the object stays valid JSON.
        // The second WithPoints call only finds the place: it builds the same text as the first.
        const std::string text = WithPoints({}).insert(WithPoints({}).rfind("\"points\""), row.members);
        ASSERT_TRUE(ParsePlant(text, &plant, &errors)) << row.members << ": " << errors[0].message;
        const LineSettings& line = plant.channels[1].line;
        EXPECT_EQ(line.baud, row.expected.baud) << row.members;
        EXPECT_EQ(line.data_bits, row.expected.data_bits) << row.members;
        EXPECT_EQ(line.parity, row.expected.parity) << row.members;
        EXPECT_EQ(line.stop_bits, row.expected.stop_bits) << row.members;
    }
}

// Checks the signedness, Modbus layout and word order the parser picks for a point. It covers the
// defaults that follow from the address type, each explicit setting, and a word order set at plant
// level.
TEST(PlantFile, ReadsNumberTypesAndModbusLayouts) {
    using enum ModbusLayout;
    // Short names keep the table below readable.
    const WordOrder high = WordOrder::kHighFirst, low = WordOrder::kLowFirst;
    // A plant-level word order, placed before "channels" through row.top. Rows that use it show
    // that it applies when a point gives none, and that a point's own word order wins.
    const std::string plant_low = R"("word_order": "low_first",)";
    const struct {
        const char* what;
        std::string top;    // members of the plant before its channels
        std::string point;  // "name", "address" and "interval_ms" come before these
        bool signed_numbers;
        ModbusLayout layout;
        WordOrder order;
    } rows[] = {
        {"a C point's defaults", "", R"("address": "005C")", false, kRaw, high},
        {"a D point's defaults", "", R"("address": "1230")", false, kRaw, high},
        {"int16", "", R"("address": "012S", "type": "int16")", true, kRaw, high},
        {"uint16 said", "", R"("address": "012S", "type": "uint16")", false, kRaw, high},
        {"int16 in one register", "", R"("address": "012s", "type": "int16", "modbus": "int16")", true, kInt16, high},
        {"int32 D as int32", "", R"("address": "1230", "type": "int32", "modbus": "int32")", true, kInt32, high},
        {"uint16 as int32", "", R"("address": "005C", "modbus": "int32")", false, kInt32, high},
        {"float32, low word first", "", R"("address": "012S", "modbus": "float32", "word_order": "low_first")",
         false, kFloat32, low},
        {"a uint32 D as float32", "", R"("address": "1230", "modbus": "float32")", false, kFloat32, high},
        {"the plant's word order", plant_low, R"("address": "1230")", false, kRaw, low},
        {"a point's own over the plant's", plant_low,
         R"("address": "012S", "modbus": "int32", "word_order": "high_first")", false, kInt32, high},
        {"the plant's on a 16-bit point: nothing to refuse", plant_low, R"("address": "012S")", false, kRaw, low},
        {"raw D, its own order", "", R"("address": "1230", "word_order": "low_first")", false, kRaw, low},
    };
    for (const auto& row : rows) {
        // row.top goes right after the opening brace, ahead of "channels". The row's point becomes
        // the first extra point of the second channel, after "name", "interval_ms" and ahead of
        // the row's own members.
        const std::string text =
            "{" + row.top + WithPoints({R"({"name": "p", "interval_ms": 1, )" + row.point + "}"}).substr(1);
        Plant plant;
        std::vector<PlantError> errors;
        ASSERT_TRUE(ParsePlant(text, &plant, &errors)) << row.what << ": " << FormatPlantError("", errors[0]);
        // Index 2: points 0 and 1 are "a" and "first". at() turns a missing point into a thrown
        // exception rather than an out-of-range read.
        const Point& point = plant.points.at(2);
        EXPECT_EQ(point.signed_numbers, row.signed_numbers) << row.what;
        EXPECT_EQ(point.layout, row.layout) << row.what;
        EXPECT_EQ(point.word_order, row.order) << row.what;
    }
}

// One text that must produce exactly one error. It gives the exact key path expected, a part of
// the message, and the text where the error's position must point.
struct ErrorCase {
    const char* what;
    std::string text;
    std::string path;
    std::string message;  // a part of it
    std::string marker;   // the error is reported where this text begins
};

std::vector<ErrorCase> ErrorCases() {
    // A valid one-point list. Cases that test a channel member add it so that the channel itself
    // stays valid.
    const std::string point = R"({"name": "p", "address": "005C", "interval_ms": 100})";
    return {
        {"syntax: missing comma", "{\"channels\": [\n  {\"port\": \"ttyS0\"\n   \"points\": []}]}", "",
         "not valid JSON", "\"points\""},
        {"syntax: nothing at all", "", "", "not valid JSON", ""},
        {"syntax: trailing text", WithPoints({}) + "x", "", "not valid JSON", "x"},
        {"not an object", "[1, 2]", "", "must be an object", "[1"},
        {"no channels", "\n{\n}", "channels", "is required", "{"},
        {"unknown top key", "{\"gateway\": 1,\n" + WithPoints({}).substr(1), "gateway", "unknown key", "\"gateway\""},
        {"empty channel list", "{\"channels\":\n []}", "channels", "must not be empty", "[]"},
        {"channels not a list", "{\"channels\": {}}", "channels", "must be a list", "{}"},
        {"unknown channel key", WithChannel("   \"baudrate\": 9600, \"points\": [" + point + "]\n"),
         "channels[1].baudrate", "unknown key", "\"baudrate\""},
        {"missing port", "{\"channels\": [\n  {\"points\": [" + point + "]}]}", "channels[0].port", "is required",
         "{\"points\""},
        {"port not text", WithChannel("   \"points\": [" + point + "]\n", "7"),
         "channels[1].port", "must be a text", "7,"},
        {"port longer than a path", WithChannel("   \"points\": [" + point + "]\n", "\"/" + std::string(4095, 'x') + "\""),
         "channels[1].port", "at most 4095", "\"/xxx"},
        {"port twice", WithChannel("   \"points\": [" + point + "]\n", "\"ttyS0\""),
         "channels[1].port", "also the port of channels[0]", "\"ttyS0\",\n   \"points\": [{\"name\": \"p\""},
        {"baud not a termios speed", WithChannel("   \"baud\": 14400, \"points\": [" + point + "]\n"),
         "channels[1].baud", "14400 is not a line speed", "14400"},
        {"baud past 16 bits", WithChannel("   \"baud\": 115200, \"points\": [" + point + "]\n"),
         "channels[1].baud", "115200 is not a line speed", "115200"},
        {"data bits", WithChannel("   \"data_bits\": 9, \"points\": [" + point + "]\n"), "channels[1].data_bits",
         "between 5 and 8", "9,"},
        {"parity name", WithChannel("   \"parity\": \"evn\", \"points\": [" + point + "]\n"), "channels[1].parity",
         "none, odd, even", "\"evn\""},
        {"stop bits", WithChannel("   \"stop_bits\": 3, \"points\": [" + point + "]\n"), "channels[1].stop_bits",
         "1, 1.5 or 2", "3,"},
        {"1.5 stop bits with 7 data bits", WithChannel("   \"stop_bits\": 1.5, \"points\": [" + point + "]\n"),
         "channels[1].stop_bits", "only with 5 data bits", "1.5"},
        {"time-out too short", WithChannel("   \"timeout_ms\": 5, \"points\": [" + point + "]\n"),
         "channels[1].timeout_ms", "between 10 and 600000", "5,"},
        {"time-out off the tick", WithChannel("   \"timeout_ms\": 125, \"points\": [" + point + "]\n"),
         "channels[1].timeout_ms", "multiple of 10", "125"},
        {"negative reopen_after", WithChannel("   \"reopen_after\": -1, \"points\": [" + point + "]\n"),
         "channels[1].reopen_after", "between 0 and", "-1"},
        {"empty point list", WithChannel("   \"points\": []\n"), "channels[1].points", "must not be empty", "[]\n"},
        {"point not an object", WithPoints({"17"}), "channels[1].points[1]", "must be an object", "17"},
        {"unknown point key", WithPoints({R"({"name": "p", "adress": "005C", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].adress", "unknown key", "\"adress\""},
        {"missing interval", WithPoints({R"({"name": "p", "address": "005C"})"}), "channels[1].points[1].interval_ms",
         "is required", "{\"name\": \"p\""},
        {"interval zero", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 0, "unit": "m"})"}),
         "channels[1].points[1].interval_ms", "between 1 and", "0, \"unit\""},
        {"interval as text", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": "100"})"}),
         "channels[1].points[1].interval_ms", "whole number", "\"100\""},
        {"interval with a fraction", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1.5})"}),
         "channels[1].points[1].interval_ms", "whole number", "1.5"},
        {"address with a bad type", WithPoints({R"({"name": "p", "address": "1233", "interval_ms": 1})"}),
         "channels[1].points[1].address", "'1233' is not an address", "\"1233\""},
        {"address too short", WithPoints({R"({"name": "p", "address": "12C", "interval_ms": 1})"}),
         "channels[1].points[1].address", "is not an address", "\"12C\""},
        {"address with a space", WithPoints({R"({"name": "p", "address": "005C ", "interval_ms": 1})"}),
         "channels[1].points[1].address", "is not an address", "\"005C \""},
        {"name twice", WithPoints({R"({"name": "first", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "also the name of channels[1].points[0]", "\"first\", \"address\": \"005C\""},
        {"name with a comma", WithPoints({R"({"name": "a,b", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "without quotes, commas", "\"a,b\""},
        {"name with a control character", WithPoints({R"({"name": "a\tb", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "printable", "\"a\\tb\""},
        {"scale zero", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "scale": 0.0})"}),
         "channels[1].points[1].scale", "must not be 0", "0.0"},
        {"offset as text", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "offset": "1"})"}),
         "channels[1].points[1].offset", "must be a number", "\"1\""},
        {"unit too long",
         WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "unit": "cubic metres per hour"})"}),
         "channels[1].points[1].unit", "at most 16", "\"cubic"},
        {"max age below the interval",
         WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1000, "max_age_ms": 500})"}),
         "channels[1].points[1].max_age_ms", "at least interval_ms (1000)", "500"},
        {"register past 16 bits",
         WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "register": 65536})"}),
         "channels[1].points[1].register", "between 0 and 65535", "65536"},
        {"D point past the last register",
         WithPoints({R"({"name": "p", "address": "1230", "interval_ms": 1, "register": 65533})"}),
         "channels[1].points[1].register", "no room for the 6 registers", "65533"},
        {"registers overlapping",
         WithPoints({R"({"name": "d", "address": "1230", "interval_ms": 1, "register": 10})",
                     R"({"name": "c", "address": "005C", "interval_ms": 1, "register": 15})"}),
         "channels[1].points[2].register",
         "this point (register 15) overlaps 'd' (registers 10..15, channels[1].points[1])", "15}"},
        {"key given twice", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "interval_ms": 2})"}),
         "channels[1].points[1].interval_ms", "given twice", "\"interval_ms\": 2"},
        {"a 32-bit type for S", WithPoints({R"({"name": "p", "address": "012S", "interval_ms": 1, "type": "int32"})"}),
         "channels[1].points[1].type", "'int32' is not a number type of a C or S point: uint16 or int16",
         "\"int32\""},
        {"a 16-bit type for D", WithPoints({R"({"name": "p", "address": "1230", "interval_ms": 1, "type": "int16"})"}),
         "channels[1].points[1].type", "'int16' is not a number type of a D point: uint32 or int32", "\"int16\""},
        {"a type nobody has", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "type": "float"})"}),
         "channels[1].points[1].type", "'float' is not a number type of a C or S point", "\"float\""},
        {"type not text", WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "type": 16})"}),
         "channels[1].points[1].type", "must be a text", "16}"},
        {"a layout nobody has",
         WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "modbus": "float64"})"}),
         "channels[1].points[1].modbus", "'float64' is not a layout: raw, int16, int32 or float32", "\"float64\""},
        {"int16 for D",
         WithPoints({R"({"name": "p", "address": "1230", "interval_ms": 1, "type": "int32", "modbus": "int16"})"}),
         "channels[1].points[1].modbus", "int16 is one register and a D number has 32 bits: use raw, int32 or float32",
         "\"int16\"}"},
        {"int16 for a uint16", WithPoints({R"({"name": "p", "address": "012S", "interval_ms": 1, "modbus": "int16"})"}),
         "channels[1].points[1].modbus", "a uint16 number above 32767 does not fit int16: give \"type\": \"int16\"",
         "\"int16\""},
        {"int32 for a uint32 D",
         WithPoints({R"({"name": "p", "address": "1230", "interval_ms": 1, "modbus": "int32"})"}),
         "channels[1].points[1].modbus", "a uint32 number above 2147483647 does not fit int32", "\"int32\""},
        {"a word order nobody has",
         WithPoints({R"({"name": "p", "address": "1230", "interval_ms": 1, "word_order": "big"})"}),
         "channels[1].points[1].word_order", "'big' is not a word order: high_first or low_first", "\"big\""},
        {"the plant's word order wrong", "{\"word_order\": \"little\",\n" + WithPoints({}).substr(1), "word_order",
         "'little' is not a word order", "\"little\""},
        {"a word order for one register",
         WithPoints({R"({"name": "p", "address": "012S", "interval_ms": 1, "modbus": "int16", "type": "int16",)"
                     R"( "word_order": "low_first"})"}),
         "channels[1].points[1].word_order",
         "this point's numbers are one register each (int16): a word order goes with int32, float32 or a D point",
         "\"low_first\""},
        {"float32 C past the last register",
         WithPoints({R"({"name": "p", "address": "005C", "interval_ms": 1, "modbus": "float32", "register": 65535})"}),
         "channels[1].points[1].register", "no room for the 2 registers", "65535"},
        {"int32 C overlapping the next",
         WithPoints({R"({"name": "w", "address": "005C", "interval_ms": 1, "modbus": "int32", "register": 10})",
                     R"({"name": "c", "address": "006C", "interval_ms": 1, "register": 11})"}),
         "channels[1].points[2].register",
         "this point (register 11) overlaps 'w' (registers 10..11, channels[1].points[1])", "11}"},
        {"mqtt not an object", WithMqtt(R"("mqtt://h")"), "mqtt", "must be an object", "\"mqtt://h\""},
        {"mqtt: a password in the file", WithMqtt(R"({"broker": "mqtt://h", "password": "x"})"), "mqtt.password",
         "unknown key", "\"password\""},
        {"mqtt: no broker", WithMqtt(R"({"prefix": "a"})"), "mqtt.broker", "is required", "{\"prefix\""},
        {"mqtt: a broker of another scheme", WithMqtt(R"({"broker": "tcp://h:1883"})"), "mqtt.broker",
         "'tcp://h:1883' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]", "\"tcp://"},
        {"mqtt: a port past 16 bits", WithMqtt(R"({"broker": "mqtt://h:65536"})"), "mqtt.broker",
         "is not mqtt://HOST[:PORT] (e.g. mqtt://broker.plant:1883)", "\"mqtt://h:65536\""},
        {"mqtt: port 0", WithMqtt(R"({"broker": "mqtts://h:0", "ca_file": "/ca"})"), "mqtt.broker",
         "is not mqtts://HOST[:PORT] (e.g. mqtts://broker.plant:8883)", "\"mqtts://h:0\""},
        {"mqtt: a broker with a path", WithMqtt(R"({"broker": "mqtt://h/x"})"), "mqtt.broker", "is not mqtt://HOST",
         "\"mqtt://h/x\""},
        {"mqtt: a broker with a user", WithMqtt(R"({"broker": "mqtt://u@h"})"), "mqtt.broker", "is not mqtt://HOST",
         "\"mqtt://u@h\""},
        {"mqtts without a CA", WithMqtt(R"({"broker": "mqtts://h"})"), "mqtt.broker", "an mqtts:// broker needs ca_file",
         "\"mqtts://h\""},
        {"a CA for plain mqtt", WithMqtt(R"({"broker": "mqtt://h", "ca_file": "/ca.pem"})"), "mqtt.ca_file",
         "goes with an mqtts:// broker", "\"/ca.pem\""},
        {"a relative CA file", WithMqtt(R"({"broker": "mqtts://h", "ca_file": "ca.pem"})"), "mqtt.ca_file",
         "must be an absolute path", "\"ca.pem\""},
        {"a certificate without its key", WithMqtt(R"({"broker": "mqtts://h", "ca_file": "/ca", "cert_file": "/c"})"),
         "mqtt.cert_file", "cert_file and key_file go together", "\"/c\""},
        {"a key without its certificate", WithMqtt(R"({"broker": "mqtts://h", "ca_file": "/ca", "key_file": "/k"})"),
         "mqtt.key_file", "cert_file and key_file go together", "\"/k\""},
        {"a wildcard in the prefix", WithMqtt(R"({"broker": "mqtt://h", "prefix": "a/+/b"})"), "mqtt.prefix",
         "holds '+', a wildcard", "\"a/+"},
        {"a prefix ending in /", WithMqtt(R"({"broker": "mqtt://h", "prefix": "a/"})"), "mqtt.prefix",
         "must not begin or end with '/'", "\"a/\""},
        {"a prefix of the broker's", WithMqtt(R"({"broker": "mqtt://h", "prefix": "$SYS/x"})"), "mqtt.prefix",
         "must not begin with '$'", "\"$SYS"},
        {"an empty level in the prefix", WithMqtt(R"({"broker": "mqtt://h", "prefix": "a//b"})"), "mqtt.prefix",
         "has an empty level ('//')", "\"a//b\""},
        {"an empty client id", WithMqtt(R"({"broker": "mqtt://h", "client_id": ""})"), "mqtt.client_id",
         "must not be empty", "\"\"}"},
        {"qos 2", WithMqtt(R"({"broker": "mqtt://h", "qos": 2})"), "mqtt.qos", "between 0 and 1", "2}"},
        {"a keep-alive libmosquitto refuses", WithMqtt(R"({"broker": "mqtt://h", "keepalive_s": 4})"),
         "mqtt.keepalive_s", "between 5 and 65535", "4}"},
        {"no heartbeat", WithMqtt(R"({"broker": "mqtt://h", "heartbeat_s": 0})"), "mqtt.heartbeat_s",
         "between 1 and 86400", "0}"},
        {"a password without a user", WithMqtt(R"({"broker": "mqtt://h", "password_env": "PW"})"),
         "mqtt.password_env", "goes with a username", "\"PW\""},
        {"a variable's name with a dash", WithMqtt(R"({"broker": "mqtt://h", "username": "u", "password_env": "M-PW"})"),
         "mqtt.password_env", "must be an environment variable's name", "\"M-PW\""},
        {"a password from two places",
         WithMqtt(R"({"broker": "mqtt://h", "username": "u", "password_file": "/pw", "password_env": "PW"})"),
         "mqtt.password_env", "give password_file or password_env, not both", "\"PW\""},
        {"with mqtt, a point name with /",
         WithMqtt(R"({"broker": "mqtt://h"})", {R"({"name": "tank/level", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "holds '/', so it cannot be a level of the MQTT topics", "\"tank/level\""},
        {"with mqtt, a point name with #",
         WithMqtt(R"({"broker": "mqtt://h"})", {R"({"name": "pump#2", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "holds '#'", "\"pump#2\""},
        {"with mqtt, a point name of the publisher's",
         WithMqtt(R"({"broker": "mqtt://h"})", {R"({"name": "$line", "address": "005C", "interval_ms": 1})"}),
         "channels[1].points[1].name", "begins with '$', which MQTT topics keep for the publisher's own levels ($line)",
         "\"$line\""},
        {"with mqtt, a port name with +",
         "{\"mqtt\": {\"broker\": \"mqtt://h\"},\n" +
             WithChannel("   \"points\": [" + point + "]\n", "\"tty+1\"").substr(1),
         "channels[1].port", "holds '+', so it cannot be a level of the MQTT topics", "\"tty+1\""},
    };
}

// Compares the parsed MQTT settings field by field, using the settings type's operator==.
TEST(PlantFile, ReadsTheMqttSection) {
    // Starts from a default-built MqttSettings and applies `change`. Each row therefore lists only
    // the fields that differ from the defaults.
    const auto settings = [](const std::function<void(MqttSettings&)>& change) {
        MqttSettings expected;
        change(expected);
        return expected;
    };
    const struct {
        const char* what;
        std::string section;
        MqttSettings expected;
    } rows[] = {
        {"the broker alone", R"({"broker": "mqtt://broker.plant"})", settings([](MqttSettings& s) {
             s.broker = "mqtt://broker.plant";
             s.host = "broker.plant";
         })},
        {"an IPv6 broker with its port", R"({"broker": "mqtt://[fd00::5]:1884"})", settings([](MqttSettings& s) {
             s.broker = "mqtt://[fd00::5]:1884";
             // The brackets around an IPv6 host are removed in `host`, and the port comes from the
             // broker text.
             s.host = "fd00::5";
             s.port = 1884;
         })},
        {"everything, over TLS",
         R"({"broker": "mqtts://10.0.0.5", "prefix": "kenelec/line3", "client_id": "line3-gw", "qos": 0,
             "keepalive_s": 10, "heartbeat_s": 5, "username": "plant", "password_file": "/etc/kenelec/mqtt.pw",
             "ca_file": "/etc/ca.pem", "cert_file": "/etc/gw.pem", "key_file": "/etc/gw.key"})",
         settings([](MqttSettings& s) {
             // The positional order here must follow the declaration order of MqttSettings. An
             // mqtts broker with no port gets 8883, and the TLS flag is set.
             s = {"mqtts://10.0.0.5", "10.0.0.5", 8883, true, "/etc/ca.pem", "/etc/gw.pem", "/etc/gw.key",
                  "kenelec/line3", "line3-gw", 0, 10, 5, "plant", "/etc/kenelec/mqtt.pw", ""};
         })},
        {"a password from the environment", R"({"broker": "mqtt://h", "username": "u", "password_env": "MQTT_PW"})",
         settings([](MqttSettings& s) {
             s.broker = "mqtt://h";
             s.host = "h";
             s.username = "u";
             s.password_env = "MQTT_PW";
         })},
    };
    for (const auto& row : rows) {
        Plant plant;
        std::vector<PlantError> errors;
        ASSERT_TRUE(ParsePlant(WithMqtt(row.section), &plant, &errors)) << row.what << ": " << FormatPlantError("", errors[0]);
        ASSERT_TRUE(plant.mqtt.has_value()) << row.what;
        // Compares the whole settings value, so a field the parser sets that a row does not expect
        // also fails the row.
        EXPECT_TRUE(*plant.mqtt == row.expected) << row.what;
    }
}

// Without an "mqtt" section, names holding '/', '#' or a leading '$' parse with no error.
TEST(PlantFile, NamesThatCannotBeTopicsAreFineWithoutMqtt) {
    Plant plant;
    std::vector<PlantError> errors;
    ASSERT_TRUE(ParsePlant(WithPoints({R"({"name": "tank/level#2", "address": "005C", "interval_ms": 1})",
                                       R"({"name": "$line", "address": "006C", "interval_ms": 1})"}),
                           &plant, &errors))
        << FormatPlantError("", errors[0]);
    EXPECT_FALSE(plant.mqtt.has_value());
}

TEST(PlantFile, ReportsEachErrorOnceWithPathLineAndColumn) {
    for (const ErrorCase& row : ErrorCases()) {
        Plant plant;
        std::vector<PlantError> errors;
        // Every case must fail, give exactly one error, and name the expected key path exactly.
        // The message need only contain the row's text.
        EXPECT_FALSE(ParsePlant(row.text, &plant, &errors)) << row.what;
        ASSERT_EQ(errors.size(), 1u) << row.what << ": first is "
                                     << (errors.empty() ? "none" : FormatPlantError("", errors[0]));
        const PlantError& error = errors[0];
        EXPECT_EQ(error.path, row.path) << row.what;
        EXPECT_NE(error.message.find(row.message), std::string::npos) << row.what << ": " << error.message;
        // An empty marker stands for 1:1, the position expected when the text itself is empty.
        const TextPosition expected = row.marker.empty() ? TextPosition{1, 1} : PositionOfMarker(row.text, row.marker);
        EXPECT_EQ(error.at.line, expected.line) << row.what << ": " << FormatPlantError("f", error);
        EXPECT_EQ(error.at.column, expected.column) << row.what << ": " << FormatPlantError("f", error);
    }
}

// Checks that a parse does not stop at the first error. Two bad values in one point give two
// errors, and a repeated name plus an unknown key in the next point give two more, all in the
// order they appear in the text.
TEST(PlantFile, ReportsEveryErrorInTextOrder) {
    const std::string text = WithPoints({R"({"name": "p", "address": "00XC", "interval_ms": 0})",
                                         R"({"name": "p", "address": "005C", "interval_ms": 1, "colour": 1})"});
    Plant plant;
    // Five channels are placed in the plant beforehand, so the last check can see that a failed
    // parse leaves the plant as it was.
    plant.channels.resize(5);
    std::vector<PlantError> errors;
    ASSERT_FALSE(ParsePlant(text, &plant, &errors));
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].path, "channels[1].points[1].address");
    EXPECT_EQ(errors[1].path, "channels[1].points[1].interval_ms");
    EXPECT_EQ(errors[2].path, "channels[1].points[2].name");
    EXPECT_EQ(errors[3].path, "channels[1].points[2].colour");
    EXPECT_EQ(plant.channels.size(), 5u) << "a plant that failed is left as it was";
}

TEST(PlantFile, FormatsErrorsAsFileLineColumn) {
    // With a path and a position, the format is file:line:column: path: message.
    EXPECT_EQ(FormatPlantError("plant.json", {"channels[1].points[3].interval_ms", "must be between 1 and 86400000",
                                              {14, 28}}),
              "plant.json:14:28: channels[1].points[3].interval_ms: must be between 1 and 86400000");
    // An error with an empty path and a zero position is formatted as just the file name and the
    // message.
    EXPECT_EQ(FormatPlantError("missing.json", {"", "cannot read the plant file", {}}),
              "missing.json: cannot read the plant file");
    Plant plant;
    std::vector<PlantError> errors;
    EXPECT_FALSE(LoadPlantFile("/nonexistent/plant.json", &plant, &errors));
    ASSERT_EQ(errors.size(), 1u);
    // A file that cannot be opened gives one error, with the system's reason appended after a
    // colon.
    EXPECT_EQ(errors[0].message, "cannot read the plant file: No such file or directory");
}

}  // namespace
}  // namespace plant
