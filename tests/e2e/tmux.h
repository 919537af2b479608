// A tmux server of the test's own (never a user's) for programs that draw on
// a terminal: a detached session to start them in, and its screen as text.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace e2e {

// Its session is killed at the end.
class Tmux {
public:
    explicit Tmux(const std::string& name) : socket_(name + std::to_string(getpid())) {}
    ~Tmux() { Run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    static bool Installed() { return RunSystem({"tmux", "-V"}).exit_code == 0; }

    Outcome Run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"tmux", "-L", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunSystem(argv);
    }
    std::string Screen() const { return Run({"capture-pane", "-p", "-t", "watch"}).out; }
    bool WaitForScreen(const std::function<bool(const std::string&)>& shows, std::string* screen) const {
        return WaitFor([&] { return shows(*screen = Screen()); }, 10s);
    }

private:
    std::string socket_;
};

}  // namespace e2e
