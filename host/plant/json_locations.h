// Where each key and value of a JSON text begins, found by a SAX pass over
// the text and looked up by key path, e.g. "channels[1].points[3].interval_ms".
// Lets errors found later, on the parsed document, name a line and column.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plant {

struct TextPosition {
    size_t line = 0;    // 1-based; 0 when unknown
    size_t column = 0;  // 1-based, in bytes
};

class JsonLocations {
public:
    struct SyntaxError {
        TextPosition at;
        std::string message;
        bool stopped = false;  // `stopped` said so; not a fault of the text
    };
    // Deeper than any file of ours needs; refused as it is read, before a
    // hostile file's paths (each as long as its depth) can fill memory.
    static constexpr size_t kMaxDepth = 32;
    struct DuplicateKey {
        std::string path;
        TextPosition at;
    };

    // Scans `text`; false on a syntax error or nesting deeper than
    // kMaxDepth, described in `error`, or as soon as `stopped` says so.
    bool Scan(std::string_view text, SyntaxError* error, const std::function<bool()>& stopped = {});

    // Where the value at `path` begins; for a path that is not in the text
    // (a missing key), where the nearest enclosing value begins.
    TextPosition OfValue(std::string_view path) const;
    // Where the key of `path` begins; the value's place for array items.
    TextPosition OfKey(std::string_view path) const;

    // Keys given twice in one object, at their second appearance.
    const std::vector<DuplicateKey>& duplicates() const { return duplicates_; }

    // Exposed for the SAX handler, which fills them.
    static constexpr size_t kUnknown = static_cast<size_t>(-1);
    struct Entry {
        size_t key_offset = kUnknown;
        size_t value_offset = kUnknown;
    };

private:
    friend class LocationRecorder;
    TextPosition PositionOf(size_t offset) const;

    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<size_t> line_starts_;
    std::vector<DuplicateKey> duplicates_;
};

// "parent.key" or "key" at the top level.
std::string MemberPath(std::string_view parent, std::string_view key);
// "parent[index]".
std::string ItemPath(std::string_view parent, size_t index);

}  // namespace plant
