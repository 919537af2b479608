/*
 * Turns a plant file's text into a Plant, collecting every problem as a PlantError instead of
 * stopping at the first. ParsePlant scans the text with JsonLocations for syntax errors, duplicate
 * keys and positions, then parses it and walks it with a PlantReader: top-level word order and
 * mqtt section first, then each channel with its points, then register assignment over all points.
 * The reader keeps the path of every point and the first path of each name and port, so duplicates
 * and register clashes name both places. Errors are sorted into text order, and the caller's Plant
 * is replaced only when none remain.
 */
#include "host/plant/plant_file.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host/plant/file_text.h"
#include "host/plant/json_object_reader.h"
#include "host/plant/line_rules.h"
#include "host/plant/mqtt_section.h"
#include "host/plant/point_address.h"
#include "host/plant/point_value.h"
#include "host/plant/register_assignment.h"
#include "host/support/text/parity_names.h"

namespace plant {
namespace {

using nlohmann::json;

constexpr size_t kMaxNameLength = 40;
constexpr size_t kMaxUnitLength = 16;
// A port name, or a device path of up to PATH_MAX (moxhost links a long one
// under a short name for the driver).
constexpr size_t kMaxPortLength = 4095;
constexpr uint32_t kMaxIntervalMs = 86400000;  // a day
constexpr uint32_t kMaxReopenAfter = 1000000;

// Inner spaces pass but edge spaces do not: "pump 1" is accepted, " pump" and "pump " are not, and
// any quote or comma anywhere rejects the name.
bool NameIsClean(const std::string& name) {
    return !name.empty() && name.front() != ' ' && name.back() != ' ' &&
           name.find_first_of("\",") == std::string::npos;
}

// Every key is optional; a missing one keeps the LineSettings default (9600 baud, 7 data bits,
// even parity, one stop bit).
void ReadLine(const ObjectReader& reader, LineSettings* line) {
    uint32_t number = 0;
    // Read over the full uint32 range so that any whole number is judged by IsLineSpeed, which
    // names the allowed speeds in its message, instead of by a bare range error.
    if (reader.Whole("baud", Need::kOptional, 0, UINT32_MAX, &number)) {
        if (IsLineSpeed(number)) line->baud = static_cast<uint16_t>(number);
        else reader.Wrong("baud", fmt::format("{} is not a line speed; one of {}", number, LineSpeedList()));
    }
    // Read before stop_bits so StopBitsFit checks the stop bits against this channel's data bits,
    // or the default 7 when none are given.
    if (reader.Whole("data_bits", Need::kOptional, 5, 8, &number)) line->data_bits = static_cast<uint16_t>(number);
    std::string parity;
    if (reader.Text("parity", Need::kOptional, 8, &parity) && !ParseParity(parity, &line->parity)) {
        reader.Wrong("parity", std::string("must be ") + kenelec::host::kParityChoices);
    }
    if (const json* stop = reader.Find("stop_bits", Need::kOptional)) {
        // Taken as a plain number rather than through Whole because 1.5 is not whole; a string
        // such as "1" fails here.
        if (!stop->is_number() || !ParseStopBits(stop->get<double>(), &line->stop_bits)) {
            reader.Wrong("stop_bits", "must be 1, 1.5 or 2");
        } else if (!StopBitsFit(line->stop_bits, line->data_bits)) {
            reader.Wrong("stop_bits", "1.5 stop bits go only with 5 data bits, and 2 stop bits never do");
        }
    }
}

// Built for one load: its maps and point paths gather across every channel, so a name or port is
// unique in the whole file, not only within a channel.
class PlantReader {
public:
    PlantReader(const json& document, const JsonLocations& locations, std::vector<PlantError>* errors)
        : document_(document), errors_(locations, errors) {}

    // The word order is read before any point because ReadLayout copies it into each point, and
    // mqtt is read before channels because CheckPort and CheckName add topic checks only when
    // plant->mqtt is set.
    void Read(Plant* plant) {
        const ObjectReader top(document_, "", errors_, {"channels", "word_order", "mqtt"});
        ReadWordOrder(top, &word_order_);
        if (const json* mqtt = top.Find("mqtt", Need::kOptional)) {
            ReadMqttSection(*mqtt, "mqtt", errors_, &plant->mqtt.emplace());
        }
        const json* channels = top.List("channels");
        // With no usable channel list, nothing else is read and no registers are assigned.
        if (channels == nullptr) return;
        for (size_t i = 0; i < channels->size(); ++i) ReadChannel((*channels)[i], ItemPath("channels", i), plant);
        // Runs only after every point is read, so explicit registers anywhere in the file are
        // placed before the free ones are handed out.
        CheckRegisters(*plant);
    }

private:
    // The channel's index is plant->channels.size() while its points are read, since the channel
    // itself is pushed only afterwards; its points are appended in file order, so each channel's
    // points form one contiguous run of Plant::points.
    void ReadChannel(const json& item, const std::string& path, Plant* plant) {
        const ObjectReader reader(item, path, errors_,
                                  {"port", "baud", "data_bits", "parity", "stop_bits", "timeout_ms", "reopen_after",
                                   "points"});
        Channel channel;
        if (reader.Text("port", Need::kRequired, kMaxPortLength, &channel.port)) {
            CheckPort(reader, channel.port, plant->mqtt ? PortTopicProblem(channel.port) : "");
        }
        ReadLine(reader, &channel.line);
        // Allowed range is 10..600000; a value in range is still rejected if not a multiple of 10,
        // e.g. 1005.
        if (reader.Whole("timeout_ms", Need::kOptional, 10, 600000, &channel.timeout_ms) &&
            channel.timeout_ms % 10 != 0) {
            reader.Wrong("timeout_ms", "must be a multiple of 10 (the driver counts 10 ms ticks)");
        }
        reader.Whole("reopen_after", Need::kOptional, 0, kMaxReopenAfter, &channel.reopen_after);
        // Taken before the points are read; the count is the growth of plant->points. ReadPoint
        // always appends, even a point with errors, so the count matches the number of items in
        // "points".
        channel.first_point = static_cast<PointId>(plant->points.size());
        if (const json* points = reader.List("points")) {
            for (size_t i = 0; i < points->size(); ++i) {
                ReadPoint((*points)[i], ItemPath(reader.PathOf("points"), i), plant->channels.size(), plant);
            }
        }
        channel.point_count = static_cast<uint32_t>(plant->points.size() - channel.first_point);
        plant->channels.push_back(std::move(channel));
    }

    // A malformed port returns early, so it is neither checked for topic trouble nor recorded as a
    // duplicate; ports match as exact strings, so "ttyUSB0" and "/dev/ttyUSB0" count as different.
    void CheckPort(const ObjectReader& reader, const std::string& port, const std::string& topic_problem) {
        if (port.empty() || port.find(' ') != std::string::npos) {
            reader.Wrong("port", "must be a port name or device path without spaces, e.g. ttyUSB0 or "
                                 "/dev/serial/by-id/usb-...");
            return;
        }
        if (!topic_problem.empty()) reader.Wrong("port", topic_problem);
        // emplace keeps the first path, so every later use of the same port is reported against
        // the first one.
        const auto [earlier, fresh] = port_paths_.emplace(port, reader.path());
        if (!fresh) reader.Wrong("port", fmt::format("'{}' is also the port of {}", port, earlier->second));
    }

    // Always appends the point and its path, keeping point_paths_ and Plant::points the same
    // length and indexed by the same PointId.
    void ReadPoint(const json& item, const std::string& path, size_t channel_index, Plant* plant) {
        const ObjectReader reader(item, path, errors_,
                                  {"name", "address", "interval_ms", "max_age_ms", "type", "unit", "scale",
                                   "offset", "modbus", "word_order", "register"});
        Point point;
        point.channel = channel_index;
        if (reader.Text("name", Need::kRequired, kMaxNameLength, &point.name)) {
            CheckName(reader, point.name, plant->mqtt ? PointTopicProblem(point.name) : "");
        }
        std::string address;
        if (reader.Text("address", Need::kRequired, 8, &address) && !ParsePointAddress(address, &point.address)) {
            reader.Wrong("address", fmt::format("'{}' is not an address: three digits, then 0, 1 or 2 for D, "
                                                "or C or S (e.g. 1230, 005C, 012S)",
                                                address));
        }
        reader.Whole("interval_ms", Need::kRequired, 1, kMaxIntervalMs, &point.interval_ms);
        // Default set before max_age_ms is read: an interval of 500 gives 1500. The largest
        // interval, 86400000, gives 259200000, which fits in uint32. If interval_ms was missing or
        // wrong it stays 0, and so does this default.
        point.max_age_ms = 3 * point.interval_ms;
        // An explicit age below the interval is rejected: interval 1000 with max_age_ms 500 is an
        // error, 1000 itself is allowed.
        if (reader.Whole("max_age_ms", Need::kOptional, 1, UINT32_MAX, &point.max_age_ms) &&
            point.max_age_ms < point.interval_ms) {
            reader.Wrong("max_age_ms", fmt::format("must be at least interval_ms ({})", point.interval_ms));
        }
        reader.Text("unit", Need::kOptional, kMaxUnitLength, &point.unit);
        // A scale of 0 would make every shown value equal to the offset.
        if (reader.Number("scale", &point.scale) && point.scale == 0.0) reader.Wrong("scale", "must not be 0");
        reader.Number("offset", &point.offset);
        // What fits a point hangs on its address kind and type: judged only
        // when those are good, so one mistake is told once.
        const bool addressed = !point.address.text.empty();
        const bool typed = ReadNumberType(reader, addressed, &point);
        ReadLayout(reader, addressed && typed, &point);
        uint32_t first = 0;
        // Marking the register explicit makes AssignRegisters place and check this point first and
        // leave its register as given.
        if (reader.Whole("register", Need::kOptional, 0, 65535, &first)) {
            point.first_register = static_cast<uint16_t>(first);
            point.register_explicit = true;
        }
        point_paths_.push_back(path);
        plant->points.push_back(std::move(point));
    }

    // False when "type" is there and wrong (or cannot be judged).
    bool ReadNumberType(const ObjectReader& reader, bool addressed, Point* point) {
        std::string type;
        // An absent type keeps the unsigned default and counts as good, so the layout can still be
        // judged.
        if (reader.Find("type", Need::kOptional) == nullptr) return true;
        // A type that is not text, or a point whose address failed, gives false without a second
        // message, so the layout is not judged against a guessed kind.
        if (!reader.Text("type", Need::kOptional, 8, &type) || !addressed) return false;
        const char kind = point->address.type;
        if (ParseNumberType(type, kind, &point->signed_numbers)) return true;
        return reader.Wrong("type", fmt::format("'{}' is not a number type of a {} point: {}", type,
                                                kind == 'D' ? "D" : "C or S", NumberTypeChoices(kind)));
    }

    // "modbus" and "word_order"; a point without its own word order takes the plant's.
    void ReadLayout(const ObjectReader& reader, bool judged, Point* point) {
        // Set before "word_order" is read; ReadWordOrder overwrites it only when the key holds a
        // valid name, so a point without one keeps the plant's.
        point->word_order = word_order_;
        std::string layout;
        if (reader.Text("modbus", Need::kOptional, 8, &layout)) {
            if (!ParseLayout(layout, &point->layout)) {
                reader.Wrong("modbus", fmt::format("'{}' is not a layout: raw, int16, int32 or float32", layout));
                // A bad layout name leaves the layout unknown, so the word order check below is
                // skipped rather than judged against the default raw layout.
                judged = false;
            } else if (judged && !LayoutProblem(*point).empty()) {
                reader.Wrong("modbus", LayoutProblem(*point));
            }
        }
        // A word order given for a one-register point is an error: a C or S point in raw or int16
        // has 1 register per number, while a D point always has 2.
        if (ReadWordOrder(reader, &point->word_order) && judged && RegistersPerNumber(*point) == 1) {
            reader.Wrong("word_order", fmt::format("this point's numbers are one register each ({}): "
                                                   "a word order goes with int32, float32 or a D point",
                                                   LayoutName(point->layout)));
        }
    }

    // Shared by the top level and by each point; returns true only when the key is present and
    // names a valid order.
    static bool ReadWordOrder(const ObjectReader& reader, WordOrder* order) {
        std::string name;
        if (!reader.Text("word_order", Need::kOptional, 16, &name)) return false;
        if (ParseWordOrder(name, order)) return true;
        return reader.Wrong("word_order", fmt::format("'{}' is not a word order: high_first or low_first", name));
    }

    // Same shape as CheckPort: a malformed name returns before the uniqueness check, and names are
    // compared as exact, case-sensitive strings.
    void CheckName(const ObjectReader& reader, const std::string& name, const std::string& topic_problem) {
        if (!NameIsClean(name)) {
            reader.Wrong("name", "must be non-empty, without quotes, commas or spaces at either end");
            return;
        }
        if (!topic_problem.empty()) reader.Wrong("name", topic_problem);
        const auto [earlier, fresh] = name_paths_.emplace(name, reader.path());
        if (!fresh) reader.Wrong("name", fmt::format("'{}' is also the name of {}", name, earlier->second));
    }

    // AssignRegisters also writes first_register into every point without an explicit register, so
    // this must run on the Plant that is kept. An overlap is reported at the later point's
    // "register" key and names the other point, e.g. "this point (registers 10..11) overlaps
    // 'flow' (registers 11..12, channels[0].points[2])".
    void CheckRegisters(Plant& plant) {
        for (const RegisterProblem& problem : AssignRegisters(plant)) {
            const std::string& path = point_paths_[problem.point];
            if (problem.other_point) {
                const Point& other = plant.points[*problem.other_point];
                errors_.AtValue(MemberPath(path, "register"),
                                fmt::format("this point ({}) overlaps '{}' ({}, {})",
                                            DescribeRegisters(plant.points[problem.point]), other.name,
                                            DescribeRegisters(other), point_paths_[*problem.other_point]));
            } else {
                // Only an explicit register has a "register" key to point at; a point that ran out
                // of free registers is reported at the point itself.
                errors_.AtValue(problem.explicit_register ? MemberPath(path, "register") : path, problem.message);
            }
        }
    }

    const json& document_;
    ErrorList errors_;
    WordOrder word_order_ = WordOrder::kHighFirst;  // the plant's, for points without their own
    // Indexed by PointId, in step with Plant::points.
    std::vector<std::string> point_paths_;
    // Name to the path of its first point; used to name that point when the name comes again.
    std::map<std::string, std::string> name_paths_;
    std::map<std::string, std::string> port_paths_;
};

// Orders errors by line, then column; stable_sort keeps the order in which errors at the same
// position were reported.
bool Before(const PlantError& a, const PlantError& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
}

}  // namespace

// A line of 0 means no position is known, so ":LINE:COLUMN" is left out; the ": " after the file
// is added only when something precedes it. File "plant.json" with no position and path
// "channels[0].port" gives "plant.json: channels[0].port: MESSAGE".
std::string FormatPlantError(std::string_view file, const PlantError& error) {
    std::string text(file);
    if (error.at.line != 0) text += fmt::format(":{}:{}", error.at.line, error.at.column);
    if (!text.empty()) text += ": ";
    if (!error.path.empty()) text += error.path + ": ";
    return text + error.message;
}

bool ParsePlant(std::string_view text, Plant* plant, std::vector<PlantError>* errors, const StopCheck& stopped) {
    errors->clear();
    JsonLocations locations;
    JsonLocations::SyntaxError syntax;
    // The syntax scan runs first and is the only step that consults `stopped`; a stopped scan
    // yields one error marked stopped, so callers can tell a stop request from a faulty file.
    if (!locations.Scan(text, &syntax, stopped)) {
        if (syntax.stopped) errors->push_back({"", "loading stopped", syntax.at, true});
        else errors->push_back({"", "not valid JSON: " + syntax.message, syntax.at});
        return false;
    }
    // Duplicate keys are reported but reading goes on, so they appear together with all other
    // problems.
    for (const auto& duplicate : locations.duplicates()) {
        errors->push_back({duplicate.path, "is given twice", duplicate.at});
    }
    // Parsed with exceptions off after the scan has accepted the text; the second argument null
    // means no parse callback.
    const json document = json::parse(text, nullptr, false);
    // Read into a local Plant so that on any error the caller's `plant` is left untouched.
    Plant read;
    PlantReader(document, locations, errors).Read(&read);
    std::stable_sort(errors->begin(), errors->end(), Before);
    if (!errors->empty()) return false;
    *plant = std::move(read);
    return true;
}

bool LoadPlantFile(const std::string& path, Plant* plant, std::vector<PlantError>* errors,
                   const StopCheck& stopped) {
    const FileText file = ReadFileText(path, kMaxPlantFileBytes, stopped);
    if (file.status != FileTextStatus::kRead) {
        const bool stop = file.status == FileTextStatus::kStopped;
        // A file that cannot be read gives a single error with no path and no position, marked
        // stopped only when the read was stopped.
        errors->assign(1, {"", stop ? "loading stopped" : DescribeFileProblem(file, kMaxPlantFileBytes), {}, stop});
        return false;
    }
    return ParsePlant(file.text, plant, errors, stopped);
}

}  // namespace plant
