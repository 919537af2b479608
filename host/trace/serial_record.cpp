/*
 * Parses one line of the driver's serial trace into a SerialRecord. The line is split on single
 * spaces. The six header fields must hold the magic word, a decimal sequence and time, a
 * hexadecimal thread and an eight-digit hexadecimal handle, and they end with the event's word.
 * kShapes maps that word to its event and the exact number of fields that follow, which Body reads
 * by event, with Bytes decoding a count and the hex of the bytes shown. Any mismatch returns false
 * and leaves the record partly filled.
 */
#include "host/trace/serial_record.h"

#include <array>
#include <charconv>
#include <vector>

#include "kenelec/trace_record.h"

namespace kenelec::host {
namespace {

constexpr size_t kHeaderFields = 6;  // magic, sequence, time, thread, handle, event
constexpr uint32_t kMaxNameBytes = 32;

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        // With no space left, space is npos and npos - start takes the rest of the line; a doubled
        // or trailing space yields an empty field, which no number parse accepts.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

template <typename Number>
bool ParseNumber(std::string_view text, int base, Number* out) {
    // More than 20 characters is refused before from_chars (20 digits is the longest a uint64_t
    // decimal takes), and end must reach the text's end, so "12x" fails.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return status == std::errc() && end == text.data() + text.size();
}

bool Decimal(std::string_view text, uint32_t* out) { return ParseNumber(text, 10, out); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only upper-case hex digits are accepted, so "0a" fails.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// COUNT HEX: the hexadecimal shows min(COUNT, limit) bytes, "-" for none.
bool Bytes(std::string_view count_text, std::string_view hex, uint32_t limit, SerialRecord* record) {
    if (!Decimal(count_text, &record->count)) return false;
    // Example: COUNT 100 with a limit of 32 needs exactly 64 hex digits for the first 32 bytes,
    // while count stays 100.
    const uint32_t shown = record->count < limit ? record->count : limit;
    // A zero count must come with "-" and leaves bytes as ParseSerialRecord cleared them.
    if (shown == 0) return hex == "-";
    if (hex.size() != size_t{shown} * 2) return false;
    record->bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        record->bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

bool Status(std::string_view text, ByteWait* status) {
    if (text == KENELEC_TRACE_OK) *status = ByteWait::kOk;
    else if (text == KENELEC_TRACE_TIMEOUT) *status = ByteWait::kTimedOut;
    else if (text == KENELEC_TRACE_FAILED) *status = ByteWait::kFailed;
    else return false;
    return true;
}

bool LineWord(std::string_view text, uint16_t* out) { return ParseNumber(text, 10, out); }

struct EventShape {
    const char* word;
    SerialEvent event;
    size_t fields;  // after the header
};

constexpr std::array<EventShape, 8> kShapes = {{
    {KENELEC_TRACE_OPEN, SerialEvent::kOpen, 7},
    {KENELEC_TRACE_CLOSE, SerialEvent::kClose, 1},
    {KENELEC_TRACE_WRITE, SerialEvent::kWrite, 4},
    {KENELEC_TRACE_READ, SerialEvent::kRead, 4},
    {KENELEC_TRACE_AVAIL, SerialEvent::kAvail, 4},
    {KENELEC_TRACE_FLUSH, SerialEvent::kFlush, 3},
    {KENELEC_TRACE_LATE, SerialEvent::kLate, 2},
    {KENELEC_TRACE_WRITEOFF, SerialEvent::kWriteoff, 2},
}};

// The fields after the header, by event.
bool Body(const std::string_view* f, SerialRecord* r) {
    constexpr uint32_t kShown = KENELEC_TRACE_SHOWN_BYTES;
    switch (r->event) {
        case SerialEvent::kOpen:
            // The name's count must also be within 32, so an open record always carries the whole
            // port name.
            return Decimal(f[0], &r->result) && LineWord(f[1], &r->line.baud) && LineWord(f[2], &r->line.data_bits) &&
                   LineWord(f[3], &r->line.parity) && LineWord(f[4], &r->line.stop_bits) &&
                   Bytes(f[5], f[6], kMaxNameBytes, r) && r->count <= kMaxNameBytes;
        case SerialEvent::kClose: return Decimal(f[0], &r->result);
        case SerialEvent::kWrite:
            return Decimal(f[0], &r->result) && Decimal(f[1], &r->asked) && Bytes(f[2], f[3], kShown, r);
        case SerialEvent::kRead:
        case SerialEvent::kAvail:
            return Status(f[0], &r->status) && Decimal(f[1], &r->wait_ms) && Bytes(f[2], f[3], kShown, r);
        case SerialEvent::kFlush: return Status(f[0], &r->status) && Bytes(f[1], f[2], kShown, r);
        case SerialEvent::kLate: return Decimal(f[0], &r->late_ms) && Decimal(f[1], &r->need_ms);
        case SerialEvent::kWriteoff: return Decimal(f[0], &r->owed) && Decimal(f[1], &r->horizon_ms);
    }
    return false;
}

}  // namespace

bool ParseSerialRecord(std::string_view line, SerialRecord* record) {
    if (line.size() > KENELEC_TRACE_MAX_RECORD) return false;
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < kHeaderFields || f[0] != KENELEC_TRACE_MAGIC) return false;
    if (!ParseNumber(f[1], 10, &record->sequence) || !ParseNumber(f[2], 10, &record->time_us) ||
        !ParseNumber(f[3], 16, &record->thread) || f[4].size() != 8 || !ParseNumber(f[4], 16, &record->handle)) {
        return false;
    }
    for (const EventShape& shape : kShapes) {
        if (f[5] != shape.word) continue;
        // Once the word matches, a wrong field count fails at once rather than trying the other
        // shapes.
        if (f.size() != kHeaderFields + shape.fields) return false;
        record->event = shape.event;
        // Cleared before Body, so an event without bytes (close, late, writeoff) does not keep the
        // previous record's bytes.
        record->bytes.clear();
        return Body(f.data() + kHeaderFields, record);
    }
    return false;
}

}  // namespace kenelec::host
