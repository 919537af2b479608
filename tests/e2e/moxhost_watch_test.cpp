// watch as an engineer sees it: moxhost in a real terminal (tmux) against
// simulated PLCs, read off the screen with capture-pane and driven with
// send-keys. Every wait is for something the screen or a file shows.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/process.h"
#include "tests/e2e/tmux.h"

namespace e2e {
namespace {

constexpr char kSimValues[] = R"({"values": {"005C": 4242, "012S": 215, "1230": [100000, 2, 3], "200S": 77}})";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The screen's line that holds `part`, or "".
std::string LineWith(const std::string& screen, const std::string& part) {
    for (const std::string& line : Lines(screen)) {
        if (Has(line, part)) return line;
    }
    return "";
}

// The attributes in force on the line that holds `part` ("bold", "reverse",
// "red", "yellow"), from the SGR sequences that capture-pane -e writes where
// they change: at the start of a line, and kept until the next change.
std::set<std::string> PaintOf(const std::string& painted, const std::string& part) {
    bool bold = false, reverse = false;
    int colour = 39;
    for (const std::string& line : Lines(painted)) {
        size_t at = 0;
        while (line.compare(at, 2, "\x1b[") == 0 && line.find('m', at) != std::string::npos) {
            const size_t end = line.find('m', at);
            std::stringstream codes(line.substr(at + 2, end - at - 2));
            for (std::string code; std::getline(codes, code, ';');) {
                const int number = code.empty() ? 0 : std::stoi(code);
                if (number == 0) bold = reverse = false, colour = 39;
                if (number == 1 || number == 22) bold = number == 1;
                if (number == 7 || number == 27) reverse = number == 7;
                if (number >= 30 && number <= 39) colour = number;
            }
            at = end + 1;
        }
        if (!Has(line, part)) continue;
        std::set<std::string> paint;
        if (bold) paint.insert("bold");
        if (reverse) paint.insert("reverse");
        if (colour == 31) paint.insert("red");
        if (colour == 33) paint.insert("yellow");
        return paint;
    }
    return {};
}

class WatchScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Tmux::Installed()) GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
        WriteFile("plc.json", kSimValues);
    }

    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    void StartSim(const std::string& port, const std::string& args = "") {
        sims_[port] = std::make_unique<SimProcess>(dir_.path(), port, "--config " + dir_.path() + "/plc.json " + args);
        ASSERT_TRUE(sims_[port]->ready()) << sims_[port]->err();
    }

    // Two channels: A (9600 7E1) with an S and a D point, B (19200 8N1) with
    // a C and an S point; `a_extra` and `b_extra` added to each channel.
    std::string TwoChannelPlant(const std::string& a_extra = "", const std::string& b_extra = "",
                                const std::string& tank_extra = "") {
        return WriteFile("plant.json", R"({"channels": [
  {"port": "A", "reopen_after": 1)" + a_extra + R"(, "points": [
    {"name": "boiler_temperature", "address": "012S", "interval_ms": 50, "unit": "degC", "scale": 0.1},
    {"name": "burner_hours", "address": "1230", "interval_ms": 50}]},
  {"port": "B", "baud": 19200, "data_bits": 8, "parity": "none", "reopen_after": 1)" + b_extra + R"(, "points": [
    {"name": "pump_starts", "address": "005C", "interval_ms": 50},
    {"name": "tank_level", "address": "200S", "interval_ms": 50)" + tank_extra + R"(}]}]})");
    }

    // `moxhost ARGS` in a `width` x `height` terminal, with `env` set
    // ("TERM=vt100", "-u TERM"); its exit code lands in exit_file_. A shell
    // that outlives a Ctrl-C runs it, and the pane stays once it ends.
    void Watch(const std::string& args, int width, int height, const std::string& env = "") {
        const std::string command = "trap : INT; env " + env + " KENELEC_PORT_DIR=" + dir_.path() + " " +
                                    KENELEC_TEST_LAUNCHER + " " + MOXHOST_PATH + " " + args + "; echo $? >" +
                                    exit_file_;
        // One command list: the pane is kept before its program can end (a
        // watch that falls back to rows may be done at once). The server
        // outlives a killed session: one that exits with its last session
        // can still take the next test's new-session, and drop it.
        const Outcome started = tmux_.Run({"new-session", "-d", "-x", std::to_string(width), "-y",
                                           std::to_string(height), "-s", "watch", command, ";", "set-option", "-t",
                                           "watch", "remain-on-exit", "on", ";", "set-option", "-s", "exit-empty",
                                           "off"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
    }

    void Keys(const std::string& keys) { ASSERT_EQ(tmux_.Run({"send-keys", "-t", "watch", keys}).exit_code, 0); }

    // moxhost's exit code once it has ended, "" if it has not within 10 s.
    std::string ExitCode() {
        WaitFor([&] { return !Slurp(exit_file_).empty(); }, 10s);
        return Slurp(exit_file_);
    }

    bool WaitForScreen(const std::function<bool(const std::string&)>& shows, std::string* screen) {
        return tmux_.WaitForScreen(shows, screen);
    }
    // The screen with its colours and attributes as escape sequences.
    std::string Painted() const { return tmux_.Run({"capture-pane", "-p", "-e", "-t", "watch"}).out; }

    PortDir dir_;
    std::map<std::string, std::unique_ptr<SimProcess>> sims_;
    Tmux tmux_{"moxhost-watch-"};
    std::string exit_file_ = dir_.path() + "/watch.exit";
};

// 200 points on an 80x24 terminal: the rows that do not fit are counted on
// the last line, and the keys reach each end and come back.
TEST_F(WatchScreenTest, ScrollsThroughMoreRowsThanTheScreenHolds) {
    StartSim("A");
    std::string points;
    for (int i = 0; i < 200; ++i) {
        char point[96];
        std::snprintf(point, sizeof point, R"(%s{"name": "p%03d", "address": "%03dS", "interval_ms": 200})",
                      i == 0 ? "" : ",", i, i);
        points += point;
    }
    const std::string plant = WriteFile("plant.json", R"({"channels": [{"port": "A", "points": [)" + points + "]}]}");
    Watch("watch --plant " + plant, 80, 24);
    std::string screen;
    ASSERT_TRUE(WaitForScreen(
        [](const std::string& s) { return Has(s, "  p019 ") && Has(s, "-- 180 more below (arrows, PgUp/PgDn"); },
        &screen))
        << screen;
    EXPECT_FALSE(Has(screen, "  p020 ")) << screen;
    Keys("End");
    ASSERT_TRUE(WaitForScreen(
        [](const std::string& s) { return Has(s, "  p199 ") && Has(s, "-- 180 above") && !Has(s, "  p000 "); },
        &screen))
        << screen;
    Keys("PageUp");
    ASSERT_TRUE(WaitForScreen(
        [](const std::string& s) { return Has(s, "  p158 ") && Has(s, "-- 21 more below, 159 above"); }, &screen))
        << screen;
    Keys("Home");
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "  p000 ") && !Has(s, "above"); }, &screen))
        << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "0\n") << tmux_.Screen();
}

// The header keeps whole columns at 80 columns and after the terminal is
// made narrower: a column that does not fit is left out, never cut.
TEST_F(WatchScreenTest, HeaderFitsTheWidthAndFollowsAResize) {
    StartSim("A");
    StartSim("B", "--fault er:addr=005C");
    Watch("watch --plant " + TwoChannelPlant(), 80, 24);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "failed (5x ER)"); }, &screen)) << screen;
    EXPECT_TRUE(std::regex_search(Lines(screen).at(1), std::regex(R"(^  point +value +age  result +latency  failures$)")))
        << screen;
    ASSERT_EQ(tmux_.Run({"resize-window", "-t", "watch", "-x", "50", "-y", "24"}).exit_code, 0);
    // Until the next frame, tmux shows the old one cut at the new width.
    ASSERT_TRUE(WaitForScreen(
        [](const std::string& s) {
            return Lines(s).size() > 1 && std::regex_search(Lines(s)[1], std::regex(R"(^  point +value  result$)"));
        },
        &screen))
        << screen;
    EXPECT_TRUE(std::regex_search(LineWith(screen, "boiler_tem"), std::regex(R"(  21\.5 degC  ok$)"))) << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "1\n") << "the ER point's reads failed: " << tmux_.Screen();
}

// TERM unset, unknown or unable to place the cursor: said in one line before
// anything is opened, then poll's rows and the summary, as without a terminal.
TEST_F(WatchScreenTest, FallsBackToRowsWhereNoScreenCanBeDrawn) {
    StartSim("A");
    StartSim("B");
    const std::string plant = TwoChannelPlant();
    const std::pair<const char*, const char*> cases[] = {
        {"-u TERM", "TERM is not set"},
        {"TERM=no-such-terminal", "TERM=no-such-terminal is not in the terminal database"},
        {"TERM=dumb", "TERM=dumb cannot place the cursor"},
    };
    for (const auto& [env, why] : cases) {
        const std::string errors = dir_.path() + "/watch.err";
        Watch("watch --plant " + plant + " -c 1 2>" + errors, 100, 30, env);
        EXPECT_EQ(ExitCode(), "0\n") << env << ": " << Slurp(errors);
        const std::vector<std::string> told = Lines(Slurp(errors));
        ASSERT_FALSE(told.empty()) << env;
        EXPECT_EQ(told.front(), std::string("moxhost: watch: ") + why + "; writing rows instead") << env;
        EXPECT_TRUE(Has(Slurp(errors), "--- 2 ports in total poll statistics ---")) << env << ": " << Slurp(errors);
        EXPECT_TRUE(Has(tmux_.Screen(), " 200S    tank_level ")) << env << ": " << tmux_.Screen();
        tmux_.Run({"kill-session", "-t", "watch"});
        std::remove(exit_file_.c_str());
    }
}

// A port lost and back is told inside the view, the older line kept beside
// the newer, and everything told is on the terminal once watch ends.
TEST_F(WatchScreenTest, EventsShowInTheViewAndAreWrittenOutAfter) {
    StartSim("A");
    StartSim("B");
    Watch("watch --plant " + TwoChannelPlant(), 100, 30);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "tank_level") && Has(s, " 77 "); }, &screen))
        << screen;
    sims_["B"]->Stop();
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "moxhost: B: tried to reopen after"); }, &screen))
        << screen;
    EXPECT_TRUE(Has(Lines(screen).at(0), "moxhost watch: q or Ctrl-C quits")) << "the view is whole: " << screen;
    StartSim("B");
    ASSERT_TRUE(WaitForScreen(
        [](const std::string& s) {
            return Has(s, "moxhost: B: tried to reopen after") && Has(s, "moxhost: B: open again");
        },
        &screen))
        << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "1\n") << "reads found B closed: " << tmux_.Screen();
    screen = tmux_.Screen();
    const size_t back = screen.find("moxhost: B: open again");
    EXPECT_NE(back, std::string::npos) << screen;
    EXPECT_LT(back, screen.find("--- 2 ports in total poll statistics ---")) << "the log before the summary: " << screen;
}

// With standard error redirected (a log file, the journal), each line goes
// there as it is told, besides showing in the view.
TEST_F(WatchScreenTest, ARedirectedLogGetsEachLineAsItComes) {
    StartSim("A");
    StartSim("B", "--fault er:addr=005C");  // every read of pump_starts fails, and B is reopened
    const std::string log = dir_.path() + "/watch.log";
    Watch("watch --plant " + TwoChannelPlant() + " 2>" + log, 100, 30);
    ASSERT_TRUE(WaitFor([&] { return Has(Slurp(log), "moxhost: B: reopened after 1 failed read"); }, 10s))
        << Slurp(log);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "moxhost: B: reopened after 1 failed read"); },
                              &screen))
        << screen;
    EXPECT_TRUE(Has(Lines(screen).at(0), "moxhost watch: q or Ctrl-C quits")) << "still watching: " << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "1\n") << tmux_.Screen();
    EXPECT_TRUE(Has(Slurp(log), "--- 2 ports in total poll statistics ---")) << Slurp(log);
}

// While a PLC is silent, its point keeps its last good value, with that
// value's age growing past the seconds that a read takes; the row stands
// out, as does a stale one: in colour where the terminal has it, reverse
// and bold where it has not.
struct Paint {
    const char* term;
    std::set<std::string> failed, stale;  // as PaintOf says
};

class WatchPaintTest : public WatchScreenTest, public ::testing::WithParamInterface<Paint> {};

TEST_P(WatchPaintTest, AgeIsOfTheLastGoodValueAndFailedAndStaleRowsStandOut) {
    StartSim("A");
    StartSim("B", "--fault er:addr=005C");  // pump_starts' slow failures leave tank_level stale between its reads
    const std::string plant = TwoChannelPlant(R"(, "timeout_ms": 50)", "", R"(, "max_age_ms": 50)");
    Watch("watch --plant " + plant, 100, 30, std::string("TERM=") + GetParam().term);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(LineWith(s, "boiler_temperature"), " ok"); },
                              &screen))
        << screen;
    sims_["A"]->Signal(SIGSTOP);
    const std::regex failing(R"(boiler_temperature +21\.5 degC +([3-9]|\d\d)\.\ds  failed \(5x no answer\))");
    ASSERT_TRUE(WaitForScreen([&](const std::string&) { return std::regex_search(screen = Painted(), failing); },
                              &screen))
        << screen;
    sims_["A"]->Signal(SIGCONT);
    EXPECT_EQ(PaintOf(screen, "boiler_temperature"), GetParam().failed) << screen;
    EXPECT_EQ(PaintOf(screen, "burner_hours"), GetParam().failed) << screen;
    EXPECT_NE(PaintOf(screen, "A  9600 7E1"), GetParam().failed) << "the line is open: " << screen;
    ASSERT_TRUE(WaitForScreen(
        [&](const std::string&) { return Has(LineWith(screen = Painted(), "tank_level"), "ok, stale"); }, &screen))
        << screen;
    EXPECT_EQ(PaintOf(screen, "tank_level"), GetParam().stale) << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "1\n") << tmux_.Screen();
}

INSTANTIATE_TEST_SUITE_P(Terminals, WatchPaintTest,
                         ::testing::Values(Paint{"screen", {"red"}, {"yellow"}}, Paint{"vt100", {"reverse"}, {"bold"}}),
                         [](const auto& info) { return std::string(info.param.term) == "screen" ? "Colour" : "Mono"; });

// With watch, the frame trace goes to its file while the screen shows the
// plant; a trace without a file, which would go behind the screen, is
// refused before anything opens.
TEST_F(WatchScreenTest, TheTraceGoesToItsFileNeverBehindTheScreen) {
    StartSim("A");
    StartSim("B");
    const std::string plant = TwoChannelPlant();
    const Outcome refused = RunProgram(Command(MOXHOST_PATH, "--trace watch --plant " + plant + " -c 1"));
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.err,
              "moxhost: watch covers the terminal: give --trace a FILE (moxhost --trace FILE watch --plant PLANT)\n");
    EXPECT_EQ(refused.out, "");

    const std::string trace = dir_.path() + "/watch.trace";
    Watch("--trace " + trace + " watch --plant " + plant, 100, 30);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, "21.5 degC") && Has(s, " 77"); }, &screen))
        << screen;
    ASSERT_TRUE(WaitFor([&] { return Has(Slurp(trace), ">> "); }, 10s)) << Slurp(trace);
    screen = tmux_.Screen();
    EXPECT_FALSE(Has(screen, ">> ") || Has(screen, "<< ") || Has(screen, "trace:")) << screen;
    Keys("q");
    EXPECT_EQ(ExitCode(), "0\n") << tmux_.Screen();
    const std::string traced = Slurp(trace);
    EXPECT_TRUE(Has(traced, "-- open 9600 7E1") && Has(traced, "-- open 19200 8N1")) << traced;
    EXPECT_FALSE(Has(tmux_.Screen(), ">> ")) << "nor on the terminal after: " << tmux_.Screen();
}

// A closed terminal window stops watch: the reads under way end and the
// ports are let go, instead of a moxhost polling on for no one.
TEST_F(WatchScreenTest, EndsWhenItsTerminalHangsUp) {
    StartSim("A");
    StartSim("B");
    Watch("watch --plant " + TwoChannelPlant(), 100, 30);
    std::string screen;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Has(s, " 77 "); }, &screen)) << screen;
    // moxhost (or the launcher running it): the child of the pane's shell.
    const std::string shell = Words(tmux_.Run({"list-panes", "-t", "watch", "-F", "#{pane_pid}"}).out).at(0);
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t watch = 0;
    ASSERT_TRUE(children >> watch) << "no moxhost under the pane's shell " << shell;
    ASSERT_EQ(tmux_.Run({"kill-server"}).exit_code, 0);
    EXPECT_TRUE(WaitFor([] { return RunProgram(Command(MOXHOST_PATH, "read A 005C")).exit_code == 0; }, 10s))
        << "port A still held: " << RunProgram(Command(MOXHOST_PATH, "read A 005C")).err;
    if (kill(watch, 0) == 0 && RunProgram(Command(MOXHOST_PATH, "read A 005C")).exit_code != 0) kill(watch, SIGKILL);
}

}  // namespace
}  // namespace e2e
