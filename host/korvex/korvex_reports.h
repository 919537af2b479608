/* The err stand-in's own API: reports kept in memory, oldest first. */
#ifndef KENELEC_KORVEX_REPORTS_H
#define KENELEC_KORVEX_REPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "kenelec/korvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reports kept: when full, the oldest gives way and is counted as dropped. */
#define KORVEX_REPORT_SLOTS 256
/* Room for one report's text with its NUL; longer texts end in the marker. */
#define KORVEX_REPORT_SIZE 512
#define KORVEX_CUT_MARKER "...[cut]"

/* Number of reports waiting to be taken. */
KORVEX_API int32_t KORVEX_CALL korvex_report_count(void);

/* Moves the oldest report into `buffer` (always NUL-terminated when size > 0)
 * and its category into `category` (may be null). Returns the report's full
 * length, or -1 when none is waiting. */
KORVEX_API int32_t KORVEX_CALL korvex_take_report(char* buffer, size_t size, int32_t* category);

/* The same for the oldest report raised on the calling thread, so a host that
 * reads from several threads can tell whose report is whose. */
KORVEX_API int32_t KORVEX_CALL korvex_take_own_report(char* buffer, size_t size, int32_t* category);

KORVEX_API void KORVEX_CALL korvex_clear_reports(void);

/* Reports lost because no one took them in time. */
KORVEX_API uint64_t KORVEX_CALL korvex_dropped_reports(void);

/* Every report since load. */
KORVEX_API uint64_t KORVEX_CALL korvex_total_reports(void);

/* 1: write each report as one line to standard error (the default unless the
 * environment sets KORVEX_ECHO=0); 0: keep quiet. */
KORVEX_API void KORVEX_CALL korvex_set_echo(int32_t on);

/* Called by err on the thread that raised the report, once it is kept: the
 * category and the text as kept (valid during the call only). */
typedef void(KORVEX_CALL* korvex_report_fn)(void* context, int32_t category, const char* text);

/* Registers the one callback (null removes it). A host that shows reports as
 * they happen, while a request is still running, uses it. */
KORVEX_API void KORVEX_CALL korvex_set_report_callback(korvex_report_fn callback, void* context);

#ifdef __cplusplus
}
#endif

#endif
