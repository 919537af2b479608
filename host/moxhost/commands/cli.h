// moxhost's command line: what the user asked for, every default shown in
// --help, and every argument error told on standard error with exit code 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/moxhost/polling/session.h"

namespace moxhost {

struct LineChoice {
    uint32_t baud = 9600;
    uint16_t data_bits = 7;
    std::string parity = "even";
    std::string stop_bits = "1";
    uint32_t timeout_ms = 1000;

    LineSettings Settings() const;
};

struct PollChoice {
    std::vector<std::string> args;  // PORT[,PORT...] ADDRESS..., or only addresses with --simulate
    uint32_t interval_ms = 1000;
    uint64_t count = 0;
    std::string format = "table";
    uint32_t reopen_after = 3;
    bool quiet = false;
    bool verbose = false;
    bool local_time = false;
    bool date = false;
    bool simulate = false;
    std::string simulate_value;  // a configuration file, or the first address
    int sim_channels = 1;
};

enum class CommandName { kVersion, kDescribe, kCheck, kRead, kPoll, kWatch, kServe, kPublish };

struct Invocation {
    CommandName command = CommandName::kDescribe;
    std::string driver_path;
    bool version = false;
    bool raw = false;  // describe
    bool bit = false;  // check
    std::vector<std::string> addresses;  // check
    std::string port, address;           // read
    LineChoice line;                     // read and poll
    PollChoice poll;
    std::string plant_file;                   // poll --plant, watch, serve
    bool watch = false;                       // poll --watch
    std::string listen = "127.0.0.1:1502";    // serve
    bool print_map = false;                   // serve
    std::string metrics;                      // serve: HOST:PORT for the metrics page; empty: none
    double log_every_min = 0;                 // poll --plant, watch, serve: a summary line in the log; 0 never
    bool trace = false;                       // read, poll, watch, serve: every frame on stderr
    std::string trace_path;                   // or in this file
};

// Parses the command line into `invocation`. Returns an exit code when
// nothing more is to be done: help shown (0) or an argument error told (2).
std::optional<int> ParseCommandLine(int argc, char** argv, Invocation* invocation);

}  // namespace moxhost
