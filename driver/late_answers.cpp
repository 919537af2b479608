// The POSIX driver library's second export: what a port's line has thrown
// away as late, for tools to tell the engineer (kenelec/late_answers.h).
#include "kenelec/late_answers.h"

#include "protocol/ha_ledger.h"

extern "C" MOX_API int KenelecLateAnswers(MoxPortHandle port, KenelecLateAnswerCounts* out) {
    kenelec::HaLateAnswers late;
    if (out == nullptr || !kenelec::HaLateAnswersOf(port, &late)) return 0;
    *out = {late.discarded, late.latest_ms, late.keep_ms};
    return 1;
}
