// Opcode 14 and the framed banner shown by the host.
#include "driver/describe.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "driver/handlers.h"

namespace kenelec {
namespace {

// Code page 437 frame and shading glyphs.
constexpr char kTopLeft = '\xC9';
constexpr char kTopRight = '\xBB';
constexpr char kBottomLeft = '\xC8';
constexpr char kBottomRight = '\xBC';
constexpr char kHorizontal = '\xCD';
constexpr char kVertical = '\xBA';
constexpr char kFullBlock = '\xDB';
constexpr char kDarkShade = '\xB2';
constexpr char kMediumShade = '\xB1';
constexpr char kLightShade = '\xB0';

// Each framed line is 62 characters plus its line feed, and the banner opens with a lone line
// feed, so the total is 1 + 6 × 63 = 379. Banner adds one slot for the NUL.
constexpr std::size_t kLineWidth = 62;  // every framed line, without its line feed
constexpr std::size_t kLineCount = 6;
constexpr std::size_t kBannerLength = 1 + kLineCount * (kLineWidth + 1);

constexpr std::string_view kTitle = " M O X K C ";
constexpr std::string_view kProductLine = "KENELEC: 7400 series ,HA Protocol";
constexpr std::string_view kInstalledLine = "RS-232,Driver installed,";
constexpr std::string_view kNotice = "MOX serial PLC driver collection, Version 7.00";
// A framed text starts after " ║" and an 8-space lead, so 2 + 8 + 51 = 61 is the last column it
// may reach before the right border at column 62.
static_assert(kNotice.size() <= 51, "the notice must leave the line 62 characters long");
static_assert(kNotice.ends_with("Version 7.00"));

using Banner = std::array<char, kBannerLength + 1>;

class BannerWriter {
public:
    // Put does not check bounds; the whole banner is built at compile time, so every length used
    // is fixed.
    constexpr void Put(char c, std::size_t count = 1) {
        for (std::size_t i = 0; i < count; ++i) text_[length_++] = c;
    }
    constexpr void Put(std::string_view s) {
        for (char c : s) Put(c);
    }
    // Spaces up to and including column `last` of the current line (columns from 1).
    constexpr void PadTo(std::size_t last) { Put(' ', line_start_ + last - length_); }
    constexpr void EndLine() {
        Put('\n');
        // line_start_ moves past the line feed, so PadTo counts the next line's columns from 1.
        line_start_ = length_;
    }
    constexpr Banner Finish() {
        // Index 379 is the last slot of the array, so the NUL fits exactly.
        text_[length_] = '\0';
        return text_;
    }

private:
    Banner text_{};
    std::size_t length_ = 0;
    std::size_t line_start_ = 0;
};

// " ╔═══...═══╗" and " ╚═══...═══╝".
constexpr void BorderLine(BannerWriter& w, char left, char right) {
    w.Put(' ');
    w.Put(left);
    // One space, a corner, 59 bars and a corner make 62.
    w.Put(kHorizontal, kLineWidth - 3);
    w.Put(right);
    w.EndLine();
}

// " ║", `lead` spaces, the text, spaces up to the right border, "║".
constexpr void FramedText(BannerWriter& w, std::size_t lead, std::string_view text) {
    w.Put(' ');
    w.Put(kVertical);
    w.Put(' ', lead);
    w.Put(text);
    w.PadTo(kLineWidth - 1);
    w.Put(kVertical);
    w.EndLine();
}

// The shaded title: 4 light shades before the letters, 6 after them.
constexpr void TitleLine(BannerWriter& w) {
    w.Put(' ');
    w.Put(kVertical);
    w.Put(' ');
    // The shades and title fill 3 + 21 + 11 + 23 = 58 columns, leaving 3 spaces of padding.
    w.Put(kFullBlock, 5);
    w.Put(kDarkShade, 6);
    w.Put(kMediumShade, 6);
    w.Put(kLightShade, 4);
    w.Put(kTitle);
    w.Put(kLightShade, 6);
    w.Put(kMediumShade, 6);
    w.Put(kDarkShade, 6);
    w.Put(kFullBlock, 5);
    w.PadTo(kLineWidth - 1);
    w.Put(kVertical);
    w.EndLine();
}

constexpr Banner MakeBanner() {
    BannerWriter w;
    // This single line feed is the leading 1 in kBannerLength.
    w.EndLine();  // the banner opens with an empty line
    BorderLine(w, kTopLeft, kTopRight);
    TitleLine(w);
    FramedText(w, 14, kProductLine);
    FramedText(w, 17, kInstalledLine);
    FramedText(w, 8, kNotice);
    BorderLine(w, kBottomLeft, kBottomRight);
    return w.Finish();
}

constexpr Banner kBanner = MakeBanner();
static_assert(std::string_view(kBanner.data()).size() == 379);

}  // namespace

// The pointer refers to static storage, so callers must neither free it nor write through it.
const char* DriverBanner() { return kBanner.data(); }

ResultCode DescribeMoxDriver(MoxRequest* request) {
    auto* info = static_cast<DriverInfo*>(request->params);
    info->version = kDriverVersion;
    info->name = kDriverShortName;
    info->banner = DriverBanner();
    info->channel_size = static_cast<int32_t>(sizeof(ChannelRecord));
    info->flag_a = 1;
    info->flag_b = 1;
    return MOX_DONE;
}

}  // namespace kenelec
