// The tools' copy of the line's timing rules (kenelec/line_timing.h) against
// the link's own: what moxhost tells an engineer a read can take is what
// the driver does.
#include <gtest/gtest.h>

#include "kenelec/line_timing.h"
#include "protocol/ha_exchange.h"

namespace kenelec {
namespace {

TEST(LineTiming, ToolsFiguresAreTheLinksOwn) {
    const LineParams lines[] = {
        {9600, 7, 0, 2},  {19200, 8, 2, 0}, {300, 7, 0, 1},   {57600, 8, 0, 0},
        {0, 7, 0, 2},     {1200, 5, 1, 3},  {9600, 9, 0, 4},  {50, 0x0107, 0x0100, 0x0200},
    };
    const uint32_t timeouts[] = {10, 20, 100, 200, 1000, 600000, 429496720};
    for (const LineParams& line : lines) {
        const uint32_t char_us = line_timing::CharacterTimeUs(line);
        EXPECT_EQ(char_us, HaCharacterTimeUs(line)) << line.baud << " baud";
        for (const uint32_t timeout : timeouts) {
            const line_timing::ReadBounds tools = line_timing::ReadBoundsFor(line, timeout);
            const HaReadBounds link = HaReadBoundsFor(line, timeout);
            EXPECT_EQ(tools.silent_ms, link.silent_ms) << line.baud << " baud, " << timeout << " ms";
            EXPECT_EQ(tools.worst_ms, link.worst_ms) << line.baud << " baud, " << timeout << " ms";
            const uint32_t guard = line_timing::GuardMs(char_us);
            for (const uint32_t need : {0u, 150u, timeout}) {
                EXPECT_EQ(line_timing::HorizonMs(timeout, need, guard), HaHorizonMs(timeout, need, guard))
                    << timeout << " ms, need " << need;
            }
        }
    }
}

}  // namespace
}  // namespace kenelec
