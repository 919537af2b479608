/*
 * Maps each fault kind to its name and default wait through one table, and picks per reply which
 * configured rule fires. Lookups by kind and by name scan the table in order, and a kind absent
 * from it reads as "?" with no wait. Pick updates the rules' counters, so each call counts as one
 * reply.
 */
#include "sim/faults.h"

#include <array>

namespace moxsim {
namespace {

struct KindInfo {
    FaultKind kind;
    const char* name;
    uint32_t default_ms;  // 0: the kind takes no `ms`
};

// Late answers and resumed replies default past the host's usual one-second
// byte time-out, so they land after it has given up.
constexpr std::array<KindInfo, kFaultKinds> kKinds = {{
    {FaultKind::kChecksum, "checksum", 0},
    {FaultKind::kEr, "er", 0},
    {FaultKind::kSilence, "silence", 0},
    {FaultKind::kGarbage, "garbage", 0},
    {FaultKind::kCut, "cut", 0},
    {FaultKind::kNoCr, "nocr", 0},
    {FaultKind::kMissing, "missing", 0},
    {FaultKind::kDelay, "delay", 100},
    {FaultKind::kDribble, "dribble", 5},
    {FaultKind::kHangup, "hangup", 200},
    {FaultKind::kLate, "late", 1500},
    {FaultKind::kOverlong, "overlong", 0},
    {FaultKind::kTrailing, "trailing", 0},
    {FaultKind::kResume, "resume", 1500},
}};

const KindInfo* Find(FaultKind kind) {
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind) return &info;
    }
    return nullptr;
}

}  // namespace

std::optional<FaultKind> ParseFaultKind(const std::string& name) {
    for (const KindInfo& info : kKinds) {
        if (name == info.name) return info.kind;
    }
    return std::nullopt;
}

const char* FaultName(FaultKind kind) {
    const KindInfo* info = Find(kind);
    return info != nullptr ? info->name : "?";
}

// A kind takes ms exactly when its table default is nonzero.
bool FaultTakesMs(FaultKind kind) { return DefaultFaultMs(kind) != 0; }

uint32_t DefaultFaultMs(FaultKind kind) {
    const KindInfo* info = Find(kind);
    return info != nullptr ? info->default_ms : 0;
}

std::string FaultKindList(bool waiting) {
    std::string list;
    for (const KindInfo& info : kKinds) {
        if (!waiting || info.default_ms != 0) list += (list.empty() ? "" : " ") + std::string(info.name);
    }
    return list;
}

std::optional<FaultRule> FaultPlan::Pick(const std::string& key) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (FaultRule& rule : rules_) {
        // A rule for another address neither counts the reply nor fires, so its every counts only
        // the replies for its own frame key.
        if (!rule.address.empty() && rule.address != key) continue;
        if (rule.times != 0 && rule.fired >= rule.times) continue;
        ++rule.seen;
        // With every=3 the rule fires on the 3rd, 6th, ... reply it considers; otherwise there is
        // one random draw per reply, compared with probability.
        const bool fires = rule.every != 0 ? rule.seen % rule.every == 0
                                            : chance(random_) < rule.probability;
        if (fires) {
            ++rule.fired;
            // Returning here means later rules do not see this reply, and the returned copy
            // already has fired incremented.
            return rule;
        }
    }
    return std::nullopt;
}

bool FaultPlan::Uses(FaultKind kind) const {
    for (const FaultRule& rule : rules_) {
        if (rule.kind == kind) return true;
    }
    return false;
}

}  // namespace moxsim
