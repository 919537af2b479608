/*
 * Sorts the driver's report texts into failure kinds by how they end, and writes kinds and counts
 * as short text.
 */
#include "host/moxhost/polling/report_kinds.h"

namespace moxhost {
namespace {

struct KnownReport {
    std::string_view ending;
    FailureKind kind;
};

constexpr KnownReport kKnownReports[] = {
    {"(rc=150)", FailureKind::kNoAnswer}, {"(rc=145)", FailureKind::kEr},   {"(rc=172)", FailureKind::kChecksum},
    {"(rc=173)", FailureKind::kMalformed}, {"(rc=104)", FailureKind::kSend},
};

bool EndsWith(std::string_view text, std::string_view ending) {
    // A text shorter than the ending never matches.
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

void AppendRun(FailureKind kind, int count, std::string* text) {
    if (!text->empty()) *text += ", ";
    // A run of one is written as the bare name, with no "1x".
    if (count > 1) *text += std::to_string(count) + "x ";
    *text += KindName(kind);
}

}  // namespace

FailureKind KindOfReport(std::string_view report) {
    // The first entry whose ending matches wins; a report ending with none of them is kOther.
    for (const KnownReport& known : kKnownReports) {
        if (EndsWith(report, known.ending)) return known.kind;
    }
    return FailureKind::kOther;
}

const char* KindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::kNoAnswer: return "no answer";
        case FailureKind::kEr: return "ER";
        case FailureKind::kChecksum: return "checksum";
        case FailureKind::kMalformed: return "malformed";
        case FailureKind::kSend: return "send";
        case FailureKind::kClosed: return "port closed";
        case FailureKind::kOther: return "other";
    }
    // Reached only by a value outside the enum's cases.
    return "other";
}

std::string SummariseReports(const std::vector<std::string>& reports) {
    std::string text;
    // Only neighbouring reports of one kind form a run: kinds no answer, no answer, ER, no answer
    // give "2x no answer, ER, no answer".
    for (size_t i = 0; i < reports.size();) {
        const FailureKind kind = KindOfReport(reports[i]);
        size_t end = i + 1;
        while (end < reports.size() && KindOfReport(reports[end]) == kind) ++end;
        AppendRun(kind, static_cast<int>(end - i), &text);
        i = end;
    }
    return text;
}

std::string FailureCountsText(const FailureCounts& counts) {
    std::string text;
    // In enum order, skipping zeros; all zeros give an empty string.
    for (int i = 0; i < kFailureKinds; ++i) {
        if (counts[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(counts[i]) + " " + KindName(static_cast<FailureKind>(i));
    }
    return text;
}

}  // namespace moxhost
