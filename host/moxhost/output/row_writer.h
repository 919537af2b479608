// A thread of its own that writes the rows of a RowQueue to a sink
// (standard output), a page at a time so that a slow reader shows as
// progress. Whoever pushes a row never waits for the sink; the end waits
// only while the sink takes bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "host/moxhost/output/row_queue.h"

namespace moxhost {

class RowWriter {
public:
    // Writes some of `bytes`: how many (at least 1), or an errno value negated.
    using Sink = std::function<long(std::string_view bytes)>;
    // The sink failed: the writer ends and writes nothing more.
    using Failed = std::function<void(int error)>;

    // Bytes taken from the queue for one call of the sink.
    static constexpr size_t kChunkBytes = 4096;

    RowWriter(size_t capacity_bytes, RowQueue::DropNotice notice, Sink sink, Failed failed);
    ~RowWriter();  // Finish, without waiting for a sink that does not move
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Queues a row; false when it was dropped.
    bool Push(std::string_view row);
    // No more rows: waits while the writer writes what is queued. Once the
    // sink has taken nothing for `stall_limit`, the rows not yet written
    // are counted as dropped and the writer is left to its blocked call (it
    // ends with it, or with the process).
    void Finish(std::chrono::milliseconds stall_limit);
    // Rows dropped: those that did not fit, and those left at the end.
    uint64_t dropped() const;

private:
    struct Shared;
    static void Run(const std::shared_ptr<Shared>& shared);
    static bool WriteChunk(Shared& shared, std::string_view chunk, bool rows);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool finished_ = false;
};

}  // namespace moxhost
