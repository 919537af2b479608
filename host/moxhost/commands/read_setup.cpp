/*
 * Checks shared by read and poll before any port opens: address texts decoded, line format and
 * ports refused with a message, and the settings told along with the stop notice Ctrl-C will
 * print.
 */
#include "host/moxhost/commands/read_setup.h"

#include <fmt/core.h>

#include "host/moxhost/commands/address_text.h"
#include "host/moxhost/commands/line_settings.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/stop_requests.h"

namespace moxhost {

bool DecodeAddresses(const Driver& driver, const std::vector<std::string>& texts, std::vector<Address>* addresses,
                     std::string* error) {
    for (const std::string& text : texts) {
        AddressBlock block{};
        // Decoding stops at the first refused text; addresses decoded before it stay appended to
        // `addresses`.
        if (driver.CheckAddress(text, false, &block) != MOX_DONE) {
            *error = "'" + text + "' is not a PLC address: " + WhyAddressRefused(text, false);
            return false;
        }
        addresses->push_back({CanonicalAddress(text), block.type, block.number});
    }
    return true;
}

bool CheckLineFormat(const LineSettings& line) {
    const std::string problem = FormatProblem(line);
    if (!problem.empty()) Tell("moxhost: line settings refused: " + problem);
    return problem.empty();
}

bool CheckPortsUsable(const std::vector<std::string>& ports) {
    for (const std::string& port : ports) {
        // The first refused port ends the check; later ports are not looked at.
        if (const std::string refusal = RefuseBeforeOpen(port); !refusal.empty()) {
            Tell("moxhost: " + refusal);
            return false;
        }
    }
    return true;
}

void TellSettings(const std::string& where, const LineSettings& line, bool quiet) {
    // The bounds are computed once and used both in the stop notice and in the settings message,
    // so the two always agree.
    const ReadDuration duration = ReadDurationBounds(line);
    // Ready before the settings are out: a Ctrl-C can come any time after.
    SetStopNotice(fmt::format("\nmoxhost: stopping after the current read (up to {:.1f} s, {:.1f} s at worst); "
                              "Ctrl-C again to stop at once\n",
                              duration.silent_s, duration.worst_s));
    if (!quiet) {
        // The time-out is held in ticks of 10 ms: 100 ticks prints as 1000 ms.
        Tell(fmt::format("moxhost: {}: {}, time-out {} ms per byte", where, DescribeLine(line),
                         line.timeout_ticks * 10));
        Tell(fmt::format("moxhost: one read takes up to {:.1f} s when the PLC is silent (5 attempts, each "
                         "waiting two time-outs for an answer), {:.1f} s at worst",
                         duration.silent_s, duration.worst_s));
    }
}

}  // namespace moxhost
