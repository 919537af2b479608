#include "host/moxhost/output/row_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

namespace moxhost {
namespace {

uint64_t RowsIn(std::string_view bytes) { return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')); }

}  // namespace

// Owned by the writer thread as much as by the RowWriter: a thread left
// blocked in the sink at the end still has what it uses.
struct RowWriter::Shared {
    Shared(size_t capacity, RowQueue::DropNotice notice, Sink write, Failed tell)
        : queue(capacity, std::move(notice)), sink(std::move(write)), failed(std::move(tell)) {}

    RowQueue queue;
    const Sink sink;
    const Failed failed;
    std::mutex lock;  // guards what follows
    std::condition_variable progress;
    uint64_t written = 0;          // bytes the sink took
    uint64_t rows_in_flight = 0;   // rows of the chunk being written not yet all out
    uint64_t left = 0;             // rows counted as dropped at the end
    bool abandoned = false;        // the end gave up on a sink that did not move
    bool done = false;
};

RowWriter::RowWriter(size_t capacity_bytes, RowQueue::DropNotice notice, Sink sink, Failed failed)
    : shared_(std::make_shared<Shared>(capacity_bytes, std::move(notice), std::move(sink), std::move(failed))),
      thread_([shared = shared_] { Run(shared); }) {}

RowWriter::~RowWriter() { Finish(std::chrono::milliseconds(0)); }

bool RowWriter::Push(std::string_view row) { return shared_->queue.Push(row); }

void RowWriter::Run(const std::shared_ptr<Shared>& shared) {
    std::string chunk;
    bool notice = false;
    while (shared->queue.Take(&chunk, kChunkBytes, &notice) && WriteChunk(*shared, chunk, !notice)) {
    }
    {
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->done = true;
    }
    shared->progress.notify_all();
}

// False when the writer is to end: the sink failed, or the end gave up on
// it. A notice is no row: left unwritten at the end, it adds none.
bool RowWriter::WriteChunk(Shared& shared, std::string_view chunk, bool rows) {
    const auto rows_in = [rows](std::string_view bytes) { return rows ? RowsIn(bytes) : 0; };
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        if (shared.abandoned) return false;
        shared.rows_in_flight = rows_in(chunk);
    }
    while (!chunk.empty()) {
        const long put = shared.sink(chunk);
        if (put <= 0) {
            shared.failed(put < 0 ? static_cast<int>(-put) : EIO);
            return false;
        }
        chunk.remove_prefix(std::min(static_cast<size_t>(put), chunk.size()));
        const uint64_t unwritten = rows_in(chunk);
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            if (shared.abandoned) return false;
            shared.written += static_cast<uint64_t>(put);
            shared.rows_in_flight = unwritten;
        }
        shared.progress.notify_all();
    }
    return true;
}

void RowWriter::Finish(std::chrono::milliseconds stall_limit) {
    if (finished_) return;
    finished_ = true;
    shared_->queue.Close();
    std::unique_lock<std::mutex> hold(shared_->lock);
    while (!shared_->done) {
        const uint64_t seen = shared_->written;
        const bool moved = shared_->progress.wait_for(
            hold, stall_limit, [this, seen] { return shared_->done || shared_->written != seen; });
        if (!moved) {
            shared_->abandoned = true;
            shared_->left = shared_->rows_in_flight;
            shared_->queue.DropQueued();
            break;
        }
    }
    const bool done = shared_->done;
    hold.unlock();
    if (done) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

uint64_t RowWriter::dropped() const {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->queue.dropped() + shared_->left;
}

}  // namespace moxhost
