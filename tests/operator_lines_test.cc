// The lines an operator reads, held against the README's table of them: each line kivstop can
// write, its outside parts given as the table's placeholders, must stand in the table word for
// word. A line changed in one place and not the other fails here.
#include "status/operator_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

using operator_lines::DependentServices;
using operator_lines::LeftOpenReason;

using OperatorLinesTest = SimulatedWorldTest;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string ReadmeTable() {
  std::ifstream file(std::string(KIVSTOP_SOURCE_DIR) + "/README.md");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(OperatorLinesTest, EveryLineKivstopCanWriteStandsInTheReadmesTableWordForWord) {
  // The placeholders the table uses for what a line names.
  constexpr unsigned long kError = 4321;
  sim::world().system_texts[kError] = "<the system's text>.\r\n";
  const auto text = [](const lines::Line& line) {
    return Replace(
        Replace(Replace(Replace(Replace(Replace(line.text, "C:\\Kiv\\Program.exe", "<path>"),
                                        "Program.exe", "<program>"),
                                "STOP_PENDING", "<STATE>"),
                        "error 4321", "error <n>"),
                "1234", "<n>"),
        "98765", "<pid>");
  };
  const auto process = [](ProcessOrigin origin) {
    return GatewayProcess<char>{98765, "C:\\Kiv\\Program.exe", -1, origin, "<title>", "<name>"};
  };
  DependentServices dependents = {};
  dependents.listed = 1;
  std::snprintf(dependents.names[0], sizeof dependents.names[0], "<names>");

  const char* const accounts[] = {"<account>"};
  const std::string lines[] = {
      text(operator_lines::OtherRunUnderWay()),
      text(operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown", "<account>")),
      text(operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown",
                                           static_cast<const char*>(nullptr))),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 1, 0)),
      text(operator_lines::FolderOpenToOthers("<path>", true, accounts, 0, 0)),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 0, kError)),
      text(operator_lines::DesktopUnseen()),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kDidNotClose)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kNotAnswering)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kAccessDenied)),
      text(operator_lines::MoreWindowsLeftOpen(1234)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kConsole)),
      text(operator_lines::EarlierScriptNotKivstops("<path>", "<account>")),
      text(operator_lines::EarlierScriptKept("<path>")),
      text(operator_lines::EarlierScriptDeletedUnread("<path>")),
      text(operator_lines::EarlierScriptNotReadToEnd("<path>", 1024)),
      text(operator_lines::VersionUnknown()),
      text(operator_lines::ManagerRefused()),
      text(operator_lines::ServiceLeftAsFound("<name>", platform::kServiceStopPending)),
      text(operator_lines::ServiceNotOpened("<name>", platform::kErrorAccessDenied)),
      text(operator_lines::ServiceNotOpened("<name>", kError)),
      text(operator_lines::ServiceStateUnreadable("<name>")),
      text(operator_lines::RestartLineNotWritten("net start <name>\r\n", "<path>")),
      text(operator_lines::StopRefused("<name>", platform::kErrorDependentServicesRunning,
                                       &dependents)),
      text(operator_lines::StopRefused("<name>", platform::kErrorServiceCannotAcceptControl,
                                       nullptr)),
      text(operator_lines::StopRefused("<name>", kError, nullptr)),
      text(operator_lines::StopTimedOut("<name>", 120, platform::kServiceStopPending)),
      text(operator_lines::StopStateLost("<name>")),
      text(operator_lines::StopCouldNotOpen("<name>")),
      text(operator_lines::StartedAgain("<name>", platform::kServiceStopPending)),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kWindow))),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kService))),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kFolder))),
      text(operator_lines::ProcessNotWatched(process(ProcessOrigin::kWindow), kError)),
      text(operator_lines::EarlierLineGone("<line>", 6)),
      text(operator_lines::EarlierLineNotKivstops("<line>", 6)),
  };
  const std::string readme = ReadmeTable();
  ASSERT_FALSE(readme.empty());
  std::size_t last = 0;
  for (const std::string& line : lines) {
    const std::size_t at = readme.find("| `" + line + "`");
    EXPECT_NE(at, std::string::npos) << "not in the README's table: " << line;
    // In the order a run can meet them, as the table lists them.
    if (at != std::string::npos) {
      EXPECT_GE(at, last) << "out of the table's order: " << line;
      last = at;
    }
  }
  // The variants the table gives in words: another session, a service's process, a failed wait.
  GatewayProcess<char> elsewhere = process(ProcessOrigin::kService);
  elsewhere.session = 2;
  const std::string in_session = text(operator_lines::ProcessStillRunning(elsewhere));
  EXPECT_NE(in_session.find("(<path>) in session 2 is still running: it ran service <name>."),
            std::string::npos)
      << in_session;
  EXPECT_NE(readme.find("`... (<path>) in session <n> is ...`"), std::string::npos);
  GatewayProcess<char> unknown = process(ProcessOrigin::kFolder);
  unknown.path = nullptr;
  const std::string path_unknown = text(operator_lines::ProcessStillRunning(unknown));
  const std::size_t advice = path_unknown.find(" End it once");
  ASSERT_NE(advice, std::string::npos) << path_unknown;
  EXPECT_NE(readme.find("`... (program path unknown) ..." + path_unknown.substr(advice) + "`"),
            std::string::npos)
      << path_unknown;
  const std::string of_service =
      text(operator_lines::ProcessNotWatched(process(ProcessOrigin::kService), kError));
  EXPECT_EQ(of_service.substr(0, of_service.find(" could")), "Process <pid> of service <name>");
  EXPECT_NE(readme.find("(or `... of service <name> ...`; `waiting for it failed` in place"),
            std::string::npos);
  const std::string wait_failed =
      text(operator_lines::ProcessNotWatched(process(ProcessOrigin::kService), 0));
  EXPECT_NE(wait_failed.find(" could not be watched: waiting for it failed. Check"),
            std::string::npos)
      << wait_failed;
  // The line for a service's restart line where there is no script path to write to.
  const std::string no_path = operator_lines::RestartLineNotWritten(
                                  "net start <name>\r\n", static_cast<const char*>(nullptr))
                                  .text;
  EXPECT_NE(readme.find("`..." + no_path.substr(no_path.find(':')) + "`"), std::string::npos)
      << no_path;
}

TEST_F(OperatorLinesTest, ARefusalForRunningDependentsNamesThemOrSaysWhyItCannot) {
  struct Row {
    long listed;  // as the platform listed them after the refusal
    std::string which;
  };
  // A dependent may stop between the refusal and the listing.
  const Row rows[] = {
      {-1, "(which ones could not be listed)"},
      {0, "(none is listed now)"},
      {2, "(KivAgent, KivWeb)"},
  };
  for (const Row& row : rows) {
    DependentServices dependents = {};
    dependents.listed = row.listed;
    std::snprintf(dependents.names[0], sizeof dependents.names[0], "KivAgent");
    std::snprintf(dependents.names[1], sizeof dependents.names[1], "KivWeb");

    const lines::Line line = operator_lines::StopRefused(
        "KivCore", platform::kErrorDependentServicesRunning, &dependents);

    EXPECT_EQ(std::string(line.text, line.length),
              "Service KivCore did not take the stop control: services that depend on it are "
              "running " +
                  row.which + ". Stop them first, then KivCore.")
        << row.listed;
  }
}

}  // namespace

namespace {

// The command a line gives to end a process: forced, and tied to its program's name where the name
// can be typed as it is in any shell and any code page; cut with taskkill's wildcard before what
// cannot; without a name, the operator is shown how to see the program first.
TEST(ProcessLinesTest, TheEndCommandIsForcedAndTiedToWhatCanBeTypedOfTheProgramsName) {
  const std::string tied = ". End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq "
                           "4242\" /FI \"IMAGENAME eq ";
  const std::string untied =
      ". End it once you are sure it is the gateway's (tasklist /FI \"PID eq 4242\" names its "
      "program): taskkill /F /PID 4242";
  struct Row {
    const char* what;
    const char16_t* path;  // null: unknown
    std::string ending;
  };
  const Row rows[] = {
      {"a plain name", u"C:\\Program Files\\Kiv\\KivCore.exe", tied + "KivCore.exe\""},
      {"spaces stay within the quotes", u"C:\\Kiv\\Kiv Core 2.exe", tied + "Kiv Core 2.exe\""},
      {"cmd's % cut", u"C:\\Kiv\\Kiv%PATH%.exe", tied + "Kiv*\""},
      {"PowerShell's $ cut", u"C:\\Kiv\\Kiv$Host.exe", tied + "Kiv*\""},
      {"PowerShell's backtick cut", u"C:\\Kiv\\Kiv`n.exe", tied + "Kiv*\""},
      {"a letter beyond ASCII cut", u"C:\\Kiv\\R\u00E9sum\u00E9.exe", tied + "R*\""},
      {"a folder's odd letters do not matter", u"C:\\\u0416$\\Kiv.exe", tied + "Kiv.exe\""},
      {"nothing typeable: untied, looked at first", u"C:\\Kiv\\\u0416urnal.exe", untied},
      {"no path", nullptr, untied},
  };
  for (const Row& row : rows) {
    const GatewayProcess<platform::WideChar> process{4242, row.path, -1, ProcessOrigin::kService,
                                                     nullptr, "KivCore"};
    const lines::WideLine line = operator_lines::ProcessStillRunning(process);
    const std::u16string text(line.text, line.length);
    const std::u16string ending(row.ending.begin(), row.ending.end());
    EXPECT_TRUE(text.size() >= ending.size() &&
                text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
        << row.what << ": " << sim::Utf8(text);
  }
  // In 8-bit text, a '?' stands for a character the code page lacks: no name holds one.
  const GatewayProcess<char> narrowed{4242, "C:\\Kiv\\R?sum?.exe", -1, ProcessOrigin::kService,
                                      nullptr, "KivCore"};
  const lines::Line line = operator_lines::ProcessStillRunning(narrowed);
  EXPECT_TRUE(std::string(line.text).find(tied + "R*\"") != std::string::npos) << line.text;
}

// Whatever a cut takes, what is left of the outside text is whole: no half of a surrogate pair at
// either end of the cut, and, within quotes, no half of a doubled quote that would read as their
// end.
TEST(ProcessLinesTest, ACutLeavesNoHalfOfASurrogatePairOrOfADoubledQuote) {
  struct Row {
    const char* what;
    std::u16string text;
  };
  const Row wide_rows[] = {
      {"480 faces", [] {
         std::u16string faces;
         for (int i = 0; i < 480; ++i) faces += u"\U0001F600";
         return faces;
       }()},
      {"faces after one letter", [] {
         std::u16string faces = u"a";
         for (int i = 0; i < 480; ++i) faces += u"\U0001F600";
         return faces;
       }()},
  };
  for (const Row& row : wide_rows) {
    const lines::WideLine line =
        operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown", row.text.c_str());
    const std::u16string text(line.text, line.length);
    ASSERT_NE(text.find(u" characters cut ...]"), std::u16string::npos) << row.what;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (lines::IsHighSurrogate(text[i])) {
        EXPECT_TRUE(i + 1 < text.size() && lines::IsLowSurrogate(text[i + 1]))
            << row.what << ": a lone high surrogate at " << i;
      } else if (lines::IsLowSurrogate(text[i])) {
        EXPECT_TRUE(i > 0 && lines::IsHighSurrogate(text[i - 1]))
            << row.what << ": a lone low surrogate at " << i;
      }
    }
  }
  // An earlier script's line of quotes, each doubled within the line's quotes: every run of them
  // on either side of the cut is whole pairs. Either parity of the cut's ends is tried.
  for (const std::size_t quotes : {1100u, 1101u, 1102u, 1103u}) {
    const std::string text = "x" + std::string(quotes, '"');
    const lines::Line line = operator_lines::EarlierLineGone(text.data(), text.size());
    const std::string said(line.text, line.length);
    const std::size_t open = said.find('"');
    const std::size_t note = said.find("[... ");
    const std::size_t note_end = said.find(" characters cut ...]");
    const std::size_t close = said.find("\" is gone");
    ASSERT_TRUE(open != std::string::npos && note != std::string::npos &&
                note_end != std::string::npos && close != std::string::npos)
        << said;
    const std::string head = said.substr(open + 1, note - open - 1);
    const std::size_t tail_start = note_end + std::strlen(" characters cut ...]");
    const std::string tail = said.substr(tail_start, close - tail_start);
    EXPECT_EQ(std::count(head.begin(), head.end(), '"') % 2, 0) << quotes << ": " << head;
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '"') % 2, 0) << quotes << ": " << tail;
  }
}

}  // namespace
