/*
 * Maps each ReadFailure to the short text shown for it; a value outside the enum falls past the
 * switch to "failed", the same text as kOther.
 */
#include "host/plant/read_outcome.h"

namespace plant {

std::string_view FailureName(ReadFailure failure) {
    switch (failure) {
        case ReadFailure::kNone: return "none";
        case ReadFailure::kSendFailed: return "send failed";
        case ReadFailure::kNoAnswer: return "no answer";
        case ReadFailure::kErAnswer: return "ER answer";
        case ReadFailure::kBadChecksum: return "bad checksum";
        case ReadFailure::kMalformed: return "malformed reply";
        case ReadFailure::kRefused: return "refused";
        case ReadFailure::kPortClosed: return "port closed";
        case ReadFailure::kOther: return "failed";
    }
    return "failed";
}

}  // namespace plant
