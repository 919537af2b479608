/*
 * Turns a ReadRow into one line of table, CSV or JSON-lines text, and a PortEvent into a JSON
 * line. RowText and HeaderText choose the form from RowStyle::format. Table rows and the table
 * header both go through TableLine, which pads each column to a width taken from the style so they
 * line up, then trims trailing spaces. A value comes either from a plant point's worked-out
 * reading or from the raw words put in reply order by ReplyOrder. Any outcome other than ok gives
 * empty text, or JSON null, for the value and the words.
 */
#include "host/moxhost/output/row_format.h"

#include <array>
#include <cmath>
#include <ctime>
#include <span>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "host/moxhost/polling/report_kinds.h"
#include "host/support/reply_order.h"

namespace moxhost {
namespace {

using Json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;
using kenelec::host::CalendarTime;
using kenelec::host::Milliseconds;

// TimeWidth subtracts one from these in local time, where no "Z" follows the time.
constexpr size_t kTimeOfDayWidth = 13;  // 12:00:01.250Z
constexpr size_t kDateTimeWidth = 24;   // 2024-05-01 12:00:01.250Z

// Any text may hold bytes that are not UTF-8 (a port name from the command
// line): they become U+FFFD rather than an error.
std::string JsonLine(const Json& value) {
    // An indent of -1 keeps the whole object on one line, as JSON lines need; ensure_ascii false
    // leaves valid UTF-8 as it is.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string TableTime(SystemClock::time_point when, const RowStyle& style) {
    const std::tm calendar = CalendarTime(when, style.local_time);
    const std::string zone = style.local_time ? "" : "Z";
    if (style.date) return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}{}", calendar, Milliseconds(when), zone);
    return fmt::format("{:%H:%M:%S}.{:03}{}", calendar, Milliseconds(when), zone);
}

std::string TableLatency(uint64_t micros) {
    const double ms = micros / 1000.0;
    // Two decimals under 10 ms, one from there up: 3456 µs gives "3.46", 12345 µs gives "12.3".
    return ms < 10.0 ? fmt::format("{:.2f}", ms) : fmt::format("{:.1f}", ms);
}

std::string AllReports(const ReadRow& row) { return fmt::format("{}", fmt::join(row.reports, " | ")); }

std::string WithoutTrailingSpaces(std::string line) {
    // A line of only spaces makes find_last_not_of return npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

// Example: a date in UTC is 24 wide; time of day alone in local time is 12.
size_t TimeWidth(const RowStyle& style) { return (style.date ? kDateTimeWidth : kTimeOfDayWidth) - (style.local_time ? 1 : 0); }

std::string TableLine(const RowStyle& style, std::string_view time, std::string_view port, std::string_view address,
                      std::string_view point, std::string_view result, std::string_view value, std::string_view words,
                      std::string_view latency, std::string_view reports) {
    // fmt widths are minimums: a port name longer than port_width pushes the later columns right
    // rather than being cut.
    std::string line = fmt::format("{:<{}} {:<{}} {:<7} ", time, TimeWidth(style), port, style.port_width, address);
    if (style.points) line += fmt::format("{:<{}} ", point, style.point_width);
    line += fmt::format("{:<6} {:<14} ", result, value);
    if (style.verbose) line += fmt::format("{:<20} ", words);
    // Reports come last, so the padding left after empty reports is what the trim removes.
    return WithoutTrailingSpaces(line + fmt::format("{:>10}  {}", latency, reports));
}

std::string_view PointName(const ReadRow& row) { return row.point ? row.point->name : ""; }

bool HasValue(const ReadRow& row) { return row.outcome == ReadOutcome::kOk; }

// A plant point's value in the table: scaled, with its unit.
std::string TableValue(const ReadRow& row) {
    // A plant point that read ok shows its text with the unit; otherwise ValueText, which is empty
    // for a read that did not succeed.
    if (row.point && HasValue(row)) return row.point->text;
    return ValueText(row);
}

std::string TableRow(const ReadRow& row, const RowStyle& style) {
    // Verbose joins every report with " | "; otherwise the reports are condensed by
    // SummariseReports.
    const std::string reports = style.verbose ? AllReports(row) : SummariseReports(row.reports);
    return TableLine(style, TableTime(row.ended, style), row.port, row.address->text, PointName(row),
                     OutcomeName(row.outcome),
                     TableValue(row), WordsText(row), TableLatency(row.latency_us), reports);
}

// "point," before the result and ",scaled,unit" after the value, in plant mode.
std::string CsvRow(const ReadRow& row, const RowStyle& style) {
    std::string point, engineering;
    if (style.points) {
        point = CsvField(PointName(row)) + ",";
        // The scaled column stays empty without a point or after a read that did not succeed.
        const std::string_view scaled = row.point && HasValue(row) ? std::string_view(row.point->scaled_text) : "";
        engineering = fmt::format(",{},{}", scaled, CsvField(row.point ? row.point->unit : ""));
    }
    // Latency is in milliseconds with three decimals (1234 µs gives 1.234); the reports always
    // appear in full here.
    return fmt::format("{},{},{},{}{},{}{},{},{:.3f},{}\n", Rfc3339(row.ended, style.local_time), CsvField(row.port),
                       CsvField(row.address->text), point, OutcomeName(row.outcome), ValueText(row), engineering,
                       WordsText(row), row.latency_us / 1000.0, CsvField(AllReports(row)));
}

// One number, or a D point's three in reply order.
template <typename Number, typename Convert>
Json OneOrThree(const std::array<Number, 3>& numbers, int count, Convert convert) {
    // Any count other than 1 yields all three numbers.
    if (count == 1) return convert(numbers[0]);
    return Json::array({convert(numbers[0]), convert(numbers[1]), convert(numbers[2])});
}

Json JsonValue(const ReadRow& row) {
    if (!HasValue(row)) return nullptr;
    // A point's numbers are already typed, so they pass through unchanged.
    const auto same = [](auto number) { return number; };
    if (row.point) return OneOrThree(row.point->numbers, row.point->count, same);
    const std::array<uint32_t, 3> numbers = kenelec::host::ReplyOrder(row.address->type, row.words);
    // A D address gives its three numbers as an array; any other type gives the first number
    // alone.
    if (row.address->type == MOX_TYPE_D) return Json::array({numbers[0], numbers[1], numbers[2]});
    return numbers[0];
}

// Whole numbers when the point shows no decimals ("scaled": 4242, not 4242.0).
Json JsonScaled(const ReadRow& row) {
    if (!HasValue(row) || !row.point) return nullptr;
    // A double below 2^53 in magnitude holds a whole number exactly, so the cast to int64_t loses
    // nothing; larger values stay doubles.
    constexpr double kExactWhole = 9007199254740992.0;  // 2^53
    const bool whole = row.point->decimals == 0;
    return OneOrThree(row.point->scaled, row.point->count, [whole](double number) -> Json {
        if (whole && std::abs(number) < kExactWhole) return static_cast<int64_t>(number);
        return number;
    });
}

std::string JsonRow(const ReadRow& row, const RowStyle& style) {
    Json line;
    line["time"] = Rfc3339(row.ended, style.local_time);
    line["port"] = row.port;
    line["address"] = row.address->text;
    if (style.points) line["point"] = PointName(row);
    line["result"] = OutcomeName(row.outcome);
    line["value"] = JsonValue(row);
    if (style.points) {
        line["scaled"] = JsonScaled(row);
        line["unit"] = std::string(row.point ? row.point->unit : std::string_view());
    }
    // Failed reads give null rather than leaving the key out, so every line has the same keys.
    line["words"] = row.outcome == ReadOutcome::kOk
                        ? Json::array({row.words.word0, row.words.word1, row.words.word2})
                        : Json(nullptr);
    line["latency_ms"] = static_cast<double>(row.latency_us) / 1000.0;
    line["reports"] = row.reports;
    return JsonLine(line);
}

}  // namespace

const char* OutcomeName(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::kOk: return "ok";
        case ReadOutcome::kFailed: return "failed";
        case ReadOutcome::kClosed: return "closed";
    }
    // Reached only for a value outside the three enumerators, which is named "failed".
    return "failed";
}

std::string ValueText(const ReadRow& row) {
    if (!HasValue(row)) return "";
    if (row.point) {
        // Only the first `count` numbers are shown: 1, or 3 for a D point.
        const auto numbers = std::span(row.point->numbers).first(static_cast<size_t>(row.point->count));
        return fmt::format("{}", fmt::join(numbers, " "));
    }
    const std::array<uint32_t, 3> numbers = kenelec::host::ReplyOrder(row.address->type, row.words);
    if (row.address->type == MOX_TYPE_D) return fmt::format("{}", fmt::join(numbers, " "));
    return fmt::format("{}", numbers[0]);
}

std::string WordsText(const ReadRow& row) {
    // The raw words in the order the driver stored them, not reordered as in ValueText.
    if (row.outcome != ReadOutcome::kOk) return "";
    return fmt::format("{} {} {}", row.words.word0, row.words.word1, row.words.word2);
}

std::string HeaderText(const RowStyle& style) {
    switch (style.format) {
        case OutputFormat::kTable:
            // Built by the same TableLine as the rows, so the header's widths, and its point and
            // words columns, follow the style exactly as theirs do.
            return TableLine(style, "time", "port", "address", "point", "result", "value", "words", "latency_ms",
                             "reports");
        case OutputFormat::kCsv:
            return style.points ? "time,port,address,point,result,value,scaled,unit,words,latency_ms,reports\n"
                                : "time,port,address,result,value,words,latency_ms,reports\n";
        case OutputFormat::kJsonl:
            // Each JSON line names its own keys, so no header is written.
            return "";
    }
    return "";
}

std::string RowText(const ReadRow& row, const RowStyle& style) {
    switch (style.format) {
        case OutputFormat::kTable: return TableRow(row, style);
        case OutputFormat::kCsv: return CsvRow(row, style);
        case OutputFormat::kJsonl: return JsonRow(row, style);
    }
    return "";
}

std::string EventJson(const PortEvent& event, const RowStyle& style) {
    Json line;
    line["time"] = Rfc3339(event.when, style.local_time);
    line["port"] = event.port;
    line["event"] = event.event;
    // "why" appears only when the open failed.
    line["result"] = event.opened ? "ok" : "failed";
    line["after_failed_reads"] = event.after_failed_reads;
    if (!event.opened) line["why"] = event.why;
    line["reports"] = event.reports;
    return JsonLine(line);
}

std::string CsvField(std::string_view text) {
    // Example: a"b,c holds a quote and a comma, so it becomes "a""b,c", with each quote doubled
    // and the whole field quoted.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace moxhost
