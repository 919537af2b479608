/*
 * Reads the configuration JSON in two stages. ParseStrictJson parses the whole text while a
 * ParsePlace callback tracks the current path and the first duplicate key. JsonFields then checks
 * one object at a time against its known keys and reads typed, range-checked values from it. Each
 * failure writes a one-line message that names the field by path, such as "faults[1].ms", and
 * returns false. ElementPath and MemberPath build the paths for both stages, so the messages
 * match.
 */
#include "sim/json_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace moxsim {
namespace {

using nlohmann::json;

std::string Range(const std::string& min, const std::string& max) { return "between " + min + " and " + max; }

std::string Decimal(double value) {
    char text[32];
    // %g keeps the bounds short in messages: 0 prints as "0" and 0.25 as "0.25".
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

// A number with a fraction or an exponent, or an integer too long for 64
// bits, where a whole number is meant: said as such, not as a wrong type.
bool NotWhole(const json& item, const std::string& path, const std::string& range, std::string* error) {
    // Reached only for non-integers: 2.5 or 1e3 is called "not a whole number", while a string or
    // other non-number gets the wrong-type message.
    if (!item.is_number()) return WrongType(path, "a whole number " + range, error);
    *error = path + ": " + item.dump() + " is not a whole number " + range;
    return false;
}

// Where the parser is, as a path ("faults[1].ms"), and the first key given
// twice in one object; fed by the parser's callback.
class ParsePlace {
public:
    bool operator()(json::parse_event_t event, const json& parsed) {
        switch (event) {
            // Here() is taken before the push, so a container's own path comes from the container
            // around it.
            case json::parse_event_t::object_start: open_.push_back({Here(), false, 0, {}, {}}); break;
            case json::parse_event_t::array_start: open_.push_back({Here(), true, 0, {}, {}}); break;
            // A key arrives before its value, so the member path is ready when the value is read.
            case json::parse_event_t::key: Key(parsed.get<std::string>()); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // Calling ElementDone after the pop counts a finished array or object as one
                // element of an array around it.
                if (!open_.empty()) open_.pop_back();
                ElementDone();
                break;
            case json::parse_event_t::value: ElementDone(); break;
        }
        return true;
    }

    // The path of the value being read; "configuration" at the top.
    std::string Here() const {
        if (open_.empty()) return "";
        const Container& inner = open_.back();
        // In an array, elements counts the finished elements, so while the third is read it is 2
        // and the path ends in "[2]".
        return inner.array ? ElementPath(inner.path, inner.elements) : MemberPath(inner.path, inner.key);
    }
    std::string HereForError() const {
        const std::string here = Here();
        return here.empty() ? "configuration" : here;
    }
    const std::string& twice() const { return twice_; }
    const std::string& twice_in() const { return twice_in_; }

private:
    struct Container {
        std::string path;
        bool array;
        size_t elements = 0;       // array: elements read so far
        std::string key;           // object: the member being read
        std::set<std::string> keys;
    };

    void Key(const std::string& key) {
        if (open_.empty()) return;
        Container& object = open_.back();
        object.key = key;
        // Only the first duplicate in the whole text is recorded; once one is found, keys are no
        // longer inserted.
        if (twice_.empty() && !object.keys.insert(key).second) {
            twice_ = key;
            twice_in_ = object.path.empty() ? "configuration" : object.path;
        }
    }
    void ElementDone() {
        if (!open_.empty() && open_.back().array) ++open_.back().elements;
    }

    std::vector<Container> open_;
    std::string twice_, twice_in_;
};

// "[json.exception.out_of_range.406] number overflow parsing '1e400'": the
// number between the quotes.
std::string QuotedPart(const std::string& what) {
    // With fewer than two quotes, open is not below close, and the whole message is returned.
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    return open < close ? what.substr(open + 1, close - open - 1) : what;
}

}  // namespace

bool ParseStrictJson(const std::string& text, json* doc, std::string* error) {
    ParsePlace place;
    try {
        *doc = json::parse(text, [&place](int, json::parse_event_t event, json& parsed) { return place(event, parsed); });
    } catch (const json::parse_error& e) {
        const std::string what = e.what();
        // "at line" starts the line and column; the library's prefix before it is dropped.
        const size_t at = what.find("at line");
        *error = "configuration is not valid JSON: " + (at != std::string::npos ? what.substr(at) : what);
        return false;
    } catch (const json::out_of_range& e) {
        *error = place.HereForError() + ": " + QuotedPart(e.what()) + " is out of range of any number";
        return false;
    }
    // The parse itself accepts a repeated key, so this check turns it into an error.
    if (!place.twice().empty()) {
        *error = place.twice_in() + " has the key '" + place.twice() + "' twice";
        return false;
    }
    return true;
}

std::string ElementPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string MemberPath(const std::string& path, const std::string& key) {
    // MemberPath("", "faults") is "faults"; MemberPath("faults[1]", "ms") is "faults[1].ms".
    return path.empty() ? key : path + "." + key;
}

bool WholeInRange(const json& item, const std::string& path, int64_t min, int64_t max, int64_t* out,
                  std::string* error) {
    const std::string range = Range(std::to_string(min), std::to_string(max));
    if (!item.is_number_integer()) return NotWhole(item, path, range, error);
    // Checked before the cast below, which would turn an unsigned value above the int64 range
    // negative and let it slip under max.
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
    // A non-object fails here; the typed readers alone would see no keys in it, since contains is
    // false for anything but an object.
    if (!object_.is_object()) return WrongType(path_.empty() ? "configuration" : path_, "an object", error);
    for (const auto& [key, item] : object_.items()) {
        // Only the first unknown key is reported, with every known key listed.
        if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
        std::string list;
        for (const std::string& name : known_) list += (list.empty() ? "" : ", ") + name;
        *error = MemberPath(path_, key) + ": unknown key (known here: " + list + ")";
        return false;
    }
    return true;
}

bool JsonFields::Integer(const char* key, int64_t min, int64_t max, int64_t* out, std::string* error) const {
    // Has comes first because indexing a const json by a missing key is not allowed.
    if (!Has(key)) return true;
    return WholeInRange(object_[key], PathOf(key), min, max, out, error);
}

bool JsonFields::Unsigned(const char* key, uint64_t min, uint64_t max, uint64_t* out, std::string* error) const {
    if (!Has(key)) return true;
    const json& item = object_[key];
    const std::string range = Range(std::to_string(min), std::to_string(max));
    if (!item.is_number_integer()) return NotWhole(item, PathOf(key), range, error);
    // -0 is an integer JSON calls signed.
    if (!item.is_number_unsigned() && item.get<int64_t>() < 0) return OutOfRange(PathOf(key), item, range, error);
    // Past the sign check the value is nonnegative, so reading it as uint64_t keeps it exactly.
    const uint64_t value = item.get<uint64_t>();
    if (value < min || value > max) return OutOfRange(PathOf(key), item, range, error);
    *out = value;
    return true;
}

bool JsonFields::Unsigned32(const char* key, uint32_t min, uint32_t max, uint32_t* out, std::string* error) const {
    // Starting from *out keeps it unchanged for an absent key; max fits in 32 bits, so the cast
    // cannot truncate.
    uint64_t value = *out;
    if (!Unsigned(key, min, max, &value, error)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool JsonFields::Fraction(const char* key, double min, double max, double* out, std::string* error) const {
    if (!Has(key)) return true;
    const json& item = object_[key];
    const std::string range = Range(Decimal(min), Decimal(max));
    // Integers are accepted as well: 1 reads as 1.0.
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
