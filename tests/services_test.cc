#include "services/services.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

using ServicesTest = SimulatedWorldTest;

struct ProbeCase {
  const char* what;
  void (*arrange)(sim::World&);
  bool running;
};

TEST_F(ServicesTest, IsServiceRunningIsTrueOnlyForAnOpenableRunningServiceOnNt) {
  const ProbeCase cases[] = {
      {"running", [](sim::World&) {}, true},
      {"not installed", [](sim::World& w) { w.services.erase("KivCore"); }, false},
      {"stopped", [](sim::World& w) { w.services["KivCore"].state = platform::kServiceStopped; },
       false},
      {"paused", [](sim::World& w) { w.services["KivCore"].state = sim::kPaused; }, false},
      {"start pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStartPending; },
       false},
      {"stop pending", [](sim::World& w) { w.services["KivCore"].state = sim::kStopPending; },
       false},
      {"service access refused", [](sim::World& w) { w.services["KivCore"].access_refused = true; },
       false},
      {"manager refused", [](sim::World& w) { w.manager_refused = true; }, false},
      {"status query fails", [](sim::World& w) { w.services["KivCore"].failing_query = 1; }, false},
      {"not the NT family", [](sim::World& w) { w.platform_family = 1; }, false},
      {"version query fails", [](sim::World& w) { w.version_query_fails = true; }, false},
  };
  for (const ProbeCase& c : cases) {
    sim::Reset();
    sim::Install("KivCore", platform::kServiceRunning);
    c.arrange(sim::world());
    EXPECT_EQ(IsServiceRunning("KivCore"), c.running) << c.what;
    EXPECT_EQ(sim::CountCalls("ControlService"), 0) << c.what;
    EXPECT_EQ(sim::world().open_handles, 0) << c.what;
    EXPECT_TRUE(sim::world().misuse.empty()) << c.what;
  }
}

TEST_F(ServicesTest, TheProbeAsksForFullRightsAndClosesTheServiceBeforeTheManager) {
  sim::Install("KivCore", platform::kServiceRunning);

  EXPECT_TRUE(IsServiceRunning("KivCore"));

  EXPECT_EQ(
      sim::world().calls,
      (std::vector<std::string>{"GetVersionEx", "OpenSCManager access=983103",
                                "OpenService KivCore access=983551", "QueryServiceStatus KivCore",
                                "CloseServiceHandle KivCore", "CloseServiceHandle manager"}));
}

TEST_F(ServicesTest, OutsideTheNtFamilyTheManagerIsNeverOpened) {
  sim::Install("KivCore", platform::kServiceRunning);
  sim::world().platform_family = 1;  // VER_PLATFORM_WIN32_WINDOWS

  EXPECT_FALSE(IsServiceRunning("KivCore"));
  EXPECT_FALSE(IsServiceRunning("KivMedia"));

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
};

TEST_F(ServicesTest, StopServiceAndWaitPollsOnceASecondUntilStoppedOrTwoMinutesPass) {
  const StopCase cases[] = {
      {"stops at once", 0, false, 0, 0, 1, platform::kServiceStopped},
      {"stops after 3.5 s", 3500, false, 0, 4, 5, platform::kServiceStopped},
      {"stops after exactly 120 s", 120000, false, 0, 120, 121, platform::kServiceStopped},
      {"never stops", sim::kNeverStops, false, 0, 120, 121, sim::kStopPending},
      {"rejects the stop control", 0, true, 0, 120, 121, platform::kServiceRunning},
      {"status query fails on the third poll", sim::kNeverStops, false, 3, 2, 3, sim::kStopPending},
      {"status query fails on the first poll", sim::kNeverStops, false, 1, 0, 1, sim::kStopPending},
  };
  for (const StopCase& c : cases) {
    sim::Reset();
    sim::Service& s = sim::Install("KivCore", platform::kServiceRunning);
    s.stop_delay_ms = c.stop_delay_ms;
    s.refuses_stop = c.refuses_stop;
    s.failing_query = c.failing_query;

    StopServiceAndWait("KivCore");

    EXPECT_EQ(s.stop_controls, 1) << c.what;
    EXPECT_EQ(sim::CountCalls("Sleep 1000"), c.sleeps) << c.what;
    EXPECT_EQ(sim::CountCalls("QueryServiceStatus"), c.queries) << c.what;
    EXPECT_EQ(sim::world().now_ms, 1000LL * c.sleeps) << c.what;
    EXPECT_EQ(s.state, c.final_state) << c.what;
    EXPECT_EQ(sim::world().open_handles, 0) << c.what;
    EXPECT_TRUE(sim::world().misuse.empty()) << c.what;
  }
}

TEST_F(ServicesTest, StopServiceAndWaitGivesUpQuietlyWhenItCannotOpen) {
  sim::Install("KivCore", platform::kServiceRunning).access_refused = true;
  StopServiceAndWait("KivCore");
  StopServiceAndWait("KivMedia");  // not installed
  sim::world().manager_refused = true;
  StopServiceAndWait("KivCore");

  EXPECT_EQ(sim::CountCalls("OpenService"), 2);
  EXPECT_EQ(sim::CountCalls("ControlService"), 0);
  EXPECT_EQ(sim::CountCalls("Sleep"), 0);
}

}  // namespace
