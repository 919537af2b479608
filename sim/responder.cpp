#include "sim/responder.h"

#include <cstdio>

namespace moxsim {
namespace {

constexpr size_t kFrameLength = 8;

std::string Hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

unsigned Sum(const std::string& bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<uint8_t>(c);
    return sum & 0xFFu;
}

std::string WithChecksum(const std::string& text) { return text + Hex2(Sum(text)) + "\r"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ">" three digits, a type letter, the checksum of those four, CR.
bool ValidFrame(const std::string& frame) {
    if (frame.size() != kFrameLength || frame[0] != '>' || frame[7] != '\r') return false;
    if (!IsDigit(frame[1]) || !IsDigit(frame[2]) || !IsDigit(frame[3])) return false;
    if (frame[4] != 'C' && frame[4] != 'D' && frame[4] != 'S') return false;
    return frame.substr(5, 2) == Hex2(Sum(frame.substr(1, 4)));
}

std::string NumberText(int64_t value, bool unsigned_word) {
    char text[32];
    if (unsigned_word) {
        std::snprintf(text, sizeof text, "%u,", static_cast<uint32_t>(value));
    } else {
        std::snprintf(text, sizeof text, "%d,", static_cast<int32_t>(value));
    }
    return text;
}

std::string ErAnswer() { return WithChecksum("ER"); }

// Stray bytes that hold no CR, digit, "E" or sign, and whose sum is not a
// multiple of 256, so the reply's checksum can no longer match.
std::string Garbage() { return "#?@"; }

}  // namespace

std::string BuildReply(const std::array<int64_t, 3>& numbers, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += NumberText(numbers[i], count == 3);
    return WithChecksum(text);
}

bool Responder::Feed(uint8_t byte, Answer* answer) {
    if (byte == '>') {
        frame_.assign(1, '>');
        in_frame_ = true;
        return false;
    }
    if (!in_frame_) return false;
    frame_.push_back(static_cast<char>(byte));
    if (byte != '\r' && frame_.size() < kFrameLength) return false;
    in_frame_ = false;
    if (!ValidFrame(frame_)) {
        ++stats_.bad_frames;
        *answer = Answer{};
        answer->bytes = ErAnswer();
        return true;
    }
    ++stats_.frames;
    *answer = AnswerFrame();
    return true;
}

Answer Responder::AnswerFrame() {
    Answer good;
    good.key = frame_.substr(1, 4);
    good.numbers = memory_.Next(good.key, &good.count);
    good.bytes = BuildReply(good.numbers, good.count);
    const auto rule = faults_.Pick(good.key);
    if (!rule) {
        ++stats_.answered;
        return good;
    }
    ++stats_.faulted;
    ++stats_.by_fault[static_cast<int>(rule->kind)];
    return ApplyFault(*rule, good);
}

Answer Responder::ApplyFault(const FaultRule& rule, Answer good) {
    Answer answer = good;
    answer.fault = rule.kind;
    const std::string text = good.bytes.substr(0, good.bytes.size() - 3);
    switch (rule.kind) {
        case FaultKind::kChecksum: answer.bytes = text + Hex2(Sum(text) + 1) + "\r"; break;
        case FaultKind::kEr: answer.bytes = ErAnswer(); break;
        case FaultKind::kSilence: answer.bytes.clear(); break;
        case FaultKind::kGarbage: answer.bytes = Garbage() + good.bytes; break;
        case FaultKind::kCut: answer.bytes = good.bytes.substr(0, good.bytes.size() / 2); break;
        case FaultKind::kNoCr: answer.bytes = good.bytes.substr(0, good.bytes.size() - 1); break;
        case FaultKind::kMissing: {
            // Drop the last number: the checksum still matches the shorter text.
            const size_t cut = text.rfind(',', text.size() - 2);
            answer.bytes = WithChecksum(cut == std::string::npos ? "" : text.substr(0, cut + 1));
            break;
        }
        case FaultKind::kDelay: answer.delay_ms = rule.ms != 0 ? rule.ms : 100; break;
        case FaultKind::kDribble: answer.gap_ms = rule.ms != 0 ? rule.ms : 5; break;
        case FaultKind::kHangup:
            answer.hangup = true;
            answer.bytes.clear();
            answer.downtime_ms = rule.ms != 0 ? rule.ms : 200;
            break;
    }
    return answer;
}

}  // namespace moxsim
