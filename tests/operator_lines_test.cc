// The lines an operator reads, held against the README's table of them: each line kivstop can
// write, its outside parts given as the table's placeholders, must stand in the table word for
// word. A line changed in one place and not the other fails here.
#include "status/operator_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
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
        Replace(Replace(Replace(line.text, "STOP_PENDING", "<STATE>"), "error 4321", "error <n>"),
                "1234", "<n>"),
        "98765", "<pid>");
  };
  const auto process = [](ProcessOrigin origin) {
    return GatewayProcess<char>{98765, "<path>", -1, origin, "<title>", "<name>"};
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
      text(operator_lines::FolderAboveOpenToOthers("<path>", accounts, 1, 0)),
      text(operator_lines::FolderAboveOpenToOthers("<path>", accounts, 0, kError)),
      text(operator_lines::DesktopUnseen()),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kDidNotClose)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kNotAnswering)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kAccessDenied)),
      text(operator_lines::MoreWindowsLeftOpen(1234)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kConsole)),
      text(operator_lines::EarlierScriptNotKivstops("<path>", "<account>", 0)),
      text(operator_lines::EarlierScriptNotKivstops("<path>", static_cast<const char*>(nullptr),
                                                    kError)),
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
