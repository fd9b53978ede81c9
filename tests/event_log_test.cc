// The event log as a place: the source registered only where it differs, events that go out
// whether or not it could be registered, and a run that goes on whatever the log does.
#include "status/event_log.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop";

class EventLogTest : public SimulatedWorldTest {
 protected:
  // A whole run's worth of the event log: begun, a line of each kind, ended.
  static void Run(bool anything_named) {
    EventLog log;
    BeginEventLog(log, "9.8.7");
    AddStandardErrorLine(log, "Stopping Kiv Messaging Suite services...");
    AddSummaryLine(log, "Windows: no gateway window was open");
    AddSummaryLine(log, "Service KivCore: stopped");
    if (anything_named) AddStandardErrorLine(log, "Service KivMedia is PAUSED");
    EndEventLog(log, anything_named);
  }

  static std::string Value(const std::string& name) {
    return sim::world().registry[kKey][name].data;
  }
};

TEST_F(EventLogTest, ARunReportsItsBeginningAndItsEndWithWhatItDidAndWhatItSaid) {
  sim::world().executable_path = "C:\\Gateway Tools\\kivstop.exe";
  sim::world().account = "ops-admin";

  Run(false);
  Run(true);

  const std::vector<sim::Event>& events = sim::world().events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].id, 1000u);
  EXPECT_EQ(events[0].type, platform::kEventInformation);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{"9.8.7", "C:\\Gateway Tools\\kivstop.exe", "ops-admin"}));
  EXPECT_EQ(events[1].id, 1001u);
  EXPECT_EQ(events[1].type, platform::kEventInformation);
  EXPECT_EQ(
      events[1].strings,
      (std::vector<std::string>{"Windows: no gateway window was open\r\nService KivCore: stopped",
                                "Stopping Kiv Messaging Suite services..."}));
  EXPECT_EQ(events[3].id, 1002u);
  EXPECT_EQ(events[3].type, platform::kEventWarning);
  EXPECT_EQ(events[3].strings[1],
            "Stopping Kiv Messaging Suite services...\r\nService KivMedia is PAUSED");
  EXPECT_EQ(sim::CountCalls("DeregisterEventSource"), 2);
}

TEST_F(EventLogTest, TheSourceIsRegisteredOnceAndAgainWhenTheExecutableHasMoved) {
  Run(false);
  EXPECT_EQ(Value("EventMessageFile"), std::string("C:\\Gateway\\kivstop.exe", 23));
  EXPECT_EQ(sim::world().registry[kKey]["EventMessageFile"].type, platform::kRegistryExpandString);
  EXPECT_EQ(Value("TypesSupported"), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(sim::world().registry[kKey]["TypesSupported"].type, platform::kRegistryDword);
  EXPECT_EQ(sim::CountCalls("RegSetValue"), 2);

  sim::world().calls.clear();
  Run(false);
  EXPECT_EQ(sim::CountCalls("RegCreateKey"), 0) << "nothing differs, nothing is written";

  sim::world().calls.clear();
  sim::world().executable_path = "D:\\Elsewhere\\kivstop.exe";
  Run(false);
  EXPECT_EQ(sim::CountCalls("RegSetValue"), 1) << "only the path differs";
  EXPECT_EQ(Value("EventMessageFile"), std::string("D:\\Elsewhere\\kivstop.exe", 25));
}

TEST_F(EventLogTest, WhereNothingCanBeRegisteredOrReportedTheRunGoesOnAsBefore) {
  struct Case {
    const char* what;
    void (*arrange)(sim::World&);
    std::size_t events;
  };
  const Case cases[] = {
      {"registration refused (not elevated)",
       [](sim::World& w) { w.registry_write_refused = true; }, 2},
      {"the source refused", [](sim::World& w) { w.event_source_refused = true; }, 0},
      {"reports refused (a full log, a stopped service)",
       [](sim::World& w) { w.event_report_fails = true; }, 0},
      {"no usable executable path", [](sim::World& w) { w.executable_path_fails = true; }, 2},
  };
  for (const Case& c : cases) {
    c.arrange(sim::world());

    Run(true);

    EXPECT_EQ(sim::world().events.size(), c.events) << c.what;
    EXPECT_EQ(sim::world().standard_error, "") << c.what;
    if (c.events == 2) {
      EXPECT_EQ(sim::world().events[1].strings[1],
                "Stopping Kiv Messaging Suite services...\r\nService KivMedia is PAUSED")
          << c.what << ": the inserts read on their own";
    }
    NextRow(c.what);
  }
}

TEST_F(EventLogTest, ARecordTooLongForAnEventIsCutAndSaysSo) {
  EventLog log;
  BeginEventLog(log, "1.0");
  const std::string line(1000, 'x');
  for (int i = 0; i < 20; ++i) AddSummaryLine(log, line.c_str());
  EndEventLog(log, false);

  const std::string& summary = sim::world().events.at(1).strings.at(0);
  EXPECT_LT(summary.size(), kEventTextCapacity);
  EXPECT_EQ(summary.substr(summary.size() - 39), "\r\n(cut short: more than an event holds)");
  EXPECT_EQ(summary.substr(0, 2004), line + "\r\n" + line + "\r\n");
}

}  // namespace
