/*
 * Starts a child with posix_spawnp from an argument vector prefixed by a wrapper and the
 * configured launcher, with a merged environment, redirected standard streams and reset signal
 * handling. StreamSetup and SpawnAttributes own the spawn structures and pipe ends of one start,
 * and Start hands the parent's pipe ends to Process. Collect, NextOutputLine and Wait all read
 * through ReadSome and share the one deadline set at Start; Wait or the destructor reaps the
 * child.
 */
#include "host/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kenelec::host {
namespace {

using Clock = std::chrono::steady_clock;

// Splits KENELEC_TEST_LAUNCHER on whitespace; an empty definition gives no words, so the program
// runs directly.
std::vector<std::string> LauncherWords() {
    std::vector<std::string> words;
    std::istringstream launcher(KENELEC_TEST_LAUNCHER);
    for (std::string word; launcher >> word;) words.push_back(word);
    return words;
}

// The whole entry when it has no '='.
std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` entries replacing those of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // Matches by name only: with extra {"A=2"}, an inherited "A=1" is dropped and "A=2" is
        // appended at the end.
        for (const std::string& wanted : extra) replaced = replaced || VariableName(wanted) == VariableName(text);
        if (!replaced) entries.push_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    // The pointers point into `texts`, which must outlive them unchanged; the trailing null ends
    // the array as exec expects.
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The file actions and pipe ends of one start; closes what it opened.
class StreamSetup {
public:
    StreamSetup() { posix_spawn_file_actions_init(&actions_); }
    ~StreamSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        // The child's pipe ends are closed in the parent in every case; after a start the child
        // holds its own duplicates.
        for (int fd : child_ends_) close(fd);
        for (int fd : parent_ends_) {
            // Ends handed out by Release are -1 here, so only those of a failed start are closed.
            if (fd >= 0) close(fd);
        }
    }
    StreamSetup(const StreamSetup&) = delete;
    StreamSetup& operator=(const StreamSetup&) = delete;

    bool AddInput(const Redirect& redirect) {
        switch (redirect.kind) {
            case Redirect::Kind::kInherit: return true;
            case Redirect::Kind::kNull: return Open(0, "/dev/null", O_RDONLY);
            case Redirect::Kind::kFile: return Open(0, redirect.path.c_str(), O_RDONLY);
            // A pipe for input is not offered, so asking for one fails the start.
            case Redirect::Kind::kPipe: return false;
        }
        return false;
    }

    // Standard output (1) or standard error (2).
    bool AddOutput(int target, const Redirect& redirect) {
        switch (redirect.kind) {
            case Redirect::Kind::kInherit: return true;
            case Redirect::Kind::kNull: return Open(target, "/dev/null", O_WRONLY);
            case Redirect::Kind::kFile: return Open(target, redirect.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            case Redirect::Kind::kPipe: return AddPipe(target);
        }
        return false;
    }

    // Opened without O_NOCTTY by the new session's leader, the terminal
    // becomes its controlling terminal.
    bool AddTerminal(const std::string& terminal) { return Open(0, terminal.c_str(), O_RDWR); }

    // Closes every descriptor from 3 up in the child, so none of the parent's other descriptors
    // carries over; the _np suffix marks a non-portable extension.
    bool CloseTheRest() { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0; }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }

    // After the start: the child's ends close here, the parent keeps its own.
    void Release(int* out_fd, int* err_fd) {
        *out_fd = std::exchange(parent_ends_[0], -1);
        *err_fd = std::exchange(parent_ends_[1], -1);
    }

private:
    bool Open(int target, const char* path, int flags) {
        // Mode 0644 matters only when O_CREAT makes a new file.
        return posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0644) == 0;
    }

    bool AddPipe(int target) {
        int ends[2];
        // O_CLOEXEC keeps the pipe out of other children; the dup2 action gives this child a copy
        // without that flag.
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        child_ends_.push_back(ends[1]);
        // Target 1 maps to index 0 and target 2 to index 1.
        parent_ends_[target - 1] = ends[0];
        return posix_spawn_file_actions_adddup2(&actions_, ends[1], target) == 0;
    }

    posix_spawn_file_actions_t actions_;
    std::vector<int> child_ends_;
    int parent_ends_[2] = {-1, -1};
};

class SpawnAttributes {
public:
    explicit SpawnAttributes(bool new_session) {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        // These signals return to their default action in the child, so a signal the parent
        // ignores, such as SIGPIPE, is not ignored across exec.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, signal);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // The child starts with an empty signal mask, whatever the calling thread blocks.
        posix_spawnattr_setsigmask(&attributes_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        // A new session is needed for the terminal opened afterwards to become the child's
        // controlling terminal.
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Appends what the pipe holds; at its end (or a failure) closes it.
void AppendFrom(int* fd, std::string* text) {
    char buffer[4096];
    // One read per call; the loop above calls again after poll reports readiness.
    const ssize_t got = read(*fd, buffer, sizeof buffer);
    if (got > 0) {
        text->append(buffer, static_cast<size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

Process::~Process() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    // A child not yet reaped is killed and waited for, so it does not remain a zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool Process::Start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error) {
    // Final order: wrapper words, launcher words, then argv; words[0] is what posix_spawnp looks
    // up on PATH.
    std::vector<std::string> words = options.wrapper;
    if (options.built_program) {
        const std::vector<std::string> launcher = LauncherWords();
        words.insert(words.end(), launcher.begin(), launcher.end());
    }
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<std::string> environment = Environment(options.environment);

    StreamSetup streams;
    // A terminal replaces the input redirect; evaluation stops at the first step that fails.
    const bool streams_ready =
        (options.terminal.empty() ? streams.AddInput(options.input) : streams.AddTerminal(options.terminal)) &&
        streams.AddOutput(1, options.output) && streams.AddOutput(2, options.errors) && streams.CloseTheRest();
    // An empty word list (no argv, wrapper or launcher) is refused before posix_spawnp.
    if (words.empty() || !streams_ready) {
        *error = "cannot prepare the start of " + (argv.empty() ? std::string("(nothing)") : argv[0]);
        return false;
    }
    SpawnAttributes attributes(!options.terminal.empty());
    auto word_pointers = Pointers(words);
    auto environment_pointers = Pointers(environment);
    // posix_spawnp returns an error number instead of setting errno, so strerror takes `started`.
    const int started = posix_spawnp(&pid_, word_pointers[0], streams.actions(), attributes.get(),
                                     word_pointers.data(), environment_pointers.data());
    if (started != 0) {
        pid_ = -1;
        *error = "cannot start " + words[0] + ": " + std::strerror(started);
        return false;
    }
    // The deadline counts from a successful start; StreamSetup then closes the child's ends as it
    // leaves scope, so the parent sees end of file once the child exits.
    streams.Release(&out_fd_, &err_fd_);
    deadline_ = Clock::now() + options.deadline;
    return true;
}

void Process::Signal(int signal) const {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

void Process::CloseOutputPipe() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

// Reads whatever arrives before `until`; false when both pipes are closed.
bool Process::ReadSome(Clock::time_point until) {
    pollfd entries[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    // A passed deadline gives a zero timeout, a single check; with 250 ms left, poll waits at most
    // 250 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int ready = poll(entries, 2, static_cast<int>(std::max<long long>(0, left)));
    // A timeout or a poll error still returns true; the caller checks the deadline.
    if (ready <= 0) return true;
    // Any revents, including POLLHUP or POLLERR, leads to a read, which then finds the end and
    // closes that pipe.
    if (entries[0].revents != 0) AppendFrom(&out_fd_, &out_);
    if (entries[1].revents != 0) AppendFrom(&err_fd_, &err_);
    return true;
}

bool Process::Collect(const std::function<bool(const Process&)>& enough) {
    while (!enough(*this)) {
        // Stops at the deadline or when both pipes are closed, returning whether `enough` holds
        // then.
        if (Clock::now() >= deadline_ || !ReadSome(deadline_)) return enough(*this);
    }
    return true;
}

bool Process::NextOutputLine(std::string* line) {
    // Its result is not used: whether a line arrived is decided by the search below.
    Collect([](const Process& p) { return p.out_.find('\n') != std::string::npos; });
    const size_t end = out_.find('\n');
    if (end == std::string::npos) return false;
    *line = out_.substr(0, end);
    // Removes the line and its newline, so the next call starts on the following line; a final
    // line without a newline is never returned.
    out_.erase(0, end + 1);
    return true;
}

void Process::Reap(int status) {
    reaped_ = true;
    // A child ended by a signal gets code -1 and that signal's number; a normal exit gets signal
    // 0.
    status_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    status_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool Process::Running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // Any result other than pid_, including 0 while the child runs, counts as still running.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    Reap(status);
    return false;
}

ExitStatus Process::Wait() {
    // The predicate never holds, so this reads both pipes until they close or the deadline passes.
    Collect([](const Process&) { return false; });
    // Then checks every 5 ms for the exit in whatever time is left; a negative remainder makes
    // WaitFor check once.
    WaitFor([this] { return !Running(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
    // Still running at the deadline: killed with SIGKILL, reaped with a blocking wait, and marked
    // killed_at_deadline.
    if (Running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        Reap(status);
        status_.killed_at_deadline = true;
    }
    return status_;
}

Finished Run(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Process process;
    Finished finished;
    std::string error;
    if (!process.Start(argv, options, &error)) {
        // 127 is the shell's code for a command that cannot be run.
        finished.status.code = 127;
        finished.err = error;
        return finished;
    }
    finished.status = process.Wait();
    finished.out = process.out();
    finished.err = process.err();
    return finished;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        // Sleeps 5 ms between checks; a limit of zero or less checks `done` once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kenelec::host
