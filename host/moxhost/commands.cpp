/*
 * Runs the describe, check and read commands against a Driver and writes their results to standard
 * output. Each command returns through FinishOutput, so a failed write turns any result into the
 * output exit code. ReadOnce decodes the address, asks RefuseBeforeOpen, opens a Channel, reads
 * once and closes it, and prints the driver's pending reports after the open and again after the
 * read. Check goes through every text and records any refusal in the exit code.
 */
#include "host/moxhost/commands.h"

#include <fmt/core.h>

#include "host/moxhost/cp437.h"
#include "host/moxhost/diagnostics.h"
#include "host/moxhost/exit_codes.h"
#include "host/moxhost/output.h"
#include "host/moxhost/poll_command.h"
#include "host/moxhost/port_checks.h"

namespace moxhost {
namespace {

void Print(const std::string& text) { StandardOutput().Write(text); }

void PrintReports() {
    // TakeReports empties the report queue, so calling this after each driver step keeps each
    // report next to the step that raised it.
    for (const std::string& report : TakeReports()) Print(fmt::format("report: {}\n", report));
}

std::string ValueLine(const std::string& port, const std::string& text, const Address& address,
                      const ReadResult& words) {
    // A D address shows three words, in the order word2, word0, word1, and then each word again by
    // name; every other type shows word0 only.
    if (address.type == MOX_TYPE_D) {
        return fmt::format("{} {}: {} {} {} (word0 {} word1 {} word2 {})\n", port, text, words.word2, words.word0,
                           words.word1, words.word0, words.word1, words.word2);
    }
    return fmt::format("{} {}: {}\n", port, text, words.word0);
}

}  // namespace

int Describe(const Driver& driver, bool raw) {
    const DriverInfo info = driver.Describe();
    // The version is split into whole and tenths: 12 prints "12 (1.20)", because 12 / 10 = 1 and
    // 12 % 10 * 10 = 20; 5 prints "5 (0.50)" through the two-digit zero padding.
    Print(fmt::format("version {} ({}.{:02})\nname {}\nchannel size {} bytes\n", info.version, info.version / 10,
                      info.version % 10 * 10, info.name, info.channel_size));
    // Without --raw the banner is converted from code page 437 to UTF-8; with it, the bytes go out
    // unchanged.
    Print(raw ? std::string(info.banner) : Cp437ToUtf8(info.banner));
    return FinishOutput(kExitOk);
}

int Check(const Driver& driver, const std::vector<std::string>& texts, bool bit) {
    int exit_code = kExitOk;
    for (const std::string& text : texts) {
        // The block is zeroed for each text so that a refused text starts from a clean record.
        AddressBlock block{};
        const std::string quoted = fmt::format("'{}'", text);
        if (driver.CheckAddress(text, bit, &block) != MOX_DONE) {
            // The quoted text is padded to 8 columns, so a four-place address ("'1230'", 6
            // characters) lines up with the decoded rows.
            Print(fmt::format("{:<8} refused\n", quoted));
            // One refusal sets the exit code, but the remaining texts are still checked and
            // printed.
            exit_code = kExitReadFailed;
            continue;
        }
        Print(fmt::format("{:<8} group {:>3}  type {}  number {:>4}\n", quoted, block.group,
                          static_cast<char>(block.type), block.number));
    }
    return FinishOutput(exit_code);
}

int ReadOnce(const Driver& driver, const std::string& port, const std::string& text, const LineSettings& line) {
    std::vector<Address> addresses;
    std::string error;
    // The single text goes in as a one-element list; on success, addresses[0] is the only entry
    // used below.
    if (!DecodeAddresses(driver, {text}, &addresses, &error)) {
        Tell("moxhost: " + error);
        return kExitUsage;
    }
    // The port is screened before any Channel exists, so a refused port never reaches the driver.
    if (const std::string refusal = RefuseBeforeOpen(port); !refusal.empty()) {
        Tell("moxhost: " + refusal);
        return kExitUsage;
    }
    Channel channel(driver);
    const ResultCode opened = channel.Open(port, line);
    // Reports are printed even when the open fails, ahead of the failure message.
    PrintReports();
    if (opened != MOX_DONE) {
        Tell("moxhost: " + DescribeOpenFailure(opened, port));
        return kExitUsage;
    }
    ReadResult words{};
    const ResultCode result = channel.Read(addresses[0], &words);
    PrintReports();
    // The channel is closed before the result is tested, so the success path and the failure path
    // both close it.
    channel.Close();
    if (result != MOX_DONE) {
        Print(fmt::format("{} {}: failed (result {})\n", port, text, result));
        return FinishOutput(kExitReadFailed);
    }
    Print(ValueLine(port, text, addresses[0], words));
    return FinishOutput(kExitOk);
}

int FinishOutput(int exit_code) {
    // When the reader has closed the pipe, no message is written, but the exit code still reports
    // the output failure.
    if (!StandardOutput().failed()) return exit_code;
    if (!StandardOutput().closed_by_reader()) Tell("moxhost: cannot write the output: " + StandardOutput().error());
    return kExitOutputFailed;
}

}  // namespace moxhost
