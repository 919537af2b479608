// Standard output, where moxhost's data goes, with its failures kept: after
// the first failed write (a full disk, a closed pipe) nothing more is
// written, and the caller can say why.
#pragma once

#include <string>
#include <string_view>

namespace moxhost {

class Output {
public:
    // Writes and flushes; false once output has failed.
    bool Write(std::string_view text);
    bool failed() const;
    // The reader went away (a closed pipe): an ending, not an error to shout about.
    bool closed_by_reader() const;
    std::string error() const;
};

// The one standard output; safe to use from several threads.
Output& StandardOutput();

// How a polling run ends: a poller's unexpected error (told here) before an
// output that could not be written (told unless the reader left) before a
// failed read. Every poll, watch and plant run ends through this.
int RunExitCode(const std::string& poller_error, bool any_read_failed);

}  // namespace moxhost
