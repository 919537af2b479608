#include "host/moxhost/output/output.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/row_writer.h"
#include "host/moxhost/output/standard_output.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {
namespace {

// Never destroyed: a writer thread left blocked in a write at the end may
// still report while the process exits.
struct State {
    mutable std::mutex lock;
    int error = 0;                 // errno of the first failed write; 0 while all is well
    RowWriter* writer = nullptr;   // while a QueuedOutput lives
    uint64_t dropped = 0;          // by the writers finished
};

State& Shared() {
    static State* const state = new State;
    return *state;
}

int WriteAll(std::string_view text) {
    while (!text.empty()) {
        const long put = WriteSomeToStandardOutput(text);
        if (put < 0) return static_cast<int>(-put);
        text.remove_prefix(static_cast<size_t>(put));
    }
    return 0;
}

// The writer's write failed: rows stop being accepted, and the main thread
// hears of it at once (the next row may be a long interval away).
void WriteFailed(int error) {
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        if (Shared().error == 0) Shared().error = error;
    }
    WakeMain();
}

RowQueue::DropNotice DropNoticeFor(const RowStyle& style) {
    if (style.format != OutputFormat::kJsonl) return {};
    return [local_time = style.local_time](uint64_t rows) {
        nlohmann::ordered_json line;
        line["time"] = Rfc3339(std::chrono::system_clock::now(), local_time);
        line["event"] = "dropped";
        line["rows"] = rows;
        return line.dump() + "\n";
    };
}

}  // namespace

bool Output::Write(std::string_view text) {
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.error != 0) return false;
    if (state.writer != nullptr) {
        state.writer->Push(text);
        return true;
    }
    state.error = WriteAll(text);
    return state.error == 0;
}

bool Output::failed() const {
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().error != 0;
}

bool Output::closed_by_reader() const {
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().error == EPIPE;
}

std::string Output::error() const {
    std::lock_guard<std::mutex> hold(Shared().lock);
    return std::strerror(Shared().error);
}

uint64_t Output::dropped() const {
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().dropped + (Shared().writer != nullptr ? Shared().writer->dropped() : 0);
}

Output& StandardOutput() {
    static Output output;
    return output;
}

QueuedOutput::QueuedOutput(const RowStyle& style)
    : writer_(std::make_unique<RowWriter>(kQueueBytes, DropNoticeFor(style), WriteSomeToStandardOutput, WriteFailed)) {
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().writer = writer_.get();
}

QueuedOutput::~QueuedOutput() { Finish(); }

void QueuedOutput::Finish() {
    if (!writer_) return;
    writer_->Finish(kStallLimit);
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        Shared().dropped += writer_->dropped();
        Shared().writer = nullptr;
    }
    writer_.reset();
}

int RunExitCode(const std::string& poller_error, bool any_read_failed) {
    if (!poller_error.empty()) {
        Tell("moxhost: internal error: " + poller_error);
        return kExitInternal;
    }
    const Output& output = StandardOutput();
    if (output.failed()) {
        // A reader that went away (| head) ends the run quietly.
        if (!output.closed_by_reader()) Tell("moxhost: cannot write the output: " + output.error());
        return kExitOutputFailed;
    }
    // A reader that fell behind lost data: not a run where all was well.
    if (const uint64_t dropped = output.dropped(); dropped != 0) {
        Tell(fmt::format("moxhost: {} row{} not written: the reader of standard output fell behind", dropped,
                         dropped == 1 ? "" : "s"));
        return kExitOutputFailed;
    }
    return any_read_failed ? kExitReadFailed : kExitOk;
}

}  // namespace moxhost
