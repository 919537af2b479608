// Strict reading of one JSON object of the configuration: every key must be
// known, every number whole and in range where the field needs it, and each
// error names the field by its path ("faults[1].probability").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace moxsim {

class JsonFields {
public:
    // `object` must outlive the reader; `path` is empty for the top level.
    JsonFields(const nlohmann::json& object, std::string path, std::initializer_list<const char*> known);

    // A wrong type or an unknown key; false with the error when so.
    bool Check(std::string* error) const;

    bool Has(const char* key) const { return object_.contains(key); }
    std::string PathOf(const char* key) const;

    // An absent key leaves `out` as it is and succeeds.
    bool Integer(const char* key, int64_t min, int64_t max, int64_t* out, std::string* error) const;
    bool Unsigned(const char* key, uint64_t min, uint64_t max, uint64_t* out, std::string* error) const;
    bool Unsigned32(const char* key, uint32_t min, uint32_t max, uint32_t* out, std::string* error) const;
    bool Fraction(const char* key, double min, double max, double* out, std::string* error) const;
    bool Flag(const char* key, bool* out, std::string* error) const;
    bool Text(const char* key, std::string* out, std::string* error) const;

private:
    const nlohmann::json& object_;
    std::string path_;
    std::vector<std::string> known_;
};

// A whole JSON text, stricter than JSON itself: false with a one-line error
// for a syntax error (its line and column), a key given twice in one object
// (JSON would keep the last without a word) or a number no double holds
// (1e400); the last two name the place by its path.
bool ParseStrictJson(const std::string& text, nlohmann::json* doc, std::string* error);

// "values.123D[2]": the path of an array element or an object member.
std::string ElementPath(const std::string& path, size_t index);
std::string MemberPath(const std::string& path, const std::string& key);

// Whole numbers, from either JSON integer form, checked against a range.
bool WholeInRange(const nlohmann::json& item, const std::string& path, int64_t min, int64_t max, int64_t* out,
                  std::string* error);

}  // namespace moxsim
