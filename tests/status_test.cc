// What an operator sees of a whole run: on a console, a status line that is rewritten in place,
// failure lines that stay above it, and a summary at the end; redirected, the notice and the
// failure lines alone.
#include "status/status.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kLongTitle =
    "Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the northern region";
const std::string kNotice = "Stopping Kiv Messaging Suite services...";
const std::string kNotStopped =
    "Service KivCore did not stop within 120 seconds; it was left STOP_PENDING";

class StatusTest : public SimulatedWorldTest {
 protected:
  // A window that ignores everything, a main service that never stops, a second one that stops
  // after two seconds.
  void Arrange(unsigned console_width) {
    sim::world().console_width = console_width;
    sim::AddWindow(kLongTitle, sim::WindowBehaviour::kIgnoresEverything);
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
    sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 2000;
  }
};

struct Moment {
  long long at_ms;
  std::string screen;  // what the console shows when the run is cut short there
};

TEST_F(StatusTest, OnAConsoleTheStatusLineSaysWhatTheRunWaitsForAndNeverScrolls) {
  const Moment moments[] = {
      // The window's title is cut so that the line fills 99 of the 100 columns.
      {1000, kNotice + "\nSweep 1 of 4: \"Kiv Messaging Suite 7.2 - Gateway Console - O...\" "
                       "asked to close, giving it a second"},
      {2000, kNotice + "\nSweep 1 of 4: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbo...\" "
                       "still open, giving it a second"},
      {8000 + 5000, kNotice + "\nStopping KivCore: waiting for it to stop, 4 of 120 s"},
      // A failure stays, above the status line.
      {8000 + 120000 + 1000,
       kNotice + "\n" + kNotStopped + "\nStopping KivMedia: waiting for it to stop, 0 of 120 s"},
  };
  for (const Moment& m : moments) {
    Arrange(100);
    sim::world().interrupt_at_ms = m.at_ms;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

    EXPECT_EQ(sim::Screen(), m.screen) << m.at_ms << " ms";
    NextRow(std::to_string(m.at_ms) + " ms");
  }
}

TEST_F(StatusTest, OnAConsoleTheRunEndsWithASummaryBelowTheFailures) {
  Arrange(100);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::Screen(), kNotice + "\n" + kNotStopped +
                               "\n"
                               "Windows: 0 closed, 1 left open\n"
                               "  left open: \"" +
                               kLongTitle +
                               "\"\n"
                               "Service KivCore: NOT stopped\n"
                               "Service KivMedia: stopped\n"
                               "Restart script: C:\\Gateway\\kivstop.BAT\n"
                               "    net start KivCore\n"
                               "    net start KivMedia");
}

TEST_F(StatusTest, RedirectedTheSameRunWritesTheNoticeAndTheFailureAlone) {
  Arrange(0);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error, kNotice + "\r\r\n" + kNotStopped + "\r\n");
  EXPECT_EQ(sim::CountCalls("GetConsoleMode"), 1);
}

struct SummaryCase {
  const char* what;
  void (*arrange)(sim::World&);
  std::string summary;
};

TEST_F(StatusTest, TheSummaryNamesEachOutcomeAndTheScriptOrItsAbsence) {
  const SummaryCase cases[] = {
      {"nothing of the gateway installed", [](sim::World&) {},
       "Windows: no gateway window was open\n"
       "Service KivCore: not found, or not open to kivstop\n"
       "Service KivMedia: not found, or not open to kivstop\n"
       "Restart script: none, no service was stopped"},
      {"services paused and stopped",
       [](sim::World&) {
         sim::Install("KivCore", sim::kPaused);
         sim::Install("KivMedia", platform::kServiceStopped);
       },
       "Windows: no gateway window was open\n"
       "Service KivCore: not running (PAUSED)\n"
       "Service KivMedia: not running (STOPPED)\n"
       "Restart script: none, no service was stopped"},
      {"outside the NT family",
       [](sim::World& w) {
         sim::Install("KivCore", platform::kServiceRunning);
         w.platform_family = 1;
       },
       "Windows: no gateway window was open\n"
       "Service KivCore: not checked (outside the Windows NT family)\n"
       "Service KivMedia: not checked (outside the Windows NT family)\n"
       "Restart script: none, no service was stopped"},
      {"a window that closes, one that answers nothing, no rights to control services",
       [](sim::World& w) {
         sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kClosesOnCancel);
         sim::AddWindow("Kiv Picoport\tstatus", sim::WindowBehaviour::kNeverProcesses);
         sim::Install("KivCore", platform::kServiceRunning);
         w.manager_refused = true;
       },
       "Could not open the service control manager with full access: no gateway service was "
       "checked or stopp\ned. Run kivstop elevated (as administrator).\n"  // wrapped at 100
       "Windows: 1 closed, 1 left open\n"
       "  left open: \"Kiv Picoport status\" (not answering)\n"
       "Service KivCore: not checked (no rights)\n"
       "Service KivMedia: not checked (no rights)\n"
       "Restart script: none, no service was stopped"},
      {"a line that cannot be written",
       [](sim::World& w) {
         sim::Install("KivMedia", platform::kServiceRunning);
         w.file_faults["C:\\Gateway\\kivstop.BAT"].open_fails = true;
       },
       "Could not write \"net start KivMedia\" to C:\\Gateway\\kivstop.BAT\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: not found, or not open to kivstop\n"
       "Service KivMedia: stopped\n"
       "Restart script: not written (see above)"},
      {"a window retitled after the second sweep is still open; a service that is not open",
       [](sim::World& w) {
         const std::size_t i =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
         w.windows[i].retitled_at_ms = 3000;
         w.windows[i].later_title = "Saving, please wait";
         sim::Install("KivCore", platform::kServiceRunning).access_refused = true;
       },
       "Windows: 0 closed, 1 left open\n"
       "  left open: \"Kiv Picoport\"\n"
       "Service KivCore: not found, or not open to kivstop\n"
       "Service KivMedia: not found, or not open to kivstop\n"
       "Restart script: none, no service was stopped"},
      {"an earlier run's script that cannot be deleted, a service running",
       [](sim::World& w) {
         w.files["C:\\Gateway\\kivstop.BAT"] = "net start KivCore\r\n";
         w.file_faults["C:\\Gateway\\kivstop.BAT"].undeletable = true;
         sim::Install("KivMedia", platform::kServiceRunning);
       },
       "The earlier restart script C:\\Gateway\\kivstop.BAT could not be deleted: its old lines "
       "stay, ahead of\n any this run adds, and would run first. Check the script before running "
       "it.\n"  // wrapped at 100
       "Windows: no gateway window was open\n"
       "Service KivCore: not found, or not open to kivstop\n"
       "Service KivMedia: stopped\n"
       "Restart script: C:\\Gateway\\kivstop.BAT (it still holds an earlier run's lines)\n"
       "    net start KivMedia"},
      {"a folder in the way of the script, a service running",
       [](sim::World& w) {
         w.folders.insert("C:\\Gateway\\kivstop.BAT");
         sim::Install("KivMedia", platform::kServiceRunning);
       },
       "Could not write \"net start KivMedia\" to C:\\Gateway\\kivstop.BAT\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: not found, or not open to kivstop\n"
       "Service KivMedia: stopped\n"
       "Restart script: not written (see above)"},
      {"a state that can no longer be read, named below a longer status line",
       [](sim::World& w) {
         sim::AddWindow("Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the north",
                        sim::WindowBehaviour::kIgnoresEverything);
         sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
         core.stop_delay_ms = sim::kNeverStops;
         core.failing_query = 3;
         sim::Install("KivMedia", platform::kServiceRunning).failing_query = 1;
         w.file_faults["C:\\Gateway\\kivstop.BAT"].open_fails = true;
       },
       "Could not write \"net start KivCore\" to C:\\Gateway\\kivstop.BAT\n"
       "Service KivCore was not seen to stop: its state could no longer be read\n"
       "Windows: 0 closed, 1 left open\n"
       "  left open: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the north\"\n"
       "Service KivCore: NOT stopped\n"
       "Service KivMedia: its state could not be read\n"
       "Restart script: not written (see above)"},
  };
  for (const SummaryCase& c : cases) {
    sim::world().console_width = 100;
    c.arrange(sim::world());

    EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

    EXPECT_EQ(sim::Screen(), kNotice + "\n" + c.summary) << c.what;
    NextRow(c.what);
  }
}

TEST_F(StatusTest, MoreGatewayWindowsThanTheSummaryCanHoldAreSaidToBeUncounted) {
  sim::world().console_width = 100;
  for (int i = 0; i < 70; ++i) {
    sim::AddWindow("Kiv Minidot " + std::to_string(i), sim::WindowBehaviour::kClosesOnClose);
  }

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::string screen = sim::Screen();
  EXPECT_EQ(screen.substr(0, screen.find("\nService ")),
            kNotice + "\nWindows: 64 closed, 0 left open (and more gateway windows, not counted)");
  for (const sim::Window& window : sim::world().windows) EXPECT_FALSE(window.exists);
}

}  // namespace
