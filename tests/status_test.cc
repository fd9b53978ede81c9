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
       "Service KivCore: not installed\n"
       "Service KivMedia: not installed\n"
       "Restart script: none, no service was stopped"},
      {"services paused and stopped",
       [](sim::World&) {
         sim::Install("KivCore", sim::kPaused);
         sim::Install("KivMedia", platform::kServiceStopped);
       },
       "Service KivCore was PAUSED, not running, so it was not stopped: its process is still "
       "there, and the\nrestart script will not start it. Stop it before the upgrade, and start "
       "it by hand afterwards.\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: NOT stopped (PAUSED, not running)\n"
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
       "Service KivCore: not installed\n"
       "Service KivMedia: stopped\n"
       "Restart script: not written (see above)"},
      {"a window retitled after the second sweep is still open; a service that is not open",
       [](sim::World& w) {
         const std::size_t i =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
         w.windows[i].retitled_at_ms = 3000;
         w.windows[i].later_title = "Saving, please wait";
         sim::Install("KivCore", platform::kServiceRunning).open_error =
             platform::kErrorAccessDenied;
       },
       "Service KivCore could not be opened with full access: access denied. It was neither "
       "checked nor stop\nped, and it is not in the restart script. Check its permissions (sc "
       "sdshow KivCore) and stop it by h\nand if it runs.\n"  // wrapped at 100
       "Windows: 0 closed, 1 left open\n"
       "  left open: \"Kiv Picoport\"\n"
       "Service KivCore: NOT checked (it could not be opened: access denied)\n"
       "Service KivMedia: not installed\n"
       "Restart script: none, no service was stopped"},
      {"an earlier run's script that cannot be deleted, a service running",
       [](sim::World& w) {
         w.files["C:\\Gateway\\kivstop.BAT"] = "net start KivCore\r\n";
         w.file_faults["C:\\Gateway\\kivstop.BAT"].undeletable = true;
         sim::Install("KivMedia", platform::kServiceRunning);
       },
       "Windows: no gateway window was open\n"
       "Service KivCore: not installed\n"
       "Service KivMedia: stopped\n"
       "Restart script: C:\\Gateway\\kivstop.BAT (it still holds an earlier run's lines)\n"
       "    net start KivMedia"},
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
       "Service KivMedia could not be checked: its state could not be read, so it was not "
       "stopped, and it is\n not in the restart script. Stop it by hand if it runs.\n"
       "Windows: 0 closed, 1 left open\n"
       "  left open: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the north\"\n"
       "Service KivCore: NOT stopped\n"
       "Service KivMedia: NOT checked (its state could not be read)\n"
       "Restart script: not written (see above)"},
      {"a stop control refused for a running dependent; a service that would not open",
       [](sim::World&) {
         sim::Install("KivCore", platform::kServiceRunning);
         sim::Install("KivAgent", platform::kServiceRunning).depends_on = {"KivCore"};
         sim::Install("KivMedia", platform::kServiceRunning).open_error =
             sim::kErrorShutdownInProgress;
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(KivAgent). St\nop them first, then KivCore.\n"  // wrapped at 100
       "Service KivCore did not stop within 120 seconds; it was left RUNNING\n"
       "Service KivMedia could not be opened with full access: error 1115 (A system shutdown is "
       "in progress)\n. It was neither checked nor stopped, and it is not in the restart script. "
       "Stop it by hand if it run\ns.\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: NOT stopped (it did not take the stop control)\n"
       "Service KivMedia: NOT checked (it could not be opened: error 1115)\n"
       "Restart script: C:\\Gateway\\kivstop.BAT\n"
       "    net start KivCore"},
      {"a service started again while the other still stopped",
       [](sim::World&) {
         sim::Install("KivCore", platform::kServiceRunning).restarted_after_ms = 2000;
         sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 8000;
       },
       "Service KivCore stopped, then was started again: it is RUNNING now. Something starts it "
       "(a recovery\naction, a watchdog, another tool); stop that, and the service, before the "
       "upgrade.\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: stopped, then started again (RUNNING)\n"
       "Service KivMedia: stopped\n"
       "Restart script: C:\\Gateway\\kivstop.BAT\n"
       "    net start KivCore\n"
       "    net start KivMedia"},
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
