/*
 * Builds a list of register spans, one per point, sorted by first register, and uses it to find
 * which spans cover a requested register range without a gap. Cover depends on that order and on
 * no two points overlapping: it binary-searches for the span holding the first register, then
 * walks forward, requiring each next span to start exactly where the last one ended.
 * FormatRegisterMap builds the same map only to get points in register order. It turns each point
 * into ten text cells, pads every column to its widest cell and leaves the last column unpadded.
 */
#include "host/plant/register_map.h"

#include <algorithm>

#include <fmt/core.h>

#include "host/plant/point_value.h"
#include "host/plant/register_assignment.h"

namespace plant {

// Each span records its PointId before sorting, so after the sort it still names its point.
// Cover's search and walk need the sort by first register.
RegisterMap::RegisterMap(const Plant& plant) {
    spans_.reserve(plant.points.size());
    for (PointId id = 0; id < plant.points.size(); ++id) {
        const Point& point = plant.points[id];
        spans_.push_back({point.first_register, RegisterCount(point), id});
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const RegisterSpan& a, const RegisterSpan& b) { return a.first < b.first; });
}

// Sums are taken in 32 bits so a span reaching the top does not wrap: first 65534 with count 2
// gives 65536, not 0. An empty map gives 0.
uint32_t RegisterMap::end() const {
    uint32_t end = 0;
    for (const RegisterSpan& span : spans_) end = std::max(end, uint32_t{span.first} + span.count);
    return end;
}

// A zero count covers nothing and is refused before any search.
bool RegisterMap::Cover(uint16_t first, uint16_t count, std::span<const RegisterSpan>* spans) const {
    if (count == 0) return false;
    // The last span starting at or before `first` is the only one that can hold it.
    auto begin = std::upper_bound(spans_.begin(), spans_.end(), first,
                                  [](uint16_t reg, const RegisterSpan& span) { return reg < span.first; });
    // No span starts at or before `first`, for example a read below the lowest mapped register, so
    // `first` belongs to no point.
    if (begin == spans_.begin()) return false;
    --begin;
    // The candidate span ends at or before `first`, so `first` lies in a gap between points.
    if (uint32_t{begin->first} + begin->count <= first) return false;
    // Example with spans at 2..7 and nothing after: Cover(7, 3) gives last = 10, covered = 2 and
    // then 8, and then runs out of spans, so it returns false.
    const uint32_t last = uint32_t{first} + count;  // one past
    // Counting starts at the span's own first register, not at `first`, because a read may begin
    // in the middle of a point. For a read at 5 inside a span at 2..7, covered starts at 2.
    uint32_t covered = begin->first;
    auto end = begin;
    while (covered < last) {
        // Each next span must start exactly where the covered registers end; any other start, or
        // running out of spans, means a register in the range belongs to no point.
        if (end == spans_.end() || end->first != covered) return false;
        covered += end->count;
        ++end;
    }
    *spans = std::span<const RegisterSpan>(&*begin, static_cast<size_t>(end - begin));
    return true;
}

namespace {

// "float32 x 3, reply order, low word first": the layout's name, how many
// numbers, and the word order of a two-register one.
std::string LayoutText(const Point& point) {
    // The layout name is followed by the width for a raw layout, "x 3" for a D point, and the word
    // order only when one number takes two registers.
    std::string text(LayoutName(point.layout));
    // For a raw layout, the width follows from the address type: D numbers are 32-bit and all
    // others are 16-bit.
    if (point.layout == ModbusLayout::kRaw) text += point.address.type == 'D' ? " 32-bit" : " 16-bit";
    if (point.address.type == 'D') text += " x 3, reply order";
    // The word order only matters, and is only shown, when a number spans two registers.
    if (RegistersPerNumber(point) == 2) {
        text += point.word_order == WordOrder::kHighFirst ? ", high word first" : ", low word first";
    }
    return text;
}

using Cells = std::array<std::string, 10>;

// The cells are in the same order as the header row in FormatRegisterMap, and the port comes from
// the point's channel; adding a column means changing both.
Cells MapLine(const Plant& plant, const Point& point) {
    return {RegisterRange(point),
            std::string(1, point.address.type),
            point.address.text,
            plant.channels[point.channel].port,
            point.name,
            std::string(NumberTypeName(point)),
            fmt::format("{}", point.scale),
            fmt::format("{}", point.offset),
            point.unit,
            LayoutText(point)};
}

}  // namespace

// Returns a header line, then one line per point in register order. Each line ends with a newline.
std::string FormatRegisterMap(const Plant& plant) {
    std::vector<Cells> lines = {
        {"registers", "type", "address", "port", "point", "number", "scale", "offset", "unit", "layout"}};
    // The map is used here only to order the points by register.
    const RegisterMap map(plant);
    for (const RegisterSpan& span : map.spans()) lines.push_back(MapLine(plant, plant.points[span.point]));
    // Column widths come from every line, the header included. For example, the "registers" header
    // makes the first column at least 9 wide, so "0" is padded to 9 characters.
    Cells::size_type widths[std::tuple_size_v<Cells>] = {};
    for (const Cells& line : lines) {
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    std::string text;
    for (const Cells& line : lines) {
        std::string row;
        // Every cell except the last is left-aligned to its column width plus two spaces.
        for (size_t i = 0; i + 1 < line.size(); ++i) row += fmt::format("{:<{}}  ", line[i], widths[i]);
        // The last cell is not padded, so no line ends in blanks.
        text += row + line.back() + "\n";
    }
    return text;
}

}  // namespace plant
