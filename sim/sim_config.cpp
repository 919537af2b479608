#include "sim/sim_config.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace moxsim {
namespace {

using nlohmann::json;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidKey(const std::string& key) {
    return key.size() == 4 && IsDigit(key[0]) && IsDigit(key[1]) && IsDigit(key[2]) &&
           (key[3] == 'C' || key[3] == 'D' || key[3] == 'S');
}

bool ParseRule(const json& item, ValueRule* rule, std::string* error) {
    if (item.is_number_integer()) {
        *rule = {ValueRule::Kind::kFixed, item.get<int64_t>(), 0, 0, 0};
        return true;
    }
    if (item.is_object() && item.contains("counter")) {
        const json& c = item["counter"];
        *rule = {ValueRule::Kind::kCounter, c.value("start", int64_t{0}), c.value("step", int64_t{1}), 0, 0};
        return true;
    }
    if (item.is_object() && item.contains("ramp")) {
        const json& r = item["ramp"];
        const int64_t min = r.value("min", int64_t{0});
        *rule = {ValueRule::Kind::kRamp, r.value("start", min), r.value("step", int64_t{1}), min,
                 r.value("max", int64_t{100})};
        if (rule->max < rule->min) {
            *error = "ramp max below min";
            return false;
        }
        return true;
    }
    *error = "a value must be an integer, {\"counter\": {...}} or {\"ramp\": {...}}";
    return false;
}

bool ParseValue(const std::string& key, const json& item, PlcValue* value, std::string* error) {
    if (!ValidKey(key)) {
        *error = "value key '" + key + "' is not three digits and C, D or S (like 123D)";
        return false;
    }
    const bool three = key[3] == 'D';
    value->count = three ? 3 : 1;
    if (three) {
        if (!item.is_array() || item.size() != 3) {
            *error = "value of '" + key + "' must be an array of three numbers";
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (!ParseRule(item[i], &value->numbers[i], error)) return false;
        }
        return true;
    }
    return ParseRule(item, &value->numbers[0], error);
}

bool ParseFault(const json& item, FaultRule* rule, std::string* error) {
    if (!item.is_object() || !item.contains("kind") || !item["kind"].is_string()) {
        *error = "each fault needs a \"kind\"";
        return false;
    }
    const auto kind = ParseFaultKind(item["kind"].get<std::string>());
    if (!kind) {
        *error = "unknown fault kind '" + item["kind"].get<std::string>() + "'";
        return false;
    }
    rule->kind = *kind;
    rule->probability = item.value("probability", 0.0);
    rule->every = item.value("every", 0u);
    rule->ms = item.value("ms", 0u);
    rule->times = item.value("times", 0u);
    rule->address = item.value("address", std::string{});
    if (rule->probability < 0.0 || rule->probability > 1.0) {
        *error = "fault probability must lie between 0 and 1";
        return false;
    }
    if (!rule->address.empty() && !ValidKey(rule->address)) {
        *error = "fault address '" + rule->address + "' is not like 123D";
        return false;
    }
    return true;
}

bool ParseLine(const json& item, LineTiming* line, std::string* error) {
    line->paced = item.value("paced", line->paced);
    line->baud = item.value("baud", line->baud);
    line->bits_per_char = item.value("bits_per_char", line->bits_per_char);
    line->turnaround_ms = item.value("turnaround_ms", line->turnaround_ms);
    if (line->baud == 0 || line->bits_per_char < 7 || line->bits_per_char > 12) {
        *error = "line needs a baud above 0 and 7 to 12 bits per character";
        return false;
    }
    return true;
}

bool ParseDocument(const json& doc, SimConfig* config, std::string* error) {
    if (!doc.is_object()) {
        *error = "configuration must be a JSON object";
        return false;
    }
    config->seed = doc.value("seed", uint64_t{1});
    config->faults = FaultPlan(config->seed);
    if (doc.contains("values")) {
        for (const auto& [key, item] : doc["values"].items()) {
            PlcValue value;
            if (!ParseValue(key, item, &value, error)) return false;
            config->memory.Set(key, value);
        }
    }
    if (doc.contains("faults")) {
        for (const json& item : doc["faults"]) {
            FaultRule rule;
            if (!ParseFault(item, &rule, error)) return false;
            config->faults.Add(rule);
        }
    }
    if (doc.contains("line") && !ParseLine(doc["line"], &config->line, error)) return false;
    return true;
}

}  // namespace

bool ParseSimConfig(const std::string& text, SimConfig* config, std::string* error) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *error = "configuration is not valid JSON";
        return false;
    }
    try {
        return ParseDocument(doc, config, error);
    } catch (const json::exception& e) {
        *error = std::string("configuration has a field of the wrong type: ") + e.what();
        return false;
    }
}

bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read configuration '" + path + "'";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    return ParseSimConfig(text.str(), config, error);
}

bool ParseFaultSpec(const std::string& spec, FaultRule* rule, std::string* error) {
    std::stringstream parts(spec);
    std::string part;
    std::getline(parts, part, ':');
    const auto kind = ParseFaultKind(part);
    if (!kind) {
        *error = "unknown fault kind '" + part + "'";
        return false;
    }
    *rule = FaultRule{};
    rule->kind = *kind;
    rule->probability = 1.0;
    while (std::getline(parts, part, ':')) {
        const size_t eq = part.find('=');
        const std::string name = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
        try {
            if (name == "every") rule->every = static_cast<uint32_t>(std::stoul(value));
            else if (name == "p") rule->probability = std::stod(value);
            else if (name == "ms") rule->ms = static_cast<uint32_t>(std::stoul(value));
            else if (name == "times") rule->times = static_cast<uint32_t>(std::stoul(value));
            else if (name == "addr" && ValidKey(value)) rule->address = value;
            else throw std::invalid_argument(name);
        } catch (const std::exception&) {
            *error = "bad fault option '" + part + "' in '" + spec + "'";
            return false;
        }
    }
    if (rule->probability < 0.0 || rule->probability > 1.0) {
        *error = "fault probability must lie between 0 and 1";
        return false;
    }
    return true;
}

}  // namespace moxsim
