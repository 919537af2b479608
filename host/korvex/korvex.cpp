// Stand-in for the host library's report function: formats each report,
// echoes it as one line to standard error and keeps the latest in a ring.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "host/korvex/korvex_reports.h"

namespace {

struct Report {
    uint64_t thread;  // who raised it
    int32_t category;
    int32_t length;  // full formatted length, before any cut
    char text[KORVEX_REPORT_SIZE];
};

// The platform's own lock, statically initialised: a thread that waits
// sleeps instead of spinning (16 pollers on 2 cores under qemu spun their
// time slices away), and no C++ thread runtime is needed on any of the
// toolchains the stand-in is built with.
class ReportLock {
public:
#if defined(_WIN32)
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    void lock() { pthread_mutex_lock(&lock_); }
    void unlock() { pthread_mutex_unlock(&lock_); }

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

class Guard {
public:
    explicit Guard(ReportLock& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    ReportLock& lock_;
};

ReportLock g_lock;
Report g_ring[KORVEX_REPORT_SLOTS];
uint32_t g_first = 0;  // oldest waiting report
uint32_t g_count = 0;
uint64_t g_dropped = 0;
uint64_t g_total = 0;
std::atomic<int> g_echo{-1};  // -1: not yet read from the environment
korvex_report_fn g_callback = nullptr;
void* g_callback_context = nullptr;

bool EchoOn() {
    int echo = g_echo.load(std::memory_order_relaxed);
    if (echo < 0) {
        const char* setting = std::getenv("KORVEX_ECHO");
        echo = (setting != nullptr && std::strcmp(setting, "0") == 0) ? 0 : 1;
        g_echo.store(echo, std::memory_order_relaxed);
    }
    return echo != 0;
}

// Formats into `report`; a text too long for it ends in the cut marker.
void Format(Report* report, int32_t category, const char* format, va_list args) {
    report->category = category;
    const int length = std::vsnprintf(report->text, sizeof report->text, format, args);
    report->length = length < 0 ? 0 : length;
    if (length < 0) {
        std::snprintf(report->text, sizeof report->text, "(unformattable report)");
        report->length = static_cast<int32_t>(std::strlen(report->text));
    } else if (static_cast<size_t>(length) >= sizeof report->text) {
        const size_t marker = sizeof KORVEX_CUT_MARKER;  // with its NUL
        std::memcpy(report->text + sizeof report->text - marker, KORVEX_CUT_MARKER, marker);
    }
}

void Keep(const Report& report) {
    Guard guard(g_lock);
    ++g_total;
    if (g_count == KORVEX_REPORT_SLOTS) {
        g_first = (g_first + 1) % KORVEX_REPORT_SLOTS;
        --g_count;
        ++g_dropped;
    }
    g_ring[(g_first + g_count) % KORVEX_REPORT_SLOTS] = report;
    ++g_count;
}

uint64_t ThisThread() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<uint64_t>(pthread_self());
#endif
}

// Removes the oldest waiting report that `wanted` accepts.
template <typename Match>
int32_t TakeFirst(Match wanted, char* buffer, size_t size, int32_t* category) {
    Report report{};
    {
        Guard guard(g_lock);
        uint32_t i = 0;
        while (i < g_count && !wanted(g_ring[(g_first + i) % KORVEX_REPORT_SLOTS])) ++i;
        if (i == g_count) return -1;
        report = g_ring[(g_first + i) % KORVEX_REPORT_SLOTS];
        for (; i + 1 < g_count; ++i) {
            g_ring[(g_first + i) % KORVEX_REPORT_SLOTS] = g_ring[(g_first + i + 1) % KORVEX_REPORT_SLOTS];
        }
        --g_count;
    }
    if (category != nullptr) *category = report.category;
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", report.text);
    return report.length;
}

void CallBack(const Report& report) {
    korvex_report_fn callback = nullptr;
    void* context = nullptr;
    {
        Guard guard(g_lock);
        callback = g_callback;
        context = g_callback_context;
    }
    if (callback != nullptr) callback(context, report.category, report.text);
}

void Echo(const Report& report) {
    char line[KORVEX_REPORT_SIZE + 32];
    std::snprintf(line, sizeof line, "korvex err(%d): %s\n", static_cast<int>(report.category),
                  report.text);
    std::fputs(line, stderr);  // one call, so lines from threads do not mix
}

}  // namespace

extern "C" {

KORVEX_API int32_t KORVEX_CALL err(int32_t category, const char* format, ...) {
    Report report{};
    report.thread = ThisThread();
    if (format == nullptr) format = "(null report)";
    va_list args;
    va_start(args, format);
    Format(&report, category, format, args);
    va_end(args);
    Keep(report);
    if (EchoOn()) Echo(report);
    CallBack(report);
    return 0;
}

KORVEX_API int32_t KORVEX_CALL korvex_report_count(void) {
    Guard guard(g_lock);
    return static_cast<int32_t>(g_count);
}

KORVEX_API int32_t KORVEX_CALL korvex_take_report(char* buffer, size_t size, int32_t* category) {
    return TakeFirst([](const Report&) { return true; }, buffer, size, category);
}

KORVEX_API int32_t KORVEX_CALL korvex_take_own_report(char* buffer, size_t size, int32_t* category) {
    const uint64_t self = ThisThread();
    return TakeFirst([self](const Report& r) { return r.thread == self; }, buffer, size, category);
}

KORVEX_API void KORVEX_CALL korvex_clear_reports(void) {
    Guard guard(g_lock);
    g_first = 0;
    g_count = 0;
}

KORVEX_API uint64_t KORVEX_CALL korvex_dropped_reports(void) {
    Guard guard(g_lock);
    return g_dropped;
}

KORVEX_API uint64_t KORVEX_CALL korvex_total_reports(void) {
    Guard guard(g_lock);
    return g_total;
}

KORVEX_API void KORVEX_CALL korvex_set_echo(int32_t on) {
    g_echo.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

KORVEX_API void KORVEX_CALL korvex_set_report_callback(korvex_report_fn callback, void* context) {
    Guard guard(g_lock);
    g_callback = callback;
    g_callback_context = context;
}

}  // extern "C"
