#include "services/services.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

using ServicesTest = SimulatedWorldTest;

const std::string kRefusedLine =
    "Could not open the service control manager with full access: no gateway service was "
    "checked or stopped. Run kivstop elevated (as administrator).\r\n";

struct ProbeCase {
  const char* what;
  void (*arrange)(sim::World&);
  ProbeResult result;
};

TEST_F(ServicesTest, IsServiceRunningIsTrueOnlyForAnOpenableRunningServiceOnNt) {
  const ProbeCase cases[] = {
      {"running", [](sim::World&) {}, ProbeResult::kRunning},
      {"not installed", [](sim::World& w) { w.services.erase("KivCore"); },
       ProbeResult::kNotOpened},
      {"stopped", [](sim::World& w) { w.services["KivCore"].state = platform::kServiceStopped; },
       ProbeResult::kNotRunning},
      {"paused", [](sim::World& w) { w.services["KivCore"].state = sim::kPaused; },
       ProbeResult::kNotRunning},
      {"start pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStartPending; },
       ProbeResult::kNotRunning},
      {"stop pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStopPending; },
       ProbeResult::kNotRunning},
      {"service access refused", [](sim::World& w) { w.services["KivCore"].access_refused = true; },
       ProbeResult::kNotOpened},
      {"manager refused", [](sim::World& w) { w.manager_refused = true; },
       ProbeResult::kManagerRefused},
      {"status query fails", [](sim::World& w) { w.services["KivCore"].failing_query = 1; },
       ProbeResult::kStateUnreadable},
      {"not the NT family", [](sim::World& w) { w.platform_family = 1; },
       ProbeResult::kNotNtFamily},
      {"version query fails", [](sim::World& w) { w.version_query_fails = true; },
       ProbeResult::kNotNtFamily},
  };
  for (const ProbeCase& c : cases) {
    sim::Install("KivCore", platform::kServiceRunning);
    c.arrange(sim::world());
    EXPECT_EQ(IsServiceRunning("KivCore", status), c.result == ProbeResult::kRunning) << c.what;
    EXPECT_EQ(sim::CountCalls("ControlService"), 0) << c.what;
    ASSERT_EQ(status.service_count, 1u) << c.what;
    EXPECT_EQ(status.services[0].probe, c.result) << c.what;
    // Only a refused manager is worth a line: then nothing can be stopped at all.
    EXPECT_EQ(sim::world().standard_error,
              c.result == ProbeResult::kManagerRefused ? kRefusedLine : "")
        << c.what;
    NextRow(c.what);
  }
}

TEST_F(ServicesTest, ARefusedServiceManagerIsNamedOnceForTheWholeRun) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::Install("KivMedia", platform::kServiceRunning);
  sim::world().manager_refused = true;

  EXPECT_FALSE(IsServiceRunning("KivCore", status));
  EXPECT_FALSE(IsServiceRunning("KivMedia", status));

  EXPECT_EQ(sim::world().standard_error, kRefusedLine);
}

TEST_F(ServicesTest, TheProbeAsksForFullRightsAndClosesTheServiceBeforeTheManager) {
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_TRUE(IsServiceRunning("KivCore", status));

  EXPECT_EQ(
      sim::world().calls,
      (std::vector<std::string>{"GetVersionEx", "OpenSCManager access=983103",
                                "OpenService KivCore access=983551", "QueryServiceStatus KivCore",
                                "CloseServiceHandle KivCore", "CloseServiceHandle manager"}));
}

TEST_F(ServicesTest, OutsideTheNtFamilyTheManagerIsNeverOpened) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::world().platform_family = 1;  // VER_PLATFORM_WIN32_WINDOWS

  EXPECT_FALSE(IsServiceRunning("KivCore", status));
  EXPECT_FALSE(IsServiceRunning("KivMedia", status));

  EXPECT_EQ(sim::CountCalls("OpenSCManager"), 0);
}

struct StopCase {
  const char* what;
  long stop_delay_ms;
  bool refuses_stop;
  int failing_query;
  int sleeps;
  int queries;
  unsigned long final_state;
  std::string reported;  // on standard error, without its CR LF
};

TEST_F(ServicesTest, StopServiceAndWaitPollsOnceASecondUntilStoppedOrTwoMinutesPass) {
  const StopCase cases[] = {
      {"stops at once", 0, false, 0, 0, 1, platform::kServiceStopped, ""},
      {"stops after 3.5 s", 3500, false, 0, 4, 5, platform::kServiceStopped, ""},
      {"stops after exactly 120 s", 120000, false, 0, 120, 121, platform::kServiceStopped, ""},
      {"never stops", sim::kNeverStops, false, 0, 120, 121, sim::kStopPending,
       "Service KivCore did not stop within 120 seconds; it was left STOP_PENDING"},
      {"rejects the stop control", 0, true, 0, 120, 121, platform::kServiceRunning,
       "Service KivCore did not stop within 120 seconds; it was left RUNNING"},
      {"status query fails on the third poll", sim::kNeverStops, false, 3, 2, 3, sim::kStopPending,
       "Service KivCore was not seen to stop: its state could no longer be read"},
      {"status query fails on the first poll", sim::kNeverStops, false, 1, 0, 1, sim::kStopPending,
       "Service KivCore was not seen to stop: its state could no longer be read"},
  };
  for (const StopCase& c : cases) {
    sim::Service& s = sim::Install("KivCore", platform::kServiceRunning);
    s.stop_delay_ms = c.stop_delay_ms;
    s.refuses_stop = c.refuses_stop;
    s.failing_query = c.failing_query;

    StopServiceAndWait("KivCore", status);

    EXPECT_EQ(s.stop_controls, 1) << c.what;
    EXPECT_EQ(sim::CountCalls("Sleep 1000"), c.sleeps) << c.what;
    EXPECT_EQ(sim::CountCalls("QueryServiceStatus"), c.queries) << c.what;
    EXPECT_EQ(sim::world().now_ms, 1000LL * c.sleeps) << c.what;
    EXPECT_EQ(s.state, c.final_state) << c.what;
    EXPECT_EQ(sim::world().standard_error, c.reported.empty() ? "" : c.reported + "\r\n") << c.what;
    NextRow(c.what);
  }
}

TEST_F(ServicesTest, AServiceThatCannotBeOpenedToStopItIsNamedWithoutWaiting) {
  sim::Install("KivCore", platform::kServiceRunning).access_refused = true;
  StopServiceAndWait("KivCore", status);
  StopServiceAndWait("KivMedia", status);  // not installed
  sim::world().manager_refused = true;
  StopServiceAndWait("KivCore", status);

  EXPECT_EQ(sim::CountCalls("OpenService"), 2);
  EXPECT_EQ(sim::CountCalls("ControlService"), 0);
  EXPECT_EQ(sim::CountCalls("Sleep"), 0);
  EXPECT_EQ(sim::world().standard_error,
            "Service KivCore was not stopped: it could not be opened to stop it\r\n"
            "Service KivMedia was not stopped: it could not be opened to stop it\r\n"
            "Service KivCore was not stopped: it could not be opened to stop it\r\n");
}

}  // namespace
