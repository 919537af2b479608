// The rows on their way to standard output, in a ring of fixed size: the
// pollers put rows in and go on, a writer takes them out as fast as the
// reader of the output allows. A row that does not fit is dropped and
// counted, never waited for, and so is every row after it until the writer
// has caught up (the ring is empty): a reader that stalls sees one gap, not
// many, and the notice of it (a line of the output's format) comes where
// the gap is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace moxhost {

class RowQueue {
public:
    // The line that tells, in the output, how many rows were dropped; an
    // empty function: the output has no such line (the count is told on
    // standard error at the end).
    using DropNotice = std::function<std::string(uint64_t rows)>;

    RowQueue(size_t capacity_bytes, DropNotice notice);

    // Queues a row (one line); false when it was dropped. Empty text is no row.
    bool Push(std::string_view row);
    // Waits for something to write and moves up to `most` bytes of it into
    // `chunk`, in the order they came: queued rows, or the drop notice once
    // the rows before the gap are out (then `*notice`). False once closed
    // and all taken.
    bool Take(std::string* chunk, size_t most, bool* notice);
    // No more rows: Take hands out what is left, then ends. Rows pushed from
    // here on are dropped.
    void Close();
    // The end of a run whose reader stalled: the rows still queued are
    // dropped and counted; returns how many.
    uint64_t DropQueued();

    uint64_t dropped() const;  // rows dropped in all
    size_t queued_bytes() const;

private:
    void CopyIn(std::string_view bytes);
    void CopyOut(size_t count, std::string* chunk);

    mutable std::mutex lock_;
    std::condition_variable ready_;
    const size_t capacity_;
    const std::unique_ptr<char[]> ring_;
    const DropNotice notice_;
    size_t head_ = 0;  // the oldest byte queued
    size_t size_ = 0;  // bytes queued
    bool dropping_ = false;  // from a drop until the writer has caught up
    bool closed_ = false;
    uint64_t untold_ = 0;    // rows dropped since the last notice
    uint64_t dropped_ = 0;
};

}  // namespace moxhost
