/*
 * Fills fixed-bound latency histograms for single points and builds the one-line figures of a
 * whole plant from its per-channel totals and its optional gateway counts.
 */
#include "host/moxhost/polling/plant_figures.h"

#include <map>
#include <numeric>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace moxhost {

void LatencyHistogram::Add(uint64_t micros) {
    const double seconds = static_cast<double>(micros) / 1e6;
    size_t bucket = 0;
    while (bucket < kUpperBoundsS.size() && seconds > kUpperBoundsS[bucket]) ++bucket;
    ++counts[bucket];
    sum_s += seconds;
}

uint64_t LatencyHistogram::count() const { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

namespace {

std::string Counted(uint64_t count, const char* one, const char* many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

std::string FiguresLine(const PlantFigures& figures) {
    PortTotals all;
    std::map<std::string, size_t> states;  // ordered: the same order in every line
    for (const ChannelFigures& channel : figures.channels) {
        all.Merge(channel.totals);
        // Channels sharing a line state are counted together, giving text such as "2 open".
        ++states[channel.line_state];
    }
    std::vector<std::string> state_counts;
    for (const auto& [state, count] : states) state_counts.push_back(fmt::format("{} {}", count, state));
    std::string line = fmt::format("{} ({}), {}, {} good, {} failed", Counted(figures.channels.size(), "channel", "channels"),
                                   fmt::join(state_counts, ", "), Counted(all.sent, "read", "reads"), all.succeeded,
                                   all.failed);
    // The failures by kind are shown only when some read failed.
    if (all.failed != 0) line += " (" + FailureCountsText(all.failures) + ")";
    // Reopens are always shown, even when there were none, while failed reopens are not shown
    // here.
    line += ", " + Counted(all.reopens, "reopen", "reopens");
    if (figures.gateway) {
        uint64_t exceptions = 0;
        // Exceptions of every code are added into one figure.
        for (uint64_t count : figures.gateway->exceptions_by_code) exceptions += count;
        line += fmt::format("; gateway: {}, {}, {}", Counted(figures.gateway->clients, "client", "clients"),
                            Counted(figures.gateway->requests, "request", "requests"),
                            Counted(exceptions, "exception", "exceptions"));
    }
    return line;
}

}  // namespace moxhost
