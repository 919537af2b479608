/* Late answers a port's line has discarded, for tools that load the POSIX
 * driver library: looked up by name with dlsym, asked by the channel's port
 * handle on the thread that reads the channel, between its reads. The
 * Windows driver exports only MoxMain and has no such function.
 *
 * An answer is late when it comes after its request was given up: the read
 * has moved on to a newer request, and a reply carries no address, so it is
 * thrown away. A read time-out of at least `keep_ms` would have kept every
 * one of them. */
#ifndef KENELEC_LATE_ANSWERS_H
#define KENELEC_LATE_ANSWERS_H

#include <stdint.h>

#include "kenelec/mox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KenelecLateAnswerCounts {
    uint32_t discarded; /* late answers thrown away since the port opened */
    uint32_t latest_ms; /* the latest of them: its first byte after its request */
    uint32_t keep_ms;   /* the longest wait any of them needed */
} KenelecLateAnswerCounts;

#define KENELEC_LATE_ANSWERS_SYMBOL "KenelecLateAnswers"

/* 1 with `out` filled for an open port, 0 for a handle the driver does not know. */
typedef int (*KenelecLateAnswersFn)(MoxPortHandle port, KenelecLateAnswerCounts* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
