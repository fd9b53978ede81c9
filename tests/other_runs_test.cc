// What a run does about other runs: one under way at the same moment, and the restart script an
// earlier one left. Each behaviour is seen in both modes: standard error redirected (its exact
// bytes) and on a console (the same lines, above the summary).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kNotice = "Stopping Kiv Messaging Suite services...\n";  // as a console shows it
const std::string kNoticeBytes = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kScript = "C:\\Gateway\\kivstop.BAT";
const std::string kCoreLine = "net start KivCore\r\n";
const std::string kMediaLine = "net start KivMedia\r\n";
const std::string kGlobal = "Global\\KivstopGatewayShutdown";
const std::string kLocal = "Local\\KivstopGatewayShutdown";
constexpr unsigned kWidth = 100;
const std::string kOperator = sim::kStandardUserSid;  // an account outside Administrators

// Another run under way, named as its processes were found (what goes within the brackets).
std::string OtherRun(const std::string& found) {
  return "Another kivstop run is under way on this machine (" + found +
         "): this run closed no window, deleted no restart script and stopped no service. Wait "
         "for that run to end before upgrading.\n";
}
constexpr unsigned long kOtherRunId = 7000;  // the process of the other run, where there is one
const std::string kOtherRun = OtherRun("process 7000 in session 2");
const std::string kKept =
    "The earlier restart script \"C:\\Gateway\\kivstop.BAT\" could not be deleted: its old lines stay, "
    "ahead of any this run adds, and would run first. Check the script before running it.\n";
const std::string kUnread =
    "The earlier restart script \"C:\\Gateway\\kivstop.BAT\" was deleted unread: any line of it that "
    "this run did not write again is gone.\n";
const std::string kCut =
    "The earlier restart script \"C:\\Gateway\\kivstop.BAT\" was not read to its end (kivstop reads "
    "its first 1024 bytes): any line not wholly within them was deleted unseen.\n";
const std::string kGoneAfter =
    "\" is gone: the script was deleted and this run did not write that line again. Run it by hand "
    "if it is still needed.\n";

std::string Gone(const std::string& shown) {
  return "The earlier restart script's line \"" + shown + kGoneAfter;
}

using Arrange = std::function<void(sim::World&)>;

class OtherRunsTest : public SimulatedWorldTest {
 protected:
  // Runs the arranged world redirected, then again on a console, with check called on each before
  // the world is reset. Returns what standard error got and what the console showed.
  std::pair<std::string, std::string> RunInBothModes(const std::string& row, const Arrange& arrange,
                                                     const std::function<void()>& check = {}) {
    std::pair<std::string, std::string> seen;
    for (unsigned width : {0u, kWidth}) {
      arrange(sim::world());
      sim::world().console_width = width;
      EXPECT_EQ(RunShutdownSequence(), 0) << row;
      if (check) check();
      if (width == 0) {
        seen.first = sim::world().standard_error;
      } else {
        seen.second = sim::Screen();
      }
      NextRow(row + (width == 0 ? ", redirected" : ", on a console"));
    }
    return seen;
  }
};

// The console shows the lines that stay, then the summary, which starts with the windows.
std::string BeforeTheSummary(const std::string& screen) {
  return screen.substr(0, screen.find("\nWindows: "));
}

// The calls of the look for the other run's processes: looks, which touch nothing.
bool LooksForTheOtherRun(const std::string& call) {
  for (const char* look : {"GetModuleFileNameW", "GetCurrentProcessId", "CreateToolhelp32Snapshot",
                           "OpenProcess ", "QueryFullProcessImageNameW ", "ProcessIdToSessionId ",
                           "CloseHandle process "}) {
    if (call.rfind(look, 0) == 0) return true;
  }
  return false;
}

struct MutexCase {
  const char* what;
  Arrange mutexes;
  std::vector<std::string> mutex_calls;  // in the order made
};

TEST_F(OtherRunsTest, ARunThatFindsAnotherUnderWaySaysSoAndTouchesNothing) {
  const MutexCase cases[] = {
      // Made by a run of the machine's administrators, in this session or another.
      {"another run holds the machine's mutex",
       [](sim::World& w) { w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun; },
       {"CreateMutex " + kGlobal, "GetSecurityInfo " + kGlobal,
        "WaitForSingleObject " + kGlobal + " 0", "RegisterEventSource kivstop",
        "ReportEventW 1003", "DeregisterEventSource", "CloseHandle " + kGlobal}},
      {"the machine's is refused to this account; another run holds the session's",
       [](sim::World& w) {
         w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied;
         w.mutexes[kLocal].holder = sim::MutexHolder::kOtherRun;
       },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "CreateMutex " + kLocal,
        "GetSecurityInfo " + kLocal, "WaitForSingleObject " + kLocal + " 0",         "RegisterEventSource kivstop", "ReportEventW 1003", "DeregisterEventSource",
        "CloseHandle " + kLocal}},
      {"the machine's cannot be made by this account; another run holds it, and lets this run wait",
       [](sim::World& w) {
         w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied;
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
       },
       // Opened only to wait, the mutex is opened once more to read who made it.
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "OpenMutex(read) " + kGlobal,
        "GetSecurityInfo " + kGlobal, "CloseHandle " + kGlobal,
        "WaitForSingleObject " + kGlobal + " 0", "RegisterEventSource kivstop",
        "ReportEventW 1003", "DeregisterEventSource", "CloseHandle " + kGlobal}},
      // A run's mutex lets every account read who made it, but only Administrators and SYSTEM
      // wait on it: a filtered run may not even wait on an elevated run's.
      {"an elevated run holds the machine's, which lets this filtered run only read its owner",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].refuses_waiting = true;
         w.token_user = w.token_owner = kOperator;
       },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "OpenMutex(read) " + kGlobal,
        "GetSecurityInfo " + kGlobal, "CloseHandle " + kGlobal, "RegisterEventSource kivstop",
        "ReportEventW 1003", "DeregisterEventSource"}},
      {"a run as SYSTEM (a scheduled task, a deployment tool) holds the machine's",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].owner = sim::kSystemSid;
       },
       {"CreateMutex " + kGlobal, "GetSecurityInfo " + kGlobal,
        "WaitForSingleObject " + kGlobal + " 0", "RegisterEventSource kivstop", "ReportEventW 1003",
        "DeregisterEventSource", "CloseHandle " + kGlobal}},
      // Where the system keeps no security, nothing tells one account's lock from another's.
      {"another run holds the machine's, on a system without the security calls",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.security_calls_missing = true;
       },
       {"CreateMutex " + kGlobal, "WaitForSingleObject " + kGlobal + " 0",
        "RegisterEventSource kivstop", "ReportEventW 1003", "DeregisterEventSource",
        "CloseHandle " + kGlobal}},
      // Wine's kernel objects carry no owner: a mutex there is taken for a run's, so that two runs
      // still keep out of each other's way.
      {"another run holds the machine's, whose owner cannot be read",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].owner = "";
       },
       {"CreateMutex " + kGlobal, "GetSecurityInfo " + kGlobal,
        "WaitForSingleObject " + kGlobal + " 0", "RegisterEventSource kivstop",
        "ReportEventW 1003", "DeregisterEventSource", "CloseHandle " + kGlobal}},
  };
  for (const MutexCase& c : cases) {
    const Arrange arrange = [&](sim::World& w) {
      c.mutexes(w);
      sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose);
      sim::Install("KivCore", platform::kServiceRunning);
      w.files[kScript] = kMediaLine;
      sim::ProcessById(sim::AddProcess(w.executable_path, kOtherRunId)).session = 2;
    };
    const auto check = [&] {
      const sim::World& w = sim::world();
      std::vector<std::string> mutex_calls;
      for (const std::string& call : w.calls) {
        if (call != "stderr" && call != "GetConsoleMode" && call != "WriteConsoleW" &&
            call != "OpenProcessToken" && call != "SetConsoleCtrlHandler" &&
            call != "SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)" &&
            !LooksForTheOtherRun(call)) {
          mutex_calls.push_back(call);
        }
      }
      // No window, file, service or clock is touched: nothing but the library search, the notice,
      // the console's width and its control handler, the line, the mutex, the run's account (given with the event), and
      // one warning in the event log (no registration either).
      EXPECT_EQ(mutex_calls, c.mutex_calls) << c.what;
      ASSERT_EQ(w.events.size(), 1u) << c.what;
      EXPECT_EQ(w.events[0].type, platform::kEventWarning) << c.what;
      EXPECT_TRUE(w.windows[0].exists && w.windows[0].received.empty()) << c.what;
      EXPECT_EQ(w.services.at("KivCore").state, platform::kServiceRunning) << c.what;
      EXPECT_EQ(w.files.at(kScript), kMediaLine) << c.what;
      EXPECT_EQ(w.now_ms, 0) << c.what;
    };

    const auto [redirected, screen] = RunInBothModes(c.what, arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(kOtherRun)) << c.what;
    // No summary: nothing was done to sum up.
    EXPECT_EQ(screen, WrappedScreenOf(kNotice + kOtherRun, kWidth)) << c.what;
  }
}

// The other run is named by what the operator needs to find it: each process of a program with
// this run's own file name, wherever it lies, and its session. Which of them holds the lock the
// system does not say.
TEST_F(OtherRunsTest, TheOtherRunIsNamedByTheProcessesOfThisRunsProgramAndTheirSessions) {
  struct OtherProcess {
    std::string program;
    unsigned long session;
    unsigned long open_error = 0;
    bool path_unreadable = false;
    bool session_unreadable = false;
  };
  const std::string kivstop = "C:\\Gateway\\kivstop.exe";
  struct Row {
    const char* what;
    std::vector<OtherProcess> processes;  // started in this order, ids 7000, 7004...
    std::string found;
    bool before_vista = false;
  };
  const Row rows[] = {
      {"one, in a disconnected session", {{kivstop, 2}}, "process 7000 in session 2"},
      {"a copy elsewhere, its name in other letters' case, in the services' session",
       {{"D:\\Old Tools\\KIVSTOP.EXE", 0}}, "process 7000 in session 0"},
      {"its session unreadable", {{kivstop, 1, 0, false, true}}, "process 7000"},
      {"two", {{kivstop, 2}, {"C:\\Program Files\\Kiv\\kivstop.exe", 1}},
       "one of processes 7000 in session 2 and 7004 in session 1"},
      {"five: four named, the last counted",
       {{kivstop, 1}, {kivstop, 2}, {kivstop, 3}, {kivstop, 4}, {kivstop, 5}},
       "one of processes 7000 in session 1, 7004 in session 2, 7008 in session 3, 7012 in "
       "session 4 and 1 more"},
      {"six: four named, the rest counted",
       {{kivstop, 1}, {kivstop, 2}, {kivstop, 3}, {kivstop, 4}, {kivstop, 5}, {kivstop, 6}},
       "one of processes 7000 in session 1, 7004 in session 2, 7008 in session 3, 7012 in "
       "session 4 and 2 more"},
      // This run itself, and programs whose names only resemble its own, are not another run.
      {"none: only programs of other names",
       {{"C:\\Gateway\\kivstop.exe.old", 1}, {"C:\\Gateway\\old-kivstop.exe", 1},
        {"C:\\kivstop.exe\\runner.exe", 1}},
       "its process could not be found"},
      {"none that this run may look at",
       {{kivstop, 2, platform::kErrorAccessDenied}, {kivstop, 2, 0, true}},
       "its process could not be found"},
      // Before Windows Vista a process's path cannot be read.
      {"before Windows Vista", {{kivstop, 2}}, "its process could not be found", true},
  };
  for (const Row& row : rows) {
    const Arrange arrange = [&](sim::World& w) {
      w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
      w.before_vista = row.before_vista;
      unsigned long id = kOtherRunId;
      for (const OtherProcess& other : row.processes) {
        sim::Process& p = sim::ProcessById(sim::AddProcess(other.program, id));
        p.session = other.session;
        p.open_error = other.open_error;
        p.path_unreadable = other.path_unreadable;
        p.session_unreadable = other.session_unreadable;
        id += 4;
      }
    };
    const std::string line = OtherRun(row.found);
    const auto check = [&] {
      // The record of the run that did nothing holds the line as standard error had it.
      const sim::World& w = sim::world();
      ASSERT_EQ(w.events.size(), 1u) << row.what;
      EXPECT_EQ(w.events[0].strings,
                std::vector<std::string>{"Stopping Kiv Messaging Suite services...\r\n" +
                                         line.substr(0, line.size() - 1)})
          << row.what;
      for (const std::string& call : w.calls) {
        EXPECT_TRUE(call.rfind("WaitForSingleObject process", 0) != 0) << row.what;
      }
    };

    const auto [redirected, screen] = RunInBothModes(row.what, arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(line)) << row.what;
    EXPECT_EQ(screen, WrappedScreenOf(kNotice + line, kWidth)) << row.what;
  }
}

TEST_F(OtherRunsTest, OtherwiseTheRunHoldsTheMutexFromBeforeTheFirstWindowToTheEnd) {
  const MutexCase cases[] = {
      {"nobody holds it",
       [](sim::World&) {},
       {"CreateMutex " + kGlobal, "WaitForSingleObject " + kGlobal + " 0",
        "ReleaseMutex " + kGlobal, "CloseHandle " + kGlobal}},
      {"a run that was killed abandoned it",
       [](sim::World& w) { w.mutexes[kGlobal].holder = sim::MutexHolder::kAbandoned; },
       {"CreateMutex " + kGlobal, "GetSecurityInfo " + kGlobal,
        "WaitForSingleObject " + kGlobal + " 0", "ReleaseMutex " + kGlobal,
        "CloseHandle " + kGlobal}},
      {"the machine's is refused to this account: the session's is taken",
       [](sim::World& w) { w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied; },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "CreateMutex " + kLocal,
        "WaitForSingleObject " + kLocal + " 0", "ReleaseMutex " + kLocal, "CloseHandle " + kLocal}},
      // The system is short of resources (ERROR_NO_SYSTEM_RESOURCES): the run goes on unguarded.
      {"the machine's cannot be had for another reason",
       [](sim::World& w) { w.mutexes[kGlobal].create_error = 1450; },
       {"CreateMutex " + kGlobal}},
      // Between this run's open to wait and its look at who made it, the run that held it ended:
      // the lock is made anew, and held.
      {"the run that held it with other rights ends between two looks",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].refuses_waiting = true;
         w.mutexes[kGlobal].gone_after_calls = 2;
       },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "OpenMutex(read) " + kGlobal,
        "CreateMutex " + kGlobal, "WaitForSingleObject " + kGlobal + " 0",
        "ReleaseMutex " + kGlobal, "CloseHandle " + kGlobal}},
      // A run with other rights ends between two looks, and another starts and ends the same
      // way: the third look finds the name free.
      {"two runs that held it with other rights each end between two looks",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].refuses_waiting = true;
         w.mutexes[kGlobal].gone_after_calls = 2;
         w.mutexes[kGlobal].comes_back = true;
         w.mutexes[kGlobal].comes_back_times = 1;
       },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "OpenMutex(read) " + kGlobal,
        "CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "OpenMutex(read) " + kGlobal,
        "CreateMutex " + kGlobal, "WaitForSingleObject " + kGlobal + " 0",
        "ReleaseMutex " + kGlobal, "CloseHandle " + kGlobal}},
      {"neither can be had",
       [](sim::World& w) {
         w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied;
         w.mutexes[kLocal].create_error = platform::kErrorAccessDenied;
       },
       {"CreateMutex " + kGlobal, "OpenMutex " + kGlobal, "CreateMutex " + kLocal}},
      // A wait that fails says nothing of another run: the run goes on unguarded.
      {"the wait on the machine's fails",
       [](sim::World& w) { w.mutexes[kGlobal].wait_fails = true; },
       {"CreateMutex " + kGlobal, "WaitForSingleObject " + kGlobal + " 0",
        "CloseHandle " + kGlobal}},
  };
  for (const MutexCase& c : cases) {
    const Arrange arrange = [&](sim::World& w) {
      c.mutexes(w);
      sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kClosesOnClose);
      sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 2000;
    };
    const auto check = [&] {
      const std::vector<std::string>& calls = sim::world().calls;
      std::vector<std::string> mutex_calls;
      for (const std::string& call : calls) {
        if (call.find("_MSIExecute") != std::string::npos) continue;  // the installer's, not a run's
        if (call.find("Mutex") != std::string::npos ||
            (call.find("WaitForSingleObject") == 0 &&
             call.find("WaitForSingleObject process") != 0) ||
            call.find("Shutdown") != std::string::npos) {
          mutex_calls.push_back(call);
        }
      }
      EXPECT_EQ(mutex_calls, c.mutex_calls) << c.what;
      EXPECT_EQ(sim::world().services.at("KivCore").state, platform::kServiceStopped) << c.what;
      EXPECT_EQ(sim::world().files.at(kScript), kCoreLine) << c.what;
      const bool guarded =
          std::any_of(c.mutex_calls.begin(), c.mutex_calls.end(),
                      [](const std::string& call) { return call.rfind("ReleaseMutex ", 0) == 0; });
      if (!guarded) return;
      // Taken before the first window is looked at; released, then closed, as the very last
      // calls of the run.
      EXPECT_LT(CallAt("WaitForSingleObject"), CallAt("EnumWindows")) << c.what;
      EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                std::vector<std::string>(c.mutex_calls.end() - 2, c.mutex_calls.end()))
          << c.what;
    };

    const auto [redirected, screen] = RunInBothModes(c.what, arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes) << c.what;
    EXPECT_EQ(BeforeTheSummary(screen), kNotice.substr(0, kNotice.size() - 1)) << c.what;
  }
}

struct ScriptCase {
  const char* what;
  Arrange arrange;
  std::string lines;       // what stays after the notice, as the operator reads it
  std::string script;      // the restart script afterwards; empty: none
  std::string script_end;  // how the console's summary ends
};

TEST_F(OtherRunsTest, AnEarlierScriptThatStaysIsNamedButAFolderInTheWayIsNot) {
  const std::string not_written = "Could not write \"net start KivCore\" to \"" + kScript + "\"\n";
  const ScriptCase cases[] = {
      {"held open by another program, a service stopped",
       [](sim::World& w) {
         w.files[kScript] = kMediaLine;
         w.file_faults[kScript].undeletable = true;
         sim::Install("KivCore", platform::kServiceRunning);
       },
       kKept, kMediaLine + kCoreLine,
       "Restart script: " + kScript +
           " (it still holds an earlier run's lines)\n"
           "    net start KivCore"},
      {"held open, and it cannot be read either; nothing running",
       [](sim::World& w) {
         w.files[kScript] = kMediaLine;
         w.file_faults[kScript].undeletable = true;
         w.file_faults[kScript].unreadable = true;
       },
       kKept + kNothingOfTheGateway + "\n", kMediaLine,
       "Restart script: " + kScript + " (it still holds an earlier run's lines)"},
      {"a folder in the way, a service stopped",
       [](sim::World& w) {
         w.folders.insert(kScript);
         sim::Install("KivCore", platform::kServiceRunning);
       },
       not_written, "", "Restart script: not written (see above)"},
      {"a folder in the way, nothing running", [](sim::World& w) { w.folders.insert(kScript); },
       kNothingOfTheGateway + "\n", "", "Restart script: none, no service was stopped"},
  };
  for (const ScriptCase& c : cases) {
    const auto check = [&] {
      const auto file = sim::world().files.find(kScript);
      EXPECT_EQ(file == sim::world().files.end() ? "" : file->second, c.script) << c.what;
    };

    const auto [redirected, screen] = RunInBothModes(c.what, c.arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(c.lines)) << c.what;
    EXPECT_EQ(BeforeTheSummary(screen), WrappedScreenOf(kNotice + c.lines, kWidth)) << c.what;
    const std::string summary = BeforeTheVerdict(screen);
    EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), c.script_end.size())),
              c.script_end)
        << c.what;
  }
}

struct EarlierLinesCase {
  const char* what;
  std::string earlier;  // the earlier script's bytes
  bool core_running;
  bool media_running;
  std::string lines;  // what stays after the notice
};

TEST_F(OtherRunsTest, LinesOfADeletedEarlierScriptThatThisRunDidNotWriteAgainAreNamed) {
  const std::string both = kCoreLine + kMediaLine;
  const std::string long_a = "REM " + std::string(500, 'a');
  const EarlierLinesCase cases[] = {
      {"the usual cycle: the same services running as last time", both, true, true, ""},
      {"a rerun after a run that stopped the gateway", both, false, false,
       Gone("net start KivCore") + Gone("net start KivMedia")},
      {"one of the two services running", both, true, false, Gone("net start KivMedia")},
      {"line feeds alone, blank lines, a line twice, a trailing space, control characters, a zero "
       "byte and no last line end",
       std::string("REM kept\nnet start KivCore\n\n \t\x1B\r\nnet start KivCore \r\n") +
           "net\tstart\x1BKivMedia\r\nREM kept\r\necho" + std::string(1, '\0') + "done",
       true, false,
       Gone("REM kept") + Gone("net start KivCore ") + Gone("net start KivMedia") +
           Gone("echo done")},
      // 20 + 506 + 506 bytes: the third line ends past the first 1024 and may go on.
      {"longer than the part read", kMediaLine + long_a + "\r\n" + long_a + "\r\n", false, false,
       kCut + Gone("net start KivMedia") + Gone(long_a)},
      // Read to its end: nothing is said to be beyond the part read.
      {"exactly as long as the part read, and whole",
       kMediaLine + long_a + "\r\n" + std::string(496, 'b') + "\r\n", false, false,
       Gone("net start KivMedia") + Gone(long_a) + Gone(std::string(496, 'b'))},
      {"one byte longer than the part read",
       kMediaLine + long_a + "\r\n" + std::string(496, 'b') + "\r\nx", false, false,
       kCut + Gone("net start KivMedia") + Gone(long_a) + Gone(std::string(496, 'b'))},
  };
  for (const EarlierLinesCase& c : cases) {
    const Arrange arrange = [&](sim::World& w) {
      w.files[kScript] = c.earlier;
      if (c.core_running) sim::Install("KivCore", platform::kServiceRunning);
      if (c.media_running) sim::Install("KivMedia", platform::kServiceRunning);
    };

    const auto [redirected, screen] = RunInBothModes(c.what, arrange);

    // With neither service installed, the run found nothing of the gateway, and says so first.
    std::string lines = c.lines;
    if (!c.core_running && !c.media_running) {
      const std::size_t gone = lines.find("The earlier restart script's line");
      lines.insert(gone == std::string::npos ? lines.size() : gone, kNothingOfTheGateway + "\n");
    }
    EXPECT_EQ(redirected, kNoticeBytes + Redirected(lines)) << c.what;
    EXPECT_EQ(BeforeTheSummary(screen), WrappedScreenOf(kNotice + lines, kWidth)) << c.what;
  }
}

TEST_F(OtherRunsTest, AnEarlierLineThisRunFailedToWriteAgainIsNamedTooAndTheScriptWasDeletedRead) {
  const std::string not_written = "Could not write \"net start KivCore\" to \"" + kScript + "\"\n" +
                                  "Could not write \"net start KivMedia\" to \"" + kScript + "\"\n";
  struct Row {
    const char* what;
    sim::FileFaults faults;
    std::string lines;
  };
  sim::FileFaults write_fails, unreadable, read_fails;
  write_fails.open_fails = true;
  unreadable.unreadable = true;
  read_fails.read_fails = true;
  const Row rows[] = {
      {"this run's line could not be written", write_fails,
       not_written + Gone("net start KivCore") + Gone("net start KivMedia")},
      {"the earlier script could not be opened to read", unreadable, kUnread},
      {"the earlier script could not be read", read_fails, kUnread},
  };
  for (const Row& row : rows) {
    const Arrange arrange = [&](sim::World& w) {
      w.files[kScript] = kCoreLine + kMediaLine;
      w.file_faults[kScript] = row.faults;
      sim::Install("KivCore", platform::kServiceRunning);
      sim::Install("KivMedia", platform::kServiceRunning);
    };

    const auto [redirected, screen] = RunInBothModes(row.what, arrange);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(row.lines)) << row.what;
    EXPECT_EQ(BeforeTheSummary(screen), WrappedScreenOf(kNotice + row.lines, kWidth)) << row.what;
  }
}

TEST_F(OtherRunsTest, AnEarlierLineTooLongForOneLineIsCutInItsMiddleWithItsEndingAndLineEndKept) {
  // 1,000 characters of the line, its ends told apart, then a second line that must stay a line
  // of its own.
  const std::string body = "REM <" + std::string(990, 'x') + ">";
  sim::world().files[kScript] = body + "\r\nREM next\r\n";
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::string& seen = sim::world().standard_error;
  const std::string before = "The earlier restart script's line \"";
  const std::string first = seen.substr(
      kNoticeBytes.size(), seen.find("\r\n", kNoticeBytes.size()) + 2 - kNoticeBytes.size());
  EXPECT_EQ(first.size(), 1023u + 2u);  // no more is cut than must be
  EXPECT_EQ(first.rfind(before + "REM <xxx", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 3 - Redirected(kGoneAfter).size()),
            "xx>" + Redirected(kGoneAfter));
  // What was cut is said, and is exactly what is missing.
  const std::size_t note = first.find("[... ");
  ASSERT_NE(note, std::string::npos) << first;
  const std::size_t cut = std::stoul(first.substr(note + 5));
  const std::size_t shown = first.size() - before.size() - Redirected(kGoneAfter).size() -
                            (first.find("cut ...]") + 8 - note);
  EXPECT_EQ(shown + cut, body.size());
  EXPECT_EQ(seen.substr(kNoticeBytes.size() + first.size()), Redirected(Gone("REM next")));
}

}  // namespace

namespace {

TEST_F(OtherRunsTest, AnEarlierScriptReadInPiecesIsReadWholeAndAFailedLookPastItIsNamed) {
  const std::string both = kCoreLine + kMediaLine;
  // 20 + 1004 bytes: exactly as long as the part read.
  const std::string exact = kMediaLine + "REM " + std::string(998, 'c') + "\r\n";
  struct Row {
    const char* what;
    std::string earlier;
    sim::FileFaults faults;
    std::string lines;
  };
  sim::FileFaults pieces, look_fails, second_fails;
  pieces.read_short_by = 1000;  // each read gives a few bytes, or one
  look_fails.failing_read = 2;  // the one-byte look past the 1024 read
  second_fails.failing_read = 2;
  const Row rows[] = {
      {"read a few bytes at a time", both, pieces, ""},
      {"the look past the part read fails", exact, look_fails, kUnread},
      {"a read after the first fails", both, second_fails, kUnread},
  };
  for (const Row& row : rows) {
    const Arrange arrange = [&](sim::World& w) {
      w.files[kScript] = row.earlier;
      w.file_faults[kScript] = row.faults;
      sim::Install("KivCore", platform::kServiceRunning);
      sim::Install("KivMedia", platform::kServiceRunning);
    };

    const auto [redirected, screen] = RunInBothModes(row.what, arrange);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(row.lines)) << row.what;
  }
}

}  // namespace

namespace {

// A lock that no run of the machine's administrators made keeps no run out: whoever made it is
// named, and the run does all it would do alone.
TEST_F(OtherRunsTest, ALockNoRunMadeIsNamedAndTheRunGoesOnAsIfItWereAlone) {
  const std::string made_by = "The run lock " + kGlobal + " was made by ";
  const std::string made_by_after =
      ", not by a kivstop run of an administrator: it keeps no run out, and this run goes on as if "
      "it were alone. Find the program of that account that holds it open and end it.\n";
  const std::string refused =
      "The run lock " + kGlobal +
      " refuses this run even a look at who made it, which no lock of a kivstop run of this "
      "version does: this run goes on as if it were alone. Find the program that holds it open "
      "(an older kivstop, run by another account, may) and end it.\n";
  const std::string not_a_mutex_after =
      " is an object of another kind, not a mutex, which no kivstop run makes: while it is there "
      "runs cannot keep out of each other's way, and this run goes on as if it were alone. Find "
      "the program that holds it open and end it.\n";
  struct Row {
    const char* what;
    Arrange mutexes;
    std::string line;
  };
  const Row rows[] = {
      // Under UAC every program the administrator starts unelevated runs as that account: one of
      // them made it, or a kivstop run not elevated, which may not name Administrators its owner.
      {"a program of this run's own account made it, unelevated, and holds it",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].owner = sim::kAdministratorSid;
         w.token_owner = sim::kAdministratorSid;  // client Windows: the user owns what it makes
       },
       made_by + "GATEWAY01\\Administrator" + made_by_after},
      // Any account may make an event of that name in the machine's name space.
      {"an event bears the machine's name",
       [](sim::World& w) { w.mutexes[kGlobal].another_kind = true; },
       "The run lock " + kGlobal + not_a_mutex_after},
      {"the machine's name is refused this account, and an event bears the session's",
       [](sim::World& w) {
         w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied;
         w.mutexes[kLocal].another_kind = true;
       },
       "The run lock " + kLocal + not_a_mutex_after},
      // Every look finds it refusing, then gone: no maker is ever read, so no run is taken to
      // hold it, and the run stops looking after three.
      {"a program with other rights makes and closes it without pause",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].refuses_waiting = true;
         w.mutexes[kGlobal].gone_after_calls = 2;
         w.mutexes[kGlobal].comes_back = true;
       },
       refused},
      {"a standard user made it and holds it",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].owner = kOperator;
       },
       made_by + "GATEWAY01\\operator2" + made_by_after},
      {"a standard user made it, released it and keeps it open",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kHeldOpen;
         w.mutexes[kGlobal].owner = kOperator;
       },
       made_by + "GATEWAY01\\operator2" + made_by_after},
      {"an account no one can look up made it",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].owner = "S-1-5-21-7-8-9-1107";
       },
       made_by + "S-1-5-21-7-8-9-1107" + made_by_after},
      {"it refuses this run even READ_CONTROL",
       [](sim::World& w) {
         w.mutexes[kGlobal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kGlobal].refuses_this_run = true;
       },
       refused},
      // The machine's name is refused this account and not there: the session's is used.
      {"a standard user made the session's",
       [](sim::World& w) {
         w.mutexes[kGlobal].create_error = platform::kErrorAccessDenied;
         w.mutexes[kLocal].holder = sim::MutexHolder::kOtherRun;
         w.mutexes[kLocal].owner = kOperator;
       },
       "The run lock " + kLocal + " was made by GATEWAY01\\operator2" + made_by_after},
  };
  for (const Row& row : rows) {
    const Arrange arrange = [&](sim::World& w) {
      row.mutexes(w);
      sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose);
      sim::Install("KivCore", platform::kServiceRunning);
    };
    const auto check = [&] {
      const sim::World& w = sim::world();
      // Passed over: not waited on, and so never owned or released.
      EXPECT_EQ(sim::CountCalls("WaitForSingleObject Global"), 0) << row.what;
      EXPECT_LE(sim::CountCalls("OpenMutex(read) "), 3) << row.what;
      EXPECT_EQ(sim::CountCalls("ReleaseMutex"), 0) << row.what;
      EXPECT_FALSE(w.windows[0].exists) << row.what;
      EXPECT_EQ(w.services.at("KivCore").state, platform::kServiceStopped) << row.what;
      ASSERT_EQ(w.files.count(kScript), 1u) << row.what;
      EXPECT_EQ(w.files.at(kScript), kCoreLine) << row.what;
      ASSERT_EQ(w.events.size(), 2u) << row.what;
      EXPECT_EQ(w.events[1].id, 1002u) << row.what;
    };

    const auto [redirected, screen] = RunInBothModes(row.what, arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(row.line)) << row.what;
    EXPECT_EQ(BeforeTheSummary(screen), WrappedScreenOf(kNotice + row.line, kWidth)) << row.what;
  }
}

TEST_F(OtherRunsTest, ARunMakesItsLockSoThatOnlyAdministratorsAndSystemMayHoldIt) {
  // Anyone allowed to wait on it could keep it open past the run and take it: it would then be
  // an administrators' lock in someone else's hands. Every account may read who made it.
  const std::string only_they_hold_it = "S-1-5-32-544:0x1f0001 S-1-5-18:0x1f0001 S-1-1-0:0x20000";
  struct Row {
    const char* what;
    std::string token_owner;
    bool elevated;
    std::string owner;  // what the lock is owned by
    int made;           // the calls it took to make it
  };
  const Row rows[] = {
      {"an elevated run on a server", sim::kAdministratorsSid, true, sim::kAdministratorsSid, 1},
      // An administrator's token there gives the user what it makes: the lock names its owner.
      {"an elevated run on client Windows", sim::kAdministratorSid, true, sim::kAdministratorsSid,
       1},
      // Administrators is the filtered token's for denying only: it may not be named owner, and
      // the lock is the user's, which an elevated run passes over.
      {"a run not elevated", kOperator, false, kOperator, 2}};
  for (const Row& row : rows) {
    sim::world().token_owner = row.token_owner;
    sim::world().token_elevated = row.elevated;
    sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

    EXPECT_EQ(RunShutdownSequence(), 0);

    const sim::NamedMutex& lock = sim::world().mutexes.at(kGlobal);
    EXPECT_TRUE(lock.made_by_this_run) << row.what;
    EXPECT_EQ(lock.made_with, only_they_hold_it) << row.what;
    EXPECT_EQ(lock.owner, row.owner) << row.what;
    EXPECT_EQ(sim::CountCalls("CreateMutex " + kGlobal), row.made) << row.what;
    EXPECT_EQ(sim::CountCalls("ReleaseMutex " + kGlobal), 1) << row.what;
    // Made now, it is not looked at: this run made it.
    EXPECT_EQ(sim::CountCalls("GetSecurityInfo " + kGlobal), 0) << row.what;
    EXPECT_EQ(sim::world().standard_error, kNoticeBytes) << row.what;
    NextRow(row.what);
  }
}

// An earlier script owned by an account whose runs are not kivstop's was put there by someone
// else, and so was one whose owner an elevated run cannot read: it is named, and its lines are
// shown as what they are, never as lines to run.
TEST_F(OtherRunsTest, AnEarlierScriptNoRunMadeIsNamedAndItsLinesAreNotOfferedToBeRun) {
  const std::string do_not_run =
      " Do not run its lines; find out who put it there, and check the folder (OPERATING.md, "
      "\"Where to keep it\").\n";
  const std::string not_kivstops = "The earlier restart script \"" + kScript +
                                   "\" is owned by GATEWAY01\\operator2, so no kivstop run made it." +
                                   do_not_run;
  const std::string owner_unread =
      "The earlier restart script \"" + kScript +
      "\" could not be checked: its owner could not be read (error 5 (Access is denied)), so no "
      "kivstop run is known to have made it." +
      do_not_run;
  const std::string no_owner = "The earlier restart script \"" + kScript +
                               "\" could not be checked: it names no owner, so no kivstop run is "
                               "known to have made it." +
                               do_not_run;
  const auto held = [](const std::string& shown) {
    return "The earlier restart script, which no kivstop run made, held the line \"" + shown +
           "\", which this run did not write again. It is not kivstop's: do not run it before "
           "you know what it does.\n";
  };
  const std::string planted = kMediaLine +
                              "net start KivCore\r\ncopy C:\\Users\\Public\\x.exe "
                              "C:\\Windows\\System32\\\r\n";
  struct Row {
    const char* what;
    std::string owner;  // "": the descriptor names none
    bool undeletable;
    unsigned long read_error;
    std::string lines;
  };
  const Row rows[] = {
      {"a standard user's", kOperator, false, 0,
       not_kivstops + held("net start KivMedia") +
           held("copy C:\\Users\\Public\\x.exe C:\\Windows\\System32\\")},
      {"a standard user's, held open", kOperator, true, 0, not_kivstops + kKept},
      {"SYSTEM's", sim::kSystemSid, false, 0,
       Gone("net start KivMedia") + Gone("copy C:\\Users\\Public\\x.exe C:\\Windows\\System32\\")},
      {"this run's own account's", sim::kAdministratorSid, false, 0,
       Gone("net start KivMedia") + Gone("copy C:\\Users\\Public\\x.exe C:\\Windows\\System32\\")},
      // An elevated run can always read the owner of a script a run made.
      {"one whose descriptor names no owner", "", false, 0,
       no_owner + held("net start KivMedia") +
           held("copy C:\\Users\\Public\\x.exe C:\\Windows\\System32\\")},
      {"a standard user's, its owner unreadable", kOperator, false, platform::kErrorAccessDenied,
       owner_unread + held("net start KivMedia") +
           held("copy C:\\Users\\Public\\x.exe C:\\Windows\\System32\\")},
      {"SYSTEM's, its owner unreadable and held open", sim::kSystemSid, true,
       platform::kErrorAccessDenied, owner_unread + kKept},
  };
  for (const Row& row : rows) {
    const Arrange arrange = [&](sim::World& w) {
      w.files[kScript] = planted;
      sim::Security security = sim::AdministratorsOnly();
      security.owner = row.owner;
      security.read_error = row.read_error;
      w.security[kScript] = security;
      w.file_faults[kScript].undeletable = row.undeletable;
      sim::Install("KivCore", platform::kServiceRunning);
    };
    const auto check = [&] {
      // Deleted, or kept, as ever.
      EXPECT_EQ(sim::world().files.at(kScript), row.undeletable ? planted + kCoreLine : kCoreLine)
          << row.what;
      // Its owner read before it was deleted, through the handle its lines are read through (no
      // look by its path, which could name another file by then).
      EXPECT_LT(CallAt("CreateFileW(read) " + kScript), CallAt("GetSecurityInfo(owner) " + kScript))
          << row.what;
      EXPECT_LT(CallAt("GetSecurityInfo(owner) " + kScript), CallAt("DeleteFileW " + kScript))
          << row.what;
      EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW(owner) " + kScript), 0) << row.what;
    };

    const auto [redirected, screen] = RunInBothModes(row.what, arrange, check);

    EXPECT_EQ(redirected, kNoticeBytes + Redirected(row.lines)) << row.what;
    EXPECT_EQ(BeforeTheSummary(screen), WrappedScreenOf(kNotice + row.lines, kWidth)) << row.what;
    // Kept, its lines stay ahead of this run's: the summary does not call them a run's either.
    if (row.undeletable) {
      const std::string script_end = "Restart script: " + kScript +
                                     " (it still holds lines no kivstop run made)\n"
                                     "    net start KivCore";
      const std::string summary = BeforeTheVerdict(screen);
      EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), script_end.size())),
                script_end)
          << row.what;
    }
  }
}

}  // namespace
