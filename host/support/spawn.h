// Starting a program from a test, a benchmark or a tool: an argument vector,
// no shell, optional extra environment, standard streams to files or pipes,
// and a deadline after which the program is killed.
//
// A built program (moxhost, moxsim) starts through the configured launcher,
// if any: the compile definition KENELEC_TEST_LAUNCHER (words separated by
// spaces; empty natively, an emulator for programs of another architecture).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kenelec::host {

// Where one standard stream of the child goes (or comes from).
struct Redirect {
    enum class Kind { kInherit, kNull, kFile, kPipe };
    Kind kind = Kind::kNull;
    std::string path;  // kFile

    static Redirect Inherit() { return {Kind::kInherit, {}}; }
    static Redirect Null() { return {Kind::kNull, {}}; }
    static Redirect File(std::string path) { return {Kind::kFile, std::move(path)}; }
    static Redirect Pipe() { return {Kind::kPipe, {}}; }
};

struct SpawnOptions {
    std::vector<std::string> environment;  // NAME=value, replacing inherited entries
    Redirect input = Redirect::Null();     // kPipe is not offered for input
    Redirect output = Redirect::Pipe();
    Redirect errors = Redirect::Pipe();
    // A terminal device: the child gets a session of its own with this as
    // its controlling terminal and standard input.
    std::string terminal;
    bool built_program = true;  // false for system programs: no launcher
    // Words before the launcher: a program that starts the built one, such
    // as setpriv running it as another user.
    std::vector<std::string> wrapper;
    std::chrono::milliseconds deadline{60000};
};

struct ExitStatus {
    int code = -1;   // exit code, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
    bool killed_at_deadline = false;
};

class Process {
public:
    Process() = default;
    ~Process();  // a process still running is killed and reaped
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error);

    pid_t pid() const { return pid_; }
    void Signal(int signal) const;
    // Closes this side of the output pipe: the child's next write finds it closed.
    void CloseOutputPipe();

    // Reads the pipes until `enough` holds, both pipes close, or the deadline
    // passes; true when `enough` holds at the end.
    bool Collect(const std::function<bool(const Process&)>& enough);
    // The next line of standard output (without its newline), read as it
    // comes and taken out of out(); false at the end or the deadline.
    bool NextOutputLine(std::string* line);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Waits for the end, killing the process at its deadline. Pipes are read
    // to their end first.
    ExitStatus Wait();
    // True until the process has ended (then reaped; Wait gives its status).
    bool Running();

private:
    bool ReadSome(std::chrono::steady_clock::time_point until);
    void Reap(int status);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::chrono::steady_clock::time_point deadline_{};
    ExitStatus status_;
    bool reaped_ = false;
};

struct Finished {
    ExitStatus status;
    std::string out, err;
};

// Starts, collects both pipes and waits: the whole run of a short command.
// A program that cannot be started gives exit code 127 and the reason in `err`.
Finished Run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for `done` to hold, looking again every few milliseconds; false when
// `limit` passes first.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace kenelec::host
