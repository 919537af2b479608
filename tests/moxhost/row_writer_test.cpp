// The queue between the pollers and standard output, and the thread that
// writes it: bounded by bytes, rows in the order they came, what does not
// fit dropped, counted and told once, and an end that waits for a reader
// that moves but not for one that does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "host/moxhost/output/row_queue.h"
#include "host/moxhost/output/row_writer.h"

namespace moxhost {
namespace {

using namespace std::chrono_literals;

// Ten bytes each.
std::string Row(int n) { return fmt::format("row {:05}\n", n); }

std::string Rows(int first, int last) {
    std::string rows;
    for (int n = first; n <= last; ++n) rows += Row(n);
    return rows;
}

std::string Notice(uint64_t rows) { return fmt::format("dropped {}\n", rows); }

// What Take hands out next, and whether it was the notice.
struct Taken {
    std::string bytes;
    bool notice = false;
};

Taken TakeNext(RowQueue& queue, size_t most) {
    Taken taken;
    EXPECT_TRUE(queue.Take(&taken.bytes, most, &taken.notice));
    return taken;
}

// Takes everything queued, in chunks of `most` bytes.
std::string TakeAll(RowQueue& queue, size_t most) {
    std::string all;
    while (queue.queued_bytes() != 0) all += TakeNext(queue, most).bytes;
    return all;
}

TEST(RowQueue, HoldsAtMostItsBytesAndKeepsTheOrderAcrossTheWrap) {
    RowQueue queue(25, Notice);  // room for two rows and a half
    EXPECT_TRUE(queue.Push(Row(1)));
    EXPECT_TRUE(queue.Push(Row(2)));
    EXPECT_TRUE(queue.Push(""));
    EXPECT_EQ(queue.queued_bytes(), 20u);
    EXPECT_EQ(TakeNext(queue, 7).bytes, "row 000");
    // 23 bytes queued now, the third row across the end of the ring.
    EXPECT_TRUE(queue.Push(Row(3)));
    EXPECT_EQ(queue.queued_bytes(), 23u);
    EXPECT_EQ(TakeAll(queue, 4), "01\n" + Rows(2, 3));
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(RowQueue, DropsUntilCaughtUpThenTellsTheGapWhereItIs) {
    RowQueue queue(30, Notice);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(queue.Push(Row(n)));
    EXPECT_FALSE(queue.Push(Row(4))) << "full";
    EXPECT_EQ(queue.queued_bytes(), 30u);
    EXPECT_EQ(TakeNext(queue, 10).bytes, Row(1));
    EXPECT_FALSE(queue.Push(Row(5))) << "room for it, but the writer has not caught up: one gap, not many";
    EXPECT_EQ(TakeAll(queue, 100), Rows(2, 3));
    const Taken notice = TakeNext(queue, 100);
    EXPECT_EQ(notice.bytes, Notice(2));
    EXPECT_TRUE(notice.notice);
    EXPECT_TRUE(queue.Push(Row(6)));
    const Taken row = TakeNext(queue, 100);
    EXPECT_EQ(row.bytes, Row(6));
    EXPECT_FALSE(row.notice);
    EXPECT_EQ(queue.dropped(), 2u);
}

TEST(RowQueue, WithoutANoticeTheGapIsOnlyCounted) {
    RowQueue queue(10, {});
    EXPECT_TRUE(queue.Push(Row(1)));
    EXPECT_FALSE(queue.Push(Row(2)));
    queue.Close();
    EXPECT_EQ(TakeNext(queue, 100).bytes, Row(1));
    std::string more;
    bool notice = false;
    EXPECT_FALSE(queue.Take(&more, 100, &notice));
    EXPECT_EQ(queue.dropped(), 1u);
}

TEST(RowQueue, AtTheEndWhatIsQueuedGoesOutThenTheNoticeThenNothing) {
    RowQueue queue(20, Notice);
    EXPECT_TRUE(queue.Push(Row(1)));
    EXPECT_TRUE(queue.Push(Row(2)));
    EXPECT_FALSE(queue.Push(Row(3)));
    queue.Close();
    EXPECT_FALSE(queue.Push(Row(4))) << "after the end";
    EXPECT_EQ(TakeAll(queue, 100), Rows(1, 2));
    EXPECT_EQ(TakeNext(queue, 100).bytes, Notice(2));
    std::string more;
    bool notice = false;
    EXPECT_FALSE(queue.Take(&more, 100, &notice));
    EXPECT_EQ(queue.dropped(), 2u);
}

TEST(RowQueue, RowsLeftAtTheEndAreCountedAsDropped) {
    RowQueue queue(40, Notice);
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(queue.Push(Row(n)));
    EXPECT_EQ(TakeNext(queue, 15).bytes, Row(1) + "row 0");  // the second row half out
    EXPECT_TRUE(queue.Push(Row(5)));  // across the end of the ring
    EXPECT_FALSE(queue.Push(Row(6)));
    EXPECT_EQ(queue.DropQueued(), 4u) << "the half-written row counts: its end never went out";
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_EQ(queue.dropped(), 5u);
    queue.Close();
    std::string more;
    bool notice = false;
    EXPECT_FALSE(queue.Take(&more, 100, &notice)) << "nothing, not even the notice, after giving up";
}

// A standard output under the test's control: what it was given, and a
// reader that takes `per_call` bytes at a time, stalls once it has taken
// `budget` bytes, or has gone (`error`).
class FakeSink {
public:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::string written;
        size_t per_call = SIZE_MAX;
        size_t budget = SIZE_MAX;
        int error = 0;
        int calls = 0;
        bool blocked = false;  // a call waits for budget
    };

    FakeSink() : state_(std::make_shared<State>()) {}

    // Owns what it uses: a writer left blocked in it outlives the test's objects.
    RowWriter::Sink sink() const {
        return [state = state_](std::string_view bytes) -> long {
            std::unique_lock<std::mutex> hold(state->lock);
            ++state->calls;
            if (state->error != 0) return -state->error;
            state->blocked = state->budget == 0;
            state->changed.notify_all();
            state->changed.wait(hold, [&] { return state->budget != 0; });
            state->blocked = false;
            const size_t put = std::min({bytes.size(), state->per_call, state->budget});
            state->written.append(bytes.substr(0, put));
            state->budget -= put;
            return static_cast<long>(put);
        };
    }
    State* operator->() const { return state_.get(); }

    // Until a call waits for budget, `written` bytes out.
    bool WaitUntilBlocked(size_t written) {
        std::unique_lock<std::mutex> hold(state_->lock);
        return state_->changed.wait_for(hold, 60s,
                                        [&] { return state_->blocked && state_->written.size() == written; });
    }
    void SetBudget(size_t bytes) {
        {
            std::lock_guard<std::mutex> hold(state_->lock);
            state_->budget = bytes;
        }
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<State> state_;
};

void NoFailure(int error) { ADD_FAILURE() << "the sink failed: " << error; }

TEST(RowWriter, WritesEveryRowInOrderAndTheEndWaitsForThem) {
    FakeSink sink;
    sink->per_call = 7;  // chunks split across rows
    RowWriter writer(1 << 20, Notice, sink.sink(), NoFailure);
    for (int n = 1; n <= 2000; ++n) EXPECT_TRUE(writer.Push(Row(n)));
    writer.Finish(60s);
    EXPECT_EQ(sink->written, Rows(1, 2000));
    EXPECT_EQ(writer.dropped(), 0u);
}

// The end waits as long as the reader takes bytes: a reader that takes
// ten bytes at a time, each only once the writer waits for it, gets every row.
TEST(RowWriter, TheEndWaitsForAReaderThatIsSlowButMoves) {
    FakeSink sink;
    sink->budget = 0;
    RowWriter writer(1 << 20, Notice, sink.sink(), NoFailure);
    for (int n = 1; n <= 30; ++n) writer.Push(Row(n));
    const size_t total = Rows(1, 30).size();
    std::thread reader([&sink, total] {
        for (size_t taken = 0; taken < total; taken += 10) {
            if (!sink.WaitUntilBlocked(taken)) return;
            sink.SetBudget(10);
        }
    });
    writer.Finish(60s);
    reader.join();
    EXPECT_EQ(sink->written, Rows(1, 30));
    EXPECT_EQ(writer.dropped(), 0u);
}

// A reader that stalls for good: the end gives up after the stall limit,
// counts every row not fully written, and returns.
TEST(RowWriter, TheEndGivesUpOnAReaderThatDoesNotMoveAndCountsTheRest) {
    FakeSink sink;
    sink->budget = 25;  // two rows and a half, then the reader stalls
    RowWriter writer(1 << 20, Notice, sink.sink(), NoFailure);
    for (int n = 1; n <= 50; ++n) writer.Push(Row(n));
    ASSERT_TRUE(sink.WaitUntilBlocked(25));
    writer.Finish(100ms);
    EXPECT_EQ(sink->written, Rows(1, 2) + "row 0");
    EXPECT_EQ(writer.dropped(), 48u) << "the half-written row counts: its end never went out";
    sink.SetBudget(SIZE_MAX);  // the writer, left behind, ends by itself
}

// The reader stalls on the line that tells a gap: the gap's rows were
// counted when dropped, and the line itself is no row.
TEST(RowWriter, ANoticeLeftUnwrittenAtTheEndIsNoRow) {
    FakeSink sink;
    sink->budget = 0;
    RowWriter writer(20, Notice, sink.sink(), NoFailure);
    writer.Push(Row(1));
    ASSERT_TRUE(sink.WaitUntilBlocked(0));  // the first row on its way, the queue empty
    for (int n = 2; n <= 4; ++n) writer.Push(Row(n));  // the fourth does not fit
    sink.SetBudget(30);
    ASSERT_TRUE(sink.WaitUntilBlocked(30));  // three rows out, the notice waiting
    writer.Finish(100ms);
    EXPECT_EQ(sink->written, Rows(1, 3));
    EXPECT_EQ(writer.dropped(), 1u);
    sink.SetBudget(SIZE_MAX);
}

TEST(RowWriter, AFailedWriteEndsTheWriterAndIsToldOnce) {
    FakeSink sink;
    sink->error = EPIPE;
    std::vector<int> errors;
    RowWriter writer(1 << 20, Notice, sink.sink(), [&errors](int error) { errors.push_back(error); });
    for (int n = 1; n <= 100; ++n) writer.Push(Row(n));
    writer.Finish(60s);
    EXPECT_EQ(errors, std::vector<int>{EPIPE});
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(writer.dropped(), 0u) << "a failed output is told as such, not as rows dropped";
}

}  // namespace
}  // namespace moxhost
