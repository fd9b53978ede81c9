#include "services/services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

// What follows a line naming a service not stopped, where the run did not probe it (the stop is
// asked of it alone here): the guide's section, without a process.
std::string NotStoppedAdvice(const std::string& name) {
  return ". Its process is not known (sc.exe queryex " + name +
         " gives it): stop it before the upgrade as OPERATING.md, \"A service that will not "
         "stop\", says (disable it first, or Windows may start it again once its process is "
         "ended).";
}

class ServicesTest : public SimulatedWorldTest {
 protected:
  // The process of an installed service that runs, as the probe would have read it; 0 otherwise.
  static unsigned long Probed(const char* name) {
    const auto it = sim::world().services.find(name);
    if (it == sim::world().services.end() || it->second.state == platform::kServiceStopped) {
      return 0;
    }
    return sim::ServiceProcess(name).id;
  }

  unsigned long process_id = 0;  // as IsServiceRunning gives it
  bool not_installed = false;
};

const std::string kRefusedLine =
    "Could not open the service control manager with full access: no gateway service was "
    "checked or stopped. Run kivstop elevated (as administrator).\r\n";

struct ProbeCase {
  const char* what;
  void (*arrange)(sim::World&);
  ProbeResult result;
  std::string reported;  // on standard error, without its CR LF
};

std::string NotRunningLine(const std::string& state) {
  return "Service KivCore was " + state +
         ", not running, so it was not stopped: its process is still there, and the restart "
         "script will not start it. Stop it before the upgrade, and start it by hand afterwards.";
}

const char kNotCheckedEnd[] =
    ". It was neither checked nor stopped, and it is not in the restart "
    "script. ";

TEST_F(ServicesTest, IsServiceRunningIsTrueOnlyForAnOpenableRunningServiceOnNt) {
  const ProbeCase cases[] = {
      {"running", [](sim::World&) {}, ProbeResult::kRunning, ""},
      {"not installed", [](sim::World& w) { w.services.erase("KivCore"); },
       ProbeResult::kNotInstalled, ""},
      {"stopped", [](sim::World& w) { w.services["KivCore"].state = platform::kServiceStopped; },
       ProbeResult::kNotRunning, ""},
      {"paused", [](sim::World& w) { w.services["KivCore"].state = sim::kPaused; },
       ProbeResult::kNotRunning, NotRunningLine("PAUSED")},
      {"start pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStartPending; },
       ProbeResult::kNotRunning, NotRunningLine("START_PENDING")},
      {"stop pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStopPending; },
       ProbeResult::kNotRunning, NotRunningLine("STOP_PENDING")},
      {"continue pending",
       [](sim::World& w) { w.services["KivCore"].state = sim::kContinuePending; },
       ProbeResult::kNotRunning, NotRunningLine("CONTINUE_PENDING")},
      {"pause pending", [](sim::World& w) { w.services["KivCore"].state = sim::kPausePending; },
       ProbeResult::kNotRunning, NotRunningLine("PAUSE_PENDING")},
      {"a state Windows does not define", [](sim::World& w) { w.services["KivCore"].state = 9; },
       ProbeResult::kNotRunning, NotRunningLine("unknown")},
      {"service access denied",
       [](sim::World& w) { w.services["KivCore"].open_error = platform::kErrorAccessDenied; },
       ProbeResult::kNotOpened,
       std::string("Service KivCore could not be opened with full access: access denied") +
           kNotCheckedEnd +
           "Check its permissions (sc.exe sdshow KivCore) and stop it by hand if it "
           "runs."},
      {"service open fails with an error the system describes",
       [](sim::World& w) { w.services["KivCore"].open_error = sim::kErrorShutdownInProgress; },
       ProbeResult::kNotOpened,
       std::string("Service KivCore could not be opened with full access: error 1115 (A system "
                   "shutdown is in progress)") +
           kNotCheckedEnd + "Stop it by hand if it runs."},
      {"service open fails with an error the system has no text for",
       [](sim::World& w) { w.services["KivCore"].open_error = 4321; }, ProbeResult::kNotOpened,
       std::string("Service KivCore could not be opened with full access: error 4321") +
           kNotCheckedEnd + "Stop it by hand if it runs."},
      {"manager refused", [](sim::World& w) { w.manager_refused = true; },
       ProbeResult::kManagerRefused, kRefusedLine.substr(0, kRefusedLine.size() - 2)},
      {"status query fails", [](sim::World& w) { w.services["KivCore"].failing_query = 1; },
       ProbeResult::kStateUnreadable,
       "Service KivCore could not be checked: its state could not be read, so it was not "
       "stopped, and it is not in the restart script. Stop it by hand if it runs."},
      {"not the NT family", [](sim::World& w) { w.platform_family = 1; }, ProbeResult::kNotNtFamily,
       ""},
      {"version query fails", [](sim::World& w) { w.version_query_fails = true; },
       ProbeResult::kVersionUnknown,
       "Could not tell which Windows this is (the version query failed): no gateway service was "
       "checked or stopped. Check them by hand (sc.exe query KivCore, sc.exe query KivMedia) and "
       "stop those that run."},
  };
  for (const ProbeCase& c : cases) {
    sim::Install("KivCore", platform::kServiceRunning);
    c.arrange(sim::world());
    EXPECT_EQ(IsServiceRunning("KivCore", status, watch, &process_id, &not_installed),
              c.result == ProbeResult::kRunning)
        << c.what;
    // Only the manager's own word that there is no such service: a service it would not open,
    // or a manager that would not open, may be installed.
    EXPECT_EQ(not_installed, c.result == ProbeResult::kNotInstalled) << c.what;
    EXPECT_EQ(sim::CountCalls("ControlService"), 0) << c.what;
    ASSERT_EQ(status.service_count, 1u) << c.what;
    EXPECT_EQ(status.services[0].probe, c.result) << c.what;
    EXPECT_EQ(sim::world().standard_error, c.reported.empty() ? "" : c.reported + "\r\n") << c.what;
    NextRow(c.what);
  }
}

TEST_F(ServicesTest, ARefusedServiceManagerIsNamedOnceForTheWholeRun) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::Install("KivMedia", platform::kServiceRunning);
  sim::world().manager_refused = true;

  EXPECT_FALSE(IsServiceRunning("KivCore", status, watch, &process_id, &not_installed));
  EXPECT_FALSE(IsServiceRunning("KivMedia", status, watch, &process_id, &not_installed));

  EXPECT_EQ(sim::world().standard_error, kRefusedLine);
}

TEST_F(ServicesTest, TheProbeAsksForFullRightsAndClosesTheServiceBeforeTheManager) {
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_TRUE(IsServiceRunning("KivCore", status, watch, &process_id, &not_installed));

  EXPECT_EQ(
      sim::world().calls,
      (std::vector<std::string>{
          "GetVersionEx", "OpenSCManager access=983103", "OpenService KivCore access=983551",
          "QueryServiceStatusEx KivCore", "QueryServiceConfigW KivCore",
          "CloseServiceHandle KivCore", "CloseServiceHandle manager",
          // Its process, before any stop control: held to read its program's path at the end
          // (PROCESS_QUERY_LIMITED_INFORMATION alone), and to wait on (SYNCHRONIZE with it).
          "OpenProcess " + std::to_string(sim::ServiceProcess("KivCore").id) + " access=4096",
          "OpenProcess " + std::to_string(sim::ServiceProcess("KivCore").id) + " access=1052672"}));
}

TEST_F(ServicesTest, OutsideTheNtFamilyTheManagerIsNeverOpened) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::world().platform_family = 1;  // VER_PLATFORM_WIN32_WINDOWS

  EXPECT_FALSE(IsServiceRunning("KivCore", status, watch, &process_id, &not_installed));
  EXPECT_FALSE(IsServiceRunning("KivMedia", status, watch, &process_id, &not_installed));

  EXPECT_EQ(sim::CountCalls("OpenSCManager"), 0);
}

struct StopCase {
  const char* what;
  long stop_delay_ms;
  unsigned long control_error;
  int failing_query;
  int sleeps;
  int polls;  // status queries after the stop control
  unsigned long final_state;
  std::string reported;  // on standard error, without its CR LF
};

TEST_F(ServicesTest, StopServiceAndWaitPollsOnceASecondUntilStoppedOrTwoMinutesPass) {
  const StopCase cases[] = {
      {"stops at once", 0, 0, 0, 0, 1, platform::kServiceStopped, ""},
      {"stops after 3.5 s", 3500, 0, 0, 4, 5, platform::kServiceStopped, ""},
      {"stops after exactly 120 s", 120000, 0, 0, 120, 121, platform::kServiceStopped, ""},
      {"never stops", sim::kNeverStops, 0, 0, 120, 121, sim::kStopPending,
       "Service KivCore did not stop within 120 seconds; it was left STOP_PENDING" + NotStoppedAdvice("KivCore")},
      {"rejects the stop control", 0, sim::kErrorInvalidServiceControl, 0, 120, 121,
       platform::kServiceRunning,
       "Service KivCore did not take the stop control: error 1052 (The requested control is not "
       "valid for this service).\r\n"
       "Service KivCore did not stop within 120 seconds; it was left RUNNING" + NotStoppedAdvice("KivCore")},
      {"status query fails on the third poll", sim::kNeverStops, 0, 3, 2, 3, sim::kStopPending,
       "Service KivCore was not seen to stop: its state could no longer be read" +
           NotStoppedAdvice("KivCore")},
      {"status query fails on the first poll", sim::kNeverStops, 0, 1, 0, 1, sim::kStopPending,
       "Service KivCore was not seen to stop: its state could no longer be read" +
           NotStoppedAdvice("KivCore")},
  };
  for (const StopCase& c : cases) {
    sim::Service& s = sim::Install("KivCore", platform::kServiceRunning);
    s.stop_delay_ms = c.stop_delay_ms;
    s.control_error = c.control_error;
    s.failing_query = c.failing_query;

    StopServiceAndWait("KivCore", Probed("KivCore"), status, watch);

    EXPECT_EQ(s.stop_controls, 1) << c.what;
    EXPECT_EQ(sim::CountCalls("Sleep 1000"), c.sleeps) << c.what;
    EXPECT_EQ(sim::CountCalls("QueryServiceStatusEx KivCore"), c.polls) << c.what;
    EXPECT_EQ(sim::world().now_ms, 1000LL * c.sleeps) << c.what;
    EXPECT_EQ(s.state, c.final_state) << c.what;
    EXPECT_EQ(sim::world().standard_error, c.reported.empty() ? "" : c.reported + "\r\n") << c.what;
    NextRow(c.what);
  }
}

struct RestartCase {
  const char* what;
  void (*arrange)(sim::World&);
  int sleeps;
  std::string reported;  // on standard error, without its CR LF
};

// It stops 2.5 s after the control and is started again 0.2 s later: the polls at 2 s and 3 s
// never see it stopped, but the one at 3 s sees it in a process of its own.
void Restarted(sim::World& w, unsigned long state) {
  sim::Service& core = w.services["KivCore"];
  core.stop_delay_ms = 2500;
  core.restarted_after_ms = 200;
  core.restarted_state = state;
}

std::string StartedAgainLine(const std::string& state) {
  return "Service KivCore stopped, then was started again: it is " + state +
         " now. Something starts it (a recovery action, a watchdog, another tool); stop that, "
         "and the service, before the upgrade.";
}

TEST_F(ServicesTest, AServiceStartedAgainBetweenTwoPollsIsNamedAtOnceFromItsNewProcess) {
  const std::string left_running =
      "Service KivCore did not stop within 120 seconds; it was left RUNNING" + NotStoppedAdvice("KivCore");
  const RestartCase cases[] = {
      {"running again", [](sim::World& w) { Restarted(w, platform::kServiceRunning); }, 3,
       StartedAgainLine("RUNNING")},
      {"starting again", [](sim::World& w) { Restarted(w, sim::kStartPending); }, 3,
       StartedAgainLine("START_PENDING")},
      {"started and stopping again", [](sim::World& w) { Restarted(w, sim::kStopPending); }, 3,
       StartedAgainLine("STOP_PENDING")},
      {"started and paused", [](sim::World& w) { Restarted(w, sim::kPaused); }, 3,
       StartedAgainLine("PAUSED")},
      // Its process is the host's, which another service keeps: nothing tells the two runs apart.
      {"in a shared host that lives on",
       [](sim::World& w) {
         Restarted(w, platform::kServiceRunning);
         for (const char* name : {"KivCore", "KivHelper"}) {
           sim::Service& s = sim::Install(name, platform::kServiceRunning);
           s.type = platform::kServiceShareProcess;
           s.command_line = "C:\\Windows\\System32\\svchost.exe -k kiv";
         }
       },
       // Named with the host it was probed in, whose program the run holds no handle to read.
       120,
       "Service KivCore did not stop within 120 seconds; it was left RUNNING. It runs in process "
       "5000 (program path unknown): stop it before the upgrade as OPERATING.md, \"A service "
       "that will not stop\", says (disable it first, or Windows may start it again once its "
       "process is ended)."},
      // Before Windows 2000 the state alone is known.
      {"before Windows 2000",
       [](sim::World& w) {
         Restarted(w, platform::kServiceRunning);
         w.before_windows_2000 = true;
       },
       120, left_running},
  };
  for (const RestartCase& c : cases) {
    sim::Install("KivCore", platform::kServiceRunning);
    c.arrange(sim::world());
    ASSERT_EQ(IsServiceRunning("KivCore", status, watch, &process_id, &not_installed), true)
        << c.what;
    EXPECT_EQ(process_id, sim::world().before_windows_2000 ? 0 : sim::ServiceProcess("KivCore").id)
        << c.what;

    EXPECT_FALSE(StopServiceAndWait("KivCore", process_id, status, watch)) << c.what;

    EXPECT_EQ(sim::CountCalls("Sleep 1000"), c.sleeps) << c.what;
    EXPECT_EQ(sim::world().standard_error, c.reported + "\r\n") << c.what;
    const bool started_again = c.reported.find("started again") != std::string::npos;
    EXPECT_EQ(status.services[0].started_again, started_again) << c.what;
    if (started_again) {
      // Named the moment it is seen: no second is waited after it.
      EXPECT_LT(sim::world().calls.size() - static_cast<std::size_t>(CallAt("stderr")), 4u)
          << c.what;
    }
    NextRow(c.what);
  }
}

TEST_F(ServicesTest, AServiceThatCannotBeOpenedToStopItIsNamedWithoutWaiting) {
  sim::Install("KivCore", platform::kServiceRunning).open_error = platform::kErrorAccessDenied;
  StopServiceAndWait("KivCore", Probed("KivCore"), status, watch);
  StopServiceAndWait("KivMedia", 0, status, watch);  // not installed
  sim::world().manager_refused = true;
  StopServiceAndWait("KivCore", Probed("KivCore"), status, watch);

  EXPECT_EQ(sim::CountCalls("OpenService"), 2);
  EXPECT_EQ(sim::CountCalls("ControlService"), 0);
  EXPECT_EQ(sim::CountCalls("Sleep"), 0);
  EXPECT_EQ(sim::world().standard_error,
            "Service KivCore was not stopped: it could not be opened to stop it" +
                NotStoppedAdvice("KivCore") +
                "\r\n"
                "Service KivMedia was not stopped: it could not be opened to stop it" +
                NotStoppedAdvice("KivMedia") +
                "\r\n"
                "Service KivCore was not stopped: it could not be opened to stop it" +
                NotStoppedAdvice("KivCore") + "\r\n");
}

struct RefusalCase {
  const char* what;
  void (*arrange)(sim::World&);
  std::string refusal;  // the line named before the wait, without its CR LF; empty: none
  std::string outcome;  // the line after the wait, without its CR LF; empty: it stopped
};

TEST_F(ServicesTest, AStopControlTheServiceDoesNotTakeIsNamedAtOnceWithItsReason) {
  const std::string left_running =
      "Service KivCore did not stop within 120 seconds; it was left RUNNING" + NotStoppedAdvice("KivCore");
  const RefusalCase cases[] = {
      {"running dependents, listed farthest first; a stopped one is not",
       [](sim::World&) {
         sim::Install("KivAgent", platform::kServiceRunning).depends_on = {"KivCore"};
         sim::Install("KivWeb", sim::kPaused).depends_on = {"KivAgent"};
         sim::Install("KivOld", platform::kServiceStopped).depends_on = {"KivCore"};
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(KivWeb, KivAgent). Stop them first, then KivCore.",
       left_running},
      {"more running dependents than a line names, one with a tab in its name",
       [](sim::World&) {
         for (const char* name : {"KivA1", "KivA2", "Kiv\tA3", "KivA4", "KivA5", "KivA6"}) {
           sim::Install(name, platform::kServiceRunning).depends_on = {"KivCore"};
         }
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(Kiv A3, KivA1, KivA2, KivA4 and 2 more). Stop them first, then KivCore.",
       left_running},
      // 100 entries of 48 bytes and two 41-byte names each: 13,000 bytes, within the 16 KB.
      {"a hundred running dependents, each with a 40-character name",
       [](sim::World&) {
         for (int i = 100; i < 200; ++i) {
           sim::Install("KivWorker" + std::to_string(i) + std::string(28, 'x'),
                        platform::kServiceRunning)
               .depends_on = {"KivCore"};
         }
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(KivWorker100xxxxxxxxxxxxxxxxxxxxxxxxxxxx, KivWorker101xxxxxxxxxxxxxxxxxxxxxxxxxxxx, "
       "KivWorker102xxxxxxxxxxxxxxxxxxxxxxxxxxxx, KivWorker103xxxxxxxxxxxxxxxxxxxxxxxxxxxx and 96 "
       "more). Stop them first, then KivCore.",
       left_running},
      {"more running dependents than the listing's buffer holds",
       [](sim::World&) {
         for (int i = 0; i < 200; ++i) {
           sim::Install("KivWorker" + std::to_string(i) + std::string(40, 'x'),
                        platform::kServiceRunning)
               .depends_on = {"KivCore"};
         }
       },
       "Service KivCore did not take the stop control: services that depend on it are running "
       "(which ones could not be listed). Stop them first, then KivCore.",
       left_running},
      {"on its way between states",
       [](sim::World& w) { w.services["KivCore"].state = sim::kStartPending; },
       "Service KivCore did not take the stop control: it cannot accept the control now.",
       "Service KivCore did not stop within 120 seconds; it was left START_PENDING" + NotStoppedAdvice("KivCore")},
      {"refused for access, with the system's text",
       [](sim::World& w) { w.services["KivCore"].control_error = platform::kErrorAccessDenied; },
       "Service KivCore did not take the stop control: error 5 (Access is denied).", left_running},
      {"refused with an error the system has no text for",
       [](sim::World& w) { w.services["KivCore"].control_error = 4321; },
       "Service KivCore did not take the stop control: error 4321.", left_running},
      // The system's text is outside text: its control characters would move a console's cursor.
      {"refused with a text that holds control characters",
       [](sim::World& w) {
         w.services["KivCore"].control_error = 4322;
         w.system_texts[4322] = "Refused\x1b[2J by\r\npolicy.\r\n";
       },
       "Service KivCore did not take the stop control: error 4322 (Refused [2J by  policy).",
       left_running},
      {"already stopped on its own: nothing refused that matters",
       [](sim::World& w) { w.services["KivCore"].state = platform::kServiceStopped; }, "", ""},
  };
  for (const RefusalCase& c : cases) {
    sim::Install("KivCore", platform::kServiceRunning);
    c.arrange(sim::world());

    StopServiceAndWait("KivCore", Probed("KivCore"), status, watch);

    std::string expected;
    for (const std::string& line : {c.refusal, c.outcome}) {
      if (!line.empty()) expected += line + "\r\n";
    }
    EXPECT_EQ(sim::world().standard_error, expected) << c.what;
    // Named the moment it is known: before the first second of the wait.
    if (!c.refusal.empty()) {
      EXPECT_LT(CallAt("stderr"), CallAt("Sleep")) << c.what;
    }
    EXPECT_EQ(sim::CountCalls("EnumDependentServices KivCore states=1"),
              c.refusal.find("depend on it") != std::string::npos ? 1 : 0)
        << c.what;
    NextRow(c.what);
  }
}

}  // namespace

TEST_F(ServicesTest, ALineNamingFourLongDependentsKeepsItsEndingAndTheNextLineItsOwn) {
  // Service names run to 256 characters: four of them are more than a line holds.
  sim::Install("KivCore", platform::kServiceRunning);
  std::vector<std::string> names;
  for (char c : {'a', 'b', 'c', 'd'}) {
    names.push_back(std::string(1, c) + std::string(254, c) + "!");
    sim::Install(names.back(), platform::kServiceRunning).depends_on = {"KivCore"};
  }

  StopServiceAndWait("KivCore", Probed("KivCore"), status, watch);

  const std::string& seen = sim::world().standard_error;
  const std::size_t first_end = seen.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = seen.substr(0, first_end);
  const std::string before =
      "Service KivCore did not take the stop control: services that depend on it are running (";
  const std::string after = "). Stop them first, then KivCore.";
  EXPECT_EQ(first.size(), 1023u);  // no more is cut than must be
  EXPECT_EQ(first.rfind(before + "aaa", 0), 0u) << first;
  ASSERT_GE(first.size(), after.size());
  EXPECT_EQ(first.substr(first.size() - after.size() - 4), "ddd!" + after);
  // The cut is said, and is exactly what is missing from the names.
  const std::string all = names[0] + ", " + names[1] + ", " + names[2] + ", " + names[3];
  const std::size_t note = first.find("[... ");
  const std::size_t note_end = first.find(" characters cut ...]");
  ASSERT_NE(note, std::string::npos) << first;
  ASSERT_NE(note_end, std::string::npos) << first;
  const std::size_t cut = std::stoul(first.substr(note + 5));
  const std::size_t tail_start = note_end + std::strlen(" characters cut ...]");
  const std::string head = first.substr(before.size(), note - before.size());
  const std::string tail = first.substr(tail_start, first.size() - after.size() - tail_start);
  EXPECT_EQ(head + std::string(cut, '?') + tail,
            all.substr(0, head.size()) + std::string(cut, '?') + all.substr(head.size() + cut));
  EXPECT_EQ(head.size() + cut + tail.size(), all.size());
  EXPECT_EQ(seen.substr(first_end + 2),
            "Service KivCore did not stop within 120 seconds; it was left RUNNING" + NotStoppedAdvice("KivCore") + "\r\n");
}
