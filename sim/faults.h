// Faults the simulated PLC can be told to make, chosen per reply.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace moxsim {

enum class FaultKind {
    kChecksum,  // reply with a wrong checksum
    kEr,        // "ER" answer
    kSilence,   // no answer at all
    kGarbage,   // stray bytes before the reply
    kCut,       // the first half of the reply, then nothing
    kNoCr,      // the whole reply but its CR
    kMissing,   // a number short, with a good checksum
    kDelay,     // answer after `ms`
    kDribble,   // one byte every `ms`
    kHangup,    // the line drops, and comes back after `ms`
    kLate,      // answer after `ms`, by default after the host gave up
    kOverlong,  // more than 40 bytes before the CR, checksum good
    kTrailing,  // stray bytes after the reply's CR
    kResume,    // the first half, a pause of `ms`, then the rest
};

inline constexpr int kFaultKinds = 14;

std::optional<FaultKind> ParseFaultKind(const std::string& name);
const char* FaultName(FaultKind kind);
// The kinds that wait: `ms` applies to these only.
bool FaultTakesMs(FaultKind kind);
// What `ms` means when a rule leaves it at 0.
uint32_t DefaultFaultMs(FaultKind kind);
// "checksum er silence ..." for help texts and errors; with `waiting`, only
// the kinds that take `ms`.
std::string FaultKindList(bool waiting = false);

struct FaultRule {
    FaultKind kind = FaultKind::kChecksum;
    double probability = 0.0;  // chance per reply, when `every` is 0
    uint32_t every = 0;        // every Nth reply the rule sees
    std::string address;       // frame key ("123D"); empty: every address
    uint32_t ms = 0;           // wait of the kinds that take one; 0: the kind's default
    uint32_t times = 0;        // fires at most this often; 0: no limit
    uint64_t seen = 0;         // replies this rule has considered
    uint64_t fired = 0;
};

// Picks at most one fault per reply: the first rule that fires.
class FaultPlan {
public:
    explicit FaultPlan(uint64_t seed = 1) : random_(seed) {}
    void Add(const FaultRule& rule) { rules_.push_back(rule); }
    // Restarts the random sequence; the rules stay.
    void Reseed(uint64_t seed) { random_.seed(seed); }
    std::optional<FaultRule> Pick(const std::string& key);
    bool Empty() const { return rules_.empty(); }
    bool Uses(FaultKind kind) const;

private:
    std::vector<FaultRule> rules_;
    std::mt19937_64 random_;
};

}  // namespace moxsim
