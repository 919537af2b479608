// One read as a row of the poll's output, the same columns in every format:
// time, port, address, result, value, words, latency_ms, reports. The table
// keeps to 80 columns: it leaves out words and summarises the reports
// unless verbose. A failed read has no value and no words in any format.
// A plant's rows add the point's name and its engineering values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/moxhost/polling/session.h"
#include "host/support/text/wall_time.h"

namespace moxhost {

enum class OutputFormat { kTable, kCsv, kJsonl };

// "ok", "failed", or "closed" when the channel had no port to read from.
enum class ReadOutcome { kOk, kFailed, kClosed };
const char* OutcomeName(ReadOutcome outcome);

// A plant point's read as the plant's rules work it out (host/plant/
// point_value.h, which this file cannot see where no plant is built).
struct PointReading {
    std::string_view name;
    std::string_view unit;
    int count = 1;                     // numbers: 3 for a D point
    std::array<int64_t, 3> numbers{};  // typed, in reply order
    std::array<double, 3> scaled{};    // * scale + offset, rounded to `decimals`
    int decimals = 0;
    std::string scaled_text;  // "21.5"; a D point's three, space-separated
    std::string text;         // "21.5 degC"
};

struct ReadRow {
    std::string port;
    const Address* address = nullptr;
    std::optional<PointReading> point;  // in plant mode
    ReadOutcome outcome = ReadOutcome::kFailed;
    ReadResult words{};
    uint64_t latency_us = 0;
    std::vector<std::string> reports;
    std::chrono::system_clock::time_point ended;  // the row's time: when the read ended
    std::optional<KenelecLateAnswerCounts> late_answers;  // the port's since it opened, asked after the read
};

struct RowStyle {
    OutputFormat format = OutputFormat::kTable;
    bool verbose = false;     // table: words and the reports' full texts
    bool local_time = false;  // local time instead of UTC
    bool date = false;        // table: the date before the time of day
    size_t port_width = 4;    // table: the longest port name
    bool points = false;      // plant mode: a point column after the address
    size_t point_width = 5;   // table: the longest point name
};

// The value as a user reads it: one number for C and S, the three numbers of
// a D address in the order the PLC sends them (a plant point's typed);
// empty for a failed read.
std::string ValueText(const ReadRow& row);
// word0 word1 word2 as the driver stored them; empty for a failed read.
std::string WordsText(const ReadRow& row);

// The header line, with its newline; empty for JSON lines.
std::string HeaderText(const RowStyle& style);
std::string RowText(const ReadRow& row, const RowStyle& style);

// A reopen (or first open) of a port, as a JSON line of its own.
struct PortEvent {
    std::string port;
    const char* event;  // "open" or "reopen"
    bool opened;
    uint32_t after_failed_reads;
    std::string why;  // when not opened
    std::vector<std::string> reports;
    std::chrono::system_clock::time_point when;
};
std::string EventJson(const PortEvent& event, const RowStyle& style);

// RFC 4180: quoted when it holds a comma, a quote or a line break.
std::string CsvField(std::string_view text);

// RFC 3339 with milliseconds: "2024-05-01T12:00:01.250Z", or the local
// time with its offset; the frame trace's times read alike.
using kenelec::host::Rfc3339;

}  // namespace moxhost
