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

TEST_F(WindowCloserTest, AWindowThatClosesOnRequestGetsOnlyTheCloseRequestOnce) {
  const std::size_t main =
      sim::AddWindow("Kiv Messaging Suite 7.2", WindowBehaviour::kClosesOnClose);

  CloseGatewayWindows(status, watch);

  EXPECT_EQ(Window(main).received, Received({"WM_CLOSE"}));
  EXPECT_FALSE(Window(main).exists);
  EXPECT_EQ(sim::CountCalls("GetWindowText #1"), 1);  // not met in later passes
  EXPECT_EQ(sim::world().now_ms, 1000);
}

TEST_F(WindowCloserTest, AWindowThatClosesWithinTheSettleSecondIsSentNoCommands) {
  const std::size_t saving =
      sim::AddWindow("Kiv Picoport - saving", WindowBehaviour::kClosesAfterDelay);
  sim::world().windows[saving].close_delay_ms = 500;

  CloseGatewayWindows(status, watch);

  // It is looked at again only after the second it is given.
  EXPECT_EQ(Window(saving).received, Received({"WM_CLOSE"}));
  EXPECT_LT(CallAt("Send #1 WM_CLOSE"), CallAt("Sleep 1000"));
  EXPECT_LT(CallAt("Sleep 1000"), CallAt("IsWindow #1"));
  EXPECT_EQ(sim::world().now_ms, 1000);
}

TEST_F(WindowCloserTest, AWindowThatIgnoresEverythingIsTriedInEachOfTheFourPasses) {
  const std::size_t stubborn =
      sim::AddWindow("KIV PICOPORT - status", WindowBehaviour::kIgnoresEverything);

  CloseGatewayWindows(status, watch);

  Received expected;
  for (int pass = 0; pass < 4; ++pass) {
    expected.insert(expected.end(), {"WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"});
  }
  EXPECT_EQ(Window(stubborn).received, expected);
  EXPECT_EQ(sim::CountCalls("Sleep 1000"), 8);
  EXPECT_EQ(sim::world().now_ms, 8000);
}

TEST_F(WindowCloserTest, AWindowThatClosesOnTheCancelCommandIsNotSentTheRestAgain) {
  const std::size_t dialog = sim::AddWindow("Kiv Minidot", WindowBehaviour::kClosesOnCancel);

  CloseGatewayWindows(status, watch);

  EXPECT_EQ(Window(dialog).received, Received({"WM_CLOSE", "WM_COMMAND 2"}));
  EXPECT_FALSE(Window(dialog).exists);
  EXPECT_EQ(sim::world().now_ms, 2000);
}

TEST_F(WindowCloserTest, AWindowThatNeverProcessesMessagesCostsBoundedTimeAndOthersAreStillClosed) {
  const std::size_t hung = sim::AddWindow("Kiv Messaging Suite", WindowBehaviour::kNeverProcesses);
  const std::size_t other = sim::AddWindow("Kiv Picoport", WindowBehaviour::kClosesOnClose);

  CloseGatewayWindows(status, watch);

  // Every send is bounded and abandons a hung window.
  EXPECT_EQ(sim::CountCalls("Send #1 WM_CLOSE flags=2 timeout=5000"), 4);
  EXPECT_EQ(sim::CountCalls("Send #1 WM_COMMAND 2 flags=2 timeout=5000"), 4);
  EXPECT_EQ(sim::CountCalls("Send #1 WM_COMMAND 7 flags=2 timeout=5000"), 4);
  EXPECT_TRUE(Window(hung).exists);
  EXPECT_FALSE(Window(other).exists);
  // Per pass: three timed-out sends and two settle sleeps; plus one second for the other window.
  EXPECT_EQ(sim::world().now_ms, 4 * (3 * 5000 + 2 * 1000) + 1000);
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
       shown + " is still open: it did not close when asked. Close its program by hand."},
      {"never answers", WindowBehaviour::kNeverProcesses, 0,
       shown +
           " is still open: it did not answer within 5 seconds (its program may be hung). Close "
           "its program by hand."},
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
        EXPECT_EQ(sim::Screen(),
                  sim::ScreenOf("Stopping Kiv Messaging Suite services...\n" + named +
                                    (open ? "Windows: 0 closed, 1 left open\n"
                                          : "Windows: 1 closed, 0 left open\n") +
                                    "Service KivCore: stopped\n"
                                    "Service KivMedia: not installed\n" +
                                    // A window named still open: its process is not waited for.
                                    (open ? "Processes: 1 ended, 0 still running\n"
                                          : "Processes: 2 ended, 0 still running\n") +
                                    "Restart script: C:\\Gateway\\kivstop.BAT\n"
                                    "    net start KivCore",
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
      "    net start KivCore";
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
      EXPECT_EQ(sim::Screen(), sim::ScreenOf(c.output, c.width)) << row;
    }
    NextRow(row);
  }
}

}  // namespace

namespace {

class WindowsNamedForTheEndTest : public SimulatedWorldTest {};

TEST_F(WindowsNamedForTheEndTest, AWindowThatAnsweredAfterATimeOutIsNotCalledHung) {
  // Its program is busy for the first ten seconds, then answers every message and stays.
  const std::size_t busy =
      sim::AddWindow("Kiv Messaging Suite", WindowBehaviour::kIgnoresEverything);
  sim::world().windows[busy].hung_until_ms = 10000;

  CloseGatewayWindows(status, watch);

  EXPECT_EQ(sim::world().windows[busy].received.size(), 1u + 3u * 3u);  // No, then three passes
  EXPECT_EQ(sim::world().standard_error,
            "Window \"Kiv Messaging Suite\" is still open: it did not close when asked. Close its "
            "program by hand.\r\n");
}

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

class ShownTitleTest : public SimulatedWorldTest {};

TEST_F(ShownTitleTest, ATitleReadOnlyEightBitIsShownThroughTheCodePage) {
  sim::world().console_width = 120;
  const std::size_t window =
      sim::AddWindow("Kiv Minidot caf\xE9 \x80", WindowBehaviour::kIgnoresEverything);
  sim::world().windows[window].wide_title_unreadable = true;

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_NE(
      sim::Screen().find("\nWindow \"Kiv Minidot caf\xC3\xA9 \xE2\x82\xAC\" is still open: it "
                         "did not close when asked. Close its program by hand.\n"),
      std::string::npos)
      << sim::Screen();
}

}  // namespace
