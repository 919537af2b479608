// Runs the shipped programs as a user would, with a bound on their run time.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct Outcome {
    int exit_code = -1;  // -1: killed by a signal
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `command` through the shell, killed after `seconds`.
inline Outcome RunCommand(const std::string& command, int seconds = 60) {
    char err_path[] = "/tmp/kenelec-e2e-err.XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd >= 0) close(fd);
    const std::string full = "timeout -s KILL " + std::to_string(seconds) + " sh -c '" + command + "' 2>" + err_path;
    Outcome outcome;
    FILE* pipe = popen(full.c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = Slurp(err_path);
    unlink(err_path);
    return outcome;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

// A moxsim process serving a pty linked as <dir>/<name>, stopped with SIGTERM.
class SimProcess {
public:
    SimProcess(const std::string& dir, const std::string& name, const std::string& args) {
        Start(dir + "/" + name, dir + "/" + name, args);
    }
    // The link somewhere else (a Wine prefix's dosdevices), logs under `log_base`.
    SimProcess(const std::string& link, const std::string& log_base, const std::string& args, bool /*elsewhere*/) {
        Start(link, log_base, args);
    }
    ~SimProcess() { Stop(); }

    bool ready() const { return access(link_.c_str(), F_OK) == 0; }

    // SIGTERM, then the exit code (-1 when it had to be killed).
    int Stop() {
        if (pid_ <= 0) return exit_code_;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string err() const { return Slurp(err_path_); }

private:
    void Start(const std::string& link, const std::string& log_base, const std::string& args) {
        link_ = link;
        out_path_ = log_base + ".out";
        err_path_ = log_base + ".err";
        unlink(link_.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            const std::string command = std::string(MOXSIM_PATH) + " --link " + link_ + " " + args + " >" +
                                        out_path_ + " 2>" + err_path_;
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once the link exists.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(link_.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t pid_ = -1;
    int exit_code_ = -1;
    std::string link_, out_path_, err_path_;
};

// A private port directory, removed with everything in it.
class PortDir {
public:
    PortDir() {
        char dir[] = "/tmp/kenelec-ports.XXXXXX";
        path_ = mkdtemp(dir);
    }
    ~PortDir() { (void)!system(("rm -rf " + path_).c_str()); }
    const std::string& path() const { return path_; }
    std::string Env() const { return "env KENELEC_PORT_DIR=" + path_ + " "; }

private:
    std::string path_;
};

}  // namespace e2e
