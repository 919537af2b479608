// Standard output, where moxhost's data goes, with its failures kept: after
// the first failed write (a full disk, a closed pipe) nothing more is
// written, and the caller can say why.
//
// A poll writes through a queue (QueuedOutput): the pollers, the value cache
// and the gateway go on whatever the reader does, and a reader that falls
// behind loses rows, counted, instead of stopping them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/moxhost/output/row_format.h"

namespace moxhost {

class RowWriter;

class Output {
public:
    // Writes `text` (a row or a line), or queues it while a QueuedOutput
    // lives: a row that does not fit is dropped and counted, still true.
    // False once output has failed.
    bool Write(std::string_view text);
    bool failed() const;
    // The reader went away (a closed pipe): an ending, not an error to shout about.
    bool closed_by_reader() const;
    std::string error() const;
    // Rows dropped because the reader fell behind.
    uint64_t dropped() const;
};

// The one standard output; safe to use from several threads.
Output& StandardOutput();

// From here to Finish, StandardOutput's text goes through a queue of at most
// kQueueBytes to a thread of its own that writes it. Rows that do not fit
// are dropped until the writer has caught up; with JSON lines, a line of its
// own then says how many ({"time":...,"event":"dropped","rows":N}).
class QueuedOutput {
public:
    static constexpr size_t kQueueBytes = size_t{1} << 20;
    // At the end, how long the reader may take nothing before the rows
    // still queued are given up.
    static constexpr std::chrono::seconds kStallLimit{3};

    explicit QueuedOutput(const RowStyle& style);
    ~QueuedOutput();  // Finish
    QueuedOutput(const QueuedOutput&) = delete;
    QueuedOutput& operator=(const QueuedOutput&) = delete;

    // No more rows: what is queued is written while the reader takes it;
    // after kStallLimit without progress the rest is counted as dropped.
    // Never hangs on a reader that stalled. Text after it is written directly.
    void Finish();

private:
    std::unique_ptr<RowWriter> writer_;
};

// How a polling run ends: a poller's unexpected error (told here) before an
// output that could not be written (told unless the reader left) before
// rows dropped for a reader that fell behind (told) before a failed read.
// Every poll, watch and plant run ends through this.
int RunExitCode(const std::string& poller_error, bool any_read_failed);

}  // namespace moxhost
