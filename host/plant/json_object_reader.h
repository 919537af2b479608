// Reading the members of a JSON object with errors a person can act on:
// keys it does not know, missing required keys, wrong types and values out
// of range, each reported once with its key path and its place in the text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/plant/json_locations.h"
#include "host/plant/plant_file.h"

namespace plant {

enum class Need { kRequired, kOptional };

class ErrorList {
public:
    ErrorList(const JsonLocations& locations, std::vector<PlantError>* errors)
        : locations_(locations), errors_(errors) {}

    void AtValue(const std::string& path, const std::string& message) {
        errors_->push_back({path, message, locations_.OfValue(path)});
    }
    void AtKey(const std::string& path, const std::string& message) {
        errors_->push_back({path, message, locations_.OfKey(path)});
    }

private:
    const JsonLocations& locations_;
    std::vector<PlantError>* errors_;
};

// Reads the members of one object, leaving a value that is absent or wrong
// at the caller's default. Each reader returns true only for a present,
// good value.
class ObjectReader {
public:
    ObjectReader(const nlohmann::json& object, std::string path, ErrorList& errors,
                 std::initializer_list<const char*> keys);

    std::string PathOf(std::string_view key) const { return MemberPath(path_, key); }
    const std::string& path() const { return path_; }

    // The value of `key`, or null when it is absent (reported when required).
    const nlohmann::json* Find(const char* key, Need need) const;

    bool Whole(const char* key, Need need, uint64_t min, uint64_t max, uint32_t* out) const;
    bool Text(const char* key, Need need, size_t max_length, std::string* out) const;  // printable ASCII
    bool Number(const char* key, double* out) const;                                   // finite, optional
    const nlohmann::json* List(const char* key) const;                                 // required, not empty

    // Reports `message` at the value of `key`; always false.
    bool Wrong(const char* key, const std::string& message) const;

private:
    const nlohmann::json& object_;
    std::string path_;
    ErrorList& errors_;
};

}  // namespace plant
