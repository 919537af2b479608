#include "sim/faults.h"

#include <array>
#include <utility>

namespace moxsim {
namespace {

constexpr std::array<std::pair<FaultKind, const char*>, kFaultKinds> kNames = {{
    {FaultKind::kChecksum, "checksum"},
    {FaultKind::kEr, "er"},
    {FaultKind::kSilence, "silence"},
    {FaultKind::kGarbage, "garbage"},
    {FaultKind::kCut, "cut"},
    {FaultKind::kNoCr, "nocr"},
    {FaultKind::kMissing, "missing"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kDribble, "dribble"},
    {FaultKind::kHangup, "hangup"},
}};

}  // namespace

std::optional<FaultKind> ParseFaultKind(const std::string& name) {
    for (const auto& [kind, text] : kNames) {
        if (name == text) return kind;
    }
    return std::nullopt;
}

const char* FaultName(FaultKind kind) {
    for (const auto& [k, text] : kNames) {
        if (k == kind) return text;
    }
    return "?";
}

std::optional<FaultRule> FaultPlan::Pick(const std::string& key) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (FaultRule& rule : rules_) {
        if (!rule.address.empty() && rule.address != key) continue;
        if (rule.times != 0 && rule.fired >= rule.times) continue;
        ++rule.seen;
        const bool fires = rule.every != 0 ? rule.seen % rule.every == 0
                                            : chance(random_) < rule.probability;
        if (fires) {
            ++rule.fired;
            return rule;
        }
    }
    return std::nullopt;
}

}  // namespace moxsim
