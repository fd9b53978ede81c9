// What still stands in the upgrade's way, through whole runs on the simulated platform: the
// gateway's program files held by other programs, pending file operations on them, Windows
// Installer's mutex, and gateway services marked for deletion.
#include "upgrade_check/upgrade_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kNoticeBytes = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kFolder = "C:\\Program Files\\Kiv";  // KivCore's program's folder
const std::string kCore = kFolder + "\\KivCore.exe";
const std::string kHook = kFolder + "\\shell\\KivHook.DLL";
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::string InUseUnnamed(const std::string& path) {
  return "The gateway file " + path +
         " is in use by a program Windows does not name: the installer would stop that program, "
         "or replace the file only at the next restart (3010), or fail (1603). Find it in "
         "Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", searching for the "
         "file's name, and close it before the upgrade.";
}
std::string InUseNamed(const std::string& path) {
  return "The gateway file " + path +
         " is in use by another program, named below: the installer would stop that program, or "
         "replace the file only at the next restart (3010), or fail (1603). Close it before the "
         "upgrade.";
}

class UpgradeCheckTest : public SimulatedWorldTest {
 protected:
  // KivCore runs from its folder and stops; the folder holds the files given (contents unused).
  static void Gateway(const std::vector<std::string>& files) {
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 1000;
    for (const std::string& file : files) sim::world().files[file] = "MZ";
  }
  static void Hold(const std::string& path, unsigned long process_id, unsigned share,
                   bool image = false) {
    sim::FileUse use;
    use.process_id = process_id;
    use.share = share;
    use.image = image;
    sim::world().files[path] = "MZ";
    sim::world().file_uses[path].push_back(use);
  }
  // The lines standard error had after the notice.
  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::string& text = sim::world().standard_error;
    std::size_t at = kNoticeBytes.size();
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      lines.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return lines;
  }
  // A REG_MULTI_SZ value as another program wrote it: strings, each ended by a zero, as given.
  static void Pending(const std::string& name, const std::string& data) {
    sim::world().registry[kSessionManager][name] = sim::RegistryValue{7, data, true};
  }
};

// Which files are named, and as whose, for each answer Restart Manager can give.
TEST_F(UpgradeCheckTest, FilesThatCannotBeWrittenAreNamedWithTheirHoldersWhereWindowsNamesThem) {
  struct Case {
    const char* what;
    sim::RestartManager answer;
    std::vector<std::string> lines;
  };
  const std::string agent_line =
      "Process 7001 (C:\\Tools\\agent.exe) holds gateway files open. The installer would stop "
      "it, or replace the files only at the next restart: close it before the upgrade.";
  const std::string explorer_line =
      "Process 7002 (C:\\Windows\\explorer.exe) in session 2 holds gateway files open: it is "
      "Explorer, the desktop shell (a shell extension, or a folder window). Sign out of that "
      "session, or restart Explorer, before the upgrade.";
  const Case cases[] = {
      {"holders named", sim::RestartManager::kNamesHolders,
       {InUseNamed(kCore), InUseNamed(kHook), agent_line, explorer_line}},
      {"no one named (Wine's)", sim::RestartManager::kNamesNoOne,
       {InUseUnnamed(kCore), InUseUnnamed(kHook)}},
      {"Restart Manager fails", sim::RestartManager::kFails,
       {InUseUnnamed(kCore), InUseUnnamed(kHook)}},
      {"no rstrtmgr.dll", sim::RestartManager::kMissing,
       {InUseUnnamed(kCore), InUseUnnamed(kHook)}},
  };
  for (const Case& c : cases) {
    sim::world().restart_manager = c.answer;
    Gateway({kFolder + "\\readme.txt", kFolder + "\\Tools\\Viewer.exe", kFolder + "\\locked.cpl"});
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    const unsigned long explorer = sim::AddProcess("C:\\Windows\\explorer.exe", 7002);
    sim::ProcessById(explorer).session = 2;
    sim::ProcessById(explorer).restart_type = platform::kRestartAppExplorer;
    Hold(kCore, agent, 1);                           // read sharing only: in use
    Hold(kHook, explorer, 1, true);                  // a shell extension: mapped
    Hold(kFolder + "\\Tools\\Viewer.exe", agent, 7);  // every sharing allowed: free
    Hold(kFolder + "\\readme.txt", agent, 0);         // not a program file
    sim::world().file_faults[kFolder + "\\locked.cpl"].open_fails = true;  // read-only: not in use

    RunShutdownSequence();

    EXPECT_EQ(Lines(), c.lines) << c.what;
    EXPECT_EQ(sim::CountCalls("CreateFileW(probe) "), 4) << c.what;
    EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + kFolder + "\\readme.txt"), 0) << c.what;
    // Nothing was written to any gateway file, and the run ended with the warning.
    EXPECT_EQ(sim::world().files.at(kCore), "MZ") << c.what;
    EXPECT_EQ(sim::world().events.back().id, 1002u) << c.what;
    NextRow(c.what);
  }
}

// A file held only by processes the run named already is not named again. Where Restart Manager
// names no one, only a file that is such a process's program can be told to be its; a library it
// has loaded, even one whose path is as long as the program's, is named as held by a program
// Windows does not name.
TEST_F(UpgradeCheckTest, WhatTheRunNamedAlreadyIsNotNamedAgain) {
  for (const sim::RestartManager answer :
       {sim::RestartManager::kNamesHolders, sim::RestartManager::kNamesNoOne}) {
    const bool no_one = answer == sim::RestartManager::kNamesNoOne;
    const std::string row = no_one ? "no one named" : "holders named";
    sim::world().restart_manager = answer;
    Gateway({kCore});
    // The service's process lives on after it stops: it is named, and its program is its own.
    sim::ServiceProcess("KivCore").lingers_ms = -1;
    const unsigned long lingering = sim::ServiceProcess("KivCore").id;
    Hold(kFolder + "\\KivCore.dll", lingering, 7, true);

    RunShutdownSequence();

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), no_one ? 2u : 1u) << row << ": " << sim::world().standard_error;
    EXPECT_EQ(lines[0].rfind("Process " + std::to_string(lingering), 0), 0u) << row;
    EXPECT_NE(lines[0].find("still running: it ran service KivCore"), std::string::npos) << row;
    if (no_one) {
      EXPECT_EQ(lines[1], InUseUnnamed(kFolder + "\\KivCore.dll")) << row;
    }
    NextRow(row);
  }
}

// Restart Manager names, beside an agent, a process the run named (a stopped service's, lingering)
// and one it passed over as named with its service (a paused service's, which the run could not
// open): the agent alone is named as a holder.
TEST_F(UpgradeCheckTest, OnlyTheHoldersTheRunHasNotNamedAreNamed) {
  Gateway({kCore});
  sim::ServiceProcess("KivCore").lingers_ms = -1;
  const unsigned long lingering = sim::ServiceProcess("KivCore").id;
  sim::Install("KivMedia", sim::kPaused);
  sim::Process& media = sim::ServiceProcess("KivMedia");
  media.open_error = 5;  // elevated above the run
  const unsigned long paused = media.id;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  Hold(kFolder + "\\KivCore.dll", lingering, 7, true);
  Hold(kFolder + "\\KivMedia.dll", paused, 7, true);
  Hold(kFolder + "\\KivCommon.dll", agent, 1);

  RunShutdownSequence();

  std::vector<std::string> holders;
  for (const std::string& line : Lines()) {
    if (line.find("holds gateway files open") != std::string::npos) holders.push_back(line);
  }
  EXPECT_EQ(holders, std::vector<std::string>{
                         "Process 7001 (C:\\Tools\\agent.exe) holds gateway files open. The "
                         "installer would stop it, or replace the files only at the next restart: "
                         "close it before the upgrade."})
      << sim::world().standard_error;
  EXPECT_NE(sim::world().standard_error.find(InUseNamed(kFolder + "\\KivMedia.dll")),
            std::string::npos)
      << sim::world().standard_error;
}

// Restart Manager is asked about the first files in use only: where it names only a process the
// run named already, the files beyond them are still counted, as they may be anyone's.
TEST_F(UpgradeCheckTest, FilesBeyondThoseRestartManagerWasAskedAboutAreCountedNotDropped) {
  Gateway({kCore});
  sim::ServiceProcess("KivCore").lingers_ms = -1;
  const unsigned long lingering = sim::ServiceProcess("KivCore").id;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  const std::size_t kept = upgrade_check::kInUseKept;
  // KivCore.exe, and the libraries after it in the listing's order: all but the last two are
  // the lingering process's.
  for (std::size_t i = 0; i < kept + 1; ++i) {
    Hold(kFolder + "\\lib" + std::to_string(1000 + i) + ".dll", i + 1 < kept ? lingering : agent, 0,
         true);
  }
  Hold(kCore, lingering, 1, true);

  RunShutdownSequence();

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << sim::world().standard_error;
  EXPECT_NE(lines[0].find("still running: it ran service KivCore"), std::string::npos);
  EXPECT_EQ(lines[1],
            "2 more gateway files, beyond those kivstop names, are in use by other programs. "
            "Close them before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
            "way\").");
  EXPECT_EQ(sim::CountCalls("RmRegisterResources " + std::to_string(kept)), 1);
}

// The folders walked: KivCore's, and those of the programs behind the gateway's windows, each
// once, whether met twice or within another; never the Windows folder or one below it.
TEST_F(UpgradeCheckTest, EachGatewayFolderIsWalkedOnceAndNoneUnderTheWindowsFolder) {
  Gateway({kCore});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  const struct {
    const char* title;
    std::string program;
  } windows[] = {
      {"Kiv Picoport", kFolder + "\\Picoport.exe"},              // KivCore's folder again
      {"Kiv Minidot", kFolder + "\\Tools\\Minidot.exe"},         // within KivCore's folder
      {"Kiv Messaging Suite - Notes", "C:\\Windows\\System32\\notepad.exe"},     // the system's
      {"Kiv Messaging Suite - Viewer", "C:\\WindowsApps\\Kiv\\Viewer.exe"},      // beside it, not under it
  };
  for (const auto& w : windows) {
    sim::ProcessOf(sim::AddWindow(w.title, sim::WindowBehaviour::kClosesOnClose)).program =
        w.program;
    Hold(w.program, agent, 1);
  }
  Hold("C:\\Windows\\System32\\kernel32.dll", agent, 1);

  RunShutdownSequence();

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         InUseUnnamed(kFolder + "\\Picoport.exe"),
                         InUseUnnamed(kFolder + "\\Tools\\Minidot.exe"),
                         InUseUnnamed("C:\\WindowsApps\\Kiv\\Viewer.exe")}));
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + kFolder + "\\Tools\\Minidot.exe"), 1);
  EXPECT_EQ(sim::CountCalls("FindFirstFileW C:\\Windows\\"), 0);
}

// A gateway program at a drive's or a share's root is the gateway's, but the rest of the root is
// not: the program alone is probed, looked for among the running processes and matched with the
// pending operations; no neighbour of it is opened, named as running, or named as pending.
TEST_F(UpgradeCheckTest, AProgramAtARootIsTheGatewaysAloneAndItsNeighboursAreNot) {
  using namespace std::string_literals;
  struct Row {
    const char* what;
    std::string program;  // the gateway's program at a root
    bool window;          // behind a gateway window; else KivCore's own
    std::string neighbour;
  };
  const Row rows[] = {
      {"a service's program at a drive's root", "C:\\KivCore.exe", false, "C:\\setup.exe"},
      {"a service's program at a share's root", "\\\\files\\kiv\\KivCore.exe", false,
       "\\\\files\\kiv\\setup.exe"},
      {"a window's program at a drive's root", "C:\\Picoport.exe", true, "C:\\setup.exe"},
  };
  for (const Row& row : rows) {
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    Gateway({kCore});
    if (row.window) {
      sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose)).program =
          row.program;
    } else {
      sim::world().services["KivCore"].command_line = "\"" + row.program + "\"";
    }
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    Hold(row.program, agent, 1);
    Hold(row.neighbour, agent, 1);
    sim::AddProcess(row.neighbour);  // a program of its own, from the same root
    const std::string root = row.program.substr(0, row.program.rfind('\\'));
    // Deletes of both, the paths as they stand (without \??\, which the long form lacks too).
    Pending("PendingFileRenameOperations", row.program + "\0\0"s + row.neighbour + "\0\0\0"s);

    RunShutdownSequence();

    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           InUseUnnamed(row.program),
                           "The next restart will delete " + row.program +
                               " (a file operation left pending for it): a file the upgrade "
                               "installs there would be deleted too. Restart the server before "
                               "the upgrade."}))
        << row.what;
    EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + row.program), 1) << row.what;
    EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + row.neighbour), 0) << row.what;
    EXPECT_EQ(sim::CountCalls("FindFirstFileW " + root + "\\*"), 0) << row.what;
    NextRow(row.what);
  }
}

// A root in each form a program's path may take: a drive's in the long, the object manager's and
// the device forms, or with its backslash doubled; a share's in the long form, letter case aside.
// A folder one level below each is walked as any other.
TEST_F(UpgradeCheckTest, EachFormOfARootIsOneAndAFolderBelowItIsNot) {
  struct Row {
    std::string program;  // KivCore's
    std::string walked;   // the folder walked; empty: none, the program alone probed
  };
  const Row rows[] = {
      {"\\\\?\\C:\\KivCore.exe", ""},
      {"\\??\\C:\\KivCore.exe", ""},
      {"\\\\.\\C:\\KivCore.exe", ""},
      {"C:\\\\KivCore.exe", ""},
      {"\\\\?\\UNC\\files\\kiv\\KivCore.exe", ""},
      {"\\\\?\\unc\\files\\kiv\\KivCore.exe", ""},
      {"\\\\?\\C:\\Kiv\\KivCore.exe", "\\\\?\\C:\\Kiv"},
      {"\\??\\C:\\Kiv\\KivCore.exe", "\\??\\C:\\Kiv"},
      {"\\\\?\\UNC\\files\\kiv\\bin\\KivCore.exe", "\\\\?\\UNC\\files\\kiv\\bin"},
      {"\\\\files\\kiv\\bin\\KivCore.exe", "\\\\files\\kiv\\bin"},
  };
  for (const Row& row : rows) {
    Gateway({});
    sim::world().services["KivCore"].command_line = "\"" + row.program + "\"";

    RunShutdownSequence();

    if (row.walked.empty()) {
      EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 0) << row.program;
      EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + row.program), 1) << row.program;
    } else {
      // That folder alone, once.
      EXPECT_EQ(sim::CountCalls("FindFirstFileW " + row.walked + "\\*"), 1) << row.program;
      EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 1) << row.program;
    }
    NextRow(row.program.c_str());
  }
}

// The walk has reached its bound exactly: a program at a root met after it is not probed, and the
// bound is named.
TEST_F(UpgradeCheckTest, AProgramAtARootMetAtTheFileBoundIsNotProbed) {
  Gateway({});
  for (std::size_t i = 0; i < operator_lines::kProbeFiles; ++i) {
    sim::world().files[kFolder + "\\bin\\m" + std::to_string(100000 + i) + ".dll"] = "MZ";
  }
  sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose)).program =
      "C:\\Picoport.exe";
  sim::world().files["C:\\Picoport.exe"] = "MZ";

  RunShutdownSequence();

  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "The gateway's folders hold more than 4096 program files: only the first "
                         "4096 were looked at for use by other programs. Check them by hand "
                         "before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
                         "way\")."});
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) C:\\Picoport.exe"), 0);
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) "), 4096);
}

// Another process of a gateway program at a root is the gateway's, and is named; a program beside
// it is not.
TEST_F(UpgradeCheckTest, AnotherProcessOfAProgramAtARootIsNamedAndItsNeighboursAreNot) {
  Gateway({});
  sim::world().services["KivCore"].command_line = "\"C:\\KivCore.exe\"";
  const unsigned long second = sim::AddProcess("C:\\KivCore.exe", 7001);
  sim::AddProcess("C:\\setup.exe", 7002);

  RunShutdownSequence();

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << sim::world().standard_error;
  EXPECT_EQ(lines[0].rfind("Process " + std::to_string(second) + " (C:\\KivCore.exe) is running", 0),
            0u)
      << lines[0];
}

// A holder Restart Manager lists by an id the run named is the process the run named only where
// it started when that one did; where the run could not read that start, only where it started no
// later than the run saw the id taken (it held the id then).
TEST_F(UpgradeCheckTest, AHolderIsTheProcessTheRunNamedOnlyWhereItStartedWhenThatOneDid) {
  struct Row {
    const char* what;
    ProcessStart named;    // as the run read it, or when it saw the id
    std::uint64_t listed;  // the holder's start, as Restart Manager gives it
    bool same;
  };
  const Row rows[] = {
      {"the same start", {500, true}, 500, true},
      {"the id gone to a later process", {500, true}, 2000, false},
      {"the id gone to a process that started before the named one", {1500, true}, 900, false},
      {"start unread, the holder older than the moment the id was seen", {1000, false}, 900, true},
      {"start unread, the holder started within that tick", {1000, false}, 1000, true},
      {"start unread, the holder younger than that", {1000, false}, 1001, false},
  };
  for (const Row& row : rows) {
    static ProcessWatch run;  // large
    run = ProcessWatch{};
    run.accounted[0] = 4242;
    run.accounted_started[0] = row.named;
    run.accounted_count = 1;
    EXPECT_EQ(AccountedFor(run, 4242, row.listed), row.same) << row.what;
    EXPECT_FALSE(AccountedFor(run, 4243, row.listed)) << row.what;
  }
}

// A process of a gateway window the run could not open, and so named without its start, ended; an
// agent started later with its id and holds a gateway file: the agent is named, and the file.
TEST_F(UpgradeCheckTest, AnIdTheRunNamedThatWentToAnotherProgramDoesNotHideItsFiles) {
  Gateway({kCore});
  const std::size_t window = sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
  sim::Process& picoport = sim::ProcessOf(window);
  picoport.program = kFolder + "\\Picoport.exe";
  picoport.open_error = 5;  // elevated above the run
  picoport.exits_at_ms = 300;
  const unsigned long id = picoport.id;
  sim::StartProcessLater("C:\\Tools\\agent.exe", id, 600);
  sim::world().file_uses[kCore].push_back(sim::FileUse{id, false, 1});

  RunShutdownSequence();

  ASSERT_EQ(sim::ProcessById(id).program, "C:\\Tools\\agent.exe");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << sim::world().standard_error;
  EXPECT_EQ(lines[0].rfind("Process " + std::to_string(id) + " of window \"Kiv Picoport\" could not "
                           "be watched", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], InUseNamed(kCore));
  EXPECT_EQ(lines[2], "Process " + std::to_string(id) +
                          " (C:\\Tools\\agent.exe) holds gateway files open. The installer would "
                          "stop it, or replace the files only at the next restart: close it "
                          "before the upgrade.");
}

// Where Windows names no one, a file that is the program of a process of an id the run named is
// left out only where that process is the one the run named: here the window's process, which the
// run could not open, ended, and a gateway program that started later took its id.
TEST_F(UpgradeCheckTest, AProgramThatTookAnIdTheRunNamedIsNotTakenForTheNamedOnes) {
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  Gateway({});
  const std::size_t window = sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
  sim::Process& picoport = sim::ProcessOf(window);
  picoport.program = kFolder + "\\Picoport.exe";
  picoport.open_error = 5;  // elevated above the run
  picoport.exits_at_ms = 300;
  const unsigned long id = picoport.id;
  const std::string tray = kFolder + "\\KivTray.exe";
  sim::world().files[tray] = "MZ";
  sim::StartProcessLater(tray, id, 600);

  RunShutdownSequence();

  ASSERT_EQ(sim::ProcessById(id).program, tray);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << sim::world().standard_error;
  EXPECT_EQ(lines[0].rfind("Process " + std::to_string(id) + " of window \"Kiv Picoport\" could not "
                           "be watched", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], InUseUnnamed(tray));
}

// A paused service's process, passed over as named with its service, could not be opened and
// ended; an agent that started later with its id and holds a gateway file is named, and the file.
TEST_F(UpgradeCheckTest, AnIdTheRunPassedOverThatWentToAnotherProgramDoesNotHideItsFiles) {
  Gateway({kCore});
  sim::world().services["KivCore"].state = sim::kPaused;
  sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 1000;  // the run takes time
  sim::Process& core = sim::ServiceProcess("KivCore");
  core.open_error = 5;  // elevated above the run
  core.exits_at_ms = 300;
  const unsigned long id = core.id;
  sim::StartProcessLater("C:\\Tools\\agent.exe", id, 600);
  sim::world().file_uses[kCore].push_back(sim::FileUse{id, false, 1});

  RunShutdownSequence();

  ASSERT_EQ(sim::ProcessById(id).program, "C:\\Tools\\agent.exe");
  const std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u) << sim::world().standard_error;
  EXPECT_EQ(lines[lines.size() - 2], InUseNamed(kCore)) << sim::world().standard_error;
  EXPECT_EQ(lines.back(), "Process " + std::to_string(id) +
                              " (C:\\Tools\\agent.exe) holds gateway files open. The installer "
                              "would stop it, or replace the files only at the next restart: "
                              "close it before the upgrade.");
}

// A process Restart Manager lists more than once, once for each service it runs, is named once:
// as the Event Log's host where that is one of them, else with its services.
TEST_F(UpgradeCheckTest, AProcessListedOnceForEachServiceItRunsIsNamedOnce) {
  struct Row {
    const char* what;
    std::vector<std::string> services;
    std::string end;  // of its line
  };
  const std::string host = "Process 7001 (C:\\Windows\\System32\\svchost.exe) holds gateway files open";
  const Row rows[] = {
      {"the Event Log among others", {"Dnscache", "CryptSvc", "EventLog"},
       ": it hosts the Event Log service, which reads the gateway's event message files for Event "
       "Viewer. Close Event Viewer (and whatever else reads the event log), then run kivstop again "
       "before the upgrade; do not end that process, which hosts other services."},
      {"several services", {"Dnscache", "CryptSvc", "Winmgmt", "Schedule", "BITS"},
       ": it hosts services Dnscache, CryptSvc, Winmgmt, Schedule and 1 more, any of which may "
       "hold them. The installer would stop them, or replace the files only at the next restart: "
       "stop those services before the upgrade (from the Services console, services.msc)."},
      {"one service listed twice", {"Winmgmt", "Winmgmt"},
       ": it runs service Winmgmt. The installer would stop it, or replace the files only at the "
       "next restart: stop that service before the upgrade (sc.exe stop Winmgmt)."},
  };
  for (const Row& row : rows) {
    Gateway({kCore});
    const unsigned long id = sim::AddProcess("C:\\Windows\\System32\\svchost.exe", 7001);
    sim::Process& svchost = sim::ProcessById(id);
    svchost.session = sim::ProcessById(sim::world().own_process_id).session;
    svchost.restart_type = platform::kRestartAppService;
    svchost.restart_service = row.services[0];
    svchost.restart_more_services.assign(row.services.begin() + 1, row.services.end());
    Hold(kCore, id, 1, true);
    Hold(kFolder + "\\KivCommon.dll", id, 1, true);

    RunShutdownSequence();

    EXPECT_EQ(Lines(), (std::vector<std::string>{InUseNamed(kFolder + "\\KivCommon.dll"),
                                                 InUseNamed(kCore), host + row.end}))
        << row.what;
    NextRow(row.what);
  }
}

// Where more hold the files than Restart Manager's listing has room for, it fills in none of
// them: the files are named, and the holders' count.
TEST_F(UpgradeCheckTest, HoldersBeyondTheListingsRoomAreCountedNotTakenForNoOne) {
  struct Row {
    const char* what;
    std::size_t agents;   // processes holding the file
    std::size_t services; // services of the one shared host holding it besides
  };
  const Row rows[] = {
      {"more programs than the room", platform::kRestartHolderCapacity + 1, 0},
      {"a shared host listed once for each of its many services", 0,
       platform::kRestartHolderCapacity + 6},
  };
  for (const Row& row : rows) {
    Gateway({kCore});
    for (std::size_t i = 0; i < row.agents; ++i) Hold(kCore, sim::AddProcess("C:\\Tools\\agent.exe"), 1);
    if (row.services > 0) {
      const unsigned long host = sim::AddProcess("C:\\Windows\\System32\\svchost.exe");
      sim::ProcessById(host).restart_type = platform::kRestartAppService;
      sim::ProcessById(host).restart_service = "Svc0";
      for (std::size_t i = 1; i < row.services; ++i) {
        sim::ProcessById(host).restart_more_services.push_back("Svc" + std::to_string(i));
      }
      Hold(kCore, host, 1, true);
    }
    const std::size_t listed = row.agents + row.services;

    RunShutdownSequence();

    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           InUseNamed(kCore),
                           "Restart Manager lists " + std::to_string(listed) +
                               " programs and services that hold gateway files open, more than "
                               "kivstop names (64). Find them in Resource Monitor (resmon.exe), "
                               "CPU tab, \"Associated Handles\", searching for each file's name, "
                               "and close them before the upgrade."}))
        << row.what;
    EXPECT_EQ(sim::CountCalls("RmGetList"), 1) << row.what;
    EXPECT_EQ(sim::world().events.back().id, 1002u) << row.what;
    NextRow(row.what);
  }
}

// Each process the run names, or leaves alone as one that started it, holds its own program: the
// file is that process's, and is not named again, whether Restart Manager names it or no one.
TEST_F(UpgradeCheckTest, TheProgramOfAProcessTheRunNamedOrLeavesAloneIsNotNamedAgain) {
  struct Row {
    const char* what;
    std::function<unsigned long()> arrange;  // returns the process that holds its program
    std::string program;
  };
  const Row rows[] = {
      {"a program running in the gateway's folder",
       [] { return sim::AddProcess(kFolder + "\\tray.exe"); }, kFolder + "\\tray.exe"},
      {"an updater that ran kivstop through cmd.exe /c",
       [] {
         const unsigned long updater = sim::AddProcess(kFolder + "\\updater.exe");
         sim::ProcessById(updater).started_at_ms = -120000;
         const unsigned long shell = sim::ProcessById(sim::world().own_process_id).parent_id;
         sim::ProcessById(shell).parent_id = updater;
         return updater;
       },
       kFolder + "\\updater.exe"},
      {"kivstop itself, kept in the gateway's folder",
       [] {
         sim::world().executable_path = kFolder + "\\kivstop.exe";
         return sim::world().own_process_id;
       },
       kFolder + "\\kivstop.exe"},
      {"the program of a window left open",
       [] {
         const std::size_t window =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
         sim::ProcessOf(window).program = kFolder + "\\Picoport.exe";
         return sim::ProcessOf(window).id;
       },
       kFolder + "\\Picoport.exe"},
  };
  for (const sim::RestartManager answer :
       {sim::RestartManager::kNamesHolders, sim::RestartManager::kNamesNoOne}) {
    for (const Row& row : rows) {
      const std::string what =
          std::string(row.what) +
          (answer == sim::RestartManager::kNamesNoOne ? ", no one named" : ", holders named");
      sim::world().restart_manager = answer;
      Gateway({kCore});
      Hold(row.program, row.arrange(), 1, true);

      RunShutdownSequence();

      for (const std::string& line : Lines()) {
        EXPECT_EQ(line.find("gateway file"), std::string::npos) << what << ": " << line;
        EXPECT_EQ(line.find("holds gateway files open"), std::string::npos) << what << ": " << line;
      }
      EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + row.program), 1) << what;
      NextRow(what);
    }
  }
}

TEST_F(UpgradeCheckTest, EachBoundIsNamedOnceAndTheFilesBeyondTheNamedAreCounted) {
  // Ten files in use: eight named, two counted.
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  for (int i = 0; i < 10; ++i) Hold(kFolder + "\\lib" + std::to_string(i) + ".dll", agent, 0);
  // A program five levels down is beyond the walk, which names the first folder it does not
  // enter; a junction is not followed.
  sim::world().files[kFolder + "\\a\\b\\c\\d\\e\\deep.exe"] = "MZ";
  sim::world().files[kFolder + "\\x\\b\\c\\d\\e\\deeper.exe"] = "MZ";  // named no more
  sim::world().reparse_points.insert(kFolder + "\\link");
  sim::world().files[kFolder + "\\link\\elsewhere.exe"] = "MZ";

  RunShutdownSequence();

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 10u) << sim::world().standard_error;
  EXPECT_EQ(lines[0],
            "The folder C:\\Program Files\\Kiv\\a\\b\\c\\d\\e lies more than 4 levels below a "
            "gateway folder: its files were not looked at for use by other programs. Check them "
            "by hand before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
            "way\").");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(lines[1 + i], InUseUnnamed(kFolder + "\\lib" + std::to_string(i) + ".dll"));
  }
  EXPECT_EQ(lines[9],
            "2 more gateway files, beyond those kivstop names, are in use by other programs. "
            "Close them before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
            "way\").");
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + kFolder + "\\link"), 0);
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + kFolder + "\\a\\b\\c\\d\\e\\deep.exe"), 0);
}

// A program file is one of the eight extensions, letter case aside; no other file is opened.
TEST_F(UpgradeCheckTest, EveryProgramFileExtensionIsProbedAndNoOtherFile) {
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  const char* const program_files[] = {"a.exe", "b.DLL", "c.Ocx", "d.cpl",
                                       "e.sys", "f.drv", "g.com", "h.SCR"};
  const char* const other_files[] = {"i.txt", "j.exe.bak", "k.dl", "exe", "l.msi"};
  std::vector<std::string> expected;
  for (const char* name : program_files) {
    Hold(kFolder + "\\" + name, agent, 1);
    expected.push_back(InUseUnnamed(kFolder + "\\" + name));
  }
  for (const char* name : other_files) Hold(kFolder + "\\" + name, agent, 1);

  RunShutdownSequence();

  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) "), 8);
}

// At the bound the walk stops, in every folder it is in: a folder met after it is not entered.
TEST_F(UpgradeCheckTest, NoMoreProgramFilesThanTheBoundAreOpened) {
  Gateway({});
  for (std::size_t i = 0; i <= operator_lines::kProbeFiles; ++i) {
    sim::world().files[kFolder + "\\bin\\m" + std::to_string(100000 + i) + ".dll"] = "MZ";
  }
  sim::world().files[kFolder + "\\zz\\a\\b\\c\\d\\e\\late.exe"] = "MZ";

  RunShutdownSequence();

  EXPECT_EQ(sim::CountCalls("FindFirstFileW " + kFolder + "\\zz"), 0);

  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "The gateway's folders hold more than 4096 program files: only the first "
                         "4096 were looked at for use by other programs. Check them by hand "
                         "before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
                         "way\")."});
  EXPECT_EQ(sim::CountCalls("CreateFileW(probe) "), 4096);
}

// Pending operations as the registry holds them, well formed and not: only those on the gateway's
// files are named, each as what the restart will do.
TEST_F(UpgradeCheckTest, PendingFileOperationsOnTheGatewaysFilesAreNamedAndNoOthers) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string first;   // PendingFileRenameOperations; "" none
    std::string second;  // PendingFileRenameOperations2
    std::vector<std::string> lines;
  };
  const std::string deletes_core =
      "The next restart will delete C:\\Program Files\\Kiv\\KivCore.exe (a file operation left "
      "pending for it): a file the upgrade installs there would be deleted too. Restart the "
      "server before the upgrade.";
  const std::string moves_in =
      "The next restart will move C:\\Temp\\new.dll to C:\\Program Files\\Kiv\\KivCommon.dll (a "
      "file operation left pending for it): what the upgrade installs there would be replaced. "
      "Restart the server before the upgrade.";
  // count deletes of gateway libraries, and the lines that name them.
  const auto deletes = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      list += "\\??\\C:\\Program Files\\Kiv\\lib" + std::to_string(i) + ".dll" + "\0\0"s;
    }
    return list + "\0"s;
  };
  const auto deleted = [](int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count && i < 8; ++i) {
      lines.push_back("The next restart will delete C:\\Program Files\\Kiv\\lib" +
                      std::to_string(i) +
                      ".dll (a file operation left pending for it): a file the upgrade installs "
                      "there would be deleted too. Restart the server before the upgrade.");
    }
    if (count > 8) {
      lines.push_back(std::to_string(count - 8) +
                      " more file operations left pending for the next restart, beyond those "
                      "kivstop names, touch the gateway's files. Restart the server before the "
                      "upgrade.");
    }
    return lines;
  };
  const Case cases[] = {
      {"well formed, with unrelated entries",
       "\\??\\C:\\Temp\\x.tmp\0\0\\??\\C:\\Program Files\\Kiv\\KivCore.exe\0\0"
       "\\??\\C:\\Temp\\new.dll\0!\\??\\C:\\Program Files\\Kiv\\KivCommon.dll\0\0"s,
       "", {deletes_core, moves_in}},
      {"in the second value, without \\??\\ and without the final empty string", "",
       "C:\\Temp\\new.dll\0C:\\Program Files\\Kiv\\KivCommon.dll\0"
       "C:\\Program Files\\Kiv\\KivCore.exe\0"s,
       {moves_in, deletes_core}},
      {"an odd count: the last source alone is taken for a delete",
       "\\??\\C:\\Program Files\\Kiv\\KivCore.exe"s, "", {deletes_core}},
      {"a folder whose name begins like the gateway's is not the gateway's",
       "\\??\\C:\\Program Files\\Kiv2\\a.dll\0\0\\??\\C:\\Program Files\\Kiv.old\0\0\0"s, "", {}},
      {"a value of another type is not read as a list", "", "", {}},
      {"the list ends at its first empty string: what follows is not read",
       "\\??\\C:\\Temp\\x.tmp\0\0\0\\??\\C:\\Program Files\\Kiv\\KivCore.exe\0\0"s, "", {}},
      {"eight on the gateway's files: each named, none counted", deletes(8), "", deleted(8)},
      {"ten on the gateway's files: eight named, two counted", deletes(10), "", deleted(10)},
  };
  for (const Case& c : cases) {
    Gateway({kCore});
    if (!c.first.empty()) Pending("PendingFileRenameOperations", c.first);
    if (!c.second.empty()) Pending("PendingFileRenameOperations2", c.second);
    if (c.first.empty() && c.second.empty()) {
      sim::world().registry[kSessionManager]["PendingFileRenameOperations"] =
          sim::RegistryValue{1, "C:\\Program Files\\Kiv\\KivCore.exe", true};
    }

    RunShutdownSequence();

    EXPECT_EQ(Lines(), c.lines) << c.what;
    EXPECT_EQ(sim::world().events.back().id, c.lines.empty() ? 1001u : 1002u) << c.what;
    NextRow(c.what);
  }
}

// A pending operation names a gateway file in whatever form it was written: through a short
// name (of a file that is there, or of the folder a move's target goes to), a drive letter subst
// made stand for a folder, the object manager's "UNC\" for a share, and letters whose case only
// Windows' table folds. A path in a form kivstop does not read is not named, and the record says so.
TEST_F(UpgradeCheckTest, APendingOperationIsComparedAsWindowsComparesPaths) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string program;  // KivCore's program
    std::string pending;  // PendingFileRenameOperations
    std::vector<std::string> lines;
    std::string record;  // a part of the run's record; "" none looked for
    std::function<void()> world = [] {};
  };
  const std::string deletes =
      " (a file operation left pending for it): a file the upgrade installs there would be "
      "deleted too. Restart the server before the upgrade.";
  const std::string replaces =
      " (a file operation left pending for it): what the upgrade installs there would be "
      "replaced. Restart the server before the upgrade.";
  const auto short_names = [] {
    sim::world().short_names["C:\\Program Files"] = "PROGRA~1";
    sim::world().short_names["C:\\Program Files (x86)"] = "PROGRA~2";
    sim::world().short_names["C:\\Program Files\\Kiv\\old library.dll"] = "OLDLIB~1.DLL";
    sim::world().files["C:\\Program Files\\Kiv\\old library.dll"] = "MZ";
    sim::world().files["C:\\Program Files (x86)\\Kiv\\KivCore.exe"] = "MZ";
  };
  const std::string uncompared =
      ", 1 whose paths could not be compared with the gateway's folders (not named, and possibly "
      "on the gateway's files: check them by hand), the first ";
  const Case cases[] = {
      {"a short name of a file that is there", kCore,
       "\\??\\C:\\PROGRA~1\\Kiv\\OLDLIB~1.DLL\0\0\0"s,
       {"The next restart will delete C:\\PROGRA~1\\Kiv\\OLDLIB~1.DLL" + deletes}, "", short_names},
      {"a move's target, not there yet, through a short name", kCore,
       "\\??\\C:\\Temp\\new.dll\0!\\??\\C:\\progra~1\\KIV\\new.dll\0\0"s,
       {"The next restart will move C:\\Temp\\new.dll to C:\\progra~1\\KIV\\new.dll" + replaces},
       "", short_names},
      {"another folder's short name is not the gateway's", kCore,
       "\\??\\C:\\PROGRA~2\\Kiv\\KivCore.exe\0\0\0"s, {}, "", short_names},
      {"a drive letter subst made stand for the gateway's folder's parent", kCore,
       "\\??\\S:\\Kiv\\KivCore.exe\0\0\0"s,
       {"The next restart will delete S:\\Kiv\\KivCore.exe" + deletes}, "",
       [] { sim::world().drive_targets['S'] = "\\??\\C:\\Program Files"; }},
      {"a drive letter of a volume is itself", kCore, "\\??\\D:\\Kiv\\KivCore.exe\0\0\0"s, {}, ""},
      // A mapped drive's long form would be asked of another machine: compared as it stands.
      {"a mapped drive's path is compared as it stands", kCore,
       "\\??\\Z:\\Kiv\\KivCore.exe\0\0\0"s, {}, "",
       [] {
         sim::world().drive_targets['Z'] =
             "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share";
       }},
      {"the object manager's UNC for the share the gateway runs from",
       "\\\\server\\share\\Kiv\\KivCore.exe", "\\??\\UNC\\server\\share\\Kiv\\KivCore.exe\0\0\0"s,
       {"The next restart will delete UNC\\server\\share\\Kiv\\KivCore.exe" + deletes}, ""},
      {"letters whose case only Windows' table folds", "C:\\Programmes\\Kiv \xc3\x89t\xc3\xa9\\KivCore.exe",
       "\\??\\C:\\PROGRAMMES\\KIV \xc3\x89T\xc3\x89\\KivCore.exe\0\0\0"s,
       // Standard error redirected is in the OEM code page, 437: its E with an acute is 0x90.
       {"The next restart will delete C:\\PROGRAMMES\\KIV \x90T\x90\\KivCore.exe" + deletes},
       ""},
      {"before Windows Vista, ASCII letters' case alone",
       "C:\\Programmes\\Kiv \xc3\x89t\xc3\xa9\\KivCore.exe",
       "\\??\\C:\\PROGRAMMES\\KIV \xc3\x89T\xc3\x89\\KivCore.exe\0\0\0"s, {}, "",
       [] { sim::world().compare_ordinal_missing = true; }},
      {"a volume's name is a form kivstop does not read", kCore,
       "\\??\\Volume{5c1ed0e2-0000-0000-0000-100000000000}\\Kiv\\KivCore.exe\0\0\0"s, {},
       uncompared + "\"Volume{5c1ed0e2-0000-0000-0000-100000000000}\\Kiv\\KivCore.exe\" (a form "
                    "of path kivstop does not read)"},
  };
  for (const Case& c : cases) {
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 1000;
    sim::world().services["KivCore"].command_line = "\"" + c.program + "\"";
    sim::world().files[c.program] = "MZ";
    c.world();
    Pending("PendingFileRenameOperations", c.pending);

    RunShutdownSequence();

    EXPECT_EQ(Lines(), c.lines) << c.what;
    // No share is asked for a long form: that would be a connection to another machine.
    EXPECT_EQ(sim::CountCalls("GetLongPathNameW \\\\"), 0) << c.what;
    EXPECT_EQ(sim::CountCalls("GetLongPathNameW Z:"), 0) << c.what;
    const std::string& record = sim::world().events.back().strings[0];
    EXPECT_EQ(record.find(" could not be compared") != std::string::npos, !c.record.empty())
        << c.what << "\n" << record;
    if (!c.record.empty()) {
      EXPECT_NE(record.find(c.record), std::string::npos) << c.what << "\n" << record;
    }
    NextRow(c.what);
  }
}

// Windows Installer's mutex counts as an installation under way only where the system's own
// accounts made it (or where the system keeps no owners, as Wine's objects carry none); anything
// else of its name is someone else's object. Whether it is held is asked, never taken, but where
// NtQueryMutant is missing: then it is taken without waiting and given back at once.
TEST_F(UpgradeCheckTest, TheInstallersMutexCountsOnlyWhereTheSystemMadeItAndIsLookedAtNotTaken) {
  struct Case {
    const char* what;
    std::function<void(sim::NamedMutex&)> mutex;
    bool query_missing;
    std::string line;  // "" none
    int waits;         // WaitForSingleObject on it
  };
  const std::string held =
      "Another installation is under way (Windows Installer's Global\\_MSIExecute is held): the "
      "upgrade would stop with 1618. Wait for it to end, or have the upgrade retry on 1618.";
  const std::string others =
      ": it is no sign of another installation, but while it is there the upgrade's installer "
      "may stop with 1618 or fail. Find the program that holds it open in Resource Monitor "
      "(resmon.exe), CPU tab, \"Associated Handles\", searching for _MSIExecute, and end it "
      "before the upgrade.";
  const std::string made_by_user =
      "Windows Installer's Global\\_MSIExecute was made by GATEWAY01\\operator2, not by Windows "
      "Installer (SYSTEM) or an administrator" + others;
  const auto held_by = [](const std::string& owner) {
    return [owner](sim::NamedMutex& m) {
      m.holder = sim::MutexHolder::kOtherRun;
      m.owner = owner;
    };
  };
  const auto open_by = [](const std::string& owner, sim::MutexHolder holder) {
    return [owner, holder](sim::NamedMutex& m) {
      m.holder = holder;
      m.owner = owner;
    };
  };
  const Case cases[] = {
      {"held, made by SYSTEM", held_by(sim::kSystemSid), false, held, 0},
      {"held, made by Administrators", held_by(sim::kAdministratorsSid), false, held, 0},
      {"missing", [](sim::NamedMutex&) {}, false, "", 0},
      {"abandoned", open_by(sim::kSystemSid, sim::MutexHolder::kAbandoned), false, "", 0},
      {"open, not owned", open_by(sim::kSystemSid, sim::MutexHolder::kHeldOpen), false, "", 0},
      {"held, made by a standard user", held_by(sim::kStandardUserSid), false, made_by_user, 0},
      // An administrator's own account is everything that administrator runs unelevated.
      {"held, made by the administrator's own account", held_by(sim::kAdministratorSid), false,
       "Windows Installer's Global\\_MSIExecute was made by GATEWAY01\\Administrator, not by "
       "Windows Installer (SYSTEM) or an administrator" + others,
       0},
      {"open, not owned, made by a standard user",
       open_by(sim::kStandardUserSid, sim::MutexHolder::kHeldOpen), false, made_by_user, 0},
      {"made by an account no one knows", held_by("S-1-5-21-1-2-3-4242"), false,
       "Windows Installer's Global\\_MSIExecute was made by S-1-5-21-1-2-3-4242, not by Windows "
       "Installer (SYSTEM) or an administrator" + others,
       0},
      {"an object of another kind",
       [](sim::NamedMutex& m) {
         m.holder = sim::MutexHolder::kOtherRun;
         m.another_kind = true;
       },
       false,
       "Windows Installer's Global\\_MSIExecute is an object of another kind, not a mutex, which "
       "Windows Installer never makes" + others,
       0},
      // Wine's objects carry no owner: nothing tells whose it is, and it is taken for the
      // installer's.
      {"held, no owner", held_by(""), false, held, 0},
      {"open, no owner", open_by("", sim::MutexHolder::kHeldOpen), false, "", 0},
      {"refused",
       [](sim::NamedMutex& m) {
         m.holder = sim::MutexHolder::kOtherRun;
         m.refuses_this_run = true;
       },
       false,
       "Windows Installer's Global\\_MSIExecute is there, but could not be looked at (error 5 "
       "(Access is denied)): another installation may be under way, and the upgrade would then "
       "stop with 1618. Wait for it to end, or have the upgrade retry on 1618.",
       0},
      // Without NtQueryMutant it is taken for an instant, and given back at once.
      {"no NtQueryMutant, held", held_by(sim::kSystemSid), true, held, 1},
      {"no NtQueryMutant, abandoned", open_by(sim::kSystemSid, sim::MutexHolder::kAbandoned),
       true, "", 1},
      {"no NtQueryMutant, the wait fails",
       [](sim::NamedMutex& m) {
         m.holder = sim::MutexHolder::kOtherRun;
         m.wait_fails = true;
       },
       true,
       "Windows Installer's Global\\_MSIExecute is there, but could not be looked at (waiting on "
       "it failed): another installation may be under way, and the upgrade would then stop with "
       "1618. Wait for it to end, or have the upgrade retry on 1618.",
       1},
      {"no NtQueryMutant, made by a standard user", held_by(sim::kStandardUserSid), true,
       made_by_user, 0},
  };
  for (const Case& c : cases) {
    Gateway({});
    c.mutex(sim::world().mutexes["Global\\_MSIExecute"]);
    sim::world().mutant_query_missing = c.query_missing;

    RunShutdownSequence();

    EXPECT_EQ(Lines(), c.line.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.line})
        << c.what;
    EXPECT_EQ(sim::world().mutexes["Global\\_MSIExecute"].owned, 0) << c.what;
    EXPECT_EQ(sim::CountCalls("WaitForSingleObject Global\\_MSIExecute"), c.waits) << c.what;
    EXPECT_TRUE(sim::world().misuse.empty()) << c.what;
    NextRow(c.what);
  }
}

TEST_F(UpgradeCheckTest, AServiceMarkedForDeletionIsNamedAndSoIsItsRestartLine) {
  Gateway({});
  sim::world().services["KivCore"].marked_for_deletion = true;
  sim::Install("KivMedia", platform::kServiceStopped).marked_for_deletion = true;

  RunShutdownSequence();

  const std::string marked =
      " is marked for deletion (it was deleted while a program still holds it open): the upgrade "
      "cannot install it again (1072) until that program lets it go or the server restarts. "
      "Close the services console and any other program that may hold it, or restart the "
      "server, before the upgrade.";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Service KivCore" + marked +
                             " Its line in the restart script, net start KivCore, will fail "
                             "until then.",
                         "Service KivMedia" + marked}));
  EXPECT_EQ(sim::CountCalls("ChangeServiceConfigW KivCore no change"), 1);
}

// Each service's probe has just asked the service manager for it: one the manager said is not
// installed is not asked again whether it is marked for deletion, and where none is installed the
// manager is not opened for the look at all.
TEST_F(UpgradeCheckTest, OnlyTheServicesTheProbesFoundAreAskedWhetherTheyAreMarkedForDeletion) {
  struct Case {
    const char* what;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"no gateway service installed", {}},
      {"KivMedia alone", {"KivMedia"}},
      {"both", {"KivCore", "KivMedia"}},
  };
  const std::string probes_manager =
      "OpenSCManager access=" + std::to_string(platform::kManagerAllAccess);
  const std::string looks_manager =
      "OpenSCManager access=" + std::to_string(platform::kManagerConnect);
  for (const Case& c : cases) {
    for (const std::string& name : c.installed) sim::Install(name, platform::kServiceStopped);

    RunShutdownSequence();

    EXPECT_EQ(sim::CountCalls(probes_manager), 2) << c.what;
    EXPECT_EQ(sim::CountCalls(looks_manager), c.installed.empty() ? 0 : 1) << c.what;
    for (const std::string name : {"KivCore", "KivMedia"}) {
      const bool installed =
          std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
      EXPECT_EQ(sim::CountCalls("OpenService " + name + " access=" +
                                std::to_string(platform::kServiceChangeConfig)),
                installed ? 1 : 0)
          << c.what << ": " << name;
    }
    EXPECT_EQ(sim::world().standard_error, kNoticeBytes) << c.what;
    NextRow(c.what);
  }
}

// Outside the NT family there is nothing to look at; where nothing stands in the way, the run
// says nothing more than before.
TEST_F(UpgradeCheckTest, NothingIsLookedAtOutsideTheNtFamilyAndAClearRunLeavesTheNoticeAlone) {
  for (const bool nt : {false, true}) {
    const std::string row = nt ? "NT, clear" : "Windows 98";
    if (!nt) sim::world().platform_family = 1;
    Gateway({kCore, kFolder + "\\KivCommon.dll"});
    sim::world().mutexes["Global\\_MSIExecute"].holder =
        nt ? sim::MutexHolder::kNobody : sim::MutexHolder::kOtherRun;
    Pending("PendingFileRenameOperations", std::string("\\??\\C:\\Temp\\x.tmp\0\0\0", 18));
    sim::world().console_width = 100;

    RunShutdownSequence();

    EXPECT_EQ(sim::CountCalls("FindFirstFileW"), nt ? 1 : 0) << row;
    EXPECT_EQ(sim::CountCalls("OpenMutex(look) Global\\_MSIExecute"), nt ? 1 : 0) << row;
    EXPECT_EQ(sim::CountCalls("RegQueryValueW Pending"), nt ? 2 : 0) << row;
    EXPECT_EQ(sim::CountCalls("RmStartSession"), 0) << row;  // nothing was in use
    EXPECT_EQ(sim::world().events.back().id, 1001u) << row;
    EXPECT_EQ(sim::Screen().find("Upgrade"), std::string::npos) << row << "\n" << sim::Screen();
    NextRow(row);
  }
}

TEST_F(UpgradeCheckTest, TheSummarySaysWhatStandsInTheWayAndTheRecordCountsWhatWasLookedAt) {
  Gateway({kFolder + "\\KivCommon.dll"});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  Hold(kCore, sim::AddProcess("C:\\Tools\\agent.exe"), 1);
  sim::world().mutexes["Global\\_MSIExecute"].holder = sim::MutexHolder::kOtherRun;
  Pending("PendingFileRenameOperations",
          std::string("\\??\\C:\\Temp\\x.tmp\0\0\\??\\C:\\Program Files\\Kiv\\KivCommon.dll\0\0\0",
                      60));
  sim::world().console_width = 300;

  RunShutdownSequence();

  const std::string summary =
      "Upgrade: NOT clear: 1 file in use, 1 file operation pending for the next restart, another "
      "installation under way";
  EXPECT_NE(sim::Screen().find(summary), std::string::npos) << sim::Screen();
  ASSERT_EQ(sim::world().events.size(), 2u);
  EXPECT_EQ(sim::world().events[1].id, 1002u);
  const std::string& record = sim::world().events[1].strings[0];
  EXPECT_NE(record.find(summary + "\r\nUpgrade check: 2 program files looked at in 1 gateway "
                                  "folders, 1 in use (0 by processes named already), 0 refused "
                                  "for another reason; 2 file operations pending for the next "
                                  "restart, 1 on the gateway's files"),
            std::string::npos)
      << record;
}

}  // namespace
