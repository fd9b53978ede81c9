// The gateway's processes after the last service: waited for with a bound, named while they run,
// and looked for in the folders of the gateway's programs; and a run that cannot see the desktop.
#include "processes/processes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kNoticeBytes = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kCoreProgram = "C:\\Program Files\\Kiv\\KivCore.exe";
const std::string kFolder = "C:\\Program Files\\Kiv\\";
constexpr long long kBoundMs = 30000;

std::string Id(unsigned long id) { return std::to_string(id); }

// The forced end of the process, tied to its program's name (these programs' names are plain).
std::string EndIt(unsigned long id, const std::string& program) {
  return ". End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq " + Id(id) +
         "\" /FI \"IMAGENAME eq " + program.substr(program.rfind('\\') + 1) + "\"\r\n";
}

std::string RanService(unsigned long id, const std::string& program, const std::string& service,
                       const std::string& session = " in session 0") {
  return "Process " + Id(id) + " (\"" + program + "\")" + session +
         " is still running: it ran service " + service + EndIt(id, program);
}

std::string ShowedWindow(unsigned long id, const std::string& program, const std::string& title) {
  return "Process " + Id(id) + " (\"" + program + "\") is still running: it showed window \"" + title +
         "\"" + EndIt(id, program);
}

std::string InFolder(unsigned long id, const std::string& program, const std::string& service,
                     const std::string& session = "") {
  return "Process " + Id(id) + " (\"" + program + "\")" + session +
         " is running: its program is in the folder of service " + service + "'s program" +
         EndIt(id, program);
}

class ProcessesTest : public SimulatedWorldTest {
 protected:
  // A running KivCore that stops at once, whose process lingers as given; returns its id.
  static unsigned long CoreLingering(long long lingers_ms) {
    sim::Install("KivCore", platform::kServiceRunning);
    sim::Process& process = sim::ServiceProcess("KivCore");
    process.lingers_ms = lingers_ms;
    return process.id;
  }
};

// Each row is a world and what redirected standard error holds after the notice, once the run
// is over; ids are those the world gave. Every service here stops at once, and a window that
// closes takes the second after its close request: run_ms, the run's time on the simulated clock,
// is then the wait's end.
struct Row {
  const char* name;
  std::function<std::string()> arrange;  // returns the lines expected after the notice
  long long run_ms;
};

TEST_F(ProcessesTest, EachProcessStillRunningIsNamedOnceAndOnlyOnesThatAreTheGateways) {
  const Row rows[] = {
      {"a service's process that ends 10 s after STOPPED is waited for, and not named",
       [] {
         CoreLingering(10000);
         return std::string();
       },
       10000},
      {"one that lives on is named by its program when the 30 seconds are over",
       [] {
         const unsigned long id = CoreLingering(-1);
         return RanService(id, kCoreProgram, "KivCore");
       },
       kBoundMs},
      {"a program that lives on after its window closed is named by the window",
       [] {
         const std::size_t window =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
         sim::ProcessOf(window).lingers_ms = -1;
         return ShowedWindow(sim::ProcessOf(window).id, sim::ProcessOf(window).program,
                             "Kiv Picoport");
       },
       1000 + kBoundMs},
      {"two processes, ending after 3 s and 7 s: the wait ends with the last",
       [] {
         CoreLingering(7000);
         const std::size_t window =
             sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kClosesOnClose);
         sim::ProcessOf(window).lingers_ms = 3000;
         return std::string();
       },
       1000 + 7000},  // the window's process ended at 3 s
      {"a program in the service's folder with no window and no service is named, in its session",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
         const unsigned long elsewhere = sim::AddProcess(kFolder + "remote.exe");
         sim::ProcessById(elsewhere).session = 2;
         sim::AddProcess("C:\\Tools\\tray.exe");            // another folder
         sim::AddProcess(kFolder + "Plugins\\plugin.exe");  // a folder below
         return InFolder(helper, kFolder + "tray.exe", "KivCore") +
                InFolder(elsewhere, kFolder + "remote.exe", "KivCore", " in session 2");
       },
       0},
      {"never named: kivstop itself, the program that started it, the shell whose folder window "
       "bore a gateway title",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         sim::world().executable_path = kFolder + "kivstop.exe";
         sim::ProcessById(sim::ProcessById(sim::world().own_process_id).parent_id).program =
             kFolder + "updater.exe";
         const std::size_t shell = sim::AddShellWindow();
         sim::ProcessOf(shell).program = kFolder + "explorer.exe";
         sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose,
                        sim::ProcessOf(shell).id);
         return std::string();
       },
       1000},
      {"a window named as still open: its process is not named again, nor waited for",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kIgnoresEverything);
         return std::string(
             "Window \"Kiv Messaging Suite\"" + DidNotClose(0) + "\r\n");
       },
       4 * 2000},
      {"a service left paused: named as found, its process not named again",
       [] {
         sim::Install("KivCore", sim::kPaused);
         return std::string(
             "Service KivCore was PAUSED, not running, so it was not stopped: its process is still "
             "there, and the restart script will not start it. Stop it before the upgrade, and "
             "start it by hand afterwards.\r\n");
       },
       0},
      {"a service in a gateway's shared host that does not stop: named once, its host passed over",
       [] {
         sim::Service& media = sim::Install("KivMedia", platform::kServiceRunning);
         media.type = platform::kServiceShareProcess;
         media.command_line = kFolder + "kivhost.exe -k kiv";
         media.stop_delay_ms = sim::kNeverStops;
         sim::Install("KivCore", platform::kServiceStopped);
         return std::string(
             "Service KivMedia did not stop within 120 seconds; it was left STOP_PENDING" +
                 RunsInProcess(5000, "") + "\r\n");
       },
       120000},
      {"a service that refuses the stop: its process is passed over, and another's that lives on "
       "is named",
       [] {
         const unsigned long core = CoreLingering(-1);
         sim::Install("KivMedia", platform::kServiceRunning).control_error =
             platform::kErrorAccessDenied;
         return "Service KivMedia did not take the stop control: error 5 (Access is denied).\r\n"
                "Service KivMedia did not stop within 120 seconds; it was left RUNNING" +
                RunsInProcess(sim::ServiceProcess("KivMedia").id,
                              "C:\\Program Files\\Kiv\\KivMedia.exe") +
                "\r\n" + RanService(core, kCoreProgram, "KivCore");
       },
       120000 + kBoundMs},
      {"a service in a gateway's shared host whose state is lost while stopping: its host, as "
       "probed, is passed over",
       [] {
         sim::Service& media = sim::Install("KivMedia", platform::kServiceRunning);
         media.type = platform::kServiceShareProcess;
         media.command_line = kFolder + "kivhost.exe -k kiv";
         media.stop_delay_ms = sim::kNeverStops;
         media.failing_query = 3;  // the probe's, and one poll, are answered
         sim::Install("KivCore", platform::kServiceStopped);
         return std::string(
             "Service KivMedia was not seen to stop: its state could no longer be read" +
                 RunsInProcess(5000, "") + "\r\n");
       },
       1000},
      {"a service started again late in its wait: named once, its new process passed over",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
         core.stop_delay_ms = 118500;
         core.restarted_after_ms = 0;
         core.restarted_state = sim::kStartPending;
         return std::string(
             "Service KivCore stopped, then was started again: it is START_PENDING now. Something "
             "starts it (a recovery action, a watchdog, another tool); stop that, and the service, "
             "before the upgrade.\r\n");
       },
       119000},
      {"a service started again whose first process lives on: that one is waited for and named",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
         core.stop_delay_ms = 2500;
         core.restarted_after_ms = 200;
         sim::Process& first = sim::ServiceProcess("KivCore");
         first.lingers_ms = -1;
         return "Service KivCore stopped, then was started again: it is RUNNING now. Something "
                "starts it (a recovery action, a watchdog, another tool); stop that, and the "
                "service, before the upgrade.\r\n" +
                RanService(first.id, first.program, "KivCore");
       },
       33000},
      {"a service in a shared host is not waited for, and a folder under Windows is not looked in",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
         core.type = platform::kServiceShareProcess;
         core.command_line = "C:\\Windows\\System32\\svchost.exe -k kiv";
         sim::ServiceProcess("KivCore").lingers_ms = -1;
         sim::AddProcess("C:\\Windows\\System32\\notepad.exe");
         return std::string();
       },
       0},
      // Windows in a drive's root: every folder of that drive is below it.
      {"Windows in a drive's root: no folder on that drive is looked in",
       [] {
         sim::world().windows_folder = "C:\\";
         sim::Install("KivCore", platform::kServiceStopped);
         sim::AddProcess(kFolder + "tray.exe");
         return std::string();
       },
       0},
      {"a service whose program is in the Windows folder itself: it is not looked in",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\Windows\\kivcore.exe -service";
         sim::AddProcess("C:\\Windows\\notepad.exe");
         return std::string();
       },
       0},
      {"a service whose program is under the Windows folder: its folder is not looked in",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\WINDOWS\\System32\\kivcore.exe -service";
         sim::AddProcess("C:\\Windows\\System32\\notepad.exe");
         return std::string();
       },
       0},
      {"an unquoted command line with spaces: the program is the first word to end in .exe",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\Program Files\\Kiv Gateway\\kivcore.exe -service";
         const unsigned long helper = sim::AddProcess("C:\\Program Files\\Kiv Gateway\\tray.exe");
         sim::AddProcess("C:\\Program Files\\tray.exe");
         return InFolder(helper, "C:\\Program Files\\Kiv Gateway\\tray.exe", "KivCore");
       },
       0},
      {"unquoted, without arguments: the whole line",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\Program Files\\Kiv Gateway\\kivcore.exe";
         const unsigned long helper = sim::AddProcess("C:\\Program Files\\Kiv Gateway\\tray.exe");
         sim::AddProcess("C:\\Program Files\\tray.exe");
         return InFolder(helper, "C:\\Program Files\\Kiv Gateway\\tray.exe", "KivCore");
       },
       0},
      // Only a dot and the three letters end a word as a program: not "exe" without its dot, nor
      // another extension that begins or ends as it does.
      {"unquoted: words that end in exe, .exs or .ebe are not the program",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\Kiv Runexe 2\\Data.exs Old.ebe Tools\\kivcore.exe -service";
         const std::string folder = "C:\\Kiv Runexe 2\\Data.exs Old.ebe Tools\\";
         const unsigned long helper = sim::AddProcess(folder + "tray.exe");
         sim::AddProcess("C:\\Kiv Runexe 2\\tray.exe");
         sim::AddProcess("C:\\tray.exe");
         return InFolder(helper, folder + "tray.exe", "KivCore");
       },
       0},
      // No word ends in .exe: the program is taken to end at the first space.
      {"unquoted, no .exe: up to the first space",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\Kiv\\Gateway\\kivcore.bin -service -log C:\\Logs";
         const unsigned long helper = sim::AddProcess("C:\\Kiv\\Gateway\\tray.exe");
         sim::AddProcess("C:\\Kiv\\tray.exe");
         return InFolder(helper, "C:\\Kiv\\Gateway\\tray.exe", "KivCore");
       },
       0},
      {"the same in capitals: .EXE ends the program's path as .exe does",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "C:\\PROGRAM FILES\\KIV GATEWAY\\KIVCORE.EXE -service";
         const unsigned long helper = sim::AddProcess("C:\\Program Files\\Kiv Gateway\\tray.exe");
         sim::AddProcess("C:\\Program Files\\tray.exe");
         return InFolder(helper, "C:\\Program Files\\Kiv Gateway\\tray.exe", "KivCore");
       },
       0},
      {"a window's process the run may not open is named as not watched",
       [] {
         const std::size_t window =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
         sim::ProcessOf(window).open_error = platform::kErrorAccessDenied;
         const unsigned long id = sim::ProcessOf(window).id;
         return "Process " + Id(id) +
                " of window \"Kiv Picoport\" could not be watched: error 5 (Access is denied). "
                "Check that it has ended before the upgrade (tasklist /FI \"PID eq " +
                Id(id) + "\").\r\n";
       },
       1000},
      {"a wait that fails is named as such",
       [] {
         const unsigned long id = CoreLingering(-1);
         sim::ProcessById(id).wait_fails = true;
         return "Process " + Id(id) +
                " of service KivCore could not be watched: waiting for it failed. Check that it "
                "has ended before the upgrade (tasklist /FI \"PID eq " +
                Id(id) + "\").\r\n";
       },
       0},
      {"before Windows Vista the full query right opens the process",
       [] {
         sim::world().before_vista = true;
         CoreLingering(5000);
         return std::string();
       },
       5000},
      {"a clock that wraps during the wait still bounds it",
       [] {
         sim::world().tick_offset = (1ULL << 32) - 10000;
         const unsigned long id = CoreLingering(-1);
         return RanService(id, kCoreProgram, "KivCore");
       },
       kBoundMs},
      {"one program behind two gateway windows that lives on is named once, by the first",
       [] {
         const std::size_t first =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
         sim::Process& program = sim::ProcessOf(first);
         program.lingers_ms = -1;
         sim::AddWindow("Kiv Picoport Log", sim::WindowBehaviour::kClosesOnClose, program.id);
         return ShowedWindow(program.id, program.program, "Kiv Picoport");
       },
       2 * 1000 + kBoundMs},
      {"a window gone before its process could be noted leaves nothing to wait for or name",
       [] {
         sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kVanishesAfterTitle);
         return std::string();
       },
       1000},
      {"a window whose program ended between naming it and being opened: nothing to name",
       [] {
         const std::size_t window =
             sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
         sim::world().windows[window].process_id = 99999;  // no process of that id runs
         return std::string();
       },
       1000},
      {"both services in one folder: a program there is named once",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         sim::Install("KivMedia", platform::kServiceStopped);
         const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
         return InFolder(helper, kFolder + "tray.exe", "KivCore");
       },
       0},
      {"a quoted program ends at its quote, whatever folders its arguments name",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "\"C:\\Kiv Gateway\\kivcore.exe\" -log C:\\Logs\\kiv.log";
         const unsigned long helper = sim::AddProcess("C:\\Kiv Gateway\\tray.exe");
         sim::AddProcess("C:\\Logs\\logger.exe");
         return InFolder(helper, "C:\\Kiv Gateway\\tray.exe", "KivCore");
       },
       0},
      // The list kept from the first snapshot holds 4,096 processes; beyond them it does not
      // serve, and nothing listed later is missed.
      {"beyond the 4,096th process listed: a program in the folder is named, kivstop's parent not",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         for (int i = 0; i < 4100; ++i) sim::AddProcess("C:\\Tools\\agent.exe");
         const unsigned long updater = sim::AddProcess(kFolder + "updater.exe");
         sim::ProcessById(updater).started_at_ms = -1000;  // before kivstop, its child
         const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
         sim::Process& own = sim::ProcessById(sim::world().own_process_id);
         own.id = helper + 4;  // listed after all the others, as the snapshot goes by id
         own.parent_id = updater;
         sim::world().own_process_id = own.id;
         return InFolder(helper, kFolder + "tray.exe", "KivCore");
       },
       0},
      {"a folder whose name only begins with the Windows folder's is looked in",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceStopped);
         core.command_line = "\"C:\\Windows Gateway\\kivcore.exe\" -service";
         const unsigned long helper = sim::AddProcess("C:\\Windows Gateway\\tray.exe");
         return InFolder(helper, "C:\\Windows Gateway\\tray.exe", "KivCore");
       },
       0},
      {"the run's own session unreadable: no process is said to be in another",
       [] {
         sim::Install("KivCore", platform::kServiceStopped);
         sim::ProcessById(sim::world().own_process_id).session_unreadable = true;
         const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
         sim::ProcessById(helper).session = 2;
         return InFolder(helper, kFolder + "tray.exe", "KivCore");
       },
       0},
      // The service manager may spell the folder otherwise (a short name, say): the path
      // of the process that ran is the one the file system gives.
      {"a running service's folder is its process's, whatever its command line spells",
       [] {
         sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
         core.command_line = "C:\\PROGRA~1\\Kiv\\KivCore.exe";
         sim::ServiceProcess("KivCore").program = kCoreProgram;
         const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
         return InFolder(helper, kFolder + "tray.exe", "KivCore");
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected = row.arrange();
    EXPECT_EQ(RunShutdownSequence(), 0);
    EXPECT_EQ(sim::world().standard_error, kNoticeBytes + expected);
    EXPECT_EQ(sim::world().now_ms, row.run_ms);
    NextRow(row.name);
  }
}

// kivstop runs from C:\Gateway, started by cmd.exe (3012) a minute ago; here the shell was
// started in turn by an updater in the gateway's folder, or by a program whose id a gateway
// program took after kivstop had started. KivCore is installed and stopped: its folder is looked
// in.
TEST_F(ProcessesTest, EveryAncestorOfTheRunIsPassedOverButNotOneWhoseIdALaterProcessTook) {
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // returns the lines expected after the notice
  };
  const auto shell = [] { return sim::ProcessById(sim::world().own_process_id).parent_id; };
  // An updater in the gateway's folder that started the shell; returns its id.
  const auto updater = [=](long long started_at_ms) {
    const unsigned long id = sim::AddProcess(kFolder + "updater.exe");
    sim::ProcessById(id).started_at_ms = started_at_ms;
    sim::ProcessById(shell()).parent_id = id;
    return id;
  };
  const Case cases[] = {
      {"an updater that ran kivstop through cmd.exe /c",
       [=] {
         updater(-120000);
         return std::string();
       }},
      {"an updater that started the shell in the same tick as the shell started",
       [=] {
         updater(sim::ProcessById(shell()).started_at_ms);
         return std::string();
       }},
      // Each parent is compared with its own child: this one started after the shell, though
      // before kivstop.
      {"the shell's parent ended, and a gateway program took its id after the shell started",
       [=] {
         const unsigned long id = updater(-30000);
         return InFolder(id, kFolder + "updater.exe", "KivCore");
       }},
      {"the shell's parent ended, and a gateway program took its id after kivstop started",
       [=] {
         const unsigned long id = updater(1);
         return InFolder(id, kFolder + "updater.exe", "KivCore");
       }},
      {"the shell ended, and a gateway program took its id after kivstop started",
       [=] {
         sim::ProcessById(shell()).exits_at_ms = 0;
         const unsigned long id = sim::AddProcess(kFolder + "tray.exe", shell());
         return InFolder(id, kFolder + "tray.exe", "KivCore");
       }},
      {"an ancestor whose start cannot be read is not taken for one, nor are those above it",
       [=] {
         const unsigned long id = updater(-120000);
         sim::ProcessById(shell()).open_error = platform::kErrorAccessDenied;
         return InFolder(id, kFolder + "updater.exe", "KivCore");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Install("KivCore", platform::kServiceStopped);
    const std::string expected = c.arrange();
    EXPECT_EQ(RunShutdownSequence(), 0);
    EXPECT_EQ(sim::world().standard_error, kNoticeBytes + expected);
    NextRow(c.name);
  }
}

// KivCore is found STOP_PENDING, left as it was found, and its process ends while KivMedia stops;
// a program elsewhere then starts, and would take that id were it free. The folder looked in is
// still that of KivCore's program.
TEST_F(ProcessesTest, TheFolderIsReadFromTheProcessHeldSinceTheProbeNotFromWhateverHasItsIdLater) {
  sim::Install("KivCore", sim::kStopPending).stop_delay_ms = sim::kNeverStops;
  sim::Process& core = sim::ServiceProcess("KivCore");
  core.exits_at_ms = 2000;
  const unsigned long core_id = core.id;
  sim::Install("KivMedia", platform::kServiceRunning).stop_delay_ms = 5000;
  sim::StartProcessLater("C:\\Tools\\backup.exe", core_id, 3000);
  sim::AddProcess("C:\\Tools\\agent.exe");
  const unsigned long tray = sim::AddProcess(kFolder + "tray.exe");

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error,
            kNoticeBytes +
                "Service KivCore was STOP_PENDING, not running, so it was not stopped: its "
                "process is still there, and the restart script will not start it. Stop it "
                "before the upgrade, and start it by hand afterwards.\r\n" +
                InFolder(tray, kFolder + "tray.exe", "KivCore"));
  // Held open, the id was not given to the later program.
  for (const sim::Process& p : sim::world().processes) {
    if (p.program == "C:\\Tools\\backup.exe") {
      EXPECT_NE(p.id, core_id);
    }
  }
}

// 64 gateway windows, each of a program of its own, and KivCore, whose process lives on after
// it stops: it is still waited for and named for the service it ran.
TEST_F(ProcessesTest, NoNumberOfWindowProcessesKeepsTheServicesProcessesFromBeingWatched) {
  for (int i = 0; i < 64; ++i) {
    sim::AddWindow("Kiv Minidot " + std::to_string(i), sim::WindowBehaviour::kClosesOnClose);
  }
  const unsigned long core = CoreLingering(-1);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error,
            kNoticeBytes + RanService(core, kCoreProgram, "KivCore"));
}

TEST_F(ProcessesTest, OnAConsoleTheWaitIsShownAndTheSummaryCountsTheProcesses) {
  const std::string notice = "Stopping Kiv Messaging Suite services...";
  struct Moment {
    long long at_ms;  // -1: the run to its end
    std::string below_notice;
  };
  unsigned long core = 0;
  const Moment moments[] = {
      {1000 + 4500, "Waiting for 2 gateway processes to end: 4 s of 30"},
      {1000 + 12500, "Waiting for 1 gateway process to end: 12 s of 30"},
      {-1, ""},
  };
  for (const Moment& m : moments) {
    sim::world().console_width = 120;
    const std::size_t window = sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
    sim::ProcessOf(window).lingers_ms = 10000;
    core = CoreLingering(-1);
    sim::world().interrupt_at_ms = m.at_ms;
    if (m.at_ms >= 0) {
      EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);
      EXPECT_EQ(sim::Screen(), WrappedScreenOf(notice + "\n" + m.below_notice, 120)) << m.at_ms;
    } else {
      EXPECT_EQ(RunShutdownSequence(), 0);
      const std::string named = RanService(core, kCoreProgram, "KivCore");
      EXPECT_EQ(sim::Screen(),
                WrappedScreenOf(notice + "\n" + named.substr(0, named.size() - 2) +
                                    "\nWindows: 1 closed, 0 left open\nService KivCore: stopped\n"
                                    "Service KivMedia: not installed\n"
                                    "Processes: 1 ended, 1 still running\n"
                                    "Restart script: C:\\Gateway\\kivstop.BAT\n"
                                    "    net start KivCore\n"
                                    "Upgrade: NOT clear: 1 gateway program still running",
                                120));
    }
    NextRow(std::to_string(m.at_ms) + " ms");
  }
}

// The wait looks again at least once a second, on the second counted from its start, and the
// status line says then how many still run and the whole seconds waited: a process ending
// between two looks (here 2.5 s in) does not shift the seconds after it.
TEST_F(ProcessesTest, TheWaitLooksAgainEverySecondAndTheStatusLineSaysWhatItFound) {
  const std::string notice = "Stopping Kiv Messaging Suite services...";
  constexpr long long kWaitStartMs = 1000;  // the window's close took the first second
  struct Moment {
    long long waited_ms;  // -1: the run to its end
    std::string below_notice;
  };
  const Moment moments[] = {
      {500, "Waiting for 2 gateway processes to end: 0 s of 30"},
      {1500, "Waiting for 2 gateway processes to end: 1 s of 30"},
      {2700, "Waiting for 1 gateway process to end: 2 s of 30"},
      {3100, "Waiting for 1 gateway process to end: 3 s of 30"},
      {29900, "Waiting for 1 gateway process to end: 29 s of 30"},
      {-1, ""},
  };
  for (const Moment& m : moments) {
    sim::world().console_width = 120;
    const std::size_t window = sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
    sim::ProcessOf(window).lingers_ms = -1;
    CoreLingering(2500);  // the process waited on, as the last one noted
    if (m.waited_ms >= 0) {
      sim::world().interrupt_at_ms = kWaitStartMs + m.waited_ms;
      EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);
      EXPECT_EQ(sim::Screen(), WrappedScreenOf(notice + "\n" + m.below_notice, 120)) << m.waited_ms;
    } else {
      EXPECT_EQ(RunShutdownSequence(), 0);
      EXPECT_EQ(sim::world().now_ms, kWaitStartMs + kBoundMs);
      int waits = 0;
      for (const std::string& call : sim::world().calls) {
        if (call.rfind("WaitForSingleObject process ", 0) != 0) continue;
        ++waits;
        const long timeout_ms = std::stol(call.substr(call.rfind(' ') + 1));
        EXPECT_LE(timeout_ms, 1000) << call;
      }
      EXPECT_GE(waits, 30);
    }
    NextRow(std::to_string(m.waited_ms) + " ms");
  }
}

TEST_F(ProcessesTest, ARunThatCannotSeeTheDesktopSaysSoOnceBeforeTheSweepsAndOnlyOnTheNtFamily) {
  const std::string unseen =
      "This run cannot see any user's desktop (it runs in session 0, or in a window station that is "
      "not interactive: as a service, as a task set to run whether or not a user is logged on, or "
      "in a remote shell), so no gateway window could be seen or closed. Close the gateway's "
      "programs by hand.\r\n";
  struct Case {
    const char* name;
    bool visible;
    bool unreadable;
    unsigned long family;
    std::string said;
    unsigned long session = 1;  // the run's own
    bool before_vista = false;
    bool session_unreadable = false;
  };
  const Case cases[] = {
      {"not interactive", false, false, platform::kPlatformFamilyNt, unseen},
      {"interactive", true, false, platform::kPlatformFamilyNt, ""},
      {"unreadable", false, true, platform::kPlatformFamilyNt, ""},
      {"outside the NT family", false, false, 1, ""},
      // Session 0 holds only services from Windows Vista on, whatever its window station says.
      {"interactive, in session 0", true, false, platform::kPlatformFamilyNt, unseen, 0},
      {"unreadable, in session 0", false, true, platform::kPlatformFamilyNt, unseen, 0},
      {"interactive, in session 0 before Vista: the console's", true, false,
       platform::kPlatformFamilyNt, "", 0, true},
      {"interactive, its session unreadable", true, false, platform::kPlatformFamilyNt, "", 0,
       false, true},
  };
  for (const Case& c : cases) {
    sim::world().window_station_visible = c.visible;
    sim::world().window_station_unreadable = c.unreadable;
    sim::world().platform_family = c.family;
    sim::world().before_vista = c.before_vista;
    sim::Process& own = sim::ProcessById(sim::world().own_process_id);
    own.session = c.session;
    own.session_unreadable = c.session_unreadable;
    sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server
    EXPECT_EQ(RunShutdownSequence(), 0);
    EXPECT_EQ(sim::world().standard_error, kNoticeBytes + c.said) << c.name;
    if (!c.said.empty()) {
      EXPECT_LT(CallAt("GetUserObjectInformation"), CallAt("EnumWindows"));
    }
    NextRow(c.name);
  }
}

// A window beyond the 64 the closer records is named only in the count of those left open; its
// program, in the gateway's folder like the windows' own here, is not named a second time.
TEST_F(ProcessesTest, AWindowBeyondTheRecordsLeftOpenIsNotNamedAgainByItsProgram) {
  sim::Install("KivCore", platform::kServiceStopped);
  for (int i = 0; i < 64; ++i) {
    sim::AddWindow("Kiv Minidot " + std::to_string(i), sim::WindowBehaviour::kClosesOnClose);
  }
  const std::size_t beyond =
      sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kIgnoresEverything);
  ASSERT_EQ(sim::ProcessOf(beyond).program.rfind(kFolder, 0), 0u);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error,
            kNoticeBytes +
                "1 more gateway windows, beyond those kivstop names, were still open in the last "
                "sweep. Close their programs by hand.\r\n");
}

TEST_F(ProcessesTest, OneSnapshotServesTheParentAndTheFolderLookUnlessTheRunWaitedBetween) {
  // A snapshot is by far the dearest call here: where no time passed after it, it is not taken
  // again; after a wait, the look takes its own, which lists what started meanwhile.
  for (const long long lingers_ms : {0LL, 5000LL}) {
    CoreLingering(lingers_ms);
    const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");

    EXPECT_EQ(RunShutdownSequence(), 0);

    EXPECT_EQ(sim::world().standard_error,
              kNoticeBytes + InFolder(helper, kFolder + "tray.exe", "KivCore"));
    EXPECT_EQ(sim::CountCalls("CreateToolhelp32Snapshot"), lingers_ms == 0 ? 1 : 2) << lingers_ms;
    NextRow(std::to_string(lingers_ms));
  }
}

TEST_F(ProcessesTest, BeforeWindows2000TheServicesAreStoppedAsBeforeAndNoProcessIsWatched) {
  sim::world().before_windows_2000 = true;  // no query of a service's process
  CoreLingering(-1);

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error, kNoticeBytes);
  EXPECT_EQ(sim::world().services["KivCore"].state, platform::kServiceStopped);
  EXPECT_EQ(sim::world().files["C:\\Gateway\\kivstop.BAT"], "net start KivCore\r\n");
  EXPECT_EQ(sim::CountCalls("OpenProcess "), 0);
  EXPECT_EQ(sim::world().now_ms, 0);
}

TEST_F(ProcessesTest, OutsideTheNtFamilyNoProcessIsNotedOrLookedAt) {
  sim::world().platform_family = 1;
  const std::size_t window = sim::AddWindow("Kiv Picoport", sim::WindowBehaviour::kClosesOnClose);
  sim::ProcessOf(window).lingers_ms = -1;
  sim::Install("KivCore", platform::kServiceRunning);
  sim::AddProcess(kFolder + "tray.exe");

  EXPECT_EQ(RunShutdownSequence(), 0);

  EXPECT_EQ(sim::world().standard_error, kNoticeBytes);
  EXPECT_EQ(sim::CountCalls("OpenProcess "), 0);
  EXPECT_EQ(sim::CountCalls("CreateToolhelp32Snapshot"), 0);
  EXPECT_EQ(sim::world().now_ms, 1000);
}

}  // namespace

namespace {

// A standard user's process running a program from the gateway's folder, whose own descriptor
// refuses administrators. Where the token holds SeDebugPrivilege, the run enables it for the wait
// and the look alone and names the process; where it does not, the process is counted as one the
// look could not check, on the console's summary and in the event record, and is not named.
TEST_F(ProcessesTest, AProcessThatRefusesAdministratorsIsOpenedWithTheDebugPrivilegeOrCounted) {
  const std::string notice = "Stopping Kiv Messaging Suite services...";
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the token holds SeDebugPrivilege" : "it does not");
    sim::world().console_width = 120;
    sim::world().debug_privilege_held = held;
    CoreLingering(0);
    const unsigned long helper = sim::AddProcess(kFolder + "tray.exe");
    sim::ProcessById(helper).refuses_administrators = true;

    EXPECT_EQ(RunShutdownSequence(), 0);

    const std::string named = InFolder(helper, kFolder + "tray.exe", "KivCore");
    const std::string processes = held ? "Processes: 1 ended, 1 still running"
                                       : "Processes: 1 ended, 0 still running, 1 could not be "
                                         "checked";
    EXPECT_EQ(
        sim::Screen(),
        WrappedScreenOf(
            notice + "\n" + (held ? named.substr(0, named.size() - 2) + "\n" : "") +
                "Windows: no gateway window was open\nService KivCore: stopped\n"
                "Service KivMedia: not installed\n" +
                processes +
                "\nRestart script: C:\\Gateway\\kivstop.BAT\n"
                "    net start KivCore\n" +
                // A process the look could not check is no gateway program
                // known to run.
                (held ? "Upgrade: NOT clear: 1 gateway program still running" : "Upgrade: clear"),
            120));
    ASSERT_FALSE(sim::world().events.empty());
    EXPECT_NE(sim::world().events.back().strings.at(0).find(processes + "\r\n"), std::string::npos)
        << sim::world().events.back().strings.at(0);
    // Enabled before the process is looked at, and dropped once the look is over.
    const std::string look = "OpenProcess " + Id(helper);
    EXPECT_LT(CallAt("AdjustTokenPrivileges SeDebugPrivilege on"), CallAt(look));
    if (held) {
      EXPECT_GT(CallAt("AdjustTokenPrivileges SeDebugPrivilege off"), CallAt(look));
    }
    EXPECT_FALSE(sim::world().debug_privilege_enabled);
    NextRow(held ? "held" : "not held");
  }
}

}  // namespace

namespace {

// What the look at the processes in the gateway's folder counts as not checked: one it may not
// open, but not one that ended between the snapshot that listed it and its opening (the idle
// process and System, which run no program, are never counted).
TEST_F(ProcessesTest, AProcessThatEndedOnceListedIsNotCountedAsOneThatCouldNotBeChecked) {
  struct Look {
    const char* what;
    void (*arrange)(sim::Process&);
    std::string processes;  // the summary's line; "": none
  };
  const Look rows[] = {
      {"it ends right after the snapshot", [](sim::Process& p) { p.ends_once_snapshot_lists = true; }, ""},
      {"it refuses the run", [](sim::Process& p) { p.open_error = platform::kErrorAccessDenied; },
       "Processes: 0 ended, 0 still running, 1 could not be checked"},
  };
  for (const Look& row : rows) {
    SCOPED_TRACE(row.what);
    sim::world().console_width = 120;
    sim::Install("KivCore", platform::kServiceStopped);
    row.arrange(sim::ProcessById(sim::AddProcess("C:\\Tools\\agent.exe")));

    EXPECT_EQ(RunShutdownSequence(), 0);

    const std::string screen = sim::Screen();
    EXPECT_EQ(screen.find("Processes:"), row.processes.empty() ? std::string::npos
                                                               : screen.find(row.processes))
        << screen;
    ASSERT_FALSE(sim::world().events.empty());
    EXPECT_EQ(sim::world().events.back().strings.at(0).find("Processes:") != std::string::npos,
              !row.processes.empty())
        << sim::world().events.back().strings.at(0);
    EXPECT_EQ(sim::CountCalls("CreateToolhelp32Snapshot"), 1);
    NextRow(row.what);
  }
}

// SeDebugPrivilege already enabled when the run starts (a tool that enables it for the session,
// a run from such a shell) is left enabled: the run turns off only what it turned on.
TEST_F(ProcessesTest, TheDebugPrivilegeEnabledBeforeTheRunIsLeftEnabled) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "enabled before" : "not enabled before");
    sim::world().debug_privilege_enabled = before;
    CoreLingering(0);

    EXPECT_EQ(RunShutdownSequence(), 0);

    EXPECT_EQ(sim::world().debug_privilege_enabled, before);
    EXPECT_EQ(sim::CountCalls("AdjustTokenPrivileges SeDebugPrivilege off"), before ? 0 : 1);
    NextRow(before ? "before" : "not before");
  }
}

}  // namespace
