// moxsim's trace of its line, from the PLC's side: what was read from the
// line and when, the answer planned for each request with its fault, when
// each part of it went out, the waits, what was ignored while busy, and the
// line dropping and coming back. One line per event, times in seconds since the trace began, bytes
// as quoted text and hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/responder.h"

namespace moxsim {

class LineTrace {
public:
    // Lines go to `out` (not closed), each flushed as it is written.
    explicit LineTrace(std::FILE* out);

    void Received(const uint8_t* bytes, size_t count);
    void Planned(const Answer& answer);
    // `sent` of the part's `total` bytes went out, the first at `first_ns`.
    void Sent(std::string_view sent, size_t total, uint64_t first_ns);
    void Waiting(const char* what, uint32_t ms);
    // Bytes thrown away because they came while the PLC was busy.
    void Ignored(std::string_view bytes);
    void HungUp(uint32_t downtime_ms);
    void LineBack(const std::string& path);

private:
    void Print(uint64_t time_ns, const std::string& body);
    std::string Seconds(uint64_t time_ns) const;

    std::FILE* out_;
    uint64_t start_ns_;
};

}  // namespace moxsim
