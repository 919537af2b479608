// moxhost poll: read addresses round after round, print each read and a
// ping-style summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/moxhost/session.h"

namespace moxhost {

enum class OutputFormat { kTable, kCsv, kJsonl };

struct PollOptions {
    std::vector<std::string> ports;
    std::vector<std::string> address_texts;
    LineSettings line;
    uint32_t interval_ms = 1000;
    uint64_t count = 0;  // rounds; 0 runs until stopped
    OutputFormat format = OutputFormat::kTable;
    uint32_t reopen_after = 0;  // consecutive failed reads before a reopen; 0 never
    bool quiet = false;         // summary only
};

// Decodes every address text with opcode 3; false with a message for the first bad one.
bool DecodeAddresses(const Driver& driver, const std::vector<std::string>& texts,
                     std::vector<Address>* addresses, std::string* error);

// Runs the poll until its rounds are done or it is asked to stop; returns the
// exit code. `clean_up_now` runs before an immediate exit (a second Ctrl-C).
int RunPoll(const Driver& driver, const PollOptions& options, const std::function<void()>& clean_up_now);

}  // namespace moxhost
