// What an operator sees of a whole run: on a console, a status line that is rewritten in place,
// failure lines that stay above it, and a summary at the end; redirected, the notice and the
// failure lines alone.
#include "status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"
#include "status/standard_error.h"

namespace {

const std::string kLongTitle =
    "Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the northern region";
const std::string kNotice = "Stopping Kiv Messaging Suite services...";
const std::string kNotStopped =
    "Service KivCore did not stop within 120 seconds; it was left STOP_PENDING" + RunsInProcess(5004, "C:\\Program Files\\Kiv\\KivCore.exe");
// kLongTitle's window, still open when the sweeps end; its 83-character title cut to 80.
const std::string kLongTitleLeftOpen =
    "Window \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the northern r...\"" +
    DidNotClose(0);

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
      // Failures stay, above the status line: the window still open when the sweeps ended, then
      // the service that did not stop.
      {8000 + 5000, kNotice + "\n" + kLongTitleLeftOpen +
                        "\nStopping KivCore: waiting for it to stop, 4 of 120 s"},
      {8000 + 120000 + 1000, kNotice + "\n" + kLongTitleLeftOpen + "\n" + kNotStopped +
                                 "\nStopping KivMedia: waiting for it to stop, 0 of 120 s"},
  };
  for (const Moment& m : moments) {
    Arrange(100);
    sim::world().interrupt_at_ms = m.at_ms;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

    EXPECT_EQ(sim::Screen(), WrappedScreenOf(m.screen, 100)) << m.at_ms << " ms";
    NextRow(std::to_string(m.at_ms) + " ms");
  }
}

// Ctrl+C while the run waits: the status line is cleared before the process ends, so that the
// shell's next line does not run into it, and the record of what was done so far is reported,
// saying the run was interrupted. Killed without a control event, a run reports nothing more.
TEST_F(StatusTest, CtrlCClearsTheStatusLineAndTheRecordSaysTheRunWasInterrupted) {
  for (const bool control : {true, false}) {
    const std::string row = control ? "Ctrl+C" : "killed";
    Arrange(100);
    sim::world().interrupted_by_control = control;
    sim::world().interrupt_at_ms = 8000 + 5000;  // waiting for KivCore to stop

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted) << row;

    const std::string status_line = "\nStopping KivCore: waiting for it to stop, 4 of 120 s";
    EXPECT_EQ(
        sim::Screen(),
        WrappedScreenOf(kNotice + "\n" + kLongTitleLeftOpen + (control ? "" : status_line), 100))
        << row;
    ASSERT_EQ(sim::world().events.size(), control ? 2u : 1u) << row;
    if (control) {
      const sim::Event& end = sim::world().events[1];
      EXPECT_EQ(end.id, 1002u);
      EXPECT_EQ(end.strings.at(0),
                "The run was interrupted (Ctrl+C, Ctrl+Break or its console closing) before its "
                "end: it has no summary, and what it said so far is all it said. Check the "
                "gateway's services and windows, and the restart script, before the upgrade.");
      EXPECT_NE(end.strings.at(1).find(kLongTitleLeftOpen), std::string::npos);
    }
    NextRow(row);
  }
}

TEST_F(StatusTest, WhileAWindowKeepsItWaitingTheStatusLineSaysForWhichMessage) {
  // A send its program does not answer waits out its 5 seconds; a window that did not answer is
  // sent nothing more.
  struct Waiting {
    long long at_ms;
    const char* hangs_on;  // the message whose handler its program hangs in
    std::string screen;
  };
  const std::string sweep = kNotice + "\nSweep 1 of 4: \"Kiv Minidot\" ";
  const Waiting moments[] = {
      {2500, "WM_CLOSE", sweep + "asked to close, waiting for it to answer"},
      {5500, "WM_CLOSE", sweep + "asked to close, giving it a second"},
      {3500, "WM_COMMAND 2", sweep + "still open, sent Cancel, waiting for it to answer"},
      {6500, "WM_COMMAND 2", sweep + "still open, giving it a second"},
      {3500, "WM_COMMAND 7", sweep + "still open, sent No, waiting for it to answer"},
      {6500, "WM_COMMAND 7", sweep + "still open, giving it a second"},
  };
  for (const Waiting& m : moments) {
    const std::string row = std::to_string(m.at_ms) + " ms, hung in " + m.hangs_on;
    sim::world().console_width = 100;
    const std::size_t window =
        sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kIgnoresEverything);
    sim::world().windows[window].hangs_on = m.hangs_on;
    sim::world().interrupt_at_ms = m.at_ms;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted) << row;

    EXPECT_EQ(sim::Screen(), sim::ScreenOf(m.screen, 100)) << row;
    NextRow(row);
  }
}

TEST_F(StatusTest, AServiceSeenToStopLeavesNoStatusLineWhileTheNextIsBeingStopped) {
  sim::world().console_width = 100;
  sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 2000;
  // KivMedia's handler answers the stop control ten seconds after it is sent.
  sim::Install("KivMedia", platform::kServiceRunning).control_answer_ms = 10000;
  sim::world().interrupt_at_ms = 2000 + 5000;

  EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

  EXPECT_EQ(sim::Screen(), sim::ScreenOf(kNotice, 100));
}

TEST_F(StatusTest, OnAConsoleTheRunEndsWithASummaryBelowTheFailures) {
  Arrange(100);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::Screen(),
            WrappedScreenOf(kNotice + "\n" + kLongTitleLeftOpen + "\n" + kNotStopped +
                                "\n"
                                "Windows: 0 closed, 1 left open\n"
                                "Service KivCore: NOT stopped\n"
                                "Service KivMedia: stopped\n"
                                "Processes: 1 ended, 2 still running\n"
                                "Restart script: C:\\Gateway\\kivstop.BAT\n"
                                "    net start KivCore\n"
                                "    net start KivMedia\n"
                                "Upgrade: NOT clear: 1 window left open, KivCore "
                                "not stopped, 2 gateway programs still running",
                            100));
}

TEST_F(StatusTest, RedirectedTheSameRunWritesTheNoticeAndTheFailureAlone) {
  Arrange(0);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error,
            kNotice + "\r\r\n" + kLongTitleLeftOpen + "\r\n" + kNotStopped + "\r\n");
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
       kNothingOfTheGateway +
           "\n"
           "Windows: no gateway window was open\n"
       "Service KivCore: not installed\n"
       "Service KivMedia: not installed\n"
       "Restart script: none, no service was stopped\n"
       "Upgrade: NOT clear: no gateway service or window found"},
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
       "Processes: 0 ended, 1 still running\n"
       "Restart script: none, no service was stopped\n"
       "Upgrade: NOT clear: KivCore not stopped, 1 gateway program still running"},
      {"outside the NT family",
       [](sim::World& w) {
         sim::Install("KivCore", platform::kServiceRunning);
         w.platform_family = 1;
       },
       "Windows: no gateway window was open\n"
       "Service KivCore: not checked (outside the Windows NT family)\n"
       "Service KivMedia: not checked (outside the Windows NT family)\n"
       "Restart script: none, no service was stopped\n"
       "Upgrade: clear"},
      {"a window that closes, one that answers nothing, no rights to control services",
       [](sim::World& w) {
         sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kClosesOnCancel);
         sim::AddWindow("Kiv Picoport\tstatus", sim::WindowBehaviour::kNeverProcesses);
         sim::Install("KivCore", platform::kServiceRunning);
         w.manager_refused = true;
       },
       "Window \"Kiv Picoport status\"" + DidNotAnswer(1) +
           "\n"
       "Could not open the service control manager with full access: no gateway service was "
       "checked or stopped. Run kivstop elevated (as administrator).\n"
       "Windows: 1 closed, 1 left open\n"
       // Closed only on its Cancel command: any unsaved work it had was not saved.
       "Window \"Kiv Minidot\": closed on its Cancel/No command: had it asked to save, the "
       "answer was No\n"
       "Service KivCore: not checked (no rights)\n"
       "Service KivMedia: not checked (no rights)\n"
       "Processes: 1 ended, 1 still running\n"
       "Restart script: none, no service was stopped\n"
       "Upgrade: NOT clear: 1 window left open, KivCore not checked, KivMedia not checked, 1 "
       "gateway program still running"},
      {"a line that cannot be written",
       [](sim::World& w) {
         sim::Install("KivMedia", platform::kServiceRunning);
         w.file_faults["C:\\Gateway\\kivstop.BAT"].open_fails = true;
       },
       "Could not write \"net start KivMedia\" to \"C:\\Gateway\\kivstop.BAT\"\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: not installed\n"
       "Service KivMedia: stopped\n"
       "Processes: 1 ended, 0 still running\n"
       "Restart script: not written (see above)\n"
       "Upgrade: clear"},
      {"a window retitled after the second sweep is still open; a service that is not open",
       [](sim::World& w) {
         const std::size_t i =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
         w.windows[i].retitled_at_ms = 3000;
         w.windows[i].later_title = "Saving, please wait";
         sim::Install("KivCore", platform::kServiceRunning).open_error =
             platform::kErrorAccessDenied;
       },
       "Window \"Kiv Picoport\"" + DidNotClose(0) +
           "\n"
       "Service KivCore could not be opened with full access: access denied. It was neither "
       "checked nor stopped, and it is not in the restart script. Check its permissions (sc.exe "
       "sdshow KivCore) and stop it by hand if it runs.\n"
       "Windows: 0 closed, 1 left open\n"
       "Service KivCore: NOT checked (it could not be opened: access denied)\n"
       "Service KivMedia: not installed\n"
       "Processes: 0 ended, 1 still running\n"
       "Restart script: none, no service was stopped\n"
       "Upgrade: NOT clear: 1 window left open, KivCore not checked, 1 gateway program still "
       "running"},
      {"an earlier run's script that cannot be deleted, a service running",
       [](sim::World& w) {
         w.files["C:\\Gateway\\kivstop.BAT"] = "net start KivCore\r\n";
         w.file_faults["C:\\Gateway\\kivstop.BAT"].undeletable = true;
         sim::Install("KivMedia", platform::kServiceRunning);
       },
       "The earlier restart script \"C:\\Gateway\\kivstop.BAT\" could not be deleted: its old lines "
       "stay, ahead of any this run adds, and would run first. Check the script before running "
       "it.\n"  // wrapped at 100
       "Windows: no gateway window was open\n"
       "Service KivCore: not installed\n"
       "Service KivMedia: stopped\n"
       "Processes: 1 ended, 0 still running\n"
       "Restart script: C:\\Gateway\\kivstop.BAT (it still holds an earlier run's lines)\n"
       "    net start KivMedia\n"
       "Upgrade: clear"},
      {"a folder in the way of the script, a service running",
       [](sim::World& w) {
         w.folders.insert("C:\\Gateway\\kivstop.BAT");
         sim::Install("KivMedia", platform::kServiceRunning);
       },
       "Could not write \"net start KivMedia\" to \"C:\\Gateway\\kivstop.BAT\"\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: not installed\n"
       "Service KivMedia: stopped\n"
       "Processes: 1 ended, 0 still running\n"
       "Restart script: not written (see above)\n"
       "Upgrade: clear"},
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
       "Window \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the north\" is "
       "still "
       "open: it did not close when asked (it may be asking to save its work). Close its program "
       "by hand: process " +
           WindowProgram(0) +
           "\n"
       "Could not write \"net start KivCore\" to \"C:\\Gateway\\kivstop.BAT\"\n"
       "Service KivCore was not seen to stop: its state could no longer be read" +
           RunsInProcess(5004, "C:\\Program Files\\Kiv\\KivCore.exe") +
           "\n"
       "Service KivMedia could not be checked: its state could not be read, so it was not "
       "stopped, and it is not in the restart script. Stop it by hand if it runs.\n"
       // Its state unread, KivMedia's process is not known as the service's: it is found in the
       // gateway's folder.
       "Process 5008 (\"C:\\Program Files\\Kiv\\KivMedia.exe\") in session 0 is running: its program "
       "is in the folder of service KivCore's program. End it once you are sure it is the "
       "gateway's: taskkill /F /FI \"PID eq 5008\" /FI \"IMAGENAME eq KivMedia.exe\"\n"
       "Windows: 0 closed, 1 left open\n"
       "Service KivCore: NOT stopped\n"
       "Service KivMedia: NOT checked (its state could not be read)\n"
       "Processes: 0 ended, 3 still running\n"
       "Restart script: not written (see above)\n"
       "Upgrade: NOT clear: 1 window left open, KivCore not stopped, KivMedia not checked, 3 "
       "gateway programs still running"},
      {"a stop control refused for a running dependent; a service that would not open",
       [](sim::World&) {
         sim::Install("KivCore", platform::kServiceRunning);
         sim::Install("KivAgent", platform::kServiceRunning).depends_on = {"KivCore"};
         sim::Install("KivMedia", platform::kServiceRunning).open_error =
             sim::kErrorShutdownInProgress;
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(KivAgent). Stop them first, then KivCore.\n"
       "Service KivCore did not stop within 120 seconds; it was left RUNNING" +
           RunsInProcess(5004, "C:\\Program Files\\Kiv\\KivCore.exe") +
           "\n"
       "Service KivMedia could not be opened with full access: error 1115 (A system shutdown is "
       "in progress). It was neither checked nor stopped, and it is not in the restart script. "
       "Stop it by hand if it runs.\n"
       // The dependent, and the service that would not open, run from the gateway's folder.
       "Process 5000 (\"C:\\Program Files\\Kiv\\KivAgent.exe\") in session 0 is running: its program "
       "is in the folder of service KivCore's program. End it once you are sure it is the "
       "gateway's: taskkill /F /FI \"PID eq 5000\" /FI \"IMAGENAME eq KivAgent.exe\"\n"
       "Process 5008 (\"C:\\Program Files\\Kiv\\KivMedia.exe\") in session 0 is running: its program "
       "is in the folder of service KivCore's program. End it once you are sure it is the "
       "gateway's: taskkill /F /FI \"PID eq 5008\" /FI \"IMAGENAME eq KivMedia.exe\"\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: NOT stopped (it did not take the stop control)\n"
       "Service KivMedia: NOT checked (it could not be opened: error 1115)\n"
       "Processes: 0 ended, 3 still running\n"
       "Restart script: C:\\Gateway\\kivstop.BAT\n"
       "    net start KivCore\n"
       "Upgrade: NOT clear: KivCore not stopped, KivMedia not checked, 3 gateway programs still "
       "running"},
      {"a service started again while the other still stopped",
       [](sim::World&) {
         sim::Install("KivCore", platform::kServiceRunning).restarted_after_ms = 2000;
         sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 8000;
       },
       "Service KivCore stopped, then was started again: it is RUNNING now. Something starts it "
       "(a recovery action, a watchdog, another tool); stop that, and the service, before the "
       "upgrade.\n"
       "Windows: no gateway window was open\n"
       "Service KivCore: stopped, then started again (RUNNING)\n"
       "Service KivMedia: stopped\n"
       // Its new process runs.
       "Processes: 2 ended, 1 still running\n"
       "Restart script: C:\\Gateway\\kivstop.BAT\n"
       "    net start KivCore\n"
       "    net start KivMedia\n"
       "Upgrade: NOT clear: KivCore started again, 1 gateway program still running"},
  };
  for (const SummaryCase& c : cases) {
    sim::world().console_width = 100;
    c.arrange(sim::world());

    EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

    EXPECT_EQ(sim::Screen(), WrappedScreenOf(kNotice + "\n" + c.summary, 100)) << c.what;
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

TEST_F(StatusTest, GatewayWindowsBeyondTheRecordsThatStayOpenAreStillNamedRedirected) {
  struct Row {
    const char* what;
    std::vector<sim::WindowBehaviour> beyond;  // the windows after the 64 the closer records
    std::string count;
  };
  const Row rows[] = {
      {"one stays", {sim::WindowBehaviour::kIgnoresEverything}, "1"},
      {"two of three stay",
       {sim::WindowBehaviour::kIgnoresEverything, sim::WindowBehaviour::kClosesOnCancel,
        sim::WindowBehaviour::kNeverProcesses},
       "2"},
  };
  for (const Row& row : rows) {
    for (int i = 0; i < 64; ++i) {
      sim::AddWindow("Kiv Minidot " + std::to_string(i), sim::WindowBehaviour::kClosesOnClose);
    }
    for (const sim::WindowBehaviour behaviour : row.beyond) {
      sim::AddWindow("Kiv Picoport", behaviour);
    }

    EXPECT_EQ(RunShutdownSequence(), 0) << row.what;

    EXPECT_EQ(sim::world().standard_error,
              kNotice + "\r\r\n" + row.count +
                  " more gateway windows, beyond those kivstop names, were still open in the last "
                  "sweep. Close their programs by hand.\r\n")
        << row.what;
    EXPECT_EQ(sim::world().events.at(1).type, platform::kEventWarning) << row.what;
    NextRow(row.what);
  }
}

struct ElisionCase {
  unsigned width;
  std::string row;  // the status line a second into the first sweep
};

TEST_F(StatusTest, AWindowTitleIsCutShortWithDotsToFitEachWidth) {
  const ElisionCase cases[] = {
      // Room for "Sweep 1 of 4: ", the quotes, the step, one character and "...", and no more.
      {56, "Sweep 1 of 4: \"K...\" asked to close, giving it a second"},
      {80, "Sweep 1 of 4: \"Kiv Messaging Suite 7.2 -...\" asked to close, giving it a second"},
      {120,
       "Sweep 1 of 4: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for th...\" "
       "asked to close, giving it a second"},
      {150,
       "Sweep 1 of 4: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the "
       "northern region\" asked to close, giving it a second"},
      // Too narrow for even that: the line itself is cut.
      {55, "Sweep 1 of 4: \"Kiv Messaging Suite 7.2 - Gateway Conso"},
      {20, "Sweep 1 of 4: \"Kiv"},
      {3, "Sw"},
  };
  for (const ElisionCase& c : cases) {
    Arrange(c.width);
    sim::world().interrupt_at_ms = 1000;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

    EXPECT_EQ(sim::Screen(), sim::ScreenOf(kNotice + "\r\n" + c.row, c.width)) << c.width;
    NextRow("width " + std::to_string(c.width));
  }
}

TEST_F(StatusTest, TheStatusLineFollowsTheWindowAsItIsNarrowedAndWidened) {
  const Moment moments[] = {
      // Narrowed to 40 half a second into the first sweep's commands: the second sweep's line
      // fits in 39 columns. (The window cut what it showed of the rows above.)
      {3000,
       "Stopping Kiv Messaging Suite services...\n"
       "Sweep 2 of 4: \"Kiv Messaging Suite 7.2 -"},
      // Widened to 120 during the second sweep's settle second: 119 columns of it are used.
      {3500,
       "Stopping Kiv Messaging Suite services...\n"
       "Sweep 2 of 4: \"Kiv Messaging Suite 7.2 - Gateway Console - Outbound queue for the "
       "no...\" still open, giving it a second"},
  };
  for (const Moment& m : moments) {
    Arrange(100);
    sim::world().width_changes = {{1500, 40}, {2500, 120}};
    sim::world().interrupt_at_ms = m.at_ms;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

    EXPECT_EQ(sim::Screen(), m.screen) << m.at_ms << " ms";
    NextRow(std::to_string(m.at_ms) + " ms");
  }
}

TEST_F(StatusTest, TheSummaryShowsOnAConsoleOfAnyWidth) {
  for (unsigned width : {1u, 2u, 7u}) {
    sim::world().console_width = width;
    sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kClosesOnClose);
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0);

    // The notice as the console wraps it; kivstop's lines broken at their spaces.
    EXPECT_EQ(sim::Screen(), sim::ScreenOf(kNotice + "\n" +
                                               Wrapped("Windows: 1 closed, 0 left open\n"
                                                       "Service KivCore: stopped\n"
                                                       "Service KivMedia: not installed\n"
                                                       "Processes: 2 ended, 0 still running\n"
                                                       "Restart script: C:\\Gateway\\kivstop.BAT\n"
                                                       "    net start KivCore\n"
                                                       "Upgrade: clear",
                                                       width),
                                           width))
        << width;
    NextRow("width " + std::to_string(width));
  }
}

// A line that stays, on a console whose window is as wide as each row says when the line is
// written (it was 100 columns when the run started): broken at spaces into rows one column short
// of the width, so that the console itself never breaks a word; a command or a quoted name on one
// row where it fits in one. Redirected, the same line is written whole.
TEST_F(StatusTest, OnAConsoleALongLineIsBrokenAtItsSpacesAndACommandIsKeptWhole) {
  struct WrapCase {
    unsigned width;  // 0: redirected
    std::string line;
    std::string rows;  // on the screen below the notice, or standard error's bytes
  };
  const std::string ends =
      "Process 468 (C:\\Program Files\\Kiv\\kivgate.exe) is still running: it ran service KivCore. "
      "End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq 468\" /FI "
      "\"IMAGENAME eq kivgate.exe\"";
  const std::string check =
      "Check them by hand (sc.exe query KivCore, sc.exe query KivMedia) and stop those that run.";
  const WrapCase cases[] = {
      // The command takes the 59 columns of a row of its own, where the console broke "to" from
      // "ok" in "taskkill /F /F|I".
      {60, ends,
       "Process 468 (C:\\Program Files\\Kiv\\kivgate.exe) is still\n"
       "running: it ran service KivCore. End it once you are sure\n"
       "it is the gateway's:\n"
       "taskkill /F /FI \"PID eq 468\" /FI \"IMAGENAME eq kivgate.exe\""},
      // Too long for a row of 39: broken at its spaces, its quoted words kept together.
      {40, ends,
       "Process 468 (C:\\Program\n"
       "Files\\Kiv\\kivgate.exe) is still\n"
       "running: it ran service KivCore. End it\n"
       "once you are sure it is the gateway's:\n"
       "taskkill /F /FI \"PID eq 468\" /FI\n"
       "\"IMAGENAME eq kivgate.exe\""},
      {100, ends,
       "Process 468 (C:\\Program Files\\Kiv\\kivgate.exe) is still running: it ran service "
       "KivCore. "
       "End it\n"
       "once you are sure it is the gateway's: taskkill /F /FI \"PID eq 468\" /FI \"IMAGENAME eq "
       "kivgate.exe\""},
      // Each command ends at its comma or parenthesis.
      {40, check,
       "Check them by hand\n"
       "(sc.exe query KivCore,\n"
       "sc.exe query KivMedia) and stop those\n"
       "that run."},
      {30, "Window \"Kiv Minidot - Outbound\" is still open.",
       "Window\n"
       "\"Kiv Minidot - Outbound\" is\n"
       "still open."},
      // A word wider than a row is cut where the row ends.
      {12, "Folder C:\\Gateway\\Kiv\\Messaging is open.",
       "Folder\n"
       "C:\\Gateway\\\n"
       "Kiv\\Messagi\n"
       "ng is open."},
      // An East Asian character takes two columns: five of them fill ten of the eleven.
      {12, "\u6771\u4EAC\u6771\u4EAC \u6771\u4EAC\u6771\u4EAC\u6771\u4EAC ab",
       "\u6771\u4EAC\u6771\u4EAC\n"
       "\u6771\u4EAC\u6771\u4EAC\u6771\n"
       "\u4EAC ab"},
      {0, ends, "Notice\r\n" + ends + "\r\n"},
  };
  for (const WrapCase& c : cases) {
    const std::string row = std::to_string(c.width) + " columns: " + c.line.substr(0, 20);
    sim::world().console_width = c.width == 0 ? 0 : 100;
    StandardError out;
    OpenStandardError(out, "Notice\n");
    if (c.width != 0) sim::world().console_width = c.width;
    const std::u16string wide = sim::Utf16(c.line);
    lines::WideLine line = lines::Start<platform::WideChar>("");
    lines::Append(line, wide.data(), wide.size());

    PrintLine(out, line);

    if (c.width == 0) {
      EXPECT_EQ(sim::world().standard_error, c.rows) << row;
    } else {
      EXPECT_EQ(sim::Screen(), "Notice\n" + c.rows) << row;
    }
    NextRow(row);
  }
}

TEST_F(StatusTest, AConsoleShowsATitleAsTheWindowDoesAndRedirectedOutputIsInTheOutputCodePage) {
  struct ShownCase {
    unsigned width;
    long long cut_at_ms;  // -1: the whole run
    std::string output;   // the screen (UTF-8), or standard error's bytes
    unsigned long console_code_page = sim::kOemCodePageNumber;  // 0: the run has no console
  };
  const std::string named_tail =
      "\"" + DidNotClose(0);
  const ShownCase cases[] = {
      {100, 1000,
       kNotice + "\nSweep 1 of 4: \"Kiv Minidot - R\u00E9sum\u00E9 \u6771\u4EAC\" asked to close, "
                 "giving it a second"},
      // Cut to 39 columns, each of the two East Asian characters taking two: one of them fits.
      // (The notice fills the 40 columns, and its line end starts one more row.)
      {40, 1000, kNotice + "\n\nSweep 1 of 4: \"Kiv Minidot - R\u00E9sum\u00E9 \u6771"},
      {100, -1,
       // The line that stays is broken at spaces into rows of at most 99 columns, each East Asian
       // character taking two, the command whole on its row.
       kNotice + "\nWindow \"Kiv Minidot - R\u00E9sum\u00E9 \u6771\u4EAC\" is still open: it did "
                 "not close "
                 "when asked (it may be asking to\nsave its work). Close its program by hand: "
                 "process 5000 (\"C:\\Program Files\\Kiv\\window0.exe\"). End\nit once you are sure "
                 "it is the gateway's:\ntaskkill /F /FI \"PID eq 5000\" /FI \"IMAGENAME eq "
                 "window0.exe\"\n"
                 "Windows: 0 closed, 1 left open\n"
                 "Service KivCore: not installed\n"
                 "Service KivMedia: not installed\n"
                 "Processes: 0 ended, 1 still running\n"
                 "Restart script: none, no service was stopped\n"
                 "Upgrade: NOT clear: 1 window left open, 1 gateway program still running"},
      // Redirected: in the console's output code page (as chcp set it), where PowerShell and type
      // read it; without a console, in the OEM code page; never the ANSI code page's bytes.
      {0, -1, kNotice + "\r\r\nWindow \"Kiv Minidot - R\x82sum\x82 ??" + named_tail + "\r\n"},
      {0, -1, kNotice + "\r\r\nWindow \"Kiv Minidot - R\x82sum\x82 ??" + named_tail + "\r\n", 0},
      {0, -1,
       kNotice + "\r\r\nWindow \"Kiv Minidot - R\xC3\xA9sum\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC" +
           named_tail + "\r\n",
       sim::kUtf8CodePageNumber},
      {0, -1, kNotice + "\r\r\nWindow \"Kiv Minidot - R\xE9sum\xE9 ??" + named_tail + "\r\n",
       sim::kAnsiCodePageNumber},
  };
  for (const ShownCase& c : cases) {
    const std::string row = std::to_string(c.width) + " columns, " + std::to_string(c.cut_at_ms) +
                            ", code page " + std::to_string(c.console_code_page);
    sim::world().console_width = c.width;
    sim::world().console_code_page = c.console_code_page;
    sim::world().interrupt_at_ms = c.cut_at_ms;
    // The 8-bit title as a Western European code page gives it; the window's own in UTF-16.
    const std::size_t i =
        sim::AddWindow("Kiv Minidot - R\xE9sum\xE9 ??", sim::WindowBehaviour::kIgnoresEverything);
    sim::world().windows[i].wide_title = u"Kiv Minidot - R\u00E9sum\u00E9 \u6771\u4EAC";

    if (c.cut_at_ms < 0) {
      EXPECT_EQ(RunShutdownSequence(), 0) << row;
    } else {
      EXPECT_THROW(RunShutdownSequence(), sim::Interrupted) << row;
    }

    EXPECT_EQ(c.width == 0 ? sim::world().standard_error : sim::Screen(), c.output) << row;
    NextRow(row);
  }
}

}  // namespace

// Written as 8-bit text, a line is in the console's own code page, which shows its letters.
TEST_F(StatusTest, ALineAConsoleWillNotTakeAsWideTextIsWrittenInTheConsolesCodePage) {
  sim::world().console_width = 100;
  sim::world().wide_writes_fail = true;
  sim::AddWindow("Kiv Minidot R\xE9sum\xE9", sim::WindowBehaviour::kIgnoresEverything);

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::string screen = sim::Screen();
  EXPECT_EQ(screen.substr(0, screen.find("\nWindows: ")),
            kNotice +
                "\nWindow \"Kiv Minidot R\u00E9sum\u00E9\" is still open: it did not close when "
                "asked (it may be asking to save\nits work). Close its program by hand: process "
                "5000 (\"C:\\Program Files\\Kiv\\window0.exe\"). End it\nonce you are sure it is the "
                "gateway's: taskkill /F /FI \"PID eq 5000\" /FI \"IMAGENAME eq window0.exe\"");
}

// An earlier script's line comes 8-bit: what its bytes stand for is known once widened, and a
// byte the ANSI code page leaves undefined (a C1 control character there) is scrubbed then, on
// standard error and in the record alike.
TEST_F(StatusTest, AnEightBitLineIsScrubbedOnceWidened) {
  sim::world().files["C:\\Gateway\\kivstop.BAT"] = "REM \x81\x9Dx\r\n";
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::string gone =
      "The earlier restart script's line \"REM   x\" is gone: the script was deleted and this run "
      "did not write that line again. Run it by hand if it is still needed.";
  EXPECT_EQ(sim::world().standard_error, kNotice + "\r\r\n" + gone + "\r\n");
  ASSERT_EQ(sim::world().events.size(), 2u);
  EXPECT_NE(sim::world().events[1].strings[1].find(gone), std::string::npos)
      << sim::world().events[1].strings[1];
}
