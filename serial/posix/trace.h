// The serial layer's frame trace: one text record per port operation, to a
// descriptor a tool named in KENELEC_TRACE_FD (format and rules in
// kenelec/trace_record.h). Off, an operation pays one load and one branch.
//
// Records are built on the stack and written with one system call each, so
// channel threads never mix their records and need no lock. A record the
// descriptor cannot take at once is dropped, never waited for: the trace
// never holds up a read.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/com.h"

namespace kenelec::posix::trace {

// Where records go (descriptor and kind, packed), or negative while off.
extern std::atomic<int> g_sink;

inline bool On() { return g_sink.load(std::memory_order_relaxed) >= 0; }

// Reads the variable again; the port open that follows, and every operation
// after it on any port, go by what it says now.
void Configure();

enum class ReadStatus { kOk, kTimedOut, kFailed };

void Opened(const char* name, const LineParams* line, ComResult result, ComHandle handle);
void Closed(ComHandle handle, ComResult result);
void Wrote(ComHandle handle, ComResult result, uint32_t asked, const uint8_t* bytes, uint32_t written);
// A reply read (ComRead) or a quiet-line wait (ComReadAvailable).
void ReplyRead(ComHandle handle, ReadStatus status, uint32_t wait_ms, const uint8_t* bytes, uint32_t count);
void QuietRead(ComHandle handle, ReadStatus status, uint32_t wait_ms, const uint8_t* bytes, uint32_t count);
void Flushed(ComHandle handle, ReadStatus status, const uint8_t* bytes, uint32_t count);
// A line of the protocol's own about the port (ComTraceNote).
void Note(ComHandle handle, const char* event, uint32_t first, uint32_t second);

}  // namespace kenelec::posix::trace
