/*
 * Turns received request bytes into planned answers. Feed gathers the bytes after ">" until CR and
 * checks the six-byte body's digits, type letter and checksum; a bad frame is answered with ER. A
 * good frame's first four bytes become the key that PlcMemory::Next turns into numbers. BuildReply
 * writes those as comma-ended numbers, two hex checksum digits and CR. The fault plan may then
 * pick a rule, and ApplyFault uses it to change the bytes or the timing of that reply, while
 * stats_ counts each outcome.
 */
#include "sim/responder.h"

#include <cstdio>

namespace moxsim {
namespace {

constexpr size_t kBodyLength = 6;     // digits, letter, checksum: between ">" and CR
constexpr size_t kOverlongText = 45;  // so the CR comes well after the host's 40 bytes

std::string Hex2(unsigned value) {
    char text[3];
    // Masking to the low byte keeps the text to two digits plus NUL, so 0x1A3 prints "A3".
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

unsigned Sum(const std::string& bytes) {
    unsigned sum = 0;
    // Bytes are read as unsigned, so values above 127 add positively before the sum is cut to
    // 0..255.
    for (char c : bytes) sum += static_cast<uint8_t>(c);
    return sum & 0xFFu;
}

// For "5," the sum is 0x35 + 0x2C = 0x61, giving "5,61\r".
std::string WithChecksum(const std::string& text) { return text + Hex2(Sum(text)) + "\r"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Three digits, a type letter and the checksum of those four.
bool ValidBody(const std::string& body) {
    if (body.size() != kBodyLength) return false;
    if (!IsDigit(body[0]) || !IsDigit(body[1]) || !IsDigit(body[2])) return false;
    if (body[3] != 'C' && body[3] != 'D' && body[3] != 'S') return false;
    // The checksum is compared as upper-case hex text, so a correct value written "a3" still
    // fails.
    return body.substr(4, 2) == Hex2(Sum(body.substr(0, 4)));
}

std::string NumberText(int64_t value, bool unsigned_word) {
    char text[32];
    if (unsigned_word) {
        // Values are cut to 32-bit words: 4294967295 prints unsigned as "4294967295,", but the
        // signed branch would print "-1,". Every number, the last too, ends with a comma.
        std::snprintf(text, sizeof text, "%u,", static_cast<uint32_t>(value));
    } else {
        std::snprintf(text, sizeof text, "%d,", static_cast<int32_t>(value));
    }
    return text;
}

std::string ErAnswer() { return WithChecksum("ER"); }

// Stray bytes that hold no CR, digit, "E" or sign, and whose sum is not a
// multiple of 256, so a reply they join can no longer pass its checksum.
std::string Garbage() { return "#?@"; }

// Strips the two checksum digits and the CR, leaving only the numbers with their commas.
std::string ReplyText(const Answer& good) { return good.bytes.substr(0, good.bytes.size() - 3); }

// The last number dropped: the checksum still matches the shorter text.
std::string MissingReply(const std::string& text) {
    // The search starts before the trailing comma, so "10,20,30," is cut after index 5 to keep
    // "10,20,". With one number there is no earlier comma, and the reply is the checksum of empty
    // text and CR.
    const size_t cut = text.rfind(',', text.size() - 2);
    return WithChecksum(cut == std::string::npos ? "" : text.substr(0, cut + 1));
}

std::string OverlongReply(std::string text) {
    // resize pads with spaces, or cuts a longer text, to exactly kOverlongText bytes, so the whole
    // reply is 48 bytes.
    text.resize(kOverlongText, ' ');
    return WithChecksum(text);
}

// An ms of zero means the rule gave none, and the kind's default is used.
uint32_t MsOf(const FaultRule& rule) { return rule.ms != 0 ? rule.ms : DefaultFaultMs(rule.kind); }

}  // namespace

std::string BuildReply(const std::array<int64_t, 3>& numbers, int count) {
    std::string text;
    // Only replies carrying three numbers print them unsigned; a single number prints signed.
    for (int i = 0; i < count; ++i) text += NumberText(numbers[i], count == 3);
    return WithChecksum(text);
}

bool Responder::Feed(uint8_t byte, Answer* answer) {
    // A ">" restarts the frame even inside one, dropping what was gathered.
    if (byte == '>') {
        body_.clear();
        in_frame_ = true;
        too_long_ = false;
        return false;
    }
    if (!in_frame_) return false;
    if (byte != '\r') {
        // Bytes past the sixth are not stored but mark the frame too long, so the frame is refused
        // at CR instead of being judged by its first six bytes.
        if (body_.size() < kBodyLength) {
            body_.push_back(static_cast<char>(byte));
        } else {
            too_long_ = true;
        }
        return false;
    }
    // The frame ends at CR whatever it held; later bytes are ignored until the next ">".
    in_frame_ = false;
    if (too_long_ || !ValidBody(body_)) {
        ++stats_.bad_frames;
        *answer = Answer{};
        // The answer was reset first, so an ER reply carries no timing or fault left from an
        // earlier answer.
        answer->bytes = ErAnswer();
        return true;
    }
    ++stats_.frames;
    *answer = AnswerFrame();
    return true;
}

Answer Responder::AnswerFrame() {
    Answer good;
    // The key is the digits and the type letter without the checksum, such as "123D".
    good.key = body_.substr(0, 4);
    good.numbers = memory_.Next(good.key, &good.count);
    good.bytes = BuildReply(good.numbers, good.count);
    // The fault is chosen only after the good reply is built, so every fault starts from a
    // complete reply. A frame counts as answered or as faulted, never both.
    const auto rule = faults_.Pick(good.key);
    if (!rule) {
        ++stats_.answered;
        return good;
    }
    ++stats_.faulted;
    ++stats_.by_fault[static_cast<int>(rule->kind)];
    return ApplyFault(*rule, good);
}

Answer Responder::ApplyFault(const FaultRule& rule, Answer good) const {
    // Starting from a copy keeps key, numbers and count for the caller whatever the fault does to
    // the bytes.
    Answer answer = good;
    answer.fault = rule.kind;
    const std::string text = ReplyText(good);
    switch (rule.kind) {
        // The sum is one too high and is masked by Hex2, so a true 0xFF is sent as "00".
        case FaultKind::kChecksum: answer.bytes = text + Hex2(Sum(text) + 1) + "\r"; break;
        case FaultKind::kEr: answer.bytes = ErAnswer(); break;
        case FaultKind::kSilence: answer.bytes.clear(); break;
        case FaultKind::kGarbage: answer.bytes = Garbage() + good.bytes; break;
        // Half the bytes with the CR lost: a 12-byte reply sends its first 6.
        case FaultKind::kCut: answer.bytes = good.bytes.substr(0, good.bytes.size() / 2); break;
        case FaultKind::kNoCr: answer.bytes = good.bytes.substr(0, good.bytes.size() - 1); break;
        case FaultKind::kMissing: answer.bytes = MissingReply(text); break;
        case FaultKind::kDelay:
        // Both kinds keep the good bytes and set only the wait before the first byte.
        case FaultKind::kLate: answer.delay_ms = MsOf(rule); break;
        case FaultKind::kDribble: answer.gap_ms = MsOf(rule); break;
        case FaultKind::kHangup:
            answer.hangup = true;
            answer.bytes.clear();
            answer.downtime_ms = MsOf(rule);
            break;
        case FaultKind::kOverlong: answer.bytes = OverlongReply(text); break;
        case FaultKind::kTrailing: answer.bytes = good.bytes + Garbage(); break;
        case FaultKind::kResume:
            // The first half of the reply goes out, then silence, then the rest.
            answer.pause_at = good.bytes.size() / 2;
            answer.pause_ms = MsOf(rule);
            break;
    }
    return answer;
}

}  // namespace moxsim
