// The log of a plant run: one line per change (listening, a port lost and
// back, a reopen, a reload and its outcome, a client refused, a stop), on
// standard error with the time and a severity word; under systemd, whose
// journal keeps its own times, journald's priority prefix instead.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace moxhost {

enum class Severity { kError, kWarning, kNotice, kInfo };

enum class LogStamp {
    kNone,     // lines as the command-line tools write them
    kUtc,      // "2026-12-13T05:30:00.123Z notice moxhost: ..."
    kLocal,    // the same in local time, with its offset
    kJournal,  // "<5>notice moxhost: ..."
};

// From here on, Log() stamps its lines: the journal's way when standard
// error is the journal's stream (JOURNAL_STREAM names it), else a time.
void StartEventLog(bool local_time);

// One whole line on standard error, stamped as StartEventLog chose.
void Log(Severity severity, std::string_view text);

// The line Log writes, without the newline.
std::string LogLine(Severity severity, std::string_view text, LogStamp stamp,
                    std::chrono::system_clock::time_point at);

// Whether `journal_stream` ("device:inode", as systemd sets JOURNAL_STREAM)
// names the file with this device and inode.
bool NamesStream(const char* journal_stream, unsigned long long device, unsigned long long inode);

}  // namespace moxhost
