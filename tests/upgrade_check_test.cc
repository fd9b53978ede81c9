// What still stands in the upgrade's way, through whole runs on the simulated platform: the
// gateway's program files held by other programs, pending file operations on them, Windows
// Installer's mutex, and gateway services marked for deletion.
#include "upgrade_check/upgrade_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// What a restart before the upgrade takes, as each line that advises one says it.
const std::string kRestartSteps =
    "set the gateway services to disabled first (sc.exe config KivCore start= disabled, and the "
    "same for KivMedia), or they start again with the server; after the restart, copy the "
    "restart script aside, run kivstop again, then set the start types back.";

// name: as tasklist /m is given it (the file's name, or its typed part and a wildcard).
std::string InUseUnnamed(const std::string& path, const std::string& name = "") {
  return "The gateway file \"" + path +
         "\" is in use by a program Windows does not name: the installer would stop that program, "
         "or replace the file only at the next restart (3010), or fail (1603). Find it with "
         "tasklist /m " +
         (name.empty() ? path.substr(path.rfind('\\') + 1) : name) +
         " (which names the programs that have it loaded), or else in Resource Monitor "
         "(resmon.exe), CPU tab, \"Associated Handles\", searching for the file's name, and "
         "close it before the upgrade.";
}
// Where the walk stopped, and at which bound ("4096 program files", "2048 folders"...).
std::string WalkStoppedAt(const std::string& bound, const std::string& folder) {
  const bool files = bound.find("program files") != std::string::npos;
  const std::string head = bound == "10 seconds"
                               ? "The look at the gateway's files took more than 10 seconds"
                               : "The gateway's folders hold more than " + bound;
  return head + ": the walk stopped in the folder \"" + folder + "\", and " +
         (files ? "only the first 4096 were looked at for use by other programs."
                : "the files beyond were not looked at for use by other programs.") +
         " Check them by hand before the upgrade (OPERATING.md, \"What still stands in the "
         "upgrade's way\").";
}
std::string FilesBound(const std::string& folder) {
  return WalkStoppedAt("4096 program files", folder);
}
std::string IsLink(const std::string& path) {
  return "The gateway file \"" + path +
         "\" is a link (a reparse point), and what it leads to was not looked at: kivstop follows "
         "no link out of the gateway's folders. Check where it leads, and replace it with the file "
         "itself, before the upgrade.";
}
std::string Oplocked(const std::string& path) {
  return "The gateway file \"" + path +
         "\" is held by another program under an opportunistic lock, which it was asked to give "
         "up: the installer's open of the file waits for its answer, for ever if it never gives "
         "one. Find it in Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", "
         "searching for the file's name, and close it before the upgrade.";
}
std::string InUseNamed(const std::string& path) {
  return "The gateway file \"" + path +
         "\" is in use by another program, named below: the installer would stop that program, or "
         "replace the file only at the next restart (3010), or fail (1603). Close it before the "
         "upgrade.";
}

// A gateway program whose folder is not looked at; whose: "service <name>" or "window "<title>"".
std::string NotLocal(const std::string& program, const std::string& whose) {
  const bool window = whose.rfind("window", 0) == 0;
  return "The program \"" + program + "\" of " + whose +
         " is not on a local fixed disk (it is on a network share, a device path, or a removable "
         "or network drive): kivstop opens nothing there, and the files of its folder were not "
         "looked at for use by other programs. " +
         (window ? "If it is the gateway's, check them" : "Check them") +
         " by hand before the upgrade (OPERATING.md, \"What still stands in the upgrade's way\").";
}
std::string OpenToOthers(const std::string& program, const std::string& title) {
  return "The program \"" + program + "\" of window \"" + title +
         "\" is in a folder outside those of the gateway's services that kivstop cannot tell only "
         "administrators may change: any program may give its window a gateway title, so the "
         "files of that folder were not looked at for use by other programs. If it is the "
         "gateway's, check them by hand before the upgrade (OPERATING.md, \"What still stands in "
         "the upgrade's way\").";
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
      "Process 7001 (\"C:\\Tools\\agent.exe\") holds gateway files open. The installer would stop "
      "it, or replace the files only at the next restart: close it before the upgrade.";
  const std::string explorer_line =
      "Process 7002 (\"C:\\Windows\\explorer.exe\") in session 2 holds gateway files open: it is "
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
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 4) << c.what;
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\readme.txt"), 0) << c.what;
    // Nothing was written to any gateway file, and the run ended with the warning.
    EXPECT_EQ(sim::world().files.at(kCore), "MZ") << c.what;
    EXPECT_EQ(sim::world().events.back().id, 1002u) << c.what;
    NextRow(c.what);
  }
}

// A file held only by processes the run named already is not named again. Where Restart Manager
// names no one, only a file that is such a process's program can be told to be its; a library it
// has loaded, even one whose path is as long as the program's or begins with it, is named as held
// by a program Windows does not name.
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
    Hold(kCore + ".local\\KivCommon.dll", lingering, 7, true);  // a library redirected for it

    RunShutdownSequence();

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), no_one ? 3u : 1u) << row << ": " << sim::world().standard_error;
    EXPECT_EQ(lines[0].rfind("Process " + std::to_string(lingering), 0), 0u) << row;
    EXPECT_NE(lines[0].find("still running: it ran service KivCore"), std::string::npos) << row;
    if (no_one) {
      EXPECT_EQ(lines[1], InUseUnnamed(kFolder + "\\KivCore.dll")) << row;
      EXPECT_EQ(lines[2], InUseUnnamed(kCore + ".local\\KivCommon.dll")) << row;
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
                         "Process 7001 (\"C:\\Tools\\agent.exe\") holds gateway files open. The "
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
      {"Kiv Messaging Suite - Help", "C:\\Windows\\hh.exe"},                  // the system's too
      {"Kiv Messaging Suite - Viewer", "C:\\WindowsApps\\Kiv\\Viewer.exe"},      // beside it, not under it
  };
  for (const auto& w : windows) {
    sim::ProcessOf(sim::AddWindow(w.title, sim::WindowBehaviour::kClosesOnClose)).program =
        w.program;
    Hold(w.program, agent, 1);
  }
  Hold("C:\\Windows\\System32\\kernel32.dll", agent, 1);

  RunShutdownSequence();

  // Every gateway folder's own files before any subfolder's.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         InUseUnnamed(kFolder + "\\Picoport.exe"),
                         InUseUnnamed("C:\\WindowsApps\\Kiv\\Viewer.exe"),
                         InUseUnnamed(kFolder + "\\Tools\\Minidot.exe")}));
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\Tools\\Minidot.exe"), 1);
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
                           "The next restart will delete \"" + row.program +
                               "\" (a file operation left pending for it): a file the upgrade "
                               "installs there would be deleted too. Restart the server before "
                               "the upgrade: " +
                               kRestartSteps}))
        << row.what;
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + row.program), 1) << row.what;
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + row.neighbour), 0) << row.what;
    EXPECT_EQ(sim::CountCalls("FindFirstFileW " + root + "\\*"), 0) << row.what;
    NextRow(row.what);
  }
}

// A root in each form a program's path may take: a drive's in the long and the object manager's
// forms, or with its backslash doubled. A folder one level below each is walked as any other. A
// share's root, in any form, and a device path are never looked at, nor anything below them.
TEST_F(UpgradeCheckTest, EachFormOfARootIsOneAndAFolderBelowItIsNot) {
  struct Row {
    std::string program;  // KivCore's
    std::string walked;   // the folder walked; empty: none, the program alone probed
    bool elsewhere;       // not on a local fixed disk: nothing there is opened
  };
  const Row rows[] = {
      {"\\\\?\\C:\\KivCore.exe", "", false},
      {"\\??\\C:\\KivCore.exe", "", false},
      {"\\\\.\\C:\\KivCore.exe", "", true},
      {"C:\\\\KivCore.exe", "", false},
      {"\\\\?\\UNC\\files\\kiv\\KivCore.exe", "", true},
      {"\\\\?\\unc\\files\\kiv\\KivCore.exe", "", true},
      {"\\\\files\\kiv\\KivCore.exe", "", true},
      {"\\\\?\\C:\\Kiv\\KivCore.exe", "\\\\?\\C:\\Kiv", false},
      {"\\??\\C:\\Kiv\\KivCore.exe", "\\??\\C:\\Kiv", false},
      {"\\\\?\\UNC\\files\\kiv\\bin\\KivCore.exe", "", true},
      {"\\\\files\\kiv\\bin\\KivCore.exe", "", true},
  };
  for (const Row& row : rows) {
    Gateway({});
    sim::world().services["KivCore"].command_line = "\"" + row.program + "\"";
    sim::world().files[row.program] = "MZ";

    RunShutdownSequence();

    if (row.elsewhere) {
      EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 0) << row.program;
      EXPECT_EQ(sim::CountCalls("CreateFileW(probe) "), 0) << row.program;
      EXPECT_EQ(Lines(), std::vector<std::string>{NotLocal(row.program, "service KivCore")})
          << row.program;
    } else if (row.walked.empty()) {
      EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 0) << row.program;
      EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + row.program), 1) << row.program;
    } else {
      // That folder alone, listed once for its files and once for its subfolders.
      EXPECT_EQ(sim::CountCalls("FindFirstFileW " + row.walked + "\\*"), 2) << row.program;
      EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 2) << row.program;
    }
    NextRow(row.program.c_str());
  }
}

// Nothing off a local fixed disk is ever opened: a program of a service or of a gateway window on a
// share (in either form), a device path, a relative path, or a drive that is not a fixed local
// disk is named as not looked at, and no file of its folder is listed, probed, or matched with a
// pending operation, nor its holder named. The same folders on a fixed drive are looked at.
TEST_F(UpgradeCheckTest, NothingOffALocalFixedDiskIsOpened) {
  using namespace std::string_literals;
  struct Row {
    const char* what;
    std::string program;  // KivCore's, or the gateway window's
    bool window;
    char drive;  // its drive letter, with drive_type; 0: none set
    unsigned drive_type;
    bool looked;  // on a local fixed disk: walked as any other
  };
  const Row rows[] = {
      {"a service's on a share", "\\\\files\\kiv\\bin\\KivCore.exe", false, 0, 0, false},
      {"a service's on a share, long form", "\\\\?\\UNC\\files\\kiv\\bin\\KivCore.exe", false, 0, 0,
       false},
      {"a service's on a removable drive", "D:\\Kiv\\KivCore.exe", false, 'D',
       platform::kDriveRemovable, false},
      {"a service's on a mapped network drive", "Z:\\Kiv\\KivCore.exe", false, 'Z',
       platform::kDriveRemote, false},
      {"a service's on a CD-ROM", "E:\\Kiv\\KivCore.exe", false, 'E', platform::kDriveCdRom, false},
      {"a service's on a RAM disk", "R:\\Kiv\\KivCore.exe", false, 'R', platform::kDriveRamDisk,
       false},
      {"a service's on a drive there is not", "Q:\\Kiv\\KivCore.exe", false, 0, 0, false},
      {"a service's by the object manager's root",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Kiv\\KivCore.exe", false, 0, 0, false},
      {"a service's by a volume's name",
       "\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\Kiv\\KivCore.exe", false, 0, 0, false},
      {"a service's by a device path", "\\\\.\\C:\\Kiv\\KivCore.exe", false, 0, 0, false},
      {"a service's relative path", "Kiv\\bin\\KivCore.exe", false, 0, 0, false},
      {"a service's on a fixed second disk", "D:\\Kiv\\KivCore.exe", false, 'D',
       platform::kDriveFixed, true},
      {"a window's on a share, long form", "\\\\?\\UNC\\host\\share\\sub\\Picoport.exe", true, 0, 0,
       false},
      {"a window's on a share", "\\\\host\\share\\sub\\Picoport.exe", true, 0, 0, false},
      {"a window's on a removable drive", "F:\\Picoport\\Picoport.exe", true, 'F',
       platform::kDriveRemovable, false},
      {"a window's on a mapped network drive, letter case aside", "z:\\Picoport\\Picoport.exe",
       true, 'Z', platform::kDriveRemote, false},
      {"a window's on a fixed second disk", "D:\\Picoport\\Picoport.exe", true, 'D',
       platform::kDriveFixed, true},
  };
  for (const Row& row : rows) {
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    if (row.drive != 0) sim::world().drive_types[row.drive] = row.drive_type;
    Gateway({kCore});
    const std::string folder = row.program.substr(0, row.program.rfind('\\'));
    const std::string bait = folder + "\\bait.dll";
    if (row.window) {
      sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose)).program =
          row.program;
    } else {
      sim::world().services["KivCore"].command_line = "\"" + row.program + "\"";
    }
    sim::world().files[row.program] = "MZ";
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    Hold(bait, agent, 1);
    Pending("PendingFileRenameOperations", "\\??\\" + bait + "\0\0\0"s);

    RunShutdownSequence();

    const std::string whose = row.window ? "window \"Kiv Picoport\"" : "service KivCore";
    if (row.looked) {
      EXPECT_EQ(Lines(), (std::vector<std::string>{
                             InUseUnnamed(bait),
                             "The next restart will delete \"" + bait +
                                 "\" (a file operation left pending for it): a file the upgrade "
                                 "installs there would be deleted too. Restart the server before "
                                 "the upgrade: " +
                                 kRestartSteps}))
          << row.what;
      // Listed twice: for its files, then for its folders.
      EXPECT_EQ(sim::CountCalls("FindFirstFileW " + folder + "\\*"), 2) << row.what;
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{NotLocal(row.program, whose)}) << row.what;
      // Its drive's type is asked at most; nothing in the folder is listed, probed or read.
      for (const std::string& call : sim::world().calls) {
        if (call.rfind("GetDriveTypeW ", 0) == 0) continue;
        EXPECT_EQ(call.find(folder + "\\"), std::string::npos) << row.what << ": " << call;
        EXPECT_NE(call, "FindFirstFileW " + folder + "\\*") << row.what;
      }
    }
    NextRow(row.what);
  }
}

// A gateway window's title is anyone's to give: its program's folder is looked at only within the
// folder of a gateway service's program, or where the check of kivstop's own folder would pass it
// (only administrators may change what it holds, nor rename it from above, and it leads nowhere
// else). Otherwise its program is named, once however many windows it shows, and nothing in its
// folder is opened but to read the folder's rights.
TEST_F(UpgradeCheckTest,
       AWindowsFolderIsLookedAtOnlyWhereNoOneButAnAdministratorCouldHaveChosenIt) {
  const auto with = [](std::vector<sim::Ace> more,
                       const std::string& owner = sim::kAdministratorsSid) {
    sim::Security security = sim::AdministratorsOnly();
    for (const sim::Ace& ace : more) security.dacl.push_back(ace);
    security.owner = owner;
    return security;
  };
  const unsigned char inherited = platform::kAceObjectInherit | platform::kAceContainerInherit;
  struct Row {
    const char* what;
    std::string program;
    std::function<void(sim::World&)> set_up;
    bool looked;
    int windows;
  };
  const std::string user_folder = "C:\\Users\\operator2\\Picoport";
  const Row rows[] = {
      {"within KivCore's folder, however open its own folder is", kFolder + "\\Tools\\Picoport.exe",
       [&](sim::World& w) {
         w.security[kFolder + "\\Tools"] =
             with({{platform::kAceAccessAllowed, inherited, sim::kModify, sim::kEveryoneSid}});
       },
       true, 1},
      {"a folder only administrators may change", "C:\\Kiv Tools\\Picoport.exe", [](sim::World&) {},
       true, 1},
      {"a program at a root only administrators may add to", "C:\\Picoport.exe", [](sim::World&) {},
       true, 1},
      {"a folder a user may write to", user_folder + "\\Picoport.exe",
       [&](sim::World& w) {
         w.security[user_folder] =
             with({{platform::kAceAccessAllowed, inherited, sim::kModify, sim::kStandardUserSid}});
       },
       false, 2},
      {"a folder a user owns", user_folder + "\\Picoport.exe",
       [&](sim::World& w) { w.security[user_folder] = with({}, sim::kStandardUserSid); }, false, 1},
      {"a folder above lets users rename what it holds", "C:\\Tools\\Picoport\\Picoport.exe",
       [&](sim::World& w) {
         w.security["C:\\Tools"] =
             with({{platform::kAceAccessAllowed, 0, platform::kFileDeleteChild, sim::kUsersSid}});
       },
       false, 1},
      {"a junction", "C:\\Tools\\Picoport\\Picoport.exe",
       [&](sim::World& w) {
         w.reparse_points.insert("C:\\Tools\\Picoport");
         w.link_targets["C:\\Tools\\Picoport"] = "C:\\Users\\operator2\\Picoport";
       },
       false, 1},
      {"a folder whose rights cannot be read", "C:\\Tools\\Picoport\\Picoport.exe",
       [&](sim::World& w) { w.security["C:\\Tools\\Picoport"].read_error = 5; }, false, 1},
      {"a program at a root users may add to", "C:\\Picoport.exe",
       [&](sim::World& w) {
         w.security["C:\\"] = with({{platform::kAceAccessAllowed, platform::kAceContainerInherit,
                                     platform::kFileAppendData, sim::kAuthenticatedUsersSid}});
       },
       false, 1},
  };
  for (const Row& row : rows) {
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    Gateway({kCore});
    row.set_up(sim::world());
    const std::string folder = row.program.substr(0, row.program.rfind('\\'));
    const bool root = folder.size() == 2;
    const std::string bait = root ? row.program : folder + "\\bait.dll";
    for (int i = 0; i < row.windows; ++i) {
      sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose)).program =
          row.program;
    }
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    Hold(bait, agent, 1);

    RunShutdownSequence();

    if (row.looked) {
      EXPECT_EQ(Lines(), std::vector<std::string>{InUseUnnamed(bait)}) << row.what;
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{OpenToOthers(row.program, "Kiv Picoport")})
          << row.what;
      EXPECT_EQ(sim::CountCalls("CreateFileW(probe) " + bait), 0) << row.what;
      EXPECT_EQ(sim::CountCalls("FindFirstFileW " + folder + "\\*"), 0) << row.what;
    }
    NextRow(row.what);
  }
}

// A program at a root is a gateway folder's own file: it is probed before the files of any
// subfolder, and the files' bound, met in a subfolder, is named there.
TEST_F(UpgradeCheckTest, AProgramAtARootIsProbedBeforeTheFilesOfASubfolderThatMeetsTheBound) {
  Gateway({});
  for (std::size_t i = 0; i < operator_lines::kProbeFiles; ++i) {
    sim::world().files[kFolder + "\\bin\\m" + std::to_string(100000 + i) + ".dll"] = "MZ";
  }
  sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose)).program =
      "C:\\Picoport.exe";
  sim::world().files["C:\\Picoport.exe"] = "MZ";

  RunShutdownSequence();

  EXPECT_EQ(Lines(), std::vector<std::string>{FilesBound(kFolder + "\\bin")});
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) C:\\Picoport.exe"), 1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\bin\\m104094.dll"), 1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\bin\\m104095.dll"), 0);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 4096);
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
  EXPECT_EQ(lines[0].rfind("Process " + std::to_string(second) + " (\"C:\\KivCore.exe\") is running", 0),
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

// A process the run named without its start (it could not open it) ended, and a later program took
// its id: what that program holds is not taken for the named process's. Where Windows names the
// holders, the later program is named, and the file; where it names no one, a file that is the
// later program's own is named, not left out as the named process's program.
TEST_F(UpgradeCheckTest, AProgramThatTookAnIdTheRunNamedOrPassedOverDoesNotHideItsFiles) {
  // The window's process, named as not watched; returns its id.
  const auto window = [] {
    sim::Process& picoport =
        sim::ProcessOf(sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose));
    picoport.program = kFolder + "\\Picoport.exe";
    picoport.open_error = 5;  // elevated above the run
    picoport.exits_at_ms = 300;
    return picoport.id;
  };
  // A paused service's process, passed over as named with its service; returns its id.
  const auto paused_service = [] {
    sim::world().services["KivCore"].state = sim::kPaused;
    sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 1000;  // the run takes time
    sim::Process& core = sim::ServiceProcess("KivCore");
    core.open_error = 5;  // elevated above the run
    core.exits_at_ms = 300;
    return core.id;
  };
  struct Taken {
    const char* what;
    sim::RestartManager answer;
    std::function<unsigned long()> named;
    std::string later;  // the program that takes its id
    bool holds_core;    // it holds KivCore.exe; otherwise its own program is the file in use
    bool by_window;     // the first line names the window's process as not watched
  };
  const std::string agent = "C:\\Tools\\agent.exe";
  const Taken rows[] = {
      {"a window's process, its id taken by an agent", sim::RestartManager::kNamesHolders, window,
       agent, true, true},
      {"a window's process, its id taken by a gateway program, no one named",
       sim::RestartManager::kNamesNoOne, window, kFolder + "\\KivTray.exe", false, true},
      {"a paused service's process, its id taken by an agent", sim::RestartManager::kNamesHolders,
       paused_service, agent, true, false},
  };
  for (const Taken& row : rows) {
    SCOPED_TRACE(row.what);
    sim::world().restart_manager = row.answer;
    Gateway(row.holds_core ? std::vector<std::string>{kCore} : std::vector<std::string>{});
    const unsigned long id = row.named();
    sim::StartProcessLater(row.later, id, 600);
    if (row.holds_core) {
      sim::world().file_uses[kCore].push_back(sim::FileUse{id, false, 1});
    } else {
      sim::world().files[row.later] = "MZ";
    }

    RunShutdownSequence();

    ASSERT_EQ(sim::ProcessById(id).program, row.later);
    const std::vector<std::string> tail =
        row.holds_core
            ? std::vector<std::string>{InUseNamed(kCore),
                                       "Process " + std::to_string(id) + " (\"" + row.later +
                                           "\") holds gateway files open. The installer would stop "
                                           "it, or replace the files only at the next restart: "
                                           "close it before the upgrade."}
            : std::vector<std::string>{InUseUnnamed(row.later)};
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), tail.size()) << sim::world().standard_error;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()),
              tail);
    if (row.by_window) {
      ASSERT_EQ(lines.size(), tail.size() + 1) << sim::world().standard_error;
      EXPECT_EQ(lines[0].rfind("Process " + std::to_string(id) +
                                   " of window \"Kiv Picoport\" could not be watched",
                               0),
                0u)
          << lines[0];
    }
    NextRow(row.what);
  }
}

// A process Restart Manager lists more than once, once for each service it runs, is named once:
// as the Event Log's host where that is one of them, else with its services.
TEST_F(UpgradeCheckTest, AProcessListedOnceForEachServiceItRunsIsNamedOnce) {
  struct Row {
    const char* what;
    std::vector<std::string> services;
    std::string end;  // of its line
  };
  const std::string host = "Process 7001 (\"C:\\Windows\\System32\\svchost.exe\") holds gateway files open";
  const Row rows[] = {
      {"the Event Log among others", {"Dnscache", "CryptSvc", "EventLog"},
       ": it hosts the Event Log service, which reads the gateway's event message files for Event "
       "Viewer. Close Event Viewer (and whatever else reads the event log), then copy the restart "
       "script aside and run kivstop again before the upgrade; do not end that process, which "
       "hosts other services."},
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
      // Each process passed over is known by its own start, not by another's the run holds.
      {"the program of a window left open, after a window that closed, each started apart",
       [] {
         sim::ProcessOf(sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose))
             .program = kFolder + "\\Suite.exe";
         const std::size_t window =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
         sim::ProcessOf(window).program = kFolder + "\\Picoport.exe";
         sim::ProcessOf(window).started_at_ms = -5000;
         return sim::ProcessOf(window).id;
       },
       kFolder + "\\Picoport.exe"},
      {"the program of a paused service, beside a running one's, each started apart",
       [] {
         sim::Install("KivMedia", sim::kPaused);
         sim::Process& media = sim::ServiceProcess("KivMedia");
         media.started_at_ms = -7000;
         return media.id;
       },
       kFolder + "\\KivMedia.exe"},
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
      EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + row.program), 1) << what;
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
            "The folder \"C:\\Program Files\\Kiv\\a\\b\\c\\d\\e\" lies more than 4 levels below a "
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
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\link"), 0);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\a\\b\\c\\d\\e\\deep.exe"), 0);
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
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 8);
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

  EXPECT_EQ(Lines(), std::vector<std::string>{FilesBound(kFolder + "\\bin")});
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 4096);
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
      "The next restart will delete \"C:\\Program Files\\Kiv\\KivCore.exe\" (a file operation left "
      "pending for it): a file the upgrade installs there would be deleted too. Restart the "
      "server before the upgrade: " +
      kRestartSteps;
  const std::string moves_in =
      "The next restart will move \"C:\\Temp\\new.dll\" to \"C:\\Program Files\\Kiv\\KivCommon.dll\" (a "
      "file operation left pending for it): what the upgrade installs there would be replaced. "
      "Restart the server before the upgrade: " +
      kRestartSteps;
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
      lines.push_back("The next restart will delete \"C:\\Program Files\\Kiv\\lib" +
                      std::to_string(i) +
                      ".dll\" (a file operation left pending for it): a file the upgrade installs "
                      "there would be deleted too. Restart the server before the upgrade: " +
                      kRestartSteps);
    }
    if (count > 8) {
      lines.push_back(std::to_string(count - 8) +
                      " more file operations left pending for the next restart, beyond those "
                      "kivstop names, touch the gateway's files. Restart the server before the "
                      "upgrade: " +
                      kRestartSteps);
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
      "\" (a file operation left pending for it): a file the upgrade installs there would be "
      "deleted too. Restart the server before the upgrade: " +
      kRestartSteps;
  const std::string replaces =
      "\" (a file operation left pending for it): what the upgrade installs there would be "
      "replaced. Restart the server before the upgrade: " +
      kRestartSteps;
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
       {"The next restart will delete \"C:\\PROGRA~1\\Kiv\\OLDLIB~1.DLL" + deletes}, "", short_names},
      {"a move's target, not there yet, through a short name", kCore,
       "\\??\\C:\\Temp\\new.dll\0!\\??\\C:\\progra~1\\KIV\\new.dll\0\0"s,
       {"The next restart will move \"C:\\Temp\\new.dll\" to \"C:\\progra~1\\KIV\\new.dll" + replaces},
       "", short_names},
      {"another folder's short name is not the gateway's", kCore,
       "\\??\\C:\\PROGRA~2\\Kiv\\KivCore.exe\0\0\0"s, {}, "", short_names},
      {"a drive letter subst made stand for the gateway's folder's parent", kCore,
       "\\??\\S:\\Kiv\\KivCore.exe\0\0\0"s,
       {"The next restart will delete \"S:\\Kiv\\KivCore.exe" + deletes}, "",
       [] { sim::world().drive_targets['S'] = "\\??\\C:\\Program Files"; }},
      {"a drive letter of a volume is itself", kCore, "\\??\\D:\\Kiv\\KivCore.exe\0\0\0"s, {}, ""},
      // A mapped drive's long form would be asked of another machine: compared as it stands.
      {"a mapped drive's path is compared as it stands", kCore,
       "\\??\\Z:\\Kiv\\KivCore.exe\0\0\0"s, {}, "",
       [] {
         sim::world().drive_targets['Z'] =
             "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share";
       }},
      // A gateway on a share is not looked at: no pending operation is matched with its folder.
      {"the object manager's UNC for the share the gateway runs from",
       "\\\\server\\share\\Kiv\\KivCore.exe", "\\??\\UNC\\server\\share\\Kiv\\KivCore.exe\0\0\0"s,
       {NotLocal("\\\\server\\share\\Kiv\\KivCore.exe", "service KivCore")}, ""},
      {"letters whose case only Windows' table folds", "C:\\Programmes\\Kiv \xc3\x89t\xc3\xa9\\KivCore.exe",
       "\\??\\C:\\PROGRAMMES\\KIV \xc3\x89T\xc3\x89\\KivCore.exe\0\0\0"s,
       // Standard error redirected is in the OEM code page, 437: its E with an acute is 0x90.
       {"The next restart will delete \"C:\\PROGRAMMES\\KIV \x90T\x90\\KivCore.exe" + deletes},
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
      "Close the services console and any other program that may hold it before the upgrade, "
      "or restart the server: " +
      kRestartSteps;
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
    // Neither installed, with no gateway window: the run found nothing of the gateway.
    EXPECT_EQ(sim::world().standard_error,
              kNoticeBytes +
                  (c.installed.empty() ? Redirected(kNothingOfTheGateway + "\n") : std::string()))
        << c.what;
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

    EXPECT_EQ(sim::CountCalls("FindFirstFileW"), nt ? 2 : 0) << row;  // its files, its subfolders
    EXPECT_EQ(sim::CountCalls("OpenMutex(look) Global\\_MSIExecute"), nt ? 1 : 0) << row;
    EXPECT_EQ(sim::CountCalls("RegQueryValueW Pending"), nt ? 2 : 0) << row;
    EXPECT_EQ(sim::CountCalls("RmStartSession"), 0) << row;  // nothing was in use
    EXPECT_EQ(sim::world().events.back().id, 1001u) << row;
    // The verdict alone, last: nothing stands in the way.
    const std::string screen = sim::Screen();
    EXPECT_EQ(screen.find("Upgrade"), screen.size() - std::string("Upgrade: clear").size())
        << row << "\n" << screen;
    EXPECT_EQ(screen.substr(screen.size() - 14), "Upgrade: clear") << row;
    NextRow(row);
  }
}

// A file under an oplock, a file that is a link, and files the walk left unlooked at (past a
// bound, too deep) each leave the verdict NOT clear: each line said stands in the way, and what
// was not looked at may too.
TEST_F(UpgradeCheckTest, WhatWasNotLookedAtOrIsHeldUnderAnOplockLeavesTheVerdictNotClear) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string verdict;
  };
  const Row rows[] = {
      {"a file under an oplock",
       [] {
         Hold(kFolder + "\\a.dll", sim::AddProcess("C:\\Tools\\agent.exe", 7001), 7);
         sim::world().file_uses[kFolder + "\\a.dll"].back().batch_oplock = true;
       },
       "Upgrade: NOT clear: 1 file held under an oplock"},
      {"a file that is a link",
       [] {
         sim::world().files["C:\\Outside\\held.dll"] = "MZ";
         sim::world().file_links[kFolder + "\\kivhook.dll"] = "C:\\Outside\\held.dll";
       },
       "Upgrade: NOT clear: 1 gateway file that is a link"},
      {"a folder too deep",
       [] { sim::world().files[kFolder + "\\a\\b\\c\\d\\e\\deep.dll"] = "MZ"; },
       "Upgrade: NOT clear: gateway files not all looked at"},
      {"nothing left unlooked at", [] {}, "Upgrade: clear"},
  };
  for (const Row& row : rows) {
    Gateway({kCore});
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    row.arrange();
    sim::world().console_width = 300;

    RunShutdownSequence();

    const std::string screen = sim::Screen();
    EXPECT_EQ(screen.substr(screen.rfind('\n') + 1), row.verdict) << row.what << "\n" << screen;
    EXPECT_EQ(sim::world().events.back().id, row.verdict == "Upgrade: clear" ? 1001u : 1002u)
        << row.what;
    NextRow(row.what);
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
  // The verdict ends the console's summary and the record; the record counts what was looked at
  // after the processes.
  EXPECT_EQ(sim::Screen().substr(sim::Screen().rfind('\n') + 1), summary) << sim::Screen();
  EXPECT_EQ(record.substr(record.size() - summary.size()), summary) << record;
  EXPECT_NE(record.find("\r\nUpgrade check: 2 program files looked at in 1 gateway "
                        "folders, 1 in use (0 by processes named already), 0 refused "
                        "for another reason; 2 file operations pending for the next "
                        "restart, 1 on the gateway's files\r\nRestart script: "),
            std::string::npos)
      << record;
}

}  // namespace

namespace {

// A path that fills the walk's buffer, its terminating zero included (1,023 units), is probed and
// named; one unit more is beyond the walk, and is never opened (nor written past the buffer: the
// sanitizer build checks that).
TEST_F(UpgradeCheckTest, APathThatFillsTheWalksBufferIsProbedAndOneUnitMoreIsNot) {
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  // Four folders of 200 letters each below KivCore's: as deep as the walk goes.
  std::string folder = kFolder;
  for (char letter : {'a', 'b', 'c', 'd'}) folder += "\\" + std::string(200, letter);
  const auto file = [&](std::size_t units) {
    const std::string path = folder + "\\";
    return path + std::string(units - path.size() - 4, 'm') + ".dll";
  };
  ASSERT_EQ(file(upgrade_check::kWalkPathCapacity - 1).size(), 1023u);
  Hold(file(upgrade_check::kWalkPathCapacity - 1), agent, 1);
  Hold(file(upgrade_check::kWalkPathCapacity), agent, 1);

  RunShutdownSequence();

  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + file(upgrade_check::kWalkPathCapacity - 1)),
            1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + file(upgrade_check::kWalkPathCapacity)), 0);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 1);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << sim::world().standard_error;
  EXPECT_EQ(lines[0].rfind("The gateway file \"C:\\Program Files\\Kiv\\aaaa", 0), 0u) << lines[0];
}

// A probe that fails is counted for what it says: in use where another opener shares no writing
// or holds a range locked, refused where the file is read-only, and nothing where the file is gone
// since the folder was listed.
TEST_F(UpgradeCheckTest, EachWayAProbeFailsIsCountedForWhatItSays) {
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe");
  Hold(kFolder + "\\a.dll", agent, 1);
  // In a folder whose name is a dot and one letter, which is no "." or "..": walked as any other.
  Hold(kFolder + "\\.k\\x.exe", agent, 1);
  sim::world().files[kFolder + "\\b.dll"] = "MZ";
  sim::world().file_faults[kFolder + "\\b.dll"].probe_error = platform::kErrorLockViolation;
  for (const char* name : {"\\c.dll", "\\e.dll"}) {
    sim::world().files[kFolder + name] = "MZ";
    sim::world().file_faults[kFolder + name].open_fails = true;
  }
  sim::world().files[kFolder + "\\d.dll"] = "MZ";
  sim::world().file_faults[kFolder + "\\d.dll"].deleted_once_listed = true;

  RunShutdownSequence();

  // The gateway folder's own files first, then those of the folder below it.
  EXPECT_EQ(Lines(), (std::vector<std::string>{InUseUnnamed(kFolder + "\\a.dll"),
                                               InUseUnnamed(kFolder + "\\b.dll"),
                                               InUseUnnamed(kFolder + "\\.k\\x.exe")}));
  EXPECT_EQ(sim::CountCalls("NtCreateFile(look) " + kFolder + "\\d.dll"), 1);
  ASSERT_EQ(sim::world().events.size(), 2u);
  const std::string& record = sim::world().events[1].strings[0];
  EXPECT_NE(record.find("Upgrade check: 6 program files looked at in 1 gateway folders, 3 in use "
                        "(0 by processes named already), 2 refused for another reason; "),
            std::string::npos)
      << record;
}

// Seven gateway windows, each of a program in a folder of its own, and KivCore: eight folders,
// each walked and matched with the pending operations, the last as the first.
TEST_F(UpgradeCheckTest, EachOfTheEightGatewayFoldersIsWalkedAndLookedIn) {
  using namespace std::string_literals;
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) {
    const std::string program = "C:\\Kiv" + std::to_string(i) + "\\Picoport.exe";
    sim::ProcessOf(sim::AddWindow("Kiv Picoport " + std::to_string(i),
                                  sim::WindowBehaviour::kClosesOnClose))
        .program = program;
    Hold(program, agent, 1);
    expected.push_back(InUseUnnamed(program));
  }
  Pending("PendingFileRenameOperations", "\\??\\C:\\Kiv7\\old.dll\0\0\0"s);
  expected.push_back(
      "The next restart will delete \"C:\\Kiv7\\old.dll\" (a file operation left pending for it): "
      "a file the upgrade installs there would be deleted too. Restart the server before the "
      "upgrade: " +
      kRestartSteps);

  RunShutdownSequence();

  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(sim::CountCalls("FindFirstFileW "), 16);  // each folder listed twice
}

// Restart Manager fails with another error than a listing too small for them all, though it has
// counted the holders: the count says nothing, and the files are named as held by programs Windows
// does not name.
TEST_F(UpgradeCheckTest, ACountGivenWithAnotherFailureThanTooSmallARoomIsNotTakenForHolders) {
  Gateway({kCore});
  sim::world().restart_manager = sim::RestartManager::kFailsAfterCounting;
  for (std::size_t i = 0; i <= platform::kRestartHolderCapacity; ++i) {
    Hold(kCore, sim::AddProcess("C:\\Tools\\agent.exe"), 1);
  }

  RunShutdownSequence();

  EXPECT_EQ(Lines(), std::vector<std::string>{InUseUnnamed(kCore)});
  EXPECT_EQ(sim::CountCalls("RmGetList"), 1);
}

// A holder Restart Manager listed ended right after, and a later program took its id: the holder
// is named by the name Restart Manager gave, never by the later program's path.
TEST_F(UpgradeCheckTest, AHolderThatEndedOnceListedIsNotNamedByTheProgramThatTookItsId) {
  Gateway({kCore});
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  sim::ProcessById(agent).started_at_ms = -60000;
  sim::ProcessById(agent).ends_once_restart_manager_lists = true;
  sim::ProcessById(agent).successor = "C:\\Tools\\backup.exe";
  Hold(kCore, agent, 1);

  RunShutdownSequence();

  ASSERT_EQ(sim::ProcessById(agent).program, "C:\\Tools\\backup.exe");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         InUseNamed(kCore),
                         "Process 7001 (\"agent.exe\") holds gateway files open. The installer would "
                         "stop it, or replace the files only at the next restart: close it before "
                         "the upgrade."}));
}

// The service manager refuses a new handle to a service marked for deletion: the refusal names it
// as marked, as the look at its configuration would.
TEST_F(UpgradeCheckTest, AServiceTheManagerWillNotOpenForItsDeletionIsNamedAsMarked) {
  Gateway({});
  sim::world().system_texts[platform::kErrorServiceMarkedForDelete] =
      "The specified service has been marked for deletion.\r\n";
  sim::Install("KivMedia", platform::kServiceStopped).open_error =
      platform::kErrorServiceMarkedForDelete;

  RunShutdownSequence();

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Service KivMedia could not be opened with full access: error 1072 (The "
                         "specified service has been marked for deletion). It was neither checked "
                         "nor stopped, and it is not in the restart script. Stop it by hand if it "
                         "runs.",
                         "Service KivMedia is marked for deletion (it was deleted while a program "
                         "still holds it open): the upgrade cannot install it again (1072) until "
                         "that program lets it go or the server restarts. Close the services "
                         "console and any other program that may hold it before the upgrade, or "
                         "restart the server: " +
                             kRestartSteps}));
  EXPECT_EQ(sim::CountCalls("ChangeServiceConfigW KivMedia"), 0);
}

// A pending operation on a path that fills the buffer it is copied to, its terminating zero
// included (1,023 units), is named, the line cut in the path's middle; nothing is written past
// the buffer (the sanitizer build checks that).
TEST_F(UpgradeCheckTest, APendingOperationOnAPathThatFillsItsBufferIsNamedCut) {
  using namespace std::string_literals;
  Gateway({});
  const std::string path = kFolder + "\\" + std::string(998, 'p') + ".dll";
  ASSERT_EQ(path.size(), upgrade_check::kWalkPathCapacity - 1);
  Pending("PendingFileRenameOperations", "\\??\\" + path + "\0\0\0"s);

  RunShutdownSequence();

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << sim::world().standard_error;
  EXPECT_EQ(lines[0].rfind("The next restart will delete \"" + kFolder + "\\ppp", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" characters cut ...]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ppp.dll\" (a file operation left pending for it)"), std::string::npos)
      << lines[0];
}

// A holder in the services' session, session 0, is named as in it, as one in any other session.
TEST_F(UpgradeCheckTest, AHolderInTheServicesSessionIsNamedAsInSessionZero) {
  Gateway({kCore});
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  sim::ProcessById(agent).session = 0;
  Hold(kCore, agent, 1);

  RunShutdownSequence();

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         InUseNamed(kCore),
                         "Process 7001 (\"C:\\Tools\\agent.exe\") in session 0 holds gateway files "
                         "open. The installer would stop it, or replace the files only at the next "
                         "restart: close it before the upgrade."}));
}

}  // namespace

// A program file that is a link (a reparse point) is named as one, and what it leads to is not
// opened for writing: a link to a held file outside the gateway's folders does not make that file
// the gateway's. Windows lists it as a link and opens it as itself; Wine lists it as a file and
// follows it, and the handle's final path gives it away. Eight are named, the rest counted.
TEST_F(UpgradeCheckTest, ALinkIsNamedAndWhatItLeadsToIsNotProbed) {
  for (const bool followed : {false, true}) {
    const std::string row = followed ? "as Wine" : "as Windows";
    Gateway({kCore});
    sim::world().links_followed = followed;
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    Hold("C:\\Outside\\held.dll", agent, 1);
    sim::world().file_links[kFolder + "\\kivhook.dll"] = "C:\\Outside\\held.dll";
    sim::world().file_links[kFolder + "\\notes.txt"] = "C:\\Outside\\held.dll";  // no program file
    for (int i = 0; i < 9; ++i) {
      sim::world().file_links[kFolder + "\\bin\\link" + std::to_string(i) + ".exe"] =
          "C:\\Outside\\held.dll";
    }

    RunShutdownSequence();

    std::vector<std::string> expected = {IsLink(kFolder + "\\kivhook.dll")};
    for (int i = 0; i < 7; ++i) {
      expected.push_back(IsLink(kFolder + "\\bin\\link" + std::to_string(i) + ".exe"));
    }
    expected.push_back(
        "2 more gateway files, beyond those kivstop names, are links (reparse points), and what they "
        "lead to was not looked at. Check where they lead before the upgrade (OPERATING.md, \"What "
        "still stands in the upgrade's way\").");
    EXPECT_EQ(Lines(), expected) << row;
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) "), 1) << row;  // KivCore.exe alone
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kCore), 1) << row;
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) C:\\Outside"), 0) << row;
    NextRow(row);
  }
}

// The walk opens every file and folder by its name relative to the folder it holds open, never
// by a path that a junction could lead elsewhere, and enters no junction.
TEST_F(UpgradeCheckTest, EachFileIsOpenedByNameInTheFolderHeldOpen) {
  Gateway({kCore, kFolder + "\\bin\\a.dll", kFolder + "\\Shared\\b.dll"});
  sim::world().reparse_points.insert(kFolder + "\\Shared");

  RunShutdownSequence();

  EXPECT_EQ(sim::CountCalls("CreateFileW(walk) " + kFolder), 1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(folder) " + kFolder + "\\bin"), 1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(folder) " + kFolder + "\\Shared"), 0);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\bin\\a.dll"), 1);
  EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\Shared"), 0);
  EXPECT_EQ(sim::world().open_handles, 0);
}

// A file another program holds under an oplock it never gives up: the walk's open does not wait
// for it. Shared for writing, the file is named for the oplock (the installer's own open would
// wait); sharing no writing, it is in use, as any other.
TEST_F(UpgradeCheckTest, AFileUnderAnOplockIsNamedAndTheWalkDoesNotWaitForIt) {
  Gateway({kCore});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  for (const auto& [name, share] : {std::pair<std::string, unsigned>{"a.dll", 7}, {"b.dll", 1}}) {
    Hold(kFolder + "\\" + name, agent, share);
    sim::world().file_uses[kFolder + "\\" + name].back().batch_oplock = true;
  }
  const long long before = sim::world().now_ms;

  RunShutdownSequence();

  EXPECT_EQ(Lines(), (std::vector<std::string>{Oplocked(kFolder + "\\a.dll"),
                                               InUseUnnamed(kFolder + "\\b.dll")}));
  EXPECT_EQ(sim::CountCalls("STATUS_OPLOCK_BREAK_IN_PROGRESS " + kFolder + "\\a.dll"), 1);
  EXPECT_GE(sim::world().now_ms, before);
}

// Each bound of the walk stops it, names the folder it was in, and leaves what lies beyond
// unopened: its folders entered, its entries read, and its time, on the platform's clock.
TEST_F(UpgradeCheckTest, EachBoundOfTheWalkStopsItInTheFolderItNames) {
  struct Row {
    const char* what;
    std::function<void()> build;
    std::string line;
  };
  const Row rows[] = {
      {"more folders than entered",
       [] {
         for (int i = 0; i < 2100; ++i) {
           char name[16];
           (void)std::snprintf(name, sizeof name, "f%05d", i);
           sim::world().folders.insert(kFolder + "\\data\\" + name);
         }
       },
       // data itself is the first folder entered, then 2047 of its own.
       WalkStoppedAt("2048 folders", kFolder + "\\data\\f02047")},
      {"more entries than read",
       [] {
         auto hint = sim::world().files.end();
         for (int i = 0; i < 65600; ++i) {
           char name[32];
           (void)std::snprintf(name, sizeof name, "\\data\\n%05d.txt", i);
           hint = std::next(sim::world().files.insert_or_assign(hint, kFolder + name, "x"));
         }
       },
       WalkStoppedAt("65536 entries", kFolder + "\\data")},
      {"its time gone",
       [] {
         sim::world().files[kFolder + "\\a.dll"] = "MZ";
         sim::world().files[kFolder + "\\b.dll"] = "MZ";
         sim::world().open_ms[kFolder + "\\a.dll"] = 6000;
         sim::world().open_ms[kFolder + "\\b.dll"] = 4500;
       },
       WalkStoppedAt("10 seconds", kFolder)},
  };
  for (const Row& row : rows) {
    Gateway({});
    sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
    const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
    row.build();
    // Beyond the bound: a held library the walk would meet last.
    Hold(kFolder + "\\zz\\late.dll", agent, 1);
    Hold(kFolder + "\\zz.dll", agent, 1);  // a gateway folder's own file, after the slow ones

    RunShutdownSequence();

    const std::vector<std::string> lines = Lines();
    if (std::string(row.what) == "its time gone") {
      EXPECT_EQ(lines, std::vector<std::string>{row.line}) << row.what;
      EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\zz.dll"), 0) << row.what;
    } else {
      // The gateway folder's own held library was looked at before the bound.
      EXPECT_EQ(lines, (std::vector<std::string>{row.line, InUseUnnamed(kFolder + "\\zz.dll")}))
          << row.what;
    }
    EXPECT_EQ(sim::CountCalls("NtCreateFile(probe) " + kFolder + "\\zz\\late.dll"), 0) << row.what;
    EXPECT_EQ(sim::CountCalls("FindFirstFileW " + kFolder + "\\zz\\*"), 0) << row.what;
    NextRow(row.what);
  }
}

// 4,096 empty libraries in a data folder do not hide a held library in the gateway folder itself:
// a gateway folder's own files are looked at before those of any folder below it.
TEST_F(UpgradeCheckTest, ManyFilesInADataFolderDoNotHideAHeldLibraryInTheGatewayFolder) {
  Gateway({});
  sim::world().restart_manager = sim::RestartManager::kNamesNoOne;
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  auto hint = sim::world().files.end();
  for (int i = 0; i < 4096; ++i) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "\\data\\e%04d.dll", i);
    hint = std::next(sim::world().files.insert_or_assign(hint, kFolder + name, ""));
  }
  Hold(kFolder + "\\kivmail.dll", agent, 1);  // "kivmail" sorts after "data"

  RunShutdownSequence();

  EXPECT_EQ(Lines(), (std::vector<std::string>{FilesBound(kFolder + "\\data"),
                                               InUseUnnamed(kFolder + "\\kivmail.dll")}));
}
