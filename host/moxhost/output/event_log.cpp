/*
 * Formats and writes the event log. StartEventLog picks the stamp once and keeps it in an atomic,
 * so poller threads read it without a lock. Log builds each line with LogLine and hands it to
 * Tell, which writes over any progress line.
 */
#include "host/moxhost/output/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/row_format.h"

namespace moxhost {
namespace {

// Until StartEventLog runs, Log writes the text as it stands.
std::atomic<LogStamp> g_stamp{LogStamp::kNone};

const char* Word(Severity severity) {
    switch (severity) {
        case Severity::kError: return "error";
        case Severity::kWarning: return "warning";
        case Severity::kNotice: return "notice";
        case Severity::kInfo: return "info";
    }
    // Returned for a value outside the four.
    return "info";
}

// syslog's numbers, which journald reads from a "<N>" at a line's start.
int Priority(Severity severity) {
    switch (severity) {
        case Severity::kError: return 3;
        case Severity::kWarning: return 4;
        case Severity::kNotice: return 5;
        case Severity::kInfo: return 6;
    }
    return 6;
}

bool StandardErrorIsTheJournal() {
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) return false;
    // Compares the device and inode of standard error with those JOURNAL_STREAM names. With no
    // such variable, or with a standard error that fstat cannot read, time stamps are used
    // instead.
    return NamesStream(std::getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
}

}  // namespace

bool NamesStream(const char* journal_stream, unsigned long long device, unsigned long long inode) {
    if (journal_stream == nullptr) return false;
    unsigned long long named_device = 0, named_inode = 0;
    char rest = 0;
    // The %c matches only when something follows the inode, which makes the count 3: "8:1234"
    // passes, "8:1234x" does not.
    if (std::sscanf(journal_stream, "%llu:%llu%c", &named_device, &named_inode, &rest) != 2) return false;
    return named_device == device && named_inode == inode;
}

void StartEventLog(bool local_time) {
    g_stamp.store(StandardErrorIsTheJournal() ? LogStamp::kJournal : local_time ? LogStamp::kLocal : LogStamp::kUtc);
}

std::string LogLine(Severity severity, std::string_view text, LogStamp stamp,
                    std::chrono::system_clock::time_point at) {
    switch (stamp) {
        case LogStamp::kNone: return std::string(text);
        // No time here: the journal stamps each line itself.
        case LogStamp::kJournal: return fmt::format("<{}>{} {}", Priority(severity), Word(severity), text);
        case LogStamp::kUtc:
        case LogStamp::kLocal: break;
    }
    return fmt::format("{} {} {}", Rfc3339(at, stamp == LogStamp::kLocal), Word(severity), text);
}

void Log(Severity severity, std::string_view text) {
    Tell(LogLine(severity, text, g_stamp.load(), std::chrono::system_clock::now()));
}

}  // namespace moxhost
