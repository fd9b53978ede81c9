#include "window_closer/window_closer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
  // The buffer of a read that returned "Kiv Pico" still holds the rest of a longer title read
  // into it before: the comparison must stop at the terminating zero.
  char buffer[500] = "Kiv Picoport - status";
  buffer[8] = '\0';
  EXPECT_FALSE(TitleMatchesGatewayPrefix(buffer));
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

  CloseGatewayWindows(status);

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

  CloseGatewayWindows(status);

  EXPECT_EQ(Window(main).received, Received({"WM_CLOSE"}));
  EXPECT_FALSE(Window(main).exists);
  EXPECT_EQ(sim::CountCalls("GetWindowText #1"), 1);  // not met in later passes
  EXPECT_EQ(sim::world().now_ms, 1000);
}

TEST_F(WindowCloserTest, AWindowThatClosesWithinTheSettleSecondIsSentNoCommands) {
  const std::size_t saving =
      sim::AddWindow("Kiv Picoport - saving", WindowBehaviour::kClosesAfterDelay);
  sim::world().windows[saving].close_delay_ms = 500;

  CloseGatewayWindows(status);

  // It is looked at again only after the second it is given.
  EXPECT_EQ(Window(saving).received, Received({"WM_CLOSE"}));
  EXPECT_LT(CallAt("Send #1 WM_CLOSE"), CallAt("Sleep 1000"));
  EXPECT_LT(CallAt("Sleep 1000"), CallAt("IsWindow #1"));
  EXPECT_EQ(sim::world().now_ms, 1000);
}

TEST_F(WindowCloserTest, AWindowThatIgnoresEverythingIsTriedInEachOfTheFourPasses) {
  const std::size_t stubborn =
      sim::AddWindow("KIV PICOPORT - status", WindowBehaviour::kIgnoresEverything);

  CloseGatewayWindows(status);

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

  CloseGatewayWindows(status);

  EXPECT_EQ(Window(dialog).received, Received({"WM_CLOSE", "WM_COMMAND 2"}));
  EXPECT_FALSE(Window(dialog).exists);
  EXPECT_EQ(sim::world().now_ms, 2000);
}

TEST_F(WindowCloserTest, AWindowThatNeverProcessesMessagesCostsBoundedTimeAndOthersAreStillClosed) {
  const std::size_t hung = sim::AddWindow("Kiv Messaging Suite", WindowBehaviour::kNeverProcesses);
  const std::size_t other = sim::AddWindow("Kiv Picoport", WindowBehaviour::kClosesOnClose);

  CloseGatewayWindows(status);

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

  CloseGatewayWindows(status);

  EXPECT_EQ(Window(readable).received.size(), 12u);
  EXPECT_TRUE(Window(unreadable).received.empty());
  EXPECT_TRUE(Window(unreadable).exists);
}

TEST_F(WindowCloserTest, AWindowThatVanishesAfterBeingReadIsLeftAfterOneWait) {
  const std::size_t ghost = sim::AddWindow("Kiv Picoport", WindowBehaviour::kVanishesAfterTitle);

  CloseGatewayWindows(status);

  EXPECT_TRUE(Window(ghost).received.empty());
  EXPECT_EQ(sim::CountCalls("Send"), 1);
  EXPECT_EQ(sim::world().now_ms, 1000);
}

}  // namespace
