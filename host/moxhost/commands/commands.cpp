/*
 * Runs the one-shot commands. Each takes the loaded driver, writes its results to standard output
 * and its diagnostics through Tell, and passes its exit code through FinishOutput, so a failed
 * standard output can override it. ReadOnce checks the address, port name, port links and line
 * format before it builds a Channel. It then reads one address under a progress indicator, closes
 * the channel and prints the result the way poll spells its rows. Driver reports are taken with
 * TakeReports right after each driver call, so they are told next to the step that produced them.
 */
#include "host/moxhost/commands/commands.h"

#include <chrono>

#include <fmt/core.h>

#include "host/moxhost/commands/address_text.h"
#include "host/moxhost/commands/exit_codes.h"
#include "host/moxhost/commands/port_list.h"
#include "host/moxhost/commands/read_setup.h"
#include "host/moxhost/output/cp437.h"
#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/output/row_format.h"
#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/port_links.h"
#include "host/moxhost/polling/poll_summary.h"
#include "host/moxhost/polling/read_progress.h"
#include "host/moxhost/polling/report_kinds.h"
#include "host/support/text/tool_version.h"

namespace moxhost {
namespace {

void Print(const std::string& text) { StandardOutput().Write(text); }

void TellReports(const std::vector<std::string>& reports) {
    for (const std::string& report : reports) Tell("report: " + report);
}

// "COM7 005C: ok 4242", "COM7 1230: ok 10 20 30 (words 20 30 10)",
// "COM7 005C: failed (5x no answer)": the result spelled as in poll's rows.
std::string ResultLine(const ReadRow& row) {
    // The head is shared by every outcome; OutcomeName gives the word after the colon.
    const std::string head = fmt::format("{} {}: {}", row.port, row.address->text, OutcomeName(row.outcome));
    // A failed read shows its driver reports summarised in place of a value, such as "5x no
    // answer".
    if (row.outcome != ReadOutcome::kOk) return fmt::format("{} ({})\n", head, SummariseReports(row.reports));
    // Type D addresses also list the raw words after the value, in the order WordsText gives them.
    if (row.address->type == MOX_TYPE_D) return fmt::format("{} {} (words {})\n", head, ValueText(row), WordsText(row));
    return fmt::format("{} {}\n", head, ValueText(row));
}

// The late answers the read discarded, when there were any.
void TellLateAnswers(const ReadRow& row) {
    // A fresh tally that observes only this read turns the channel's late-answer counts into text;
    // an empty text means nothing was discarded, so nothing is told.
    LateAnswerTally tally;
    tally.Observe(row.late_answers);
    if (const std::string late = kenelec::host::LateAnswersText(tally.totals()); !late.empty()) Tell(late);
}

bool OpenForRead(Channel* channel, const std::string& port, const LineSettings& line) {
    // Only MOX_DONE counts as opened; the reports the driver queued during Open are told whether
    // or not it succeeded.
    const bool opened = channel->Open(port, line) == MOX_DONE;
    TellReports(TakeReports());
    if (opened) return true;
    // The driver's fixed report names the port; moxhost looks at why.
    const OpenDiagnosis diagnosis = DiagnoseOpenFailure(port, line);
    Tell(fmt::format("moxhost: cannot open port '{}' ({}): {}", port, diagnosis.device, diagnosis.why));
    return false;
}

ReadRow ReadWithProgress(Channel* channel, const std::string& port, const Address& address) {
    ReadRow row;
    row.port = port;
    row.address = &address;
    // Built enabled for the whole function; Begin and End bracket the channel call so the
    // indicator covers only the driver's work.
    const ReadProgress progress(true);
    ReadProgress::Begin(port, address.text);
    // Latency is taken on the steady clock around the Read call alone, in microseconds, so changes
    // to the wall clock cannot skew it.
    const auto start = std::chrono::steady_clock::now();
    row.outcome = channel->Read(address, &row.words) == MOX_DONE ? ReadOutcome::kOk : ReadOutcome::kFailed;
    row.latency_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    ReadProgress::End();
    // Reports are taken right after the read so they belong to this row and are not left for the
    // next driver call.
    row.reports = TakeReports();
    row.late_answers = channel->LateAnswers();
    return row;
}

}  // namespace

int PrintVersion(const Driver& driver, const std::string& driver_path) {
    const DriverInfo info = driver.Describe();
    // The version counts tenths: 12 prints as 1.20, since 12 / 10 is 1 and 12 % 10 * 10 is 20,
    // padded to two digits.
    Print(fmt::format("{}\ndriver {}: {} version {} ({}.{:02})\n", kenelec::host::ToolVersion("moxhost"), driver_path,
                      info.name, info.version, info.version / 10, info.version % 10 * 10));
    return FinishOutput(kExitOk);
}

int Describe(const Driver& driver, bool raw) {
    const DriverInfo info = driver.Describe();
    Print(fmt::format("version {} ({}.{:02})\nname {}\nchannel size {} bytes\n", info.version, info.version / 10,
                      info.version % 10 * 10, info.name, info.channel_size));
    // The banner is converted from code page 437 to UTF-8 unless raw asks for its bytes unchanged.
    Print(raw ? std::string(info.banner) : Cp437ToUtf8(info.banner));
    return FinishOutput(kExitOk);
}

int Check(const Driver& driver, const std::vector<std::string>& texts, bool bit) {
    // Starts as success; any refused address turns it into kExitReadFailed, and the remaining
    // texts are still checked.
    int exit_code = kExitOk;
    for (const std::string& text : texts) {
        AddressBlock block{};
        // The text is quoted before it is padded, so the quotes count toward the 8-character
        // column; longer texts push the rest of the line right.
        const std::string quoted = fmt::format("'{}'", text);
        if (driver.CheckAddress(text, bit, &block) != MOX_DONE) {
            Print(fmt::format("{:<8} refused: {}\n", quoted, WhyAddressRefused(text, bit)));
            exit_code = kExitReadFailed;
            continue;
        }
        Print(fmt::format("{:<8} group {:>3}  type {}  number {:>4}\n", quoted, block.group,
                          static_cast<char>(block.type), block.number));
    }
    return FinishOutput(exit_code);
}

int ReadOnce(const Driver& driver, const Invocation& invocation) {
    std::vector<Address> addresses;
    std::string error;
    // DecodeAddresses takes a list and read passes its single address, so on success addresses[0]
    // is the one to read.
    if (!DecodeAddresses(driver, {invocation.address}, &addresses, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    // The port name and its links are checked before the line settings; either failure is a usage
    // error.
    if (!CheckPortName(invocation.port, &error) || !PreparePortLinks({invocation.port}, false, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    const LineSettings line = invocation.line.Settings();
    // A line format or port that fails these checks ends the read before any channel is built.
    if (!CheckLineFormat(line) || !CheckPortsUsable({invocation.port})) return kExitUsage;
    TellSettings(invocation.port, line, false);
    Channel channel(driver);
    if (!OpenForRead(&channel, invocation.port, line)) return kExitUsage;
    const ReadRow row = ReadWithProgress(&channel, invocation.port, addresses[0]);
    // The channel is closed before the reports and the result are written.
    channel.Close();
    TellReports(row.reports);
    TellLateAnswers(row);
    Print(ResultLine(row));
    // A failed read still prints its line and ends with kExitReadFailed, unless writing standard
    // output failed.
    return FinishOutput(row.outcome == ReadOutcome::kOk ? kExitOk : kExitReadFailed);
}

int FinishOutput(int exit_code) {
    if (!StandardOutput().failed()) return exit_code;
    // A reader that went away, such as a closed pipe, still gives kExitOutputFailed, but without a
    // message.
    if (!StandardOutput().closed_by_reader()) Tell("moxhost: cannot write the output: " + StandardOutput().error());
    return kExitOutputFailed;
}

}  // namespace moxhost
