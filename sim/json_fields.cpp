#include "sim/json_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace moxsim {
namespace {

using nlohmann::json;

std::string Range(const std::string& min, const std::string& max) { return "between " + min + " and " + max; }

std::string Decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool OutOfRange(const std::string& path, const json& item, const std::string& range, std::string* error) {
    *error = path + ": " + item.dump() + " is not " + range;
    return false;
}

bool WrongType(const std::string& path, const std::string& expected, std::string* error) {
    *error = path + ": wrong type, expected " + expected;
    return false;
}

}  // namespace

std::string ElementPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string MemberPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

bool WholeInRange(const json& item, const std::string& path, int64_t min, int64_t max, int64_t* out,
                  std::string* error) {
    const std::string range = Range(std::to_string(min), std::to_string(max));
    if (!item.is_number_integer()) return WrongType(path, "a whole number " + range, error);
    if (item.is_number_unsigned() && item.get<uint64_t>() > static_cast<uint64_t>(max)) {
        return OutOfRange(path, item, range, error);
    }
    const int64_t value = item.is_number_unsigned() ? static_cast<int64_t>(item.get<uint64_t>()) : item.get<int64_t>();
    if (value < min || value > max) return OutOfRange(path, item, range, error);
    *out = value;
    return true;
}

JsonFields::JsonFields(const json& object, std::string path, std::initializer_list<const char*> known)
    : object_(object), path_(std::move(path)), known_(known.begin(), known.end()) {}

std::string JsonFields::PathOf(const char* key) const { return MemberPath(path_, key); }

bool JsonFields::Check(std::string* error) const {
    if (!object_.is_object()) return WrongType(path_.empty() ? "configuration" : path_, "an object", error);
    for (const auto& [key, item] : object_.items()) {
        if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
        std::string list;
        for (const std::string& name : known_) list += (list.empty() ? "" : ", ") + name;
        *error = MemberPath(path_, key) + ": unknown key (known here: " + list + ")";
        return false;
    }
    return true;
}

bool JsonFields::Integer(const char* key, int64_t min, int64_t max, int64_t* out, std::string* error) const {
    if (!Has(key)) return true;
    return WholeInRange(object_[key], PathOf(key), min, max, out, error);
}

bool JsonFields::Unsigned(const char* key, uint64_t min, uint64_t max, uint64_t* out, std::string* error) const {
    if (!Has(key)) return true;
    const json& item = object_[key];
    const std::string range = Range(std::to_string(min), std::to_string(max));
    if (!item.is_number_integer()) return WrongType(PathOf(key), "a whole number " + range, error);
    if (!item.is_number_unsigned()) return OutOfRange(PathOf(key), item, range, error);
    const uint64_t value = item.get<uint64_t>();
    if (value < min || value > max) return OutOfRange(PathOf(key), item, range, error);
    *out = value;
    return true;
}

bool JsonFields::Unsigned32(const char* key, uint32_t min, uint32_t max, uint32_t* out, std::string* error) const {
    uint64_t value = *out;
    if (!Unsigned(key, min, max, &value, error)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool JsonFields::Fraction(const char* key, double min, double max, double* out, std::string* error) const {
    if (!Has(key)) return true;
    const json& item = object_[key];
    const std::string range = Range(Decimal(min), Decimal(max));
    if (!item.is_number()) return WrongType(PathOf(key), "a number " + range, error);
    const double value = item.get<double>();
    if (!std::isfinite(value) || value < min || value > max) return OutOfRange(PathOf(key), item, range, error);
    *out = value;
    return true;
}

bool JsonFields::Flag(const char* key, bool* out, std::string* error) const {
    if (!Has(key)) return true;
    if (!object_[key].is_boolean()) return WrongType(PathOf(key), "true or false", error);
    *out = object_[key].get<bool>();
    return true;
}

bool JsonFields::Text(const char* key, std::string* out, std::string* error) const {
    if (!Has(key)) return true;
    if (!object_[key].is_string()) return WrongType(PathOf(key), "a text in double quotes", error);
    *out = object_[key].get<std::string>();
    return true;
}

}  // namespace moxsim
