// Runs the shipped programs as a user would: an argument vector (no shell),
// a deadline on every run, and a private port directory per test. moxhost
// and moxsim start through KENELEC_TEST_LAUNCHER when a build sets one
// (host/support/spawn.h), so an emulated build runs these tests too.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/support/port_directory.h"
#include "host/support/spawn.h"

namespace e2e {

using kenelec::host::Process;
using kenelec::host::Redirect;
using kenelec::host::SpawnOptions;
using kenelec::host::WaitFor;
using namespace std::chrono_literals;

struct Outcome {
    int exit_code = -1;  // -1: ended by a signal or killed at its deadline
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// "poll PLC 005C" as arguments: split at spaces, nothing more.
inline std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

inline Outcome RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    const kenelec::host::Finished run = kenelec::host::Run(argv, options);
    return {run.status.code, run.out, run.err};
}

// A system program (wine, objdump, cmake): never through the launcher.
inline Outcome RunSystem(const std::vector<std::string>& argv, SpawnOptions options = {}) {
    options.built_program = false;
    return RunProgram(argv, options);
}

inline std::vector<std::string> Command(const std::string& program, const std::string& args) {
    std::vector<std::string> argv{program};
    for (std::string& word : Words(args)) argv.push_back(std::move(word));
    return argv;
}

// A private directory that the driver takes its port names from.
class PortDir {
public:
    PortDir() {
        std::string error;
        if (!dir_.Create("kenelec-e2e", &error)) throw std::runtime_error(error);
    }
    const std::string& path() const { return dir_.path(); }

private:
    kenelec::host::PortDirectory dir_;
};

// A moxsim process serving a pty linked as <dir>/<name>, stopped with SIGTERM.
class SimProcess {
public:
    SimProcess(const std::string& dir, const std::string& name, const std::string& args)
        : SimProcess(dir + "/" + name, dir + "/" + name, args, true) {}
    // The link somewhere else (a Wine prefix's dosdevices), logs under `log_base`.
    SimProcess(const std::string& link, const std::string& log_base, const std::string& args, bool /*elsewhere*/)
        : link_(link), err_path_(log_base + ".err") {
        unlink(link_.c_str());
        SpawnOptions options;
        options.output = Redirect::File(log_base + ".out");
        options.errors = Redirect::File(err_path_);
        options.deadline = 600s;
        std::vector<std::string> argv = Command(MOXSIM_PATH, args);
        argv.insert(argv.begin() + 1, {"--link", link_});
        std::string error;
        if (process_.Start(argv, options, &error)) WaitFor([this] { return ready() || !process_.Running(); }, 10s);
    }

    bool ready() const { return access(link_.c_str(), F_OK) == 0; }

    // SIGTERM, then the exit code (-1 when it had to be killed).
    int Stop() {
        process_.Signal(SIGTERM);
        if (!WaitFor([this] { return !process_.Running(); }, 10s)) process_.Signal(SIGKILL);
        return process_.Wait().code;
    }
    void Kill() {
        process_.Signal(SIGKILL);
        process_.Wait();
    }
    // SIGSTOP and SIGCONT: a PLC that stops answering and comes back.
    void Signal(int signal) const { process_.Signal(signal); }
    std::string err() const { return Slurp(err_path_); }

private:
    std::string link_, err_path_;
    Process process_;
};

// A pseudo-terminal for a child's standard error: what a person would see.
class Terminal {
public:
    Terminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
        path_ = ttyname(slave_);
    }
    ~Terminal() {
        if (slave_ >= 0) close(slave_);
        close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    const std::string& path() const { return path_; }
    // Once the child has it open: the screen ends when the child closes it.
    void LetGo() {
        close(slave_);
        slave_ = -1;
    }
    // Reads until `enough` holds for the screen, the terminal closes, or `limit` passes.
    bool ReadUntil(const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!enough(screen_) && std::chrono::steady_clock::now() < end) {
            pollfd wait{master_, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0) break;  // EIO once the child has closed it
            screen_.append(buffer, static_cast<size_t>(got));
        }
        return enough(screen_);
    }
    const std::string& screen() const { return screen_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_, screen_;
};

}  // namespace e2e
