#include "window_closer/window_closer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

using sim::WindowBehaviour;
using Received = std::vector<std::string>;

struct TitleCase {
  const char* title;
  bool matches;
};

TEST(TitleMatchesGatewayPrefix, ComparesEachPrefixOverItsOwnLengthIgnoringAsciiCase) {
  const std::string long_title = "Kiv Messaging Suite" + std::string(600, 'x');
  const TitleCase cases[] = {
      {"Kiv Messaging Suite", true},
      {"Kiv Messaging Suite 7.2 - Message Log", true},
      {"KIV PICOPORT - status", true},
      {"KIV MESSAGING SUITE", true},  // the prefixes' first and last lowercase letters folded
      {"kiv picoport", true},
      {"Kiv Minidot", true},
      {"kIV mINIDOTS", true},
      {"Kiv Minidot\x1B[2J\x1B]0;Notepad\x07", true},  // escape sequences after the prefix
      {"\x1B[2KKiv Minidot", false},
      {long_title.c_str(), true},
      {"Kiv Picopor", false},   // one letter short of the 12 compared
      {" Kiv Minidot", false},  // the prefix must start the title
      {"Kiv  Minidot", false},
      {"Kiv Messaging", false},
      {"Kiv Minid\xC3\xB6t", false},  // bytes from 0x80 up are not folded
      {"Kiv Mini-dot", false},
      {"", false},
      {"Notepad - Kiv Minidot", false},
  };
  for (const TitleCase& c : cases) {
    EXPECT_EQ(TitleMatchesGatewayPrefix(c.title), c.matches) << '"' << c.title << '"';
  }
}

TEST(TitleMatchesGatewayPrefix, NeverLooksPastTheEndOfAShortTitle) {
  // A title that ends exactly where the heap block ends: reading on would be caught by
  // AddressSanitizer in the sanitizer build.
  const std::string short_title = "Kiv Mini";
  std::unique_ptr<char[]> exact(new char[short_title.size() + 1]);
  std::memcpy(exact.get(), short_title.c_str(), short_title.size() + 1);
  EXPECT_FALSE(TitleMatchesGatewayPrefix(exact.get()));
}

class WindowCloserTest : public SimulatedWorldTest {
 protected:
  const sim::Window& Window(std::size_t index) { return sim::world().windows[index]; }
};

TEST_F(WindowCloserTest, WithNoMatchingWindowFourPassesSendNothingAndNeverWait) {
  const std::size_t notepad =
      sim::AddWindow("Untitled - Notepad", WindowBehaviour::kIgnoresEverything);
  sim::AddWindow("Kiv Picopor", WindowBehaviour::kIgnoresEverything);

  CloseGatewayWindows(status, watch);

  EXPECT_EQ(sim::CountCalls("EnumWindows"), 4);
  EXPECT_EQ(sim::CountCalls("GetWindowText #1"), 4);
  EXPECT_EQ(sim::CountCalls("Send"), 0);
  EXPECT_EQ(sim::CountCalls("Sleep"), 0);
  EXPECT_EQ(sim::world().now_ms, 0);
  EXPECT_TRUE(Window(notepad).received.empty());
}

// One window of each way a window may take the messages: what its program took in, whether it
// closed, how many passes met it, and the seconds given after its messages, each looked at only
// after its second.
TEST_F(WindowCloserTest, EachWindowGetsTheMessagesItsWayOfTakingThemCallsForAndNoMore) {
  struct OneWindow {
    const char* title;
    WindowBehaviour behaviour;
    long long close_delay_ms;
    Received received;
    bool closed;
    int passes_met;  // the passes that read its title
    int settles;     // the seconds given after its messages
  };
  Received four_passes;
  for (int pass = 0; pass < 4; ++pass) {
    four_passes.insert(four_passes.end(), {"WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"});
  }
  const OneWindow rows[] = {
      // Closed by the close request alone: met in no later pass.
      {"Kiv Messaging Suite 7.2", WindowBehaviour::kClosesOnClose, 0, {"WM_CLOSE"}, true, 1, 1},
      // Closing within the second it is given: sent no commands.
      {"Kiv Picoport - saving", WindowBehaviour::kClosesAfterDelay, 500, {"WM_CLOSE"}, true, 1, 1},
      // Tried in each of the four passes.
      {"KIV PICOPORT - status", WindowBehaviour::kIgnoresEverything, 0, four_passes, false, 4, 8},
      // Closed by the cancel command: not sent the rest again.
      {"Kiv Minidot", WindowBehaviour::kClosesOnCancel, 0, {"WM_CLOSE", "WM_COMMAND 2"}, true, 1,
       2},
  };
  for (const OneWindow& row : rows) {
    SCOPED_TRACE(row.title);
    const std::size_t window = sim::AddWindow(row.title, row.behaviour);
    sim::world().windows[window].close_delay_ms = row.close_delay_ms;

    CloseGatewayWindows(status, watch);

    EXPECT_EQ(Window(window).received, row.received);
    EXPECT_EQ(Window(window).exists, !row.closed);
    EXPECT_EQ(sim::CountCalls("GetWindowText #1"), row.passes_met);
    EXPECT_EQ(sim::CountCalls("Sleep 1000"), row.settles);
    EXPECT_EQ(sim::CountCalls("Sleep"), row.settles);
    EXPECT_EQ(sim::world().now_ms, 1000 * row.settles);
    // It is looked at again only after the second it is given.
    EXPECT_LT(CallAt("Send #1 WM_CLOSE"), CallAt("Sleep 1000"));
    EXPECT_LT(CallAt("Sleep 1000"), CallAt("IsWindow #1"));
    NextRow(row.title);
  }
}

struct UnansweredCase {
  const char* what;
  void (*arrange)(sim::Window&);
  Received received;     // what its program took in, in order
  long long unanswered;  // when its unanswered send was made
};

TEST_F(WindowCloserTest, AWindowThatDoesNotAnswerWithinTheBoundIsSentNothingMoreInTheRun) {
  const UnansweredCase cases[] = {
      {"never pumps messages",
       [](sim::Window& w) { w.behaviour = WindowBehaviour::kNeverProcesses; }, {}, 0},
      // Busy for the first ten seconds, it would have answered the later sweeps.
      {"busy for a while", [](sim::Window& w) { w.hung_until_ms = 10000; }, {}, 0},
      {"hangs in its close request", [](sim::Window& w) { w.hangs_on = "WM_CLOSE"; },
       {"WM_CLOSE"}, 0},
      {"hangs in the cancel command", [](sim::Window& w) { w.hangs_on = "WM_COMMAND 2"; },
       {"WM_CLOSE", "WM_COMMAND 2"}, 1000},
      {"hangs in the no command", [](sim::Window& w) { w.hangs_on = "WM_COMMAND 7"; },
       {"WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"}, 1000},
  };
  for (const UnansweredCase& c : cases) {
    const std::size_t hung =
        sim::AddWindow("Kiv Messaging Suite", WindowBehaviour::kIgnoresEverything);
    c.arrange(sim::world().windows[hung]);
    const std::size_t other = sim::AddWindow("Kiv Picoport", WindowBehaviour::kClosesOnClose);

    CloseGatewayWindows(status, watch);

    EXPECT_EQ(Window(hung).received, c.received) << c.what;
    // One send waited out its bound; none followed it, in this sweep or a later one.
    EXPECT_EQ(sim::CountCalls("Send #1"),
              c.received.empty() ? 1 : static_cast<int>(c.received.size()))
        << c.what;
    EXPECT_TRUE(Window(hung).exists) << c.what;
    EXPECT_FALSE(Window(other).exists) << c.what;
    // Its bound, the seconds given to it after its messages, and the other window's second.
    EXPECT_EQ(sim::world().now_ms, c.unanswered + 5000 + 1000 + 1000) << c.what;
    EXPECT_EQ(sim::world().standard_error,
              "Window \"Kiv Messaging Suite\"" + DidNotAnswer(0) + "\r\n")
        << c.what;
    NextRow(c.what);
  }
}

TEST_F(WindowCloserTest, AnUnreadableTitleCountsAsUntitledEvenAfterAMatchingOne) {
  const std::size_t readable = sim::AddWindow("Kiv Minidot", WindowBehaviour::kIgnoresEverything);
  const std::size_t unreadable = sim::AddWindow("Kiv Minidot", WindowBehaviour::kClosesOnClose);
  sim::world().windows[unreadable].title_unreadable = true;

  CloseGatewayWindows(status, watch);

  EXPECT_EQ(Window(readable).received.size(), 12u);
  EXPECT_TRUE(Window(unreadable).received.empty());
  EXPECT_TRUE(Window(unreadable).exists);
}

TEST_F(WindowCloserTest, AWindowThatVanishesAfterBeingReadIsLeftAfterOneWait) {
  const std::size_t ghost = sim::AddWindow("Kiv Picoport", WindowBehaviour::kVanishesAfterTitle);

  CloseGatewayWindows(status, watch);

  EXPECT_TRUE(Window(ghost).received.empty());
  EXPECT_EQ(sim::CountCalls("Send"), 1);
  EXPECT_EQ(sim::world().now_ms, 1000);
}

const std::string kNotice = "Stopping Kiv Messaging Suite services...\r\r\n";

struct LeftOpenCase {
  const char* what;
  WindowBehaviour behaviour;
  long long close_delay_ms;
  std::string named;  // the line standard error gets for it, empty for none
};

TEST_F(WindowCloserTest, EachWindowStillOpenWhenTheSweepsEndIsNamedOnceWithWhyInEveryMode) {
  const std::string title = "Kiv Picoport\x1B[2J - status";  // an escape shows as a space
  const std::string shown = "Window \"Kiv Picoport [2J - status\"";
  const LeftOpenCase cases[] = {
      {"closes on the close request", WindowBehaviour::kClosesOnClose, 0, ""},
      {"closes on cancel", WindowBehaviour::kClosesOnCancel, 0, ""},
      // Still there after the commands of the first sweep, gone before the sweeps end.
      {"closes 1.5 s after the close request", WindowBehaviour::kClosesAfterDelay, 1500, ""},
      {"answers every message and stays", WindowBehaviour::kIgnoresEverything, 0,
       shown + DidNotClose(0)},
      {"never answers", WindowBehaviour::kNeverProcesses, 0,
       shown + DidNotAnswer(0)},
      {"runs elevated", WindowBehaviour::kHigherIntegrity, 0,
       shown + " is still open: kivstop may not send it messages (its program runs with higher "
               "rights). Run kivstop elevated (as administrator)."},
  };
  for (unsigned width : {0u, 60u}) {
    for (const LeftOpenCase& c : cases) {
      const std::string row = std::string(c.what) + (width == 0 ? ", redirected" : ", console");
      sim::world().console_width = width;
      const std::size_t window = sim::AddWindow(title, c.behaviour);
      sim::world().windows[window].close_delay_ms = c.close_delay_ms;
      sim::Install("KivCore", platform::kServiceRunning);

      EXPECT_EQ(RunShutdownSequence(), 0) << row;

      const std::string named = c.named.empty() ? "" : c.named + "\n";
      if (width == 0) {
        EXPECT_EQ(sim::world().standard_error, kNotice + (c.named.empty() ? "" : c.named + "\r\n"))
            << row;
      } else {
        const bool open = !c.named.empty();
        EXPECT_EQ(
            sim::Screen(),
            WrappedScreenOf("Stopping Kiv Messaging Suite services...\n" + named +
                                (open ? "Windows: 0 closed, 1 left open\n"
                                      : "Windows: 1 closed, 0 left open\n") +
                                // Gone only after its Cancel and No commands (at once, or
                                // half a second after them): named, as what it may have lost.
                                (c.behaviour == WindowBehaviour::kClosesOnCancel ||
                                         c.behaviour == WindowBehaviour::kClosesAfterDelay
                                     ? shown + ": closed on its Cancel/No command: had it asked "
                                               "to save, the answer was No\n"
                                     : std::string()) +
                                "Service KivCore: stopped\n"
                                "Service KivMedia: not installed\n" +
                                // A window named still open: its process is not waited
                                // for, and is counted as still running.
                                (open ? "Processes: 1 ended, 1 still running\n"
                                      : "Processes: 2 ended, 0 still running\n") +
                                "Restart script: C:\\Gateway\\kivstop.BAT\n"
                                "    net start KivCore\n" +
                                (open ? "Upgrade: NOT clear: 1 window left open, 1 gateway "
                                        "program still running"
                                      : "Upgrade: clear"),
                            width))
            << row;
      }
      // Looked at once after the sweeps, and named then, before any service is touched.
      if (!c.named.empty()) {
        const std::vector<std::string>& calls = sim::world().calls;
        const auto last_look = std::find(calls.rbegin(), calls.rend(), "IsWindow #1");
        const auto last_sweep = std::find(calls.rbegin(), calls.rend(), "EnumWindows");
        ASSERT_NE(last_look, calls.rend()) << row;
        ASSERT_NE(last_sweep, calls.rend()) << row;
        const auto named_line =
            std::find(last_look.base(), calls.end(), width == 0 ? "stderr" : "WriteConsoleW");
        ASSERT_NE(named_line, calls.end()) << row;
        const auto named_at = named_line - calls.begin();
        EXPECT_LT(last_sweep.base() - calls.begin(), named_at) << row;
        EXPECT_LT(named_at, CallAt("OpenSCManager")) << row;
      }
      EXPECT_EQ(sim::CountCalls("IsWindow #1"),
                c.behaviour == WindowBehaviour::kClosesOnClose      ? 1
                : c.behaviour == WindowBehaviour::kClosesOnCancel   ? 2
                : c.behaviour == WindowBehaviour::kClosesAfterDelay ? 2
                // Not answering, it is looked at after its first close request alone.
                : c.behaviour == WindowBehaviour::kNeverProcesses ? 1 + 1
                                                                    : 4 + 1)
          << row;
      NextRow(row);
    }
  }
}

TEST_F(WindowCloserTest, AnElevatedWindowRefusesEverySendAtOnceAndIsNeverReached) {
  const std::size_t elevated =
      sim::AddWindow("Kiv Messaging Suite", WindowBehaviour::kHigherIntegrity);

  CloseGatewayWindows(status, watch);

  EXPECT_TRUE(Window(elevated).received.empty());
  EXPECT_EQ(sim::CountCalls("Send #1"), 12);
  EXPECT_EQ(sim::world().now_ms, 4 * 2000);  // the settle seconds alone
  EXPECT_EQ(sim::world().standard_error,
            "Window \"Kiv Messaging Suite\" is still open: kivstop may not send it messages (its "
            "program runs with higher rights). Run kivstop elevated (as administrator).\r\n");
}

TEST_F(WindowCloserTest, TheConsoleKivstopRunsInIsNeverSentAMessageAndIsNamedOnceIfItMatches) {
  struct ConsoleCase {
    const char* console_title;
    unsigned width;
    std::string output;  // standard error redirected, or the console's screen
  };
  const std::string named =
      "Window \"Kiv Messaging Suite upgrade\" is the console kivstop runs in, and was not asked to "
      "close. Give the console another title: in a terminal such as Windows Terminal, the window "
      "is the terminal's, and would be asked to close.";
  const std::string summary_tail =
      "Service KivCore: stopped\n"
      "Service KivMedia: not installed\n"
      "Processes: 2 ended, 0 still running\n"
      "Restart script: C:\\Gateway\\kivstop.BAT\n"
      "    net start KivCore\n"
      // The console is no gateway window: the run is clear all the same.
      "Upgrade: clear";
  const ConsoleCase cases[] = {
      {"Kiv Messaging Suite upgrade", 0, kNotice + named + "\r\n"},
      {"Kiv Messaging Suite upgrade", 100,
       "Stopping Kiv Messaging Suite services...\n" + named + "\nWindows: 1 closed, 1 left open\n" +
           summary_tail},
      {"C:\\Windows\\system32\\cmd.exe", 0, kNotice},
      {"C:\\Windows\\system32\\cmd.exe", 100,
       "Stopping Kiv Messaging Suite services...\nWindows: 1 closed, 0 left open\n" + summary_tail},
  };
  for (const ConsoleCase& c : cases) {
    const std::string row = std::string(c.console_title) + " at width " + std::to_string(c.width);
    sim::world().console_width = c.width;
    const std::size_t gateway = sim::AddWindow("Kiv Minidot", WindowBehaviour::kClosesOnClose);
    const std::size_t console = sim::AddConsoleWindow(c.console_title);
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << row;  // asked to close, it would end the run here

    EXPECT_TRUE(Window(console).received.empty()) << row;
    EXPECT_EQ(sim::CountCalls("Send #2"), 0) << row;
    EXPECT_FALSE(Window(gateway).exists) << row;
    EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped) << row;
    if (c.width == 0) {
      EXPECT_EQ(sim::world().standard_error, c.output) << row;
    } else {
      EXPECT_EQ(sim::Screen(), WrappedScreenOf(c.output, c.width)) << row;
    }
    NextRow(row);
  }
}

}  // namespace

namespace {

class WindowsNamedForTheEndTest : public SimulatedWorldTest {};

TEST_F(WindowsNamedForTheEndTest, AWindowBeyondTheRecordsThatClosesInItsLastSecondIsNotCounted) {
  for (int i = 0; i < 64; ++i) {
    sim::AddWindow("Kiv Minidot " + std::to_string(i), WindowBehaviour::kClosesOnClose);
  }
  // The 65th is asked to close first at 64 s; it closes 7.5 s later, within the last second the
  // last sweep gives it (71 s to 72 s).
  const std::size_t late = sim::AddWindow("Kiv Picoport", WindowBehaviour::kClosesAfterDelay);
  sim::world().windows[late].close_delay_ms = 7500;

  CloseGatewayWindows(status, watch);

  EXPECT_FALSE(sim::world().windows[late].exists);
  EXPECT_EQ(sim::world().now_ms, 72000);
  EXPECT_EQ(sim::world().standard_error, "");
}

}  // namespace

namespace {

class WindowPhaseDeadlineTest : public SimulatedWorldTest {
 protected:
  static std::string Title(int i) { return "Kiv Minidot " + std::to_string(100 + i); }
};

struct CrowdCase {
  const char* what;
  WindowBehaviour behaviour;
  const char* why;  // how a window sent messages is named
  unsigned long long tick_offset;
};

TEST_F(WindowPhaseDeadlineTest, AHundredWindowsThatStayAreDoneWithInTwoMinutesAndEachIsNamedOrCounted) {
  const char* const ignored = " is still open: it did not close when asked.";
  const CrowdCase cases[] = {
      {"each answers and stays", WindowBehaviour::kIgnoresEverything, ignored, 0},
      {"none answers", WindowBehaviour::kNeverProcesses,
       " is still open: it did not answer within 5 seconds (its program may be hung).", 0},
      // GetTickCount passes 2^32 - 1 and starts again from 0 a minute into the sweeps.
      {"each answers and stays, the tick count wrapping", WindowBehaviour::kIgnoresEverything,
       ignored, (1ULL << 32) - 60000},
  };
  for (const CrowdCase& c : cases) {
    for (int i = 0; i < 100; ++i) sim::AddWindow(Title(i), c.behaviour);
    sim::world().tick_offset = c.tick_offset;

    CloseGatewayWindows(status, watch);

    EXPECT_LE(sim::world().now_ms, 120000) << c.what;
    // The 64 kept by title are each named once: for what their messages came to, or as not
    // reached; those beyond them are counted.
    std::string named;
    std::size_t reached = 0;
    for (int i = 0; i < 64; ++i) {
      const bool sent = sim::CountCalls("Send #" + std::to_string(i + 1) + " ") > 0;
      if (sent) ++reached;
      // Each with its program: read where the run held it, since its first message.
      named += "Window \"" + Title(i) + "\"" +
               (sent ? (c.behaviour == WindowBehaviour::kNeverProcesses
                            ? DidNotAnswer(static_cast<std::size_t>(i))
                            : DidNotClose(static_cast<std::size_t>(i))) +
                           "\r\n"
                     : " is still open: kivstop had no time left to ask it to close (it gives "
                       "the windows two minutes in all). Close its program by hand: process " +
                           WindowProgram(static_cast<std::size_t>(i), false) + "\r\n");
    }
    EXPECT_EQ(sim::world().standard_error,
              "36 more gateway windows, beyond those kivstop names, were still open in the last "
              "sweep. Close their programs by hand.\r\n" +
                  named)
        << c.what;
    // The time ran out among those named by title.
    EXPECT_GT(reached, 0u) << c.what;
    EXPECT_LT(reached, 64u) << c.what;
    EXPECT_EQ(sim::CountCalls("Send #65 "), 0) << c.what;
    EXPECT_EQ(status.windows.closed, 0u) << c.what;
    EXPECT_EQ(status.windows.left_open, 64u) << c.what;
    EXPECT_EQ(status.windows.not_reached, 64u - reached) << c.what;
    EXPECT_TRUE(status.windows.more_than_kept) << c.what;
    NextRow(c.what);
  }
}

// 57 windows that each answer and stay take 114 seconds of the first pass; then one that does
// not answer, whose send comes back later than its bound (the system scheduled the run late). The
// second after it is cut to what is left of the two minutes, and none is given once they are over.
TEST_F(WindowPhaseDeadlineTest, TheSecondAfterASendIsCutToWhatIsLeftOfTheTwoMinutes) {
  struct Late {
    long long late_ms;    // past the send's bound
    long long phase_end;  // when the window phase ends
  };
  const Late rows[] = {{500, 120000}, {1000, 120000}, {1500, 120500}};
  for (const Late& row : rows) {
    SCOPED_TRACE(row.late_ms);
    for (int i = 0; i < 57; ++i) sim::AddWindow(Title(i), WindowBehaviour::kIgnoresEverything);
    const std::size_t hung = sim::AddWindow(Title(57), WindowBehaviour::kNeverProcesses);
    sim::world().windows[hung].send_returns_late_ms = row.late_ms;

    CloseGatewayWindows(status, watch);

    EXPECT_EQ(sim::world().now_ms, row.phase_end);
    EXPECT_EQ(sim::world().windows[hung].received, Received{});
    EXPECT_EQ(sim::CountCalls("Send #" + std::to_string(hung + 1) + " "), 1);
    // The first window was asked once, in the first pass: the second had no time.
    EXPECT_EQ(sim::CountCalls("Send #1 WM_CLOSE"), 1);
    NextRow(std::to_string(row.late_ms));
  }
}

// A send whose whole bound ends exactly as the two minutes do is still made: one window that
// does not answer, its send a second late (7 s with its second), and 54 that each answer and stay
// (2 s each) bring the first pass to 115 s.
TEST_F(WindowPhaseDeadlineTest, ASendWhoseBoundEndsWithTheTwoMinutesIsStillMade) {
  const std::size_t hung = sim::AddWindow(Title(0), WindowBehaviour::kNeverProcesses);
  sim::world().windows[hung].send_returns_late_ms = 1000;
  for (int i = 1; i <= 54; ++i) sim::AddWindow(Title(i), WindowBehaviour::kIgnoresEverything);
  const std::size_t last = sim::AddWindow(Title(55), WindowBehaviour::kIgnoresEverything);

  CloseGatewayWindows(status, watch);

  // Asked to close at 115 s; no time is left for the commands after its second.
  EXPECT_EQ(sim::world().windows[last].received, Received{"WM_CLOSE"});
  EXPECT_EQ(sim::world().now_ms, 116000);
}

// The console, met for the first time only once the time is out, is named as the console, not as
// a window kivstop had no time for.
TEST_F(WindowPhaseDeadlineTest, TheConsoleMetOnlyOnceTheTimeIsOutIsNamedAsTheConsole) {
  for (int i = 0; i < 61; ++i) sim::AddWindow(Title(i), WindowBehaviour::kIgnoresEverything);
  const std::size_t console = sim::AddConsoleWindow("Kiv Minidot upgrade");

  CloseGatewayWindows(status, watch);

  EXPECT_TRUE(sim::world().windows[console].received.empty());
  EXPECT_NE(sim::world().standard_error.find(
                "Window \"Kiv Minidot upgrade\" is the console kivstop runs in, and was not asked "
                "to close."),
            std::string::npos)
      << sim::world().standard_error;
  EXPECT_EQ(sim::world().standard_error.find("Window \"Kiv Minidot upgrade\" is still open"),
            std::string::npos);
}

TEST_F(WindowPhaseDeadlineTest, TheSummaryAndTheRecordCountTheWindowsNotReached) {
  sim::world().console_width = 200;
  for (int i = 0; i < 64; ++i) sim::AddWindow(Title(i), WindowBehaviour::kIgnoresEverything);
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  std::size_t not_reached = 0;
  for (int i = 0; i < 64; ++i) {
    if (sim::world().windows[static_cast<std::size_t>(i)].received.empty()) ++not_reached;
  }
  ASSERT_GT(not_reached, 0u);
  const std::string summary = "Windows: 0 closed, 64 left open (" + std::to_string(not_reached) +
                              " of them not reached in time)";
  EXPECT_NE(sim::Screen().find("\n" + summary + "\nService KivCore: stopped\n"), std::string::npos)
      << sim::Screen();
  ASSERT_EQ(sim::world().events.size(), 2u);
  EXPECT_NE(sim::world().events[1].strings[0].find(summary), std::string::npos)
      << sim::world().events[1].strings[0];
  // The services were reached within the two minutes.
  EXPECT_LE(sim::world().services["KivCore"].stop_requested_at, 120000);
}

}  // namespace

namespace {

class ShownTitleTest : public SimulatedWorldTest {};

TEST_F(ShownTitleTest, ATitleReadOnlyEightBitIsShownThroughTheCodePage) {
  sim::world().console_width = 120;
  const std::size_t window =
      sim::AddWindow("Kiv Minidot caf\xE9 \x80", WindowBehaviour::kIgnoresEverything);
  sim::world().windows[window].wide_title_unreadable = true;

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_NE(
      sim::Screen().find("\nWindow \"Kiv Minidot caf\xC3\xA9 \xE2\x82\xAC\" is still open: it "
                         "did not close when asked (it may be asking to save its work)."),
      std::string::npos)
      << sim::Screen();
}

}  // namespace
