#include "host/plant/read_outcome.h"

namespace plant {
namespace {

struct ReportCode {
    std::string_view ending;
    ReadFailure failure;
};

constexpr ReportCode kReportCodes[] = {
    {"(rc=104)", ReadFailure::kSendFailed}, {"(rc=150)", ReadFailure::kNoAnswer},
    {"(rc=145)", ReadFailure::kErAnswer},   {"(rc=172)", ReadFailure::kBadChecksum},
    {"(rc=173)", ReadFailure::kMalformed},
};

}  // namespace

ReadFailure FailureFromReport(std::string_view report) {
    for (const ReportCode& code : kReportCodes) {
        if (report.ends_with(code.ending)) return code.failure;
    }
    return ReadFailure::kOther;
}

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
