/*
 * Checks the members of one parsed JSON object against what the caller expects and adds each
 * problem to an ErrorList, which places it in the text through JsonLocations. The constructor
 * reports a non-object or unknown keys once. Each typed reader then goes through Find, which
 * reports a missing required key, and through Wrong for a bad type or range. It returns false so
 * the caller keeps its default.
 */
#include "host/plant/json_object_reader.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace plant {

using nlohmann::json;

ObjectReader::ObjectReader(const json& object, std::string path, ErrorList& errors,
                           std::initializer_list<const char*> keys)
    : object_(object), path_(std::move(path)), errors_(errors) {
    // For a non-object, every later Find returns null with no further report, so this one error
    // stands for the whole object.
    if (!object_.is_object()) {
        errors_.AtValue(path_, "must be an object");
        return;
    }
    for (const auto& item : object_.items()) {
        const std::string& key = item.key();
        // Unknown keys are reported at the key itself, along with the keys this object accepts.
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) == keys.end()) {
            errors_.AtKey(MemberPath(path_, key), fmt::format("unknown key (known here: {})", fmt::join(keys, ", ")));
        }
    }
}

const json* ObjectReader::Find(const char* key, Need need) const {
    if (!object_.is_object()) return nullptr;
    const auto found = object_.find(key);
    if (found != object_.end()) return &*found;
    if (need == Need::kRequired) errors_.AtValue(PathOf(key), "is required");
    return nullptr;
}

bool ObjectReader::Whole(const char* key, Need need, uint64_t min, uint64_t max, uint32_t* out) const {
    const json* value = Find(key, need);
    if (value == nullptr) return false;
    // A negative integer passes this test but not is_number_unsigned, so it gets the range
    // message, as does a value outside min..max.
    if (!value->is_number_integer()) return Wrong(key, "must be a whole number");
    if (value->is_number_unsigned()) {
        const uint64_t number = value->get<uint64_t>();
        if (number >= min && number <= max) {
            *out = static_cast<uint32_t>(number);
            return true;
        }
    }
    return Wrong(key, fmt::format("must be between {} and {}", min, max));
}

bool ObjectReader::Text(const char* key, Need need, size_t max_length, std::string* out) const {
    const json* value = Find(key, need);
    if (value == nullptr) return false;
    if (!value->is_string()) return Wrong(key, "must be a text");
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > max_length) return Wrong(key, fmt::format("must be at most {} characters", max_length));
    // Control characters and every byte from 0x7F up are refused, so any non-ASCII UTF-8 text
    // fails.
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (!printable) return Wrong(key, "must be printable ASCII characters");
    *out = text;
    return true;
}

bool ObjectReader::Number(const char* key, double* out) const {
    const json* value = Find(key, Need::kOptional);
    if (value == nullptr) return false;
    if (!value->is_number()) return Wrong(key, "must be a number");
    const double number = value->get<double>();
    // Infinity and NaN are refused whatever their source, so `out` only ever receives a finite
    // value.
    if (!std::isfinite(number)) return Wrong(key, "must be a finite number");
    *out = number;
    return true;
}

const json* ObjectReader::List(const char* key) const {
    const json* value = Find(key, Need::kRequired);
    if (value == nullptr) return nullptr;
    if (!value->is_array()) {
        Wrong(key, "must be a list");
        return nullptr;
    }
    // An empty list is reported and returned as null, so callers never get a list with no items.
    if (value->empty()) {
        Wrong(key, "must not be empty");
        return nullptr;
    }
    return value;
}

bool ObjectReader::Wrong(const char* key, const std::string& message) const {
    errors_.AtValue(PathOf(key), message);
    return false;
}

}  // namespace plant
