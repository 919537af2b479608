/*
 * Reads a moxsim configuration from a JSON file or text into a SimConfig. LoadSimConfig reads at
 * most kMaxConfigBytes and passes the text to ParseSimConfig, which parses it strictly and walks
 * the document through ParseDocument. ParseDocument reads the seed first, because it seeds the
 * FaultPlan that fault rules are added to, then the values into PlcMemory, then the faults and the
 * line timing. Each parser checks its allowed field names with JsonFields and stops at the first
 * problem, with a message naming the field's path in `error`. Parts of config filled before a
 * failure stay filled.
 */
#include "sim/sim_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/address_key.h"
#include "sim/json_fields.h"

namespace moxsim {
namespace {

using nlohmann::json;

// A step may be as large as any value, in either direction.
constexpr int64_t kMaxStep = kMaxValue;
// ParseWhileBusy searches this table, and WhileBusyError names exactly entries 0 and 1.
constexpr std::pair<const char*, WhileBusy> kWhileBusyNames[] = {{"queue", WhileBusy::kQueue},
                                                                  {"drop", WhileBusy::kDrop}};

bool Fail(const std::string& text, std::string* error) {
    *error = text;
    return false;
}

bool ParseCounter(const json& item, const std::string& path, ValueRule* rule, std::string* error) {
    // Unknown field names are refused by Check before any value is read.
    const JsonFields fields(item, path, {"start", "step"});
    *rule = {ValueRule::Kind::kCounter, 0, 1, 0, 0};
    // && stops at the first failing field, so `error` holds that field's message.
    return fields.Check(error) && fields.Integer("start", kMinValue, kMaxValue, &rule->start, error) &&
           fields.Integer("step", -kMaxStep, kMaxStep, &rule->step, error);
}

bool ParseRamp(const json& item, const std::string& path, ValueRule* rule, std::string* error) {
    const JsonFields fields(item, path, {"min", "max", "start", "step"});
    *rule = {ValueRule::Kind::kRamp, 0, 1, 0, 100};
    if (!fields.Check(error) || !fields.Integer("min", kMinValue, kMaxValue, &rule->min, error) ||
        !fields.Integer("max", kMinValue, kMaxValue, &rule->max, error) ||
        !fields.Integer("step", -kMaxStep, kMaxStep, &rule->step, error)) {
        return false;
    }
    // max is checked against min before start is read, so start's range min..max is never empty.
    if (rule->max < rule->min) return Fail(path + ": ramp max below min", error);
    // An absent start begins at min; a given start must lie within min..max, so 150 with max 100
    // is refused.
    rule->start = rule->min;
    if (!fields.Integer("start", rule->min, rule->max, &rule->start, error)) return false;
    return true;
}

bool ParseRule(const json& item, const std::string& path, ValueRule* rule, std::string* error) {
    if (item.is_number_integer()) {
        *rule = {ValueRule::Kind::kFixed, 0, 0, 0, 0};
        // A plain integer is a fixed value, held in start.
        return WholeInRange(item, path, kMinValue, kMaxValue, &rule->start, error);
    }
    // The object must have exactly one member, so an object naming both counter and ramp, or any
    // extra key, falls through to the error.
    if (item.is_object() && item.size() == 1 && item.contains("counter")) {
        return ParseCounter(item["counter"], MemberPath(path, "counter"), rule, error);
    }
    if (item.is_object() && item.size() == 1 && item.contains("ramp")) {
        return ParseRamp(item["ramp"], MemberPath(path, "ramp"), rule, error);
    }
    return Fail(path + ": a value must be an integer, {\"counter\": {...}} or {\"ramp\": {...}}", error);
}

bool ParseValue(const std::string& key, const json& item, const std::string& path, PlcValue* value,
                std::string* error) {
    // The frame key's letter at index 3 decides: a D key takes an array of three rules in reply
    // order, any other key takes a single rule.
    const bool three = key[3] == 'D';
    value->count = three ? 3 : 1;
    if (!three) return ParseRule(item, path, &value->numbers[0], error);
    if (!item.is_array() || item.size() != 3) {
        return Fail(path + ": a D address needs an array of three numbers, in reply order", error);
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!ParseRule(item[i], ElementPath(path, i), &value->numbers[i], error)) return false;
    }
    return true;
}

bool ParseValues(const json& values, PlcMemory* memory, std::string* error) {
    if (!values.is_object()) return Fail("values: wrong type, expected an object of address: value", error);
    // Different spellings, such as a host address and its frame key, can name the same key. The
    // map keeps the first spelling so the error can name it.
    std::map<std::string, std::string> spelled;  // frame key -> address as written
    for (const auto& [address, item] : values.items()) {
        const std::string path = MemberPath("values", address);
        const auto key = FrameKey(address);
        if (!key) return Fail(path + ": '" + address + "' is not " + kAddressForms, error);
        // emplace leaves the earlier entry in place when the key is already there, and fresh is
        // then false.
        const auto [earlier, fresh] = spelled.emplace(*key, address);
        if (!fresh) {
            return Fail(path + ": names frame key " + *key + ", as values." + earlier->second + " does", error);
        }
        PlcValue value;
        if (!ParseValue(*key, item, path, &value, error)) return false;
        memory->Set(*key, value);
    }
    return true;
}

bool ParseFaultKindField(const json& item, const std::string& path, FaultRule* rule, std::string* error) {
    // The kind is read before the other fields because whether ms is allowed depends on it.
    if (!item.contains("kind")) return Fail(path + ": each fault needs a \"kind\"", error);
    if (!item["kind"].is_string()) return Fail(path + ".kind: wrong type, expected a text in double quotes", error);
    const std::string name = item["kind"].get<std::string>();
    const auto kind = ParseFaultKind(name);
    if (!kind) return Fail(path + ".kind: unknown fault kind '" + name + "' (" + FaultKindList() + ")", error);
    rule->kind = *kind;
    return true;
}

bool ParseFaultAddress(const JsonFields& fields, FaultRule* rule, std::string* error) {
    std::string address;
    if (!fields.Text("address", &address, error)) return false;
    // Text succeeds when the field is absent, so Has tells a missing address apart from a given
    // one; without one, rule->address stays as it was.
    if (!fields.Has("address")) return true;
    const auto key = FrameKey(address);
    if (!key) return Fail(fields.PathOf("address") + ": '" + address + "' is not " + kAddressForms, error);
    rule->address = *key;
    return true;
}

bool ParseFaultTiming(const JsonFields& fields, FaultRule* rule, std::string* error) {
    // ms is refused for kinds that take none. Its range starts at 1, so the zero that responder's
    // MsOf reads as "use the default" cannot be written.
    if (fields.Has("ms") && !FaultTakesMs(rule->kind)) {
        return Fail(fields.PathOf("ms") + ": " + FaultName(rule->kind) + " takes no ms (only " + FaultKindList(true) +
                        " do)",
                    error);
    }
    return fields.Unsigned32("ms", 1, kMaxFaultMs, &rule->ms, error);
}

bool ParseFault(const json& item, const std::string& path, FaultRule* rule, std::string* error) {
    const JsonFields fields(item, path, {"kind", "probability", "every", "address", "ms", "times"});
    if (!fields.Check(error) || !ParseFaultKindField(item, path, rule, error)) return false;
    if (fields.Has("every") && fields.Has("probability")) {
        return Fail(path + ": give \"every\" or \"probability\", not both", error);
    }
    // Set before the optional read, so a missing probability stays 1.0; every and times keep the
    // rule's defaults when absent.
    rule->probability = 1.0;  // neither given: every reply the rule matches
    return fields.Fraction("probability", 0.0, 1.0, &rule->probability, error) &&
           fields.Unsigned32("every", 1, UINT32_MAX, &rule->every, error) &&
           fields.Unsigned32("times", 0, UINT32_MAX, &rule->times, error) && ParseFaultTiming(fields, rule, error) &&
           ParseFaultAddress(fields, rule, error);
}

bool ParseFaults(const json& faults, FaultPlan* plan, std::string* error) {
    if (!faults.is_array()) return Fail("faults: wrong type, expected an array of fault rules", error);
    for (size_t i = 0; i < faults.size(); ++i) {
        FaultRule rule;
        // Each rule's error path names its index in the array, and rules are added in array order.
        if (!ParseFault(faults[i], ElementPath("faults", i), &rule, error)) return false;
        plan->Add(rule);
    }
    return true;
}

bool ParseWhileBusyField(const JsonFields& fields, LineTiming* line, std::string* error) {
    std::string name;
    if (!fields.Text("while_busy", &name, error)) return false;
    if (!fields.Has("while_busy")) return true;
    const auto mode = ParseWhileBusy(name);
    if (!mode) return Fail(fields.PathOf("while_busy") + ": " + WhileBusyError(name), error);
    line->while_busy = *mode;
    return true;
}

bool ParseLine(const json& item, LineTiming* line, std::string* error) {
    const JsonFields fields(item, "line", {"paced", "baud", "bits_per_char", "turnaround_ms", "while_busy"});
    return fields.Check(error) && fields.Flag("paced", &line->paced, error) &&
           fields.Unsigned32("baud", kMinBaud, kMaxBaud, &line->baud, error) &&
           fields.Unsigned32("bits_per_char", kMinBitsPerChar, kMaxBitsPerChar, &line->bits_per_char, error) &&
           fields.Unsigned32("turnaround_ms", 0, kMaxTurnaroundMs, &line->turnaround_ms, error) &&
           ParseWhileBusyField(fields, line, error);
}

bool ParseDocument(const json& doc, SimConfig* config, std::string* error) {
    const JsonFields fields(doc, "", {"seed", "values", "faults", "line"});
    // The seed is read before the FaultPlan is built from it. The plan is rebuilt even when seed
    // is absent, using config->seed as it already stands.
    if (!fields.Check(error) || !fields.Unsigned("seed", 0, UINT64_MAX, &config->seed, error)) return false;
    // This replaces any plan config held, rules included, so faults must be parsed after it.
    config->faults = FaultPlan(config->seed);
    if (doc.contains("values") && !ParseValues(doc["values"], &config->memory, error)) return false;
    if (doc.contains("faults") && !ParseFaults(doc["faults"], &config->faults, error)) return false;
    if (doc.contains("line") && !ParseLine(doc["line"], &config->line, error)) return false;
    return true;
}

}  // namespace

std::optional<WhileBusy> ParseWhileBusy(const std::string& name) {
    for (const auto& [text, mode] : kWhileBusyNames) {
        if (name == text) return mode;
    }
    return std::nullopt;
}

std::string WhileBusyError(const std::string& name) {
    // For "fast" this gives "'fast' is not queue or drop".
    return "'" + name + "' is not " + kWhileBusyNames[0].first + " or " + kWhileBusyNames[1].first;
}

bool ParseSimConfig(const std::string& text, SimConfig* config, std::string* error) {
    json doc;
    // JSON syntax errors are reported here, before any field is checked.
    if (!ParseStrictJson(text, &doc, error)) return false;
    try {
        return ParseDocument(doc, config, error);
    } catch (const json::exception& e) {
        return Fail(std::string("configuration has a field of the wrong type: ") + e.what(), error);
    }
}

bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error) {
    // The FILE is closed by fclose on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return Fail("cannot read configuration '" + path + "': " + std::strerror(errno), error);
    // Reading one byte past the limit detects an oversize file without asking its size. A file of
    // exactly 1048576 bytes passes, while one larger fills 1048577 bytes and is refused.
    std::string text(kMaxConfigBytes + 1, '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get())) return Fail("cannot read configuration '" + path + "': " + std::strerror(errno), error);
    if (got > kMaxConfigBytes) {
        return Fail("configuration '" + path + "' is larger than " + std::to_string(kMaxConfigBytes) + " bytes", error);
    }
    // Drops the unused zero padding after the bytes actually read.
    text.resize(got);
    return ParseSimConfig(text, config, error);
}

}  // namespace moxsim
