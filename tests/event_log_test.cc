// The event log as a place: the source registered only where it differs, events that go out
// whether or not it could be registered, and a run that goes on whatever the log does.
#include "status/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void AddSummary(EventLog& log, const std::string& line) {
  const std::u16string wide = Wide(line);
  AddSummaryLine(log, wide.data(), wide.size());
}

void AddSaid(EventLog& log, const std::string& line, bool names_a_window = false) {
  const std::u16string wide = Wide(line);
  AddStandardErrorLine(log, wide.data(), wide.size(), names_a_window);
}

// The logs are large: one at a time, reset for each use.
EventLog& FreshLog() {
  static EventLog log;
  log = EventLog();
  return log;
}

class EventLogTest : public SimulatedWorldTest {
 protected:
  // A whole run's worth of the event log: begun, a line of each kind, ended.
  static void Run(bool anything_named) {
    EventLog& log = FreshLog();
    BeginEventLog(log, "9.8.7", false);
    AddSaid(log, "Stopping Kiv Messaging Suite services...");
    AddSummary(log, "Windows: no gateway window was open");
    AddSummary(log, "Service KivCore: stopped");
    if (anything_named) AddSaid(log, "Service KivMedia is PAUSED");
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
  // The source is opened for each event and closed again: none is held across a run.
  EXPECT_EQ(sim::CountCalls("RegisterEventSource"), 4);
  EXPECT_EQ(sim::CountCalls("DeregisterEventSource"), 4);
}

TEST_F(EventLogTest, TheSourceIsRegisteredOnceAndAgainWhenTheExecutableHasMoved) {
  Run(false);
  EXPECT_EQ(Value("EventMessageFile"), std::string("C:\\Gateway\\kivstop.exe", 23));
  EXPECT_EQ(sim::world().registry[kKey]["EventMessageFile"].type, platform::kRegistryString);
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

TEST_F(EventLogTest, AStoredPathThatOnlyBeginsLikeThisOneIsWrittenAgain) {
  // The same characters and more after a zero: the value's stored size tells them apart.
  sim::world().registry[kKey]["EventMessageFile"] = {
      platform::kRegistryString, std::string("C:\\Gateway\\kivstop.exe\0x\0", 25), true};
  sim::world().registry[kKey]["TypesSupported"] = {platform::kRegistryDword,
                                                   std::string("\x07\0\0\0", 4), true};

  Run(false);

  EXPECT_EQ(sim::CountCalls("RegSetValue"), 1);
  EXPECT_EQ(Value("EventMessageFile"), std::string("C:\\Gateway\\kivstop.exe", 23));
}

// Without TypesSupported as it should be, Event Viewer may not filter the source's events by their
// type: a value missing, of another number or of another type is written again, and the path,
// current, is left alone.
TEST_F(EventLogTest, ATypesSupportedThatIsMissingOrDiffersIsWrittenAgainAlone) {
  constexpr unsigned long kRegistryBinary = 3;  // REG_BINARY
  struct Row {
    const char* what;
    bool stored;
    sim::RegistryValue types;
  };
  const Row rows[] = {
      {"missing", false, {}},
      {"errors only", true, {platform::kRegistryDword, std::string("\x01\0\0\0", 4), true}},
      {"the right bytes as REG_BINARY",
       true,
       {kRegistryBinary, std::string("\x07\0\0\0", 4), true}},
  };
  for (const Row& row : rows) {
    sim::world().registry[kKey]["EventMessageFile"] = {
        platform::kRegistryString, std::string("C:\\Gateway\\kivstop.exe", 23), true};
    if (row.stored) sim::world().registry[kKey]["TypesSupported"] = row.types;

    Run(false);

    EXPECT_EQ(sim::CountCalls("RegSetValueW "), 1) << row.what;
    EXPECT_EQ(sim::CountCalls("RegSetValueW TypesSupported"), 1) << row.what;
    EXPECT_EQ(sim::world().registry[kKey]["TypesSupported"].type, platform::kRegistryDword)
        << row.what;
    EXPECT_EQ(Value("TypesSupported"), std::string("\x07\0\0\0", 4)) << row.what;
    NextRow(row.what);
  }
}

TEST_F(EventLogTest, TheAccountIsNamedAsReadAndOneThatCannotBeReadAsUnknown) {
  struct Row {
    std::string account;
    std::string named;
  };
  const Row rows[] = {
      {"", "an unknown account"},  // GetUserNameW fails
      {"x", "x"},
  };
  for (const Row& row : rows) {
    sim::world().account = row.account;

    Run(false);

    ASSERT_FALSE(sim::world().events.empty()) << row.account;
    EXPECT_EQ(sim::world().events[0].strings.at(2), row.named) << row.account;
    NextRow(row.account);
  }
}

TEST_F(EventLogTest, WhereNothingCanBeRegisteredOrReportedTheRunGoesOnAsBefore) {
  struct Case {
    const char* what;
    void (*arrange)(sim::World&);
    std::size_t events;
    int source_opened;  // a report refused is made once more; one with no source to make it is not
  };
  const Case cases[] = {
      {"registration refused (not elevated)",
       [](sim::World& w) { w.registry_write_refused = true; }, 2, 2},
      {"the source refused", [](sim::World& w) { w.event_source_refused = true; }, 0, 2},
      {"reports refused (a full log, a stopped service)",
       [](sim::World& w) { w.event_report_fails = true; }, 0, 3},
      {"no usable executable path", [](sim::World& w) { w.executable_path_fails = true; }, 2, 2},
  };
  for (const Case& c : cases) {
    c.arrange(sim::world());

    Run(true);

    EXPECT_EQ(sim::world().events.size(), c.events) << c.what;
    EXPECT_EQ(sim::CountCalls("RegisterEventSource"), c.source_opened) << c.what;
    EXPECT_EQ(sim::world().standard_error, "") << c.what;
    if (c.events == 2) {
      EXPECT_EQ(sim::world().events[1].strings[1],
                "Stopping Kiv Messaging Suite services...\r\nService KivMedia is PAUSED")
          << c.what << ": the inserts read on their own";
    }
    NextRow(c.what);
  }
}

TEST_F(EventLogTest, ARecordTooLongForAnEventIsCutAtAWholeLineAndSaysSo) {
  EventLog& log = FreshLog();
  BeginEventLog(log, "1.0", false);
  const std::string line(1000, 'x');
  for (int i = 0; i < 40; ++i) AddSummary(log, line);
  EndEventLog(log, false);

  const std::string& summary = sim::world().events.at(1).strings.at(0);
  EXPECT_LE(summary.size(), kEventInsertRoom);
  EXPECT_EQ(summary.substr(summary.size() - 39), "\r\n(cut short: more than an event holds)");
  EXPECT_EQ(summary.substr(0, 2004), line + "\r\n" + line + "\r\n");
  EXPECT_EQ((summary.size() - 39) % 1002, 1000u) << "whole lines only";
}

TEST_F(EventLogTest, ALineThatJustFitsIsKeptWholeAndOneCharacterMoreIsCut) {
  // What an insert holds: the text and, should it be cut, the note that says so.
  constexpr std::size_t kNote = sizeof "\r\n(cut short: more than an event holds)" - 1;
  constexpr std::size_t kFits = kEventInsertRoom - kNote;
  struct Case {
    std::size_t first;
    std::size_t second;
    bool cut;
  };
  const Case cases[] = {
      {kFits, 0, false},
      {kFits + 1, 0, true},
      {kFits - 52, 50, false},  // the second after its line break fills the insert exactly
      {kFits - 52, 51, true},
  };
  for (const Case& c : cases) {
    EventLog& log = FreshLog();
    AddSummary(log, std::string(c.first, 'a'));
    if (c.second > 0) AddSummary(log, std::string(c.second, 'b'));
    const std::u16string text(log.summary.text, log.summary.length);
    const std::string row = std::to_string(c.first) + " + " + std::to_string(c.second);
    EXPECT_EQ(log.summary.cut, c.cut) << row;
    EXPECT_LE(log.summary.length, kEventInsertRoom) << row;
    EXPECT_EQ(text.size(), std::char_traits<char16_t>::length(log.summary.text)) << row;
    if (c.cut) {
      // The note follows what was kept, on a line of its own; alone when nothing was.
      const std::u16string kept = c.second > 0 ? std::u16string(c.first, u'a') + u"\r\n" : u"";
      EXPECT_TRUE(text == kept + u"(cut short: more than an event holds)") << row;
    } else {
      EXPECT_EQ(text.size(), c.first + (c.second > 0 ? 2 + c.second : 0)) << row;
    }
    EXPECT_EQ(log.standard_error.length, 0u) << row << ": the other insert is untouched";
    NextRow(row);
  }
}

TEST_F(EventLogTest, ARecordOfStandardErrorThatFillsTheInsertExactlyIsKeptWhole) {
  EventLog& log = FreshLog();
  BeginEventLog(log, "1.0", false);
  const std::string notice = "Stopping Kiv Messaging Suite services...";
  AddSaid(log, notice);
  std::string record = notice;
  for (int i = 0; i < 10; ++i) {
    const std::string window = "Window \"Kiv Minidot " + std::string(969, 'w') + "\" is open";
    AddSaid(log, window, true);
    record += "\r\n" + window;
  }
  // With its line breaks, the rest takes what the notice and the windows leave.
  const std::size_t line = (kEventInsertRoom - record.size()) / 20 - 2;
  ASSERT_EQ(record.size() + 20 * (2 + line), kEventInsertRoom);
  for (int i = 0; i < 20; ++i) {
    const std::string said = std::string(line, static_cast<char>('a' + i));
    AddSaid(log, said);
    record += "\r\n" + said;
  }
  EndEventLog(log, true);

  ASSERT_EQ(sim::world().events.size(), 2u);
  EXPECT_EQ(sim::world().events[1].strings.at(1), record);
}

TEST_F(EventLogTest, WhereTheRecordMustBeCutTheWindowsGiveWayAndEveryOtherLineStays) {
  // Whatever the windows' lines' length, and so wherever the last one kept ends.
  for (std::size_t title = 280; title < 380; ++title) {
    EventLog& log = FreshLog();
    BeginEventLog(log, "1.0", false);
    AddSaid(log, "Stopping Kiv Messaging Suite services...");
    const std::string window =
        "Window \"Kiv Minidot " + std::string(title, 'w') + "\" is still open";
    for (int i = 0; i < 64; ++i) AddSaid(log, window, true);
    // Lines to act on after the windows' fill most of an insert on their own.
    const std::string service = "Service KivCore did not stop " + std::string(970, 's');
    for (int i = 0; i < 25; ++i) AddSaid(log, service);
    AddSaid(log, "The earlier restart script's line \"net start KivX\" is gone");
    EndEventLog(log, true);

    const std::string row = "a title of " + std::to_string(title);
    const std::string& said = sim::world().events.at(1).strings.at(1);
    EXPECT_LE(said.size(), kEventInsertRoom) << row;
    const auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (std::size_t at = said.find(what); at != std::string::npos;
           at = said.find(what, at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t windows_kept = count(window);
    EXPECT_GT(windows_kept, 0u) << row;
    EXPECT_LT(windows_kept, 64u) << row;
    EXPECT_NE(said.find("\r\n(and " + std::to_string(64 - windows_kept) +
                        " more windows named on standard error)\r\n" + service),
              std::string::npos)
        << row;
    EXPECT_EQ(count(service), 25u) << row;
    EXPECT_EQ(said.rfind("Stopping Kiv Messaging Suite services...\r\n" + window, 0), 0u) << row;
    const std::string last = "\r\nThe earlier restart script's line \"net start KivX\" is gone";
    ASSERT_GE(said.size(), last.size()) << row;
    EXPECT_EQ(said.substr(said.size() - last.size()), last) << row;
    NextRow(row);
  }
}

TEST_F(EventLogTest, OutsideTextCannotChangeWhatTheRecordSays) {
  // The event log reads %1 and %%1 in what it shows as insertions, inserts included.
  sim::world().executable_path = "C:\\100%1 %%4096\\kivstop.exe";
  EventLog& log = FreshLog();
  BeginEventLog(log, "1.0", false);
  AddSaid(log, "Window \"Kiv Picoport %1 %%1 %n\" is still open", true);
  EndEventLog(log, true);

  ASSERT_EQ(sim::world().events.size(), 2u);
  EXPECT_EQ(sim::world().events[0].strings.at(1), "C:\\100\uFF051 \uFF05\uFF054096\\kivstop.exe");
  EXPECT_EQ(sim::world().events[1].strings.at(1),
            "\r\nWindow \"Kiv Picoport \uFF051 \uFF05\uFF051 \uFF05n\" is still open");
}

TEST_F(EventLogTest, APathThatReadsAsAListOfFilesIsNotRegisteredAndTheRecordSaysSo) {
  struct Row {
    const char* path;
    bool registered;
  };
  const Row rows[] = {
      {"C:\\Gateway, old\\kivstop.exe", false},
      {"C:\\Gateway;1\\kivstop.exe", false},
      // Letters whose UTF-16 unit's low byte is a comma (U+012C) or a zero (U+0100).
      {"C:\\Gateway \xC4\xAC\\kivstop.exe", true},
      {"C:\\Gateway \xC4\x80\\kivstop.exe", true},
  };
  for (const Row& row : rows) {
    sim::world().executable_path = row.path;
    EventLog& log = FreshLog();
    BeginEventLog(log, "1.0", false);
    AddSummary(log, "Windows: no gateway window was open");
    EndEventLog(log, false);

    EXPECT_EQ(sim::CountCalls("RegCreateKey"), row.registered ? 1 : 0) << row.path;
    EXPECT_EQ(sim::CountCalls("RegSetValueW EventMessageFile"), row.registered ? 1 : 0) << row.path;
    ASSERT_EQ(sim::world().events.size(), 2u) << row.path;
    EXPECT_EQ(sim::world().events[0].strings.at(1), row.path) << "the beginning still names it";
    EXPECT_EQ(sim::world().events[1].strings.at(0).find(
                  "\r\nkivstop's path holds a comma or a semicolon, which the event log reads "
                  "as a list of files: it was not registered") != std::string::npos,
              !row.registered)
        << row.path;
    NextRow(row.path);
  }
}

TEST_F(EventLogTest, AReportRefusedIsMadeOnceMoreWithEachInsertFittedToTheOlderBound) {
  const std::string note = "(cut short: more than an event holds)";
  const auto lines = [](std::size_t count, std::size_t length, char c) {
    return std::vector<std::string>(count, std::string(length, c));
  };
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "\r\n") + part;
    return text;
  };
  struct Row {
    const char* what;
    std::vector<std::string> summary;
    std::vector<std::string> said;  // after the notice
    bool summary_whole;
    bool said_whole;
  };
  std::vector<std::string> exactly = lines(3, 2046, 'e');
  exactly.push_back(std::string(2048, 'e'));  // 3 * (2046 + 2) + 2048: the bound exactly
  const Row rows[] = {
      {"what the run did, beyond the bound", lines(20, 1000, 'x'), {}, false, true},
      {"what the run did, cut when gathered already", lines(40, 1000, 'x'), {}, false, true},
      {"what standard error had, beyond the bound",
       {"Windows: no gateway window was open"},
       lines(20, 1000, 's'),
       true,
       false},
      // Four whole lines fill the bound but for less than the note takes: one more gives way.
      {"whole lines that leave no room for the note", lines(5, 2046, 'w'), {}, false, true},
      {"what the run did, exactly the bound", exactly, lines(10, 1000, 's'), true, false},
  };
  for (const Row& row : rows) {
    sim::world().event_report_fails_above = kEventRetryRoom;
    EventLog& log = FreshLog();
    BeginEventLog(log, "1.0", false);
    AddSaid(log, "Stopping Kiv Messaging Suite services...");
    for (const std::string& line : row.said) AddSaid(log, line);
    for (const std::string& line : row.summary) AddSummary(log, line);
    EndEventLog(log, false);

    ASSERT_EQ(sim::world().events.size(), 2u) << row.what;
    EXPECT_EQ(sim::CountCalls("ReportEventW 1001"), 2) << row.what;
    const std::vector<std::string>& inserts = sim::world().events[1].strings;
    std::vector<std::string> said = {"Stopping Kiv Messaging Suite services..."};
    said.insert(said.end(), row.said.begin(), row.said.end());
    const std::vector<std::string>* parts[] = {&row.summary, &said};
    const bool whole[] = {row.summary_whole, row.said_whole};
    for (int i = 0; i < 2; ++i) {
      const std::string& insert = inserts.at(static_cast<std::size_t>(i));
      const std::string all = joined(*parts[i]);
      EXPECT_LE(insert.size(), kEventRetryRoom) << row.what << ", insert " << i + 1;
      if (whole[i]) {
        EXPECT_EQ(insert, all) << row.what << ", insert " << i + 1;
        continue;
      }
      // Its first line and whole lines after it, then the note on a line of its own.
      ASSERT_GE(insert.size(), note.size() + 2) << row.what << ", insert " << i + 1;
      const std::string kept = insert.substr(0, insert.size() - note.size() - 2);
      EXPECT_EQ(insert.substr(kept.size()), "\r\n" + note) << row.what << ", insert " << i + 1;
      EXPECT_EQ(kept.rfind(parts[i]->front(), 0), 0u) << row.what << ", insert " << i + 1;
      const std::string last = kept.substr(kept.rfind('\n') + 1);
      EXPECT_NE(std::find(parts[i]->begin(), parts[i]->end(), last), parts[i]->end())
          << row.what << ", insert " << i + 1 << ": its last line is not whole";
    }
    NextRow(row.what);
  }
}

}  // namespace

namespace {

const std::string kScript = "C:\\Gateway\\kivstop.BAT";

class RunEventsTest : public SimulatedWorldTest {};

TEST_F(RunEventsTest, ATypicalRunLeavesItsBeginningAndAnEndThatSaysWhatItDid) {
  sim::AddWindow("Kiv Messaging Suite", sim::WindowBehaviour::kClosesOnClose);
  sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 2500;
  sim::world().files[kScript] = "net start KivCore\r\n";

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::vector<sim::Event>& events = sim::world().events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, kEventRunBegan);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{
                                   KIVSTOP_VERSION, "C:\\Gateway\\kivstop.exe", "Administrator"}));
  EXPECT_EQ(events[1].id, kEventRunEnded);
  EXPECT_EQ(events[1].type, platform::kEventInformation);
  EXPECT_EQ(events[1].strings,
            (std::vector<std::string>{"Windows: 1 closed, 0 left open\r\n"
                                      "Service KivCore: stopped\r\n"
                                      "Service KivMedia: not installed\r\n"
                                      "Processes: 2 ended, 0 still running\r\n"
                                      "Restart script: C:\\Gateway\\kivstop.BAT\r\n"
                                      "    net start KivCore\r\n"
                                      "Earlier restart script, deleted; it held:\r\n"
                                      "    net start KivCore\r\n"
                                      "Upgrade: clear",
                                      "Stopping Kiv Messaging Suite services..."}));
  // Begun after the run was found to be alone, before any window is touched; ended last.
  EXPECT_LT(CallAt("WaitForSingleObject"), CallAt("ReportEventW 1000"));
  EXPECT_LT(CallAt("ReportEventW 1000"), CallAt("EnumWindows"));
  EXPECT_GT(CallAt("ReportEventW 1001"), CallAt("OpenService KivMedia"));
}

TEST_F(RunEventsTest, ARunThatNamedSomethingEndsWithAWarningHoldingEveryLineWordForWord) {
  sim::world().console_width = 100;  // the same record whether or not a console is watched
  sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kIgnoresEverything);
  sim::Install("KivCore", sim::kPaused);
  sim::Install("KivMedia", platform::kServiceRunning);
  sim::world().file_faults[kScript].open_fails = true;
  sim::world().files[kScript] = "net start KivCore\r\nnet start KivMedia\r\n";

  EXPECT_EQ(RunShutdownSequence(), 0);

  const std::vector<sim::Event>& events = sim::world().events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, kEventRunEndedNaming);
  EXPECT_EQ(events[1].type, platform::kEventWarning);
  EXPECT_EQ(events[1].strings.at(1),
            "Stopping Kiv Messaging Suite services...\r\n"
            "Window \"Kiv Minidot\"" + DidNotClose(0) + "\r\n"
            "Service KivCore was PAUSED, not running, so it was not stopped: its process is still "
            "there, and the restart script will not start it. Stop it before the upgrade, and "
            "start it by hand afterwards.\r\n"
            "Could not write \"net start KivMedia\" to \"C:\\Gateway\\kivstop.BAT\"\r\n"
            "The earlier restart script's line \"net start KivCore\" is gone: the script was "
            "deleted and this run did not write that line again. Run it by hand if it is still "
            "needed.\r\n"
            "The earlier restart script's line \"net start KivMedia\" is gone: the script was "
            "deleted and this run did not write that line again. Run it by hand if it is still "
            "needed.");
  EXPECT_EQ(events[1].strings.at(0).substr(0, 31), "Windows: 0 closed, 1 left open\r");
}

TEST_F(RunEventsTest, TheRecordKeepsEachLineTheDeletedScriptHeldAsAConsoleWouldShowIt) {
  // Line ends of any kind aside; control characters and a zero byte as spaces.
  sim::world().files[kScript] =
      "net start KivCore\r\r\nREM\x1B[2J cleared\r\necho" + std::string(1, '\0') + "done\nlast";
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

  EXPECT_EQ(RunShutdownSequence(), 0);

  ASSERT_EQ(sim::world().events.size(), 2u);
  const std::string& record = sim::world().events[1].strings.at(0);
  const std::string held =
      "\r\nEarlier restart script, deleted; it held:\r\n"
      "    net start KivCore\r\n"
      "    REM [2J cleared\r\n"
      "    echo done\r\n"
      "    last\r\n"
      // The verdict, last.
      "Upgrade: clear";
  ASSERT_GE(record.size(), held.size());
  EXPECT_EQ(record.substr(record.size() - held.size()), held);
}

TEST_F(RunEventsTest, WhereTheRecordMustBeCutTheWindowsGiveWayInTheOrderTheyWereSaid) {
  // 64 windows the closer records and one beyond them stay open; 150 lines of the earlier script
  // are gone. Together they are more than an event holds; the lines of the script alone are not.
  for (int i = 0; i < 65; ++i) {
    sim::AddWindow("Kiv Minidot " + std::to_string(100 + i) + std::string(60, '-'),
                   sim::WindowBehaviour::kIgnoresEverything);
  }
  std::string earlier;
  for (int i = 100; i < 250; ++i) earlier += "R" + std::to_string(i) + "\n";
  sim::world().files[kScript] = earlier;

  EXPECT_EQ(RunShutdownSequence(), 0);

  ASSERT_EQ(sim::world().events.size(), 2u);
  const std::string& said = sim::world().events[1].strings.at(1);
  EXPECT_LE(said.size(), kEventInsertRoom);
  const std::string first =
      "Stopping Kiv Messaging Suite services...\r\n"
      "1 more gateway windows, beyond those kivstop names, were still open in the last sweep. "
      "Close their programs by hand.\r\n"
      "Window \"Kiv Minidot 100-";
  EXPECT_EQ(said.rfind(first, 0), 0u) << said.substr(0, 200);
  const std::size_t note = said.find(" more windows named on standard error)\r\n");
  EXPECT_NE(note, std::string::npos);
  EXPECT_LT(note, said.find("The earlier restart script's line \"R100\" is gone"));
  const std::string last =
      "\r\nThe earlier restart script's line \"R249\" is gone: the script was deleted and this run "
      "did not write that line again. Run it by hand if it is still needed.";
  ASSERT_GE(said.size(), last.size());
  EXPECT_EQ(said.substr(said.size() - last.size()), last);
}

TEST_F(RunEventsTest, ARecordCutWithNoWindowLeftOutSaysNothingOfWindows) {
  // 250 lines of an earlier script are gone, and no window was named: more than an event holds,
  // and more than this Windows takes, so the record is made again at the older bound.
  std::string earlier;
  for (int i = 100; i < 350; ++i) earlier += std::to_string(i) + "\n";
  sim::world().files[kScript] = earlier;
  sim::world().event_report_fails_above = kEventRetryRoom;
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

  EXPECT_EQ(RunShutdownSequence(), 0);

  ASSERT_EQ(sim::world().events.size(), 2u);
  const std::string& said = sim::world().events[1].strings.at(1);
  EXPECT_LE(said.size(), kEventRetryRoom);
  EXPECT_EQ(said.rfind("Stopping Kiv Messaging Suite services...\r\n"
                       "The earlier restart script's line \"100\" is gone",
                       0),
            0u)
      << said.substr(0, 200);
  EXPECT_EQ(said.find("windows named on standard error"), std::string::npos);
  const std::string note = "\r\n(cut short: more than an event holds)";
  ASSERT_GE(said.size(), note.size());
  EXPECT_EQ(said.substr(said.size() - note.size()), note);
}

TEST_F(RunEventsTest, ARunCutShortLeavesItsBeginningAlone) {
  sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
  sim::world().interrupt_at_ms = 30000;

  EXPECT_THROW(RunShutdownSequence(), sim::Interrupted);

  ASSERT_EQ(sim::world().events.size(), 1u);
  EXPECT_EQ(sim::world().events[0].id, kEventRunBegan);
}

TEST_F(RunEventsTest, NothingTheEventLogDoesChangesWhatTheRunDoesOrSays) {
  const auto run = [](void (*arrange)(sim::World&)) {
    sim::Reset();
    arrange(sim::world());
    sim::AddWindow("Kiv Minidot", sim::WindowBehaviour::kIgnoresEverything);
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 1500;
    RunShutdownSequence();
    std::vector<std::string> calls;
    for (const std::string& call : sim::world().calls) {
      if (call.find("Event") == std::string::npos && call.rfind("Reg", 0) != 0 &&
          call != "GetUserNameW" && call != "GetModuleFileNameW") {
        calls.push_back(call);
      }
    }
    return std::make_pair(calls, sim::world().standard_error);
  };
  const auto usual = run([](sim::World&) {});
  EXPECT_EQ(run([](sim::World& w) { w.event_source_refused = true; }), usual);
  EXPECT_EQ(run([](sim::World& w) { w.event_report_fails = true; }), usual);
  EXPECT_EQ(run([](sim::World& w) { w.registry_write_refused = true; }), usual);
}

}  // namespace
