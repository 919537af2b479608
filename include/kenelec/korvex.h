/* The host library's report function, the one import of the driver. */
#ifndef KENELEC_KORVEX_H
#define KENELEC_KORVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(KORVEX_BUILDING)
#define KORVEX_API __declspec(dllexport)
#else
#define KORVEX_API __declspec(dllimport)
#endif
#define KORVEX_CALL __cdecl
#else
#define KORVEX_API __attribute__((visibility("default")))
#define KORVEX_CALL
#endif

/* Reports a failure: a category (the driver always passes 32), a printf-style
 * format and its arguments. The driver does not look at the result. */
KORVEX_API int32_t KORVEX_CALL err(int32_t category, const char* format, ...);

#ifdef __cplusplus
}
#endif

/* Category of every report the driver raises. */
#define MOX_REPORT_CATEGORY 32

#endif /* KENELEC_KORVEX_H */
