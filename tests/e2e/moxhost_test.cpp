// moxhost and moxsim as processes: the commands a commissioning engineer
// types, their output formats and conventions, and the simulator they use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "kenelec/line_timing.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

// Runs the moxhost binary at MOXHOST_PATH with the given argument text and returns its exit code
// and output; every moxhost test below goes through here, and spawn options such as an environment
// are passed on unchanged.
Outcome Host(const std::string& args, const SpawnOptions& options = {}) {
    return RunProgram(Command(MOXHOST_PATH, args), options);
}

// Column order expected in the CSV header and in each JSONL record's keys; the comparisons are
// exact, so reordering or renaming a column here or in moxhost breaks
// ColumnsAreTheSameInEveryFormat.
const std::vector<std::string> kColumns = {"time",  "port",       "address", "result",
                                           "value", "words", "latency_ms", "reports"};

// RFC 4180 fields of one CSV line (no line breaks inside fields here).
std::vector<std::string> CsvFields(const std::string& line) {
    // Starts with one empty field, so an empty line gives one empty field rather than none.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes a doubled quote stands for one literal quote, so both characters are
        // consumed: "a""b" becomes a"b.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            // A lone quote only switches quoting on or off and is not kept, so commas between
            // quotes stay in the field.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // An unquoted comma opens the next field; a trailing comma therefore yields a trailing
            // empty field, as "a,b," gives three fields.
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A configuration for the embedded simulator, in the test's own directory.
std::string SimConfig(const PortDir& dir, const std::string& json) {
    // Writes the JSON to plc.json in the test's directory, overwriting any earlier one, and
    // returns the path for --simulate.
    const std::string path = dir.path() + "/plc.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // moxhost is started.
    std::ofstream(path) << json;
    return path;
}

TEST(Moxhost, DescribeShowsTheFramedBanner) {
    const Outcome run = Host("describe");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("version 70 (7.00)\nname KENELEC\nchannel size 36 bytes\n"), std::string::npos);
    EXPECT_NE(run.out.find(" ╔═══"), std::string::npos);
    EXPECT_NE(run.out.find("║              KENELEC: 7400 series ,HA Protocol            ║"), std::string::npos);
    const Outcome raw = Host("describe --raw");
    // With --raw the banner keeps its code page 437 bytes, so the check looks for raw bytes after
    // a newline and space instead of the UTF-8 frame.
    EXPECT_NE(raw.out.find("\n \xC9\xCD\xCD"), std::string::npos) << "code page 437 bytes unchanged";
}

TEST(Moxhost, VersionNamesToolsAndDriver) {
    const Outcome run = Host("--version");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The first output line is matched exactly; the driver's own version line is only searched for
    // after it.
    EXPECT_EQ(Lines(run.out).at(0), "moxhost 7.0 (kenelec_mox tools)");
    EXPECT_NE(run.out.find(": KENELEC version 70 (7.00)"), std::string::npos) << run.out;
}

// Every argument error exits 2 with a message on standard error; help goes
// to standard output and shows every default and the exit codes.
TEST(Moxhost, ArgumentErrorsAndHelp) {
    // Each entry is a different argument mistake, and each must exit 2 with standard output empty
    // and a message prefixed "moxhost: ".
    for (const char* args : {"", "frobnicate", "poll --bogus X 005C", "read X", "help frobnicate",
                             "poll X 005C --sim-channels 2", "read X 005C --parity weird"}) {
        const Outcome run = Host(args);
        EXPECT_EQ(run.exit_code, 2) << "'" << args << "': " << run.err;
        EXPECT_TRUE(run.out.empty()) << args;
        EXPECT_NE(run.err.find("moxhost: "), std::string::npos) << args;
    }
    EXPECT_NE(Host("").err.find("a command is needed"), std::string::npos);
    const Outcome help = Host("help");
    EXPECT_EQ(help.exit_code, 0);
    // Exit code 3 listed in the help is the one DriverThatDoesNotLoadHasItsOwnExitCode expects.
    EXPECT_NE(help.out.find("3  the driver library cannot be loaded"), std::string::npos) << help.out;
    const Outcome poll_help = Host("help poll");
    EXPECT_EQ(poll_help.exit_code, 0);
    // Option spellings and, as "=value", the defaults the help must show; an option or default
    // renamed in moxhost must be renamed here.
    for (const char* shown : {"-b,--baud", "=9600", "-d,--data-bits", "=7", "-p,--parity", "=even", "-s,--stop-bits",
                              "-t,--timeout-ms", "=1000", "-f,--format", "=table", "-c,--count", "-i,--interval",
                              "--reopen-after", "=3", "-q,--quiet", "-v,--verbose", "--local-time"}) {
        EXPECT_NE(poll_help.out.find(shown), std::string::npos) << shown;
    }
    // Help asked for with --help after a command must be identical to "help <command>".
    EXPECT_EQ(Host("read --help").out, Host("help read").out);
}

// Every help fits a terminal of 80 columns, shows an example, names the
// port directory where ports are opened, and holds none of the notes CLI11
// would generate.
TEST(Moxhost, EveryHelpFitsEightyColumnsWithAnExample) {
    // Commands whose help must name KENELEC_PORT_DIR; the empty name is the top-level help.
    const std::set<std::string> opening_ports = {"", "read", "poll", "watch", "serve", "publish"};
    for (const std::string command : {"", "describe", "check", "read", "poll", "watch", "serve", "publish", "help"}) {
        const Outcome help = Host("help " + command);
        ASSERT_EQ(help.exit_code, 0) << command << ": " << help.err;
        for (const std::string& line : Lines(help.out)) {
            // The default driver's path is where the build or install put it, on a line of its own.
            if (line.find("/libkenelec.so") != std::string::npos) continue;
            EXPECT_LE(line.size(), 80u) << command << ": " << line;
        }
        EXPECT_NE(help.out.find("Example"), std::string::npos) << command;
        // The example must start a line with two spaces and the command; for the top-level help
        // this is just "\n  moxhost ".
        EXPECT_NE(help.out.find("\n  moxhost " + command), std::string::npos) << command << ": no example of it";
        // Checked both ways: commands outside the set must not mention the port directory.
        EXPECT_EQ(help.out.find("KENELEC_PORT_DIR") != std::string::npos, opening_ports.contains(command)) << command;
        // Annotations CLI11 would add to its generated help; none may appear in moxhost's help
        // text.
        for (const char* noise : {"Excludes:", "Needs:", "UINT", "TEXT", " to 4611686018427387904", "{"}) {
            EXPECT_EQ(help.out.find(noise), std::string::npos) << command << ": " << noise;
        }
    }
}

TEST(Moxhost, DriverThatDoesNotLoadHasItsOwnExitCode) {
    const Outcome run = Host("--driver /nonexistent/libkenelec.so describe");
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find("cannot load the driver"), std::string::npos) << run.err;
    // KORVEX_PATH names a library without a MoxMain export; that failure also exits 3, with its
    // own message.
    const Outcome no_entry = Host(std::string("--driver ") + KORVEX_PATH + " describe");
    EXPECT_EQ(no_entry.exit_code, 3);
    EXPECT_NE(no_entry.err.find("no MoxMain export"), std::string::npos) << no_entry.err;
}

// Letters count in either case; D is a digit in the fourth place, never a
// letter, and a refusal says so.
TEST(Moxhost, CheckDecodesAndSaysWhyItRefuses) {
    // Lower-case c is accepted and shown as C; a fourth place of 0 gives type D with number 1230,
    // while 005c and 012S report groups 5 and 12 as their numbers.
    const Outcome run = Host("check 1230 005c 012S");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"'1230'   group 123  type D  number 1230",
                                                        "'005c'   group   5  type C  number    5",
                                                        "'012S'   group  12  type S  number   12"}));
    // Any refused address makes the exit code 1, yet every address still gets its own line, four
    // here.
    const Outcome refused = Host("check 1233 123D 123d 12");
    EXPECT_EQ(refused.exit_code, 1);
    const auto lines = Lines(refused.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("'1233'   refused: the fourth place must be 0, 1 or 2"), std::string::npos);
    EXPECT_NE(lines[1].find("'123D'   refused: D is never written as a letter"), std::string::npos);
    // Skipping the first eight characters, the quoted address and its padding, compares only the
    // reasons for 123D and 123d.
    EXPECT_EQ(lines[1].substr(8), lines[2].substr(8)) << "the same answer in either case";
    EXPECT_NE(lines[3].find("too short"), std::string::npos);
    // With --bit an address must end in 0: 1230 passes, 123C is refused.
    EXPECT_EQ(Host("check --bit 1230").exit_code, 0);
    EXPECT_NE(Host("check --bit 123C").out.find("a bit address ends in 0"), std::string::npos);
    // The same rule where addresses are read: rows show the capital letter.
    const Outcome poll = Host("poll --simulate 005c -c 1 -f jsonl");
    EXPECT_EQ(poll.exit_code, 0) << poll.err;
    EXPECT_EQ(nlohmann::json::parse(Lines(poll.out).at(0))["address"], "005C");
    EXPECT_NE(Host("poll --simulate 123d -c 1").err.find("D is never written as a letter"), std::string::npos);
}

// The README's main command, with a small count.
TEST(Moxhost, PollsTheEmbeddedSimulator) {
    // Three addresses over two rounds make six requests, hence six rows plus one header on
    // standard output and the totals on standard error.
    const Outcome run = Host("poll --simulate 1230 005C 012S --count 2 --interval 50");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("6 requests sent, 6 succeeded, 0 failed, 0.0% failure"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("latency min/avg/max/p99 = "), std::string::npos);
    EXPECT_EQ(Lines(run.out).size(), 7u) << "a header and six rows, nothing else on standard output";
    // One round, as mbpoll's -1.
    for (const char* once : {"-1", "--once"}) {
        // Two addresses read once each give exactly two requests, for both spellings.
        const Outcome one = Host(std::string("poll --simulate 1230 005C -i 50 ") + once);
        EXPECT_EQ(one.exit_code, 0) << one.err;
        EXPECT_NE(one.err.find("2 requests sent, 2 succeeded"), std::string::npos) << once << "\n" << one.err;
    }
}

// Before the first read: the settings in use and how long a read can take.
TEST(Moxhost, SettingsInUseComeFirst) {
    // Non-default line settings, so the settings line can only pass if it reports what was given.
    const Outcome run = Host("poll --simulate 005C -c 1 -b 19200 -d 8 -p none -s 2 -t 200");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("moxhost: SIM1 (simulated): 19200 baud, 8 data bits, no parity, 2 stop bits, time-out "
                           "200 ms per byte"),
              std::string::npos)
        << run.err;
    // The driver's own bounds for this line: 19200 baud, 8 data bits, 2 stop bits, no parity, 200 ms.
    const auto bounds = kenelec::line_timing::ReadBoundsFor(LineParams{19200, 8, 2, 0}, 200);
    // The expected line is formatted with the seconds given to one decimal, as the program prints
    // them.
    char told[160];
    std::snprintf(told, sizeof told, "one read takes up to %.1f s when the PLC is silent (5 attempts, each waiting "
                  "two time-outs for an answer), %.1f s at worst", bounds.silent_ms / 1000.0, bounds.worst_ms / 1000.0);
    EXPECT_NE(run.err.find(told), std::string::npos) << told << "\n" << run.err;
    // With -q the settings line is left out; no "baud" may appear anywhere on standard error.
    EXPECT_TRUE(Host("poll --simulate 005C -c 1 -q").err.find("baud") == std::string::npos) << "quiet: summary only";
}

// The same columns in every format, a failed row without value or words,
// and CSV that a spreadsheet reads back field for field.
TEST(Moxhost, ColumnsAreTheSameInEveryFormat) {
    PortDir dir;
    // The first five 005C requests go unanswered, which is all five attempts of the first 005C
    // read, so round one fails that read and round two succeeds; the 123D entry answers reads of
    // 1230.
    const std::string config = SimConfig(dir, R"({"values": {"123D": [10, 20, 30], "005C": 77},
        "faults": [{"kind": "silence", "every": 1, "times": 5, "address": "005C"}]})");
    // The short 30 ms time-out keeps the five silent attempts brief; the trailing space lets each
    // run append a format.
    const std::string args = "poll --simulate " + config + " 1230 005C -c 2 -i 10 -t 30 ";
    const Outcome csv = Host(args + "-f csv");
    ASSERT_EQ(csv.exit_code, 1) << "the first 005C read fails: " << csv.err;
    const auto lines = Lines(csv.out);
    // One header and four rows: two addresses over two rounds.
    ASSERT_EQ(lines.size(), 5u) << csv.out;
    EXPECT_EQ(CsvFields(lines[0]), kColumns);
    const std::vector<std::string> good = CsvFields(lines[1]);
    ASSERT_EQ(good.size(), 8u) << lines[1];
    // A UTC timestamp with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ: 24 characters, T at index 10, Z
    // last.
    EXPECT_TRUE(good[0].size() == 24 && good[0][10] == 'T' && good[0].back() == 'Z') << good[0];
    // Fields 1 to 5 are port, address, result, value and words; the words come out in a different
    // order from the value.
    EXPECT_EQ(std::vector<std::string>(good.begin() + 1, good.begin() + 6),
              (std::vector<std::string>{"SIM1", "1230", "ok", "10 20 30", "20 30 10"}));
    const std::vector<std::string> failed = CsvFields(lines[2]);
    ASSERT_EQ(failed.size(), 8u) << lines[2];
    // A failed row keeps all eight fields but leaves value and words empty.
    EXPECT_EQ(std::vector<std::string>(failed.begin() + 1, failed.begin() + 6),
              (std::vector<std::string>{"SIM1", "005C", "failed", "", ""}));
    const std::string no_answer = "[ZIZER] Fail to Receive msg from PLC (rc=150)";
    // Field 7 is the reports column: the driver's report from each of the five attempts, joined by
    // " | ".
    EXPECT_EQ(failed[7], no_answer + " | " + no_answer + " | " + no_answer + " | " + no_answer + " | " + no_answer);

    const Outcome jsonl = Host(args + "-f jsonl");
    const auto records = Lines(jsonl.out);
    // JSONL has no header line, so only the four rows.
    ASSERT_EQ(records.size(), 4u) << jsonl.out;
    for (const std::string& line : records) {
        // ordered_json keeps keys in the order written, so comparing them with kColumns checks
        // order as well; plain json would sort them.
        const auto record = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, kColumns) << line;
    }
    const auto first = nlohmann::json::parse(records[0]);
    EXPECT_EQ(first["result"], "ok");
    EXPECT_EQ(first["value"], nlohmann::json::array({10, 20, 30}));
    EXPECT_EQ(first["words"], nlohmann::json::array({20, 30, 10}));
    const auto missed = nlohmann::json::parse(records[1]);
    EXPECT_EQ(missed["result"], "failed");
    // In JSONL a failed read has null value and words, not empty strings.
    EXPECT_TRUE(missed["value"].is_null() && missed["words"].is_null()) << records[1];
    EXPECT_EQ(missed["reports"].size(), 5u);

    // No -f given, so the default table format.
    const Outcome table = Host(args);
    const auto rows = Lines(table.out);
    ASSERT_EQ(rows.size(), 5u) << table.out;
    // words is not among the table's columns; only -v adds the words.
    for (const char* column : {"time", "port", "address", "result", "value", "latency_ms", "reports"}) {
        EXPECT_NE(rows[0].find(column), std::string::npos) << column;
    }
    EXPECT_NE(rows[2].find(" failed "), std::string::npos) << rows[2];
    // The table shortens the five identical reports to a count.
    EXPECT_NE(rows[2].find("5x no answer"), std::string::npos) << rows[2];
    for (const std::string& row : rows) EXPECT_LE(row.size(), 80u) << "wider than a terminal: " << row;
    const Outcome verbose = Host(args + "-v");
    EXPECT_NE(verbose.out.find("[ZIZER] Fail to Receive msg from PLC (rc=150) | [ZIZER]"), std::string::npos);
    EXPECT_NE(verbose.out.find("20 30 10"), std::string::npos) << "verbose shows the words";
}

// A row's time is when its read ended: UTC by default, local on request.
TEST(Moxhost, RowTimesInUtcOrLocalTime) {
    // In a POSIX TZ string a negative offset lies east of UTC.
    SpawnOptions east;
    east.environment = {"TZ=XYZ-2"};  // two hours east of UTC
    const Outcome local = Host("poll --simulate 005C -c 1 -f csv --local-time", east);
    ASSERT_EQ(local.exit_code, 0) << local.err;
    // After the 23 characters of date, time and milliseconds comes the local offset rather than Z.
    EXPECT_EQ(CsvFields(Lines(local.out).at(1))[0].substr(23), "+02:00");
    const Outcome table = Host("poll --simulate 005C -c 1 --date", east);
    const std::string time = Lines(table.out).at(1).substr(0, 24);
    // Without --local-time the table still shows UTC, with a space between date and time: '-' at
    // index 4, ' ' at 10, Z at 23.
    EXPECT_TRUE(time[4] == '-' && time[10] == ' ' && time[23] == 'Z') << time;
}

TEST(Moxhost, SummaryPerPortWithFailuresByKind) {
    PortDir dir;
    // The fault list applies on each simulated channel, so both SIM1 and SIM2 fail their one read
    // of 005C.
    const std::string config = SimConfig(dir, R"({"faults": [{"kind": "er", "every": 1, "times": 5, "address": "005C"}]})");
    const Outcome run = Host("poll --simulate " + config + " --sim-channels 2 005C -c 1 -q");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    for (const char* block : {"--- SIM1 poll statistics ---\n1 request sent, 0 succeeded, 1 failed, 100.0% failure",
                              "--- SIM2 poll statistics ---\n1 request sent, 0 succeeded, 1 failed, 100.0% failure",
                              "--- 2 ports in total poll statistics ---\n2 requests sent, 0 succeeded, 2 failed",
                              "failed reads: 2 ER; they took min/avg/max = "}) {
        EXPECT_NE(run.err.find(block), std::string::npos) << block << "\n" << run.err;
    }
    // Failed reads do not count as latencies, so with none succeeded there are no latency figures.
    EXPECT_NE(run.err.find("latency: no read succeeded"), std::string::npos) << "failed reads are not latencies";
}

// Every third answer comes 150 ms after its request, past the read time-out
// of 100 ms: the driver discards each as late and asks again, and the
// summary says how many, how late the latest was, and which time-out (a
// whole 10 ms tick) would have kept them.
TEST(Moxhost, SummaryTellsLateAnswersAndTheTimeOutThatKeepsThem) {
    PortDir dir;
    // moxsim runs as a separate process on port COM7 in the test directory, delaying every third
    // answer by 150 ms.
    SimProcess sim(dir.path(), "COM7", "--paced --baud 9600 --fault delay:ms=150:every=3");
    ASSERT_TRUE(sim.ready()) << sim.err();
    const Outcome run = Host("poll COM7 005C -c 6 -i 0 -t 100 -q");
    // Either outcome of the reads is accepted; only the late-answer summary is checked.
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
    std::smatch m;
    const std::regex late(R"(\nlate answers: (\d+) discarded, the latest (\d+) ms after its request; a read time-out )"
                          R"(of (\d+) ms or more would keep them\n)");
    ASSERT_TRUE(std::regex_search(run.err, m, late)) << run.err;
    const unsigned long discarded = std::stoul(m[1]), latest = std::stoul(m[2]), keep = std::stoul(m[3]);
    // Of six answers, the third and the sixth are late.
    EXPECT_GE(discarded, 2u) << "the third and the sixth answer";
    EXPECT_GE(latest, 150u);
    // 1000 ms is ten read time-outs of 100 ms.
    EXPECT_LT(latest, 1000u) << "no owed answer is waited for past ten read time-outs";
    // The time-out offered is a whole number of 10 ms ticks and at least the latest delay, so it
    // would have kept every late answer.
    EXPECT_EQ(keep % 10, 0u);
    EXPECT_GE(keep, latest);
}

// A read: its value on standard output, the driver's reports on standard
// error, the result spelled as in poll's rows.
TEST(Moxsim, ServesReadsAndReportsFaults) {
    PortDir dir;
    // One ER answer for whichever frame comes first, and one answer treated as missing for 123D.
    SimProcess sim(dir.path(), "COM7", "--fault er:times=1 --fault missing:times=1:addr=123D");
    ASSERT_TRUE(sim.ready()) << sim.err();
    // The first 005C attempt gets the ER, which is reported on standard error; the retry succeeds
    // with value 6.
    const Outcome read = Host("read COM7 005C --timeout-ms 300");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.err.find("report: [ZIZER] Received ER from PLC (rc=145)"), std::string::npos) << read.err;
    EXPECT_EQ(read.out, "COM7 005C: ok 6\n");

    const Outcome poll = Host("poll COM7 1230 --count 1 --format jsonl --timeout-ms 300");
    EXPECT_EQ(poll.exit_code, 0) << poll.err;
    const auto record = nlohmann::json::parse(Lines(poll.out).at(0));
    // The missing-answer fault shows as a malformed reply; the retry still returns all three
    // words.
    EXPECT_EQ(record["reports"], nlohmann::json::array({"[ZIZER] Received malformed reply from PLC (rc=173)"}));
    EXPECT_EQ(record["value"].size(), 3u) << record;
    // Stop gives moxsim's exit code; its totals of four frames, two answered and two faulted, mean
    // one retry per read.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(sim.err().find("4 frames, 2 answered, 2 faulted"), std::string::npos) << sim.err();
}

TEST(Moxsim, SilentPlcFailsTheReadWithFiveReports) {
    PortDir dir;
    SimProcess sim(dir.path(), "PLC", "--fault silence");
    ASSERT_TRUE(sim.ready());
    const Outcome read = Host("read PLC 012S --timeout-ms 100");
    EXPECT_EQ(read.exit_code, 1);
    // A silent PLC uses all five attempts, and the read fails with exit 1.
    EXPECT_EQ(read.out, "PLC 012S: failed (5x no answer)\n");
    size_t reports = 0;
    // Adds 1 for each line that is exactly the no-answer report.
    for (const auto& line : Lines(read.err)) reports += line == "report: [ZIZER] Fail to Receive msg from PLC (rc=150)";
    EXPECT_EQ(reports, 5u) << read.err;
}

// On a terminal, a silent PLC shows each failed attempt as it happens.
TEST(Moxhost, ProgressOfASilentReadOnATerminal) {
    PortDir dir;
    SimProcess sim(dir.path(), "PLC", "--fault silence");
    ASSERT_TRUE(sim.ready());
    Terminal terminal;
    SpawnOptions options;
    // Standard error goes to the terminal's path, so moxhost writes its attempt-by-attempt
    // progress there.
    options.errors = Redirect::File(terminal.path());
    Process read;
    std::string error;
    ASSERT_TRUE(read.Start(Command(MOXHOST_PATH, "read PLC 005C -t 100"), options, &error)) << error;
    terminal.LetGo();
    // The predicate never matches, so the screen is gathered until ReadUntil returns, within 20 s.
    terminal.ReadUntil([](const std::string&) { return false; }, 20s);
    EXPECT_EQ(read.Wait().code, 1);
    // Attempts 2 to 5 must each appear on the screen as they happen.
    for (int attempt = 2; attempt <= 5; ++attempt) {
        const std::string line = "PLC 005C: no answer, attempt " + std::to_string(attempt) + " of 5";
        EXPECT_NE(terminal.screen().find(line), std::string::npos) << line << "\n" << terminal.screen();
    }
    // Standard output holds only the final result; progress went to the terminal.
    EXPECT_EQ(Lines(read.out()), std::vector<std::string>{"PLC 005C: failed (5x no answer)"});
}

// Installed to a prefix, moxhost finds its driver and the stand-in from
// where it lies, whatever the build tree holds.
TEST(Install, InstalledMoxhostFindsItsDriver) {
    PortDir prefix;
    // Installs the build into a fresh temporary prefix, so the installed binary cannot rely on the
    // build tree's layout.
    const Outcome install = RunSystem({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    const std::string installed = prefix.path() + "/bin/moxhost";
    const Outcome version = RunProgram({installed, "--version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    // INSTALL_LIBDIR is joined to the literal at compile time, so it has to be a string literal.
    const std::string libdir = prefix.path() + "/" INSTALL_LIBDIR;
    EXPECT_NE(version.out.find("driver " + libdir + "/libkenelec.so: KENELEC version 70"),
              std::string::npos)
        << version.out;
    const Outcome describe = RunProgram({installed, "describe"});
    EXPECT_EQ(describe.exit_code, 0) << describe.err;
    EXPECT_NE(describe.out.find("name KENELEC"), std::string::npos);
    const Outcome other = RunProgram({installed, "--driver", libdir + "/libkorvex.so", "describe"});
    // An explicit --driver still overrides the installed default; the other library gives exit 3.
    EXPECT_EQ(other.exit_code, 3) << "--driver still decides";
    // The examples the README uses come along, and work as installed.
    const std::string examples = prefix.path() + "/" INSTALL_DATADIR "/kenelec/examples";
    EXPECT_EQ(RunProgram({installed, "check", "--plant", examples + "/plant.json"}).exit_code, 0);
    // One round of 1230 from the installed example config must return its three values.
    const Outcome plc = RunProgram({installed, "poll", "--simulate", examples + "/plc.json", "1230", "-1", "-f", "jsonl"});
    ASSERT_EQ(plc.exit_code, 0) << plc.err;
    EXPECT_EQ(nlohmann::json::parse(Lines(plc.out).at(0))["value"], nlohmann::json::array({10, 20, 30}));
    const Outcome sim = RunProgram({installed, "poll", "--simulate", examples + "/sim.json", "005C", "-1"});
    // Only an argument error is ruled out here; the read's own result is not checked.
    EXPECT_NE(sim.exit_code, 2) << sim.err;
    EXPECT_FALSE(std::filesystem::exists(examples + "/systemd")) << "the unit and the rule have places of their own";
}

TEST(Moxsim, BadConfigurationsAreRefusedClearly) {
    PortDir dir;
    // Each pair holds a configuration text and a phrase the refusal must contain.
    const std::pair<const char*, const char*> cases[] = {
        {"{", "not valid JSON"},
        {R"({"values": {"12D": 1}})", "is not three digits"},
        {R"({"values": {"123D": 5}})", "array of three numbers"},
        {R"({"values": {"005C": "x"}})", "must be an integer"},
        {R"({"faults": [{"kind": "melt"}]})", "unknown fault kind"},
        {R"({"faults": [{"kind": "er", "probability": 2}]})", "between 0 and 1"},
        {R"({"line": {"baud": 0}})", "line.baud"},
        {R"({"seed": "x"})", "wrong type"},
    };
    for (const auto& [text, error] : cases) {
        const std::string path = dir.path() + "/bad.json";
        std::ofstream(path) << text;
        const Outcome run = RunProgram({MOXSIM_PATH, "--config", path});
        EXPECT_EQ(run.exit_code, 2) << text;
        EXPECT_NE(run.err.find(error), std::string::npos) << text << " -> " << run.err;
        // A refusal is exactly one line on standard error.
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
    // A bad --fault given on the command line is refused with exit 2 as well.
    const Outcome fault = RunProgram({MOXSIM_PATH, "--fault", "er:p=7"});
    EXPECT_EQ(fault.exit_code, 2);
}

}  // namespace
}  // namespace e2e
