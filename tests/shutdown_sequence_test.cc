#include "driver/shutdown_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kNoticeBytes = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kScript = "C:\\Gateway\\kivstop.BAT";
const std::string kCoreLine = "net start KivCore\r\n";
const std::string kMediaLine = "net start KivMedia\r\n";
const std::string kCoreLineGone =
    "The earlier restart script's line \"net start KivCore\" is gone: the script was deleted and "
    "this run did not write that line again. Run it by hand if it is still needed.\r\n";
const std::string kOldScriptKept =
    "The earlier restart script \"C:\\Gateway\\kivstop.BAT\" could not be deleted: its old lines "
    "stay, ahead of any this run adds, and would run first. Check the script before running "
    "it.\r\n";

class ShutdownSequenceTest : public SimulatedWorldTest {
 protected:
  bool ScriptExists() { return sim::world().files.count(kScript) == 1; }
  const std::string& Script() { return sim::world().files.at(kScript); }
  const std::string& StandardError() { return sim::world().standard_error; }
};

TEST_F(ShutdownSequenceTest, WithNothingOfTheGatewayPresentOnlyTheOldScriptGoesAndItsLineIsNamed) {
  sim::world().files[kScript] = kCoreLine;
  sim::AddWindow("Untitled - Notepad", sim::WindowBehaviour::kClosesOnClose);

  EXPECT_EQ(RunShutdownSequence(), 0);

  // It found nothing of the gateway, and says so as soon as it knows.
  EXPECT_EQ(StandardError(), kNoticeBytes + Redirected(kNothingOfTheGateway + "\n") + kCoreLineGone);
  EXPECT_FALSE(ScriptExists());
  EXPECT_EQ(sim::CountCalls("CreateFileW "), 0);
  EXPECT_EQ(sim::CountCalls("ControlService"), 0);
  EXPECT_TRUE(sim::world().windows[0].exists);
}

// Two runs in a row: the second finds the services the first stopped still stopped, deletes the
// first's script, and says of each line that nothing will start that service again. A service not
// installed any more keeps the usual line; so does a line that is not a gateway service's own.
TEST_F(ShutdownSequenceTest, ASecondRunSaysNothingWillStartAgainTheServicesTheFirstStopped) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::Install("KivMedia", platform::kServiceRunning);
  EXPECT_EQ(RunShutdownSequence(), 0);
  ASSERT_EQ(sim::world().files.at(kScript), kCoreLine + kMediaLine);
  sim::world().files[kScript] += "net start KivCore extra\r\nnet start KivAgent\r\n";
  sim::world().standard_error.clear();
  // KivMedia was uninstalled meanwhile; KivCore is still stopped.
  sim::world().services.erase("KivMedia");

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error,
            kNoticeBytes +
                "The earlier restart script's line \"net start KivCore\" is gone: the script was "
                "deleted, KivCore is stopped now, and nothing will start it again. Run net start "
                "KivCore after the upgrade.\r\n"
                "The earlier restart script's line \"net start KivMedia\" is gone: the script was "
                "deleted and this run did not write that line again. Run it by hand if it is still "
                "needed.\r\n"
                "The earlier restart script's line \"net start KivCore extra\" is gone: the script "
                "was deleted and this run did not write that line again. Run it by hand if it is "
                "still needed.\r\n"
                "The earlier restart script's line \"net start KivAgent\" is gone: the script was "
                "deleted and this run did not write that line again. Run it by hand if it is still "
                "needed.\r\n");
  EXPECT_EQ(sim::world().files.count(kScript), 0u);  // nothing was stopped
}

TEST_F(ShutdownSequenceTest, ATypicalRunClosesTheWindowThenStopsAndRecordsTheMainService) {
  sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose);
  sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 2500;

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(StandardError(), kNoticeBytes);
  EXPECT_FALSE(sim::world().windows[0].exists);
  EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped);
  EXPECT_EQ(Script(), kCoreLine);
  // One second for the window, three polling sleeps for the service.
  EXPECT_EQ(sim::world().now_ms, 4000);

  // Notice, windows, script reset, then services, each step done before the next starts; a
  // service's line is in the script before it is sent the stop control.
  const int notice = CallAt("stderr");
  EXPECT_EQ(notice, 1);  // after the library search is kept to the system folder
  EXPECT_EQ(sim::CountCalls("EnumWindows"), 4);
  EXPECT_LT(CallAt("Send"), CallAt("DeleteFileW " + kScript));
  EXPECT_LT(CallAt("DeleteFileW " + kScript), CallAt("OpenSCManager"));
  EXPECT_LT(CallAt("CloseHandle " + kScript), CallAt("ControlService KivCore"));
}

// Whoever may write in the folder chooses what the script runs: the operator learns that before
// the run touches anything of the gateway's, the first window included.
TEST_F(ShutdownSequenceTest, TheFolderIsNamedBeforeAnyWindowIsTouched) {
  sim::Security open = sim::AdministratorsOnly();
  open.dacl.push_back({platform::kAceAccessAllowed, 0, sim::kModify, sim::kEveryoneSid});
  sim::world().security["C:\\Gateway"] = open;
  sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kIgnoresEverything);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(StandardError(),
            kNoticeBytes +
                "The folder \"C:\\Gateway\" lets Everyone create or change files in it: whoever can "
                "write there chooses what the restart script runs, elevated. Keep kivstop in a "
                "folder only administrators can write to (OPERATING.md, \"Where to keep "
                "it\").\r\n"
                "Window \"Kiv Messaging Suite\"" + DidNotClose(0) + "\r\n");
  EXPECT_LT(CallAt("GetSecurityInfo(owner, DACL) C:\\Gateway"), CallAt("EnumWindows"));
}

// The attributes of a folder may be refused (no right to list the folder above it). The run then
// cannot tell a junction from a folder by them: the executable's folder, held, is still known for
// one by where its handle leads; and a folder in the script's place is not taken for a kept
// script, its lines named unwritten.
TEST_F(ShutdownSequenceTest, AFolderWhoseAttributesCannotBeReadIsJudgedByWhatCanBe) {
  const std::string after =
      ": whoever can write there chooses what the restart script runs, elevated. Keep kivstop in a "
      "folder only administrators can write to (OPERATING.md, \"Where to keep it\").\r\n";
  const std::string leads_elsewhere =
      "The folder \"C:\\Gateway\" is a junction or a link that leads elsewhere" + after;
  const std::string and_lets_everyone =
      "The folder \"C:\\Gateway\" is a junction or a link that leads elsewhere, and lets Everyone "
      "create or change files in it" + after;
  sim::Security open = sim::AdministratorsOnly();
  open.dacl.push_back({platform::kAceAccessAllowed, 0, sim::kModify, sim::kEveryoneSid});
  struct Row {
    const char* what;
    std::string unreadable;  // the path whose attributes cannot be read
    bool open_to_everyone;
    bool folder_in_the_script_place;
    std::string said;
    std::string script;  // "": none
  };
  const Row rows[] = {
      {"the executable's folder, a junction only administrators may write to", "C:\\Gateway", false,
       false, leads_elsewhere, kCoreLine},
      {"the executable's folder, a junction open to everyone", "C:\\Gateway", true, false,
       and_lets_everyone, kCoreLine},
      {"a folder in the script's place", kScript, false, true,
       "Could not write \"net start KivCore\" to \"" + kScript + "\"\r\n", ""},
  };
  for (const Row& row : rows) {
    // The executable's folder is a junction in the rows that cannot read its attributes.
    if (row.unreadable == "C:\\Gateway") sim::world().reparse_points.insert(row.unreadable);
    sim::world().attributes_unreadable.insert(row.unreadable);
    if (row.open_to_everyone) sim::world().security["C:\\Gateway"] = open;
    if (row.folder_in_the_script_place) sim::world().folders.insert(kScript);
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << row.what;

    EXPECT_EQ(StandardError(), kNoticeBytes + row.said) << row.what;
    EXPECT_EQ(ScriptExists() ? Script() : "", row.script) << row.what;
    EXPECT_EQ(sim::CountCalls("GetFileAttributesW " + row.unreadable), 1) << row.what;
    EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped) << row.what;
    NextRow(row.what);
  }
}

TEST_F(ShutdownSequenceTest, BothRunningServicesAreStoppedAndRecordedInTableOrder) {
  sim::Install("KivMedia", platform::kServiceRunning);
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(Script(), kCoreLine + kMediaLine);
  EXPECT_LT(CallAt("ControlService KivCore"), CallAt("ControlService KivMedia"));
  // The script is opened, extended and closed once per line, never held across a stop.
  EXPECT_EQ(sim::CountCalls("CreateFileW " + kScript), 2);
  EXPECT_EQ(sim::CountCalls("CloseHandle " + kScript), 2);
  // Each line is in the script before its service is sent the stop control.
  const std::vector<std::string>& calls = sim::world().calls;
  int open = 0;
  int lines = 0;
  for (const std::string& call : calls) {
    // (The executable, opened and closed to read its rights, opens with the "(rights)" kind.)
    if (call.rfind("CreateFileW ", 0) == 0 || call.rfind("CreateFileW(rights) ", 0) == 0) ++open;
    if (call.rfind("CloseHandle ", 0) == 0) --open;
    if (call.rfind("WriteFile ", 0) == 0) ++lines;
    if (call.rfind("ControlService ", 0) == 0) {
      EXPECT_EQ(open, 0) << "the script is open during " << call;
      EXPECT_EQ(lines, call == "ControlService KivCore 1" ? 1 : 2) << call;
    }
  }
}

TEST_F(ShutdownSequenceTest, ServicesNotRunningWhenProbedAreNeitherStoppedNorRecorded) {
  const unsigned long not_running[] = {platform::kServiceStopped, sim::kPaused, sim::kStartPending,
                                       sim::kStopPending};
  for (unsigned long state : not_running) {
    sim::Install("KivCore", state);
    sim::Install("KivMedia", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0);

    EXPECT_EQ(sim::world().services["KivCore"].stop_controls, 0) << state;
    EXPECT_EQ(sim::world().services["KivCore"].state, state) << state;
    EXPECT_EQ(Script(), kMediaLine) << state;
    NextRow("state " + std::to_string(state));
  }
}

TEST_F(ShutdownSequenceTest, AServiceThatNeverStopsIsRecordedAndNamedAfterTheFullWait) {
  sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
  sim::Install("KivMedia", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::CountCalls("Sleep 1000"), 120);
  EXPECT_EQ(Script(), kCoreLine + kMediaLine);
  EXPECT_EQ(StandardError(),
            kNoticeBytes +
                "Service KivCore did not stop within 120 seconds; it was left STOP_PENDING" +
                    RunsInProcess(5000, "C:\\Program Files\\Kiv\\KivCore.exe") + "\r\n");
}

TEST_F(ShutdownSequenceTest, WithoutRightsToControlServicesTheRunSaysSoOnceAndStopsNothing) {
  sim::world().manager_refused = true;
  sim::world().files[kScript] = kCoreLine;
  sim::Install("KivCore", platform::kServiceRunning);
  sim::Install("KivMedia", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(StandardError(),
            kNoticeBytes +
                "Could not open the service control manager with full access: no gateway service "
                "was checked or stopped. Run kivstop elevated (as administrator).\r\n" +
                kCoreLineGone);
  EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceRunning);
  EXPECT_FALSE(ScriptExists());
}

struct RestartCase {
  const char* what;
  long restarted_after_ms;  // after KivCore stopped
  unsigned long restarted_state;
  std::string reported;  // without its CR LF; empty: nothing
};

TEST_F(ShutdownSequenceTest, AServiceStartedAgainAfterItStoppedIsNamedWhenTheLastServiceIsDone) {
  const auto line = [](const std::string& state) {
    return "Service KivCore stopped, then was started again: it is " + state +
           " now. Something starts it (a recovery action, a watchdog, another tool); stop that, "
           "and the service, before the upgrade.";
  };
  const RestartCase cases[] = {
      {"running again", 3000, platform::kServiceRunning, line("RUNNING")},
      {"starting again", 3000, sim::kStartPending, line("START_PENDING")},
      {"continuing", 3000, sim::kContinuePending, line("CONTINUE_PENDING")},
      {"started and paused", 3000, sim::kPaused, line("PAUSED")},
      // Not named as started again: it is being stopped. Its new process still runs, though,
      // from the gateway's folder.
      {"started and stopping again", 3000, sim::kStopPending,
       "Process 5008 (\"C:\\Program Files\\Kiv\\KivCore.exe\") in session 0 is running: its program "
       "is in the folder of service KivCore's program. End it once you are sure it is the "
       "gateway's: taskkill /F /FI \"PID eq 5008\" /FI \"IMAGENAME eq KivCore.exe\""},
      {"started again only after the run", 9000, platform::kServiceRunning, ""},
      {"never started again", -1, platform::kServiceRunning, ""},
  };
  for (const RestartCase& c : cases) {
    sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
    core.restarted_after_ms = c.restarted_after_ms;
    core.restarted_state = c.restarted_state;
    sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 8000;

    EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

    EXPECT_EQ(StandardError(), kNoticeBytes + (c.reported.empty() ? "" : c.reported + "\r\n"))
        << c.what;
    EXPECT_EQ(Script(), kCoreLine + kMediaLine) << c.what;
    // Looked at once more, without waiting: after the last second of KivMedia's wait.
    // The probe, the poll and the second look ask for the service's process too.
    EXPECT_EQ(sim::CountCalls("QueryServiceStatusEx KivCore"), 3) << c.what;
    EXPECT_EQ(sim::CountCalls("QueryServiceStatus KivCore"), 0) << c.what;
    EXPECT_EQ(sim::CountCalls("Sleep"), 8) << c.what;
    const std::vector<std::string>& calls = sim::world().calls;
    const auto last_query = std::find(calls.rbegin(), calls.rend(), "QueryServiceStatusEx KivCore");
    const auto last_sleep = std::find(calls.rbegin(), calls.rend(), "Sleep 1000");
    ASSERT_NE(last_query, calls.rend()) << c.what;
    ASSERT_NE(last_sleep, calls.rend()) << c.what;
    EXPECT_LT(last_query, last_sleep) << c.what;  // met first from the end: made later
    NextRow(c.what);
  }
}

TEST_F(ShutdownSequenceTest, AServiceStartedAgainTheMomentItIsSeenStoppedIsNamedThoughLast) {
  // No time passes between the last service's wait and its second look: only a watcher that acts
  // at once is caught there.
  const auto line = [](const std::string& name) {
    return "Service " + name +
           " stopped, then was started again: it is RUNNING now. Something starts it (a recovery "
           "action, a watchdog, another tool); stop that, and the service, before the upgrade.\r\n";
  };
  for (const char* const name : {"KivCore", "KivMedia"}) {
    sim::Install("KivCore", platform::kServiceRunning);
    sim::Install("KivMedia", platform::kServiceRunning);
    sim::world().services[name].restarted_after_stopped_queries = 1;

    EXPECT_EQ(RunShutdownSequence(), 0) << name;

    EXPECT_EQ(StandardError(), kNoticeBytes + line(name)) << name;
    EXPECT_EQ(Script(), kCoreLine + kMediaLine) << name;
    NextRow(name);
  }
}

TEST_F(ShutdownSequenceTest, OnlyAServiceSeenToStopIsLookedAtAgain) {
  sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
  core.control_error = platform::kErrorAccessDenied;  // never stops: named once, for that
  sim::Install("KivMedia", platform::kServiceStopped);

  EXPECT_EQ(RunShutdownSequence(), 0);

  // The probe, and each poll: the process it is left running in is not named twice.
  EXPECT_EQ(sim::CountCalls("QueryServiceStatusEx KivCore"), 122);
  EXPECT_EQ(sim::CountCalls("QueryServiceStatus KivCore"), 0);
  EXPECT_EQ(sim::CountCalls("QueryServiceStatusEx KivMedia"), 1);
  EXPECT_EQ(sim::CountCalls("QueryServiceStatus KivMedia"), 0);
  EXPECT_EQ(StandardError(),
            kNoticeBytes +
                "Service KivCore did not take the stop control: error 5 (Access is denied).\r\n"
                "Service KivCore did not stop within 120 seconds; it was left RUNNING" +
                    RunsInProcess(5000, "C:\\Program Files\\Kiv\\KivCore.exe") + "\r\n");
}

struct InterruptCase {
  long long at_ms;
  std::string script;
};

TEST_F(ShutdownSequenceTest, ARunCutShortDuringAStopWaitKeepsTheLineOfEveryServiceItBeganToStop) {
  const InterruptCase cases[] = {
      {1000, kCoreLine},                        // the first second of KivCore's wait
      {60000, kCoreLine},                       // halfway
      {120000 + 1000, kCoreLine + kMediaLine},  // in KivMedia's wait
  };
  for (const InterruptCase& c : cases) {
    sim::world().interrupt_at_ms = c.at_ms;
    sim::world().files[kScript] = "from an earlier run\r\n";
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
    sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;

    EXPECT_THROW(RunShutdownSequence(), sim::Interrupted) << c.at_ms;

    EXPECT_EQ(Script(), c.script) << c.at_ms;
    NextRow("cut short at " + std::to_string(c.at_ms) + " ms");
  }
}

TEST_F(ShutdownSequenceTest, OutsideTheNtFamilyNoServiceIsTouchedAndTheScriptIsOnlyDeleted) {
  sim::world().platform_family = 1;
  sim::world().files[kScript] = kCoreLine;
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::CountCalls("OpenSCManager"), 0);
  EXPECT_FALSE(ScriptExists());
  EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceRunning);
}

TEST_F(ShutdownSequenceTest, AnUndeletableOldScriptGetsTheNewLinesAfterItsContentEachOnItsOwnLine) {
  struct Row {
    const char* what;
    std::string old_content;
    std::string script_after;
  };
  const Row rows[] = {
      {"ends in CR LF", "net start KivMedia\r\nREM kept\r\n",
       "net start KivMedia\r\nREM kept\r\n" + kCoreLine},
      {"ends in a line feed alone", "REM kept\n", "REM kept\n" + kCoreLine},
      {"edited by hand, no line end", "REM edited by hand", "REM edited by hand\r\n" + kCoreLine},
      {"a carriage return alone ends no line", "REM kept\r", "REM kept\r\r\n" + kCoreLine},
      {"empty", "", kCoreLine},
  };
  for (const Row& row : rows) {
    sim::world().files[kScript] = row.old_content;
    sim::world().file_faults[kScript].undeletable = true;
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << row.what;

    EXPECT_EQ(Script(), row.script_after) << row.what;
    EXPECT_EQ(StandardError(), kNoticeBytes + kOldScriptKept) << row.what;
    NextRow(row.what);
  }
}

TEST_F(ShutdownSequenceTest, AFolderTheCodePageCannotSpellIsReachedAndNamedAsWellAsEachPlaceCan) {
  // U+0416, which the 8-bit code page lacks: narrowed to it, the path reads "C:\Gateway ?\...".
  const std::string folder = "C:\\Gateway \xD0\x96";
  const std::string script = folder + "\\kivstop.BAT";
  for (unsigned width : {0u, 200u}) {
    sim::world().console_width = width;
    sim::world().executable_path = folder + "\\kivstop.exe";
    sim::world().files[script] = kCoreLine + kMediaLine;
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0);

    const std::string row = "width " + std::to_string(width);
    EXPECT_EQ(sim::world().files.at(script), kCoreLine) << row;
    const std::string media_gone =
        "The earlier restart script's line \"net start KivMedia\" is gone: the script was deleted "
        "and this run did not write that line again. Run it by hand if it is still needed.";
    if (width == 0) {
      EXPECT_EQ(StandardError(), kNoticeBytes + media_gone + "\r\n") << row;
    } else {  // the console and the event record have the path in full
      EXPECT_NE(sim::Screen().find("Restart script: " + script), std::string::npos) << row;
    }
    ASSERT_EQ(sim::world().events.size(), 2u) << row;
    EXPECT_EQ(sim::world().events[0].strings.at(1), folder + "\\kivstop.exe") << row;
    EXPECT_NE(sim::world().events[1].strings.at(0).find("Restart script: " + script),
              std::string::npos)
        << row;
    NextRow(row);
  }
  // Held open, the earlier script is named: 8-bit where standard error is redirected.
  sim::world().executable_path = folder + "\\kivstop.exe";
  sim::world().files[script] = kMediaLine;
  sim::world().file_faults[script].undeletable = true;
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().files.at(script), kMediaLine + kCoreLine);
  EXPECT_EQ(StandardError(), kNoticeBytes +
                                 "The earlier restart script \"C:\\Gateway ?\\kivstop.BAT\" could not "
                                 "be deleted: its old lines stay, ahead of any this run adds, and "
                                 "would run first. Check the script before running it.\r\n");
  EXPECT_NE(sim::world().events.at(1).strings.at(1).find("The earlier restart script \"" + script +
                                                         "\" could not be deleted"),
            std::string::npos);
}

TEST_F(ShutdownSequenceTest, WhereAKeptScriptsLastByteCannotBeReadWhatWasReadOfItTellsHowItEnds) {
  struct Row {
    const char* what;
    std::string old_content;
    std::string script_after;
  };
  // 1024 bytes, the part read, ending a line; then a line the run never read.
  const std::string read_part = "REM " + std::string(1018, 'x') + "\r\n";
  const Row rows[] = {
      {"read to its end, which ends mid-line", "REM edited by hand",
       "REM edited by hand\r\n" + kCoreLine},
      {"read to its end, which ends a line", "REM kept\r\n", "REM kept\r\n" + kCoreLine},
      {"longer than the part read, which ends a line", read_part + "REM tail",
       read_part + "REM tail\r\n" + kCoreLine},
  };
  for (const Row& row : rows) {
    sim::world().files[kScript] = row.old_content;
    sim::world().file_faults[kScript].undeletable = true;
    sim::world().file_faults[kScript].failing_read = 3;  // after the two of the earlier script
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << row.what;

    EXPECT_EQ(Script(), row.script_after) << row.what;
    EXPECT_EQ(StandardError(), kNoticeBytes + kOldScriptKept) << row.what;
    NextRow(row.what);
  }
}

struct PathCase {
  std::string executable;  // empty: the executable's path cannot be read
  std::string script;      // empty: no usable script path
};

TEST_F(ShutdownSequenceTest, TheScriptPathIsTheExecutablePathWithItsLastFourCharactersReplaced) {
  const std::string folder = "C:\\" + std::string(246, 'd') + "\\";  // 250 characters
  // The limit counts UTF-16 units: a character beyond U+FFFF takes two.
  const std::string clef = "\xF0\x9D\x84\x9E";                                   // U+1D11E
  const std::string wide_folder = "C:\\" + std::string(244, 'd') + clef + "\\";  // 250 units
  const PathCase cases[] = {
      {"C:\\Gateway\\stopper.exe", "C:\\Gateway\\stopper.BAT"},
      {"C:\\Program Files\\Kiv\\KIVSTOP.EXE", "C:\\Program Files\\Kiv\\KIVSTOP.BAT"},
      {"C:\\tools\\stopper", "C:\\tools\\sto.BAT"},
      {"C:\\tools\\a.ex", "C:\\tools\\.BAT"},
      {"C:\\tools\\abc", ""},  // cutting four would reach into the folder's name
      {"C:abc", ""},           // a drive's own folder: the colon ends the folder part too
      {"abc", ""},
      {"", ""},
      {folder + "stopp.exe", folder + "stopp.BAT"},  // 259 characters, the longest that fits
      {folder + "stoppe.exe", ""},                   // 260: cut short by the buffer
      {"C:\\Gateway \xD0\x96\\kivstop.exe", "C:\\Gateway \xD0\x96\\kivstop.BAT"},
      {wide_folder + "stopp.exe", wide_folder + "stopp.BAT"},
      {wide_folder + "stoppe.exe", ""},
  };
  for (const PathCase& c : cases) {
    sim::world().executable_path = c.executable;
    sim::world().executable_path_fails = c.executable.empty();

    platform::WideChar path[platform::kMaxPath];
    const bool usable = DeriveRestartScriptPath(path);

    EXPECT_EQ(usable, !c.script.empty()) << c.executable;
    if (usable) {
      EXPECT_EQ(sim::Utf8(path), c.script) << c.executable;
    }
    NextRow(c.executable);
  }
}

TEST_F(ShutdownSequenceTest, WithoutAUsableScriptPathNothingIsDeletedAndTheLostLineIsNamed) {
  sim::world().executable_path = "C:\\x\\ab";
  sim::world().files["C:\\.BAT"] = "unrelated";
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::CountCalls("DeleteFile"), 0);
  EXPECT_EQ(sim::CountCalls("CreateFileW "), 0);
  EXPECT_EQ(sim::CountCalls("CreateFileW(read)"), 0);
  EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped);
  EXPECT_EQ(StandardError(),
            kNoticeBytes + "Could not write \"net start KivCore\": no restart script path\r\n");
}

struct WriteFaultCase {
  const char* what;
  sim::FileFaults faults;
  std::string script_after;
};

TEST_F(ShutdownSequenceTest, ALineThatCannotBeWrittenIsNamedOnStandardErrorAndTheRunGoesOn) {
  sim::FileFaults open_fails, seek_fails, write_fails, short_write;
  open_fails.open_fails = true;
  seek_fails.seek_fails = true;
  write_fails.write_fails = true;
  short_write.short_by = 3;
  const WriteFaultCase cases[] = {
      {"open fails", open_fails, "old\r\n"},
      {"seek fails", seek_fails, "old\r\n"},  // nothing written over the old content
      {"write fails", write_fails, "old\r\n"},
      // A line left short is not recorded, and the next one still starts a line of its own.
      {"short write", short_write, "old\r\nnet start KivCor\r\nnet start KivMedi"},
  };
  for (const WriteFaultCase& c : cases) {
    sim::world().files[kScript] = "old\r\n";
    sim::world().file_faults[kScript] = c.faults;
    sim::world().file_faults[kScript].undeletable = true;
    sim::Install("KivCore", platform::kServiceRunning);
    sim::Install("KivMedia", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

    EXPECT_EQ(sim::world().services["KivMedia"].state, platform::kServiceStopped) << c.what;
    EXPECT_EQ(Script(), c.script_after) << c.what;
    EXPECT_EQ(StandardError(), kNoticeBytes + kOldScriptKept +
                                   "Could not write \"net start KivCore\" to \"" + kScript + "\"\r\n" +
                                   "Could not write \"net start KivMedia\" to \"" + kScript + "\"\r\n")
        << c.what;
    NextRow(c.what);
  }
}

}  // namespace

namespace {

TEST_F(ShutdownSequenceTest, AFaultInOneCallCostsOnlyItsOwnLineAndEveryLineStartsALine) {
  struct Row {
    const char* what;
    sim::FileFaults faults;
    std::string script_after;
    std::string named;  // after the kept script's line
    std::string kept = "old\r\n";
  };
  const std::string core_lost = "Could not write \"net start KivCore\" to \"" + kScript + "\"\r\n";
  sim::FileFaults first_short, first_fails, look_fails, look_fails_after_short;
  first_short.short_by = 3;
  first_short.short_write = 1;
  first_fails.failing_write = 1;
  // The earlier script's reads are the first two; each line's look at the file's last byte
  // follows.
  look_fails.failing_read = 4;  // the second line's look: the run knows the first was whole
  look_fails_after_short.short_by = 3;
  look_fails_after_short.short_write = 1;
  look_fails_after_short.failing_read = 4;  // the run knows the first was left short
  // After a script that ends mid-line, the first write stores the CR LF it put first and none of
  // its line: the file ends a line again, and the run knows it.
  sim::FileFaults look_fails_after_line_end = look_fails_after_short;
  look_fails_after_line_end.short_by = 19;  // "net start KivCore\r\n"
  const Row rows[] = {
      {"only the first write short", first_short,
       "old\r\nnet start KivCor\r\nnet start KivMedia\r\n", core_lost},
      {"only the first write fails", first_fails, "old\r\nnet start KivMedia\r\n", core_lost},
      {"the last byte cannot be read after a whole line", look_fails,
       "old\r\nnet start KivCore\r\nnet start KivMedia\r\n", ""},
      {"the last byte cannot be read after a line left short", look_fails_after_short,
       "old\r\nnet start KivCor\r\nnet start KivMedia\r\n", core_lost},
      {"the last byte cannot be read after a short write that stored only a line end",
       look_fails_after_line_end, "old\r\nnet start KivMedia\r\n", core_lost, "old"},
  };
  for (const Row& row : rows) {
    sim::world().files[kScript] = row.kept;
    sim::world().file_faults[kScript] = row.faults;
    sim::world().file_faults[kScript].undeletable = true;
    sim::Install("KivCore", platform::kServiceRunning);
    sim::Install("KivMedia", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0) << row.what;

    EXPECT_EQ(Script(), row.script_after) << row.what;
    EXPECT_EQ(StandardError(), kNoticeBytes + kOldScriptKept + row.named) << row.what;
    NextRow(row.what);
  }
}

}  // namespace

// Before anything else, library loading is kept to the system folder; where the call is missing,
// the run goes on as ever.
TEST_F(ShutdownSequenceTest, LibrariesAreSearchedInTheSystemFolderOnlyFromTheRunsFirstCall) {
  for (const bool missing : {false, true}) {
    sim::world().dll_directories_missing = missing;
    sim::Install("KivCore", platform::kServiceRunning);

    EXPECT_EQ(RunShutdownSequence(), 0);

    const std::vector<std::string>& calls = sim::world().calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front() == "SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)", !missing);
    EXPECT_EQ(sim::CountCalls("SetDefaultDllDirectories"), missing ? 0 : 1);
    EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped);
    EXPECT_EQ(StandardError(), kNoticeBytes);
    NextRow(missing ? "missing" : "present");
  }
}
