// The terminal in front of moxhost: whether standard error is one someone
// watches, whether a full screen can be drawn on it (and whether it is still
// there), and standard error held back while the screen is drawn. All but
// the first are POSIX only, as the live view is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxhost {

bool StandardErrorIsTerminal();

// Why no screen can be drawn on standard output (not a terminal, TERM unset
// or unknown, a terminal that cannot place its cursor), or empty when one
// can. Asks the terminal database only: nothing is drawn or written.
std::string WhyNoScreen();

// Whether the terminal on standard input has gone (its window closed, the
// connection dropped): a screen drawn on it has no one to see it.
bool TerminalHungUp();

// While one lives, whatever anyone writes to standard error (a port lost, a
// reload, a library's complaint) is held as lines for a screen to show
// instead of landing behind it. When it ends, standard error is itself again
// and the held lines are written to it; where standard error is not a
// terminal (a file, the journal), each line goes there as it comes instead.
class HeldStandardError {
public:
    struct Lines {
        std::vector<std::string> newest;  // oldest first
        uint64_t total = 0;               // lines held since the start
    };

    HeldStandardError();  // holds nothing if standard error cannot be taken over
    ~HeldStandardError();
    HeldStandardError(const HeldStandardError&) = delete;
    HeldStandardError& operator=(const HeldStandardError&) = delete;

    // The newest `count` lines.
    Lines Newest(size_t count) const;
    // Gives standard error back and writes what it held; once.
    void Release();

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace moxhost
