/*
 * Finds where each key and value of a JSON text begins by running nlohmann's SAX parser over
 * CountingIterators that share one read position. LocationRecorder receives each parse event,
 * keeps a stack of frames that gives the path of the value being read, and works back from the
 * read position to the token's first byte. It stores these offsets in JsonLocations' map, keyed by
 * path. Scan first builds a table of line starts, which PositionOf uses to turn a byte offset into
 * a line and column. OfValue and OfKey look a path up afterwards and fall back to enclosing paths.
 */
#include "host/plant/json_locations.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace plant {
namespace {

// Walks the text for the parser and leaves behind how far it has read, so a
// SAX event can tell where its token ended.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // Every copy made with the same `read_to` writes into it, so the parser's own copy of the
    // begin iterator still reports its progress to the recorder.
    CountingIterator(const char* at, const char** read_to) : at_(at), read_to_(read_to) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        // After this step, `*read_to_` points one past the last character handed to the lexer.
        ++at_;
        *read_to_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Equality compares only positions, so the end iterator that Scan builds stops the walk at
    // text.size().
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    const char** read_to_ = nullptr;
};

// These are the characters of a number or of true, false and null; a quote, brace, bracket, comma,
// colon or whitespace ends such a token.
bool IsBareTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// The opening quote of the string whose closing quote is at `close`.
size_t StringStart(std::string_view text, size_t close) {
    // Walks back from just before `close` to the nearest quote that is not escaped by an odd run
    // of backslashes. In `"a\"b"` with close 5, the quote at 3 has one backslash before it and is
    // skipped, so 0 is returned.
    for (size_t i = close; i-- > 0;) {
        if (text[i] != '"') continue;
        size_t backslashes = 0;
        while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return i;
    }
    return 0;
}

// A number or literal ending at or just before `read_to` (the lexer reads one
// character past a number before it knows the number has ended).
size_t BareTokenStart(std::string_view text, size_t read_to) {
    // In `[12,` read to 4, the comma at 3 is the lookahead and is stepped over. The run `12` is
    // then skipped back to 1, where the number begins.
    size_t end = read_to;
    if (end > 0 && !IsBareTokenChar(text[end - 1])) --end;
    while (end > 0 && IsBareTokenChar(text[end - 1])) --end;
    return end;
}

// nlohmann's message without its "[json.exception...] parse error at line
// L, column C: " prefix, which this module states in its own terms.
std::string PlainMessage(const std::string& what) {
    // Cuts up to the first ": " after "column "; a message lacking either is kept whole.
    const size_t column = what.find("column ");
    const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

std::string MemberPath(std::string_view parent, std::string_view key) {
    // A top-level key has no leading dot, so the root's members are plain keys.
    if (parent.empty()) return std::string(key);
    std::string path(parent);
    path += '.';
    path += key;
    return path;
}

std::string ItemPath(std::string_view parent, size_t index) {
    // An item of a root array gets `[0]`, since its parent path is empty.
    return std::string(parent) + "[" + std::to_string(index) + "]";
}

// The SAX handler: keeps the path of the value being read and records where
// each key and value begins.
class LocationRecorder {
public:
    // `stopped` is held by reference and must outlive the scan; `read_to` is the position written
    // by the CountingIterators.
    LocationRecorder(JsonLocations& locations, std::string_view text, const char** read_to,
                     const std::function<bool()>& stopped)
        : locations_(locations), text_(text), read_to_(read_to), stopped_(stopped) {}

    bool null() { return Scalar(BareStart()); }
    bool boolean(bool) { return Scalar(BareStart()); }
    bool number_integer(nlohmann::json::number_integer_t) { return Scalar(BareStart()); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return Scalar(BareStart()); }
    bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) {
        return Scalar(BareStart());
    }
    // When this event fires, the last byte read is the closing quote, so the opening quote is
    // searched for back from it.
    bool string(nlohmann::json::string_t&) { return Scalar(StringStart(text_, ReadTo() - 1)); }
    bool binary(nlohmann::json::binary_t&) { return Scalar(ReadTo()); }

    bool start_object(size_t) { return Open(false); }
    bool start_array(size_t) { return Open(true); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    // Records where the key begins and keeps it, so the next value's path is built from it.
    bool key(nlohmann::json::string_t& key) {
        if (!GoOn()) return false;
        Frame& frame = frames_.back();
        frame.key = key;
        const std::string path = MemberPath(frame.path, key);
        const size_t offset = StringStart(text_, ReadTo() - 1);
        // Only the key offset is set here; Record later sets the value offset under the same path.
        locations_.entries_[path].key_offset = offset;
        // `keys` belongs to this object's frame, so the same key in two sibling objects is not a
        // duplicate.
        if (!frame.keys.insert(key).second) {
            locations_.duplicates_.push_back({path, locations_.PositionOf(offset)});
        }
        return true;
    }

    // `position` counts what the lexer read, the offending token included:
    // a string is placed where it begins, anything else at its last byte.
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // Steps back from the count to the last byte read, clamped to the text; a count of 0 gives
        // offset 0.
        size_t offset = std::min(position > 0 ? position - 1 : 0, text_.size());
        // A string ending at a quote is placed at the quote that opens it.
        if (offset < text_.size() && text_[offset] == '"' && offset > 0) offset = StringStart(text_, offset);
        syntax_error_ = {locations_.PositionOf(offset), PlainMessage(error.what())};
        return false;
    }

    const JsonLocations::SyntaxError& syntax_error() const { return syntax_error_; }

private:
    // One open object or array: its own path, the index of its next item, the latest key and every
    // key seen in it.
    struct Frame {
        std::string path;
        bool is_array = false;
        size_t index = 0;
        std::string key;
        std::set<std::string> keys;
    };

    // The parser's progress, as a byte offset into `text_`.
    size_t ReadTo() const { return static_cast<size_t>(*read_to_ - text_.data()); }
    size_t BareStart() const { return BareTokenStart(text_, ReadTo()); }

    // Gives the path of the next value: empty at the root, `path[index]` inside an array,
    // `path.key` inside an object.
    std::string ChildPath() const {
        if (frames_.empty()) return "";
        const Frame& frame = frames_.back();
        return frame.is_array ? ItemPath(frame.path, frame.index) : MemberPath(frame.path, frame.key);
    }

    void Record(const std::string& path, size_t offset) {
        JsonLocations::Entry& entry = locations_.entries_[path];
        entry.value_offset = offset;
        // A value with no key, such as an array item or the root, takes its value offset as its
        // key offset, so OfKey still finds a place for it.
        if (entry.key_offset == JsonLocations::kUnknown) entry.key_offset = offset;
    }

    // Only arrays count their items; inside an object the next key sets the path instead.
    void ValueDone() {
        if (!frames_.empty() && frames_.back().is_array) ++frames_.back().index;
    }

    // Asked once per value and per key; a stop ends the scan at once.
    bool GoOn() {
        // An empty `stopped` never ends the scan.
        if (!stopped_ || !stopped_()) return true;
        // The flag tells the caller the scan was cut short, not that the text is wrong.
        syntax_error_ = {locations_.PositionOf(ReadTo()), "stopped", true};
        return false;
    }

    bool Scalar(size_t offset) {
        if (!GoOn()) return false;
        Record(ChildPath(), offset);
        ValueDone();
        return true;
    }

    bool Open(bool is_array) {
        if (!GoOn()) return false;
        // The check comes before the push, so at most kMaxDepth frames ever exist. The error is
        // placed at the bracket that would go deeper.
        if (frames_.size() >= JsonLocations::kMaxDepth) {
            syntax_error_ = {locations_.PositionOf(ReadTo() - 1),
                             "nested more than " + std::to_string(JsonLocations::kMaxDepth) + " levels deep"};
            return false;
        }
        Frame frame;
        // The path comes from the enclosing frame before this one is pushed, and the bracket just
        // read is where the container's value begins.
        frame.path = ChildPath();
        frame.is_array = is_array;
        Record(frame.path, ReadTo() - 1);
        frames_.push_back(std::move(frame));
        return true;
    }

    bool Close() {
        // Once a container closes, it counts as one item of its parent, so siblings after it get
        // the next index.
        frames_.pop_back();
        ValueDone();
        return true;
    }

    JsonLocations& locations_;
    std::string_view text_;
    const char** read_to_;
    const std::function<bool()>& stopped_;
    std::vector<Frame> frames_;
    JsonLocations::SyntaxError syntax_error_;
};

bool JsonLocations::Scan(std::string_view text, SyntaxError* error, const std::function<bool()>& stopped) {
    entries_.clear();
    duplicates_.clear();
    line_starts_.assign(1, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
    const char* read_to = text.data();
    LocationRecorder recorder(*this, text, &read_to, stopped);
    // The two iterators share `read_to`; only the begin iterator moves, so the recorder sees the
    // parser's position.
    const bool parsed = nlohmann::json::sax_parse(CountingIterator(text.data(), &read_to),
                                                  CountingIterator(text.data() + text.size(), &read_to), &recorder);
    // `error` is written only on failure, so it must be valid whenever the text may fail.
    if (!parsed) *error = recorder.syntax_error();
    return parsed;
}

TextPosition JsonLocations::PositionOf(size_t offset) const {
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const size_t line = static_cast<size_t>(after - line_starts_.begin());
    return {line, offset - line_starts_[line - 1] + 1};
}

TextPosition JsonLocations::OfValue(std::string_view path) const {
    // A path absent from the text is cut back one step at a time, `a.b[2].c` to `a.b[2]`, `a.b`,
    // `a`, then empty, which is the root's path. The first of these with a value offset is used.
    std::string_view at = path;
    while (true) {
        const auto entry = entries_.find(at);
        if (entry != entries_.end() && entry->second.value_offset != kUnknown) {
            return PositionOf(entry->second.value_offset);
        }
        if (at.empty()) return {};
        const size_t cut = at.find_last_of(".[");
        at = at.substr(0, cut == std::string_view::npos ? 0 : cut);
    }
}

TextPosition JsonLocations::OfKey(std::string_view path) const {
    const auto entry = entries_.find(path);
    // A path with no recorded key, such as one that is not in the text, is placed by OfValue.
    if (entry != entries_.end() && entry->second.key_offset != kUnknown) return PositionOf(entry->second.key_offset);
    return OfValue(path);
}

}  // namespace plant
