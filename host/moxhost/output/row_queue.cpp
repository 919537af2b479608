#include "host/moxhost/output/row_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace moxhost {

// The capacity is kept at 1 or more, so the modulo in CopyIn and CopyOut never divides by zero.
RowQueue::RowQueue(size_t capacity_bytes, DropNotice notice)
    : capacity_(std::max<size_t>(capacity_bytes, 1)), ring_(new char[capacity_]), notice_(std::move(notice)) {}

bool RowQueue::Push(std::string_view row) {
    if (row.empty()) return true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The test is written as `capacity_ - size_`, which cannot overflow. While `dropping_` is
        // set, a row that would now fit is still dropped, so the output shows a single gap.
        if (closed_ || dropping_ || row.size() > capacity_ - size_) {
            if (!closed_) dropping_ = true;  // one gap, until the writer has caught up
            ++untold_;
            ++dropped_;
            return false;
        }
        CopyIn(row);
    }
    ready_.notify_one();
    return true;
}

bool RowQueue::Take(std::string* chunk, size_t most, bool* notice) {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        ready_.wait(hold, [this] { return size_ != 0 || dropping_ || closed_; });
        *notice = size_ == 0;
        if (size_ != 0) {
            // A `most` of 0 counts as 1. A chunk may end inside a row, and the rest of that row
            // comes with the next Take.
            CopyOut(std::min(size_, std::max<size_t>(most, 1)), chunk);
            return true;
        }
        if (!dropping_) return false;  // closed, and all taken
        // Caught up: the rows before the gap are out, the gap is told next.
        dropping_ = false;
        const uint64_t rows = std::exchange(untold_, 0);
        // With no notice function, the gap ends silently and the loop waits again.
        if (!notice_) continue;
        // The lock is released before the notice callback runs, so Push is not held up by it.
        hold.unlock();
        *chunk = notice_(rows);
        return true;
    }
}

void RowQueue::Close() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }
    ready_.notify_all();
}

uint64_t RowQueue::DropQueued() {
    std::lock_guard<std::mutex> hold(lock_);
    // Newlines are counted in both pieces of the wrapped ring. For example, with capacity 8, head
    // 6 and size 5, the pieces are bytes 6–7 and then bytes 0–2.
    const size_t first = std::min(size_, capacity_ - head_);
    const char* ring = ring_.get();
    const auto rows = static_cast<uint64_t>(std::count(ring + head_, ring + head_ + first, '\n') +
                                            std::count(ring, ring + (size_ - first), '\n'));
    head_ = size_ = 0;
    dropping_ = false;
    untold_ = 0;
    dropped_ += rows;
    return rows;
}

uint64_t RowQueue::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

size_t RowQueue::queued_bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return size_;
}

void RowQueue::CopyIn(std::string_view bytes) {
    // The write may wrap. With capacity 8, head 6, size 1 and 3 new bytes, tail is 7: 1 byte goes
    // at 7 and 2 go at 0.
    const size_t tail = (head_ + size_) % capacity_;
    const size_t first = std::min(bytes.size(), capacity_ - tail);
    std::memcpy(ring_.get() + tail, bytes.data(), first);
    std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

void RowQueue::CopyOut(size_t count, std::string* chunk) {
    const size_t first = std::min(count, capacity_ - head_);
    chunk->assign(ring_.get() + head_, first);
    chunk->append(ring_.get(), count - first);
    head_ = (head_ + count) % capacity_;
    size_ -= count;
}

}  // namespace moxhost
