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
using operator_lines::HolderKind;
using operator_lines::LeftOpenReason;
using operator_lines::NotLookedAtReason;
using operator_lines::WalkStop;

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
  const char* const hosted[] = {"<services>"};
  const auto holder = [&hosted](HolderKind kind, const char* service = "SvcName") {
    return operator_lines::FileHolder<char>{98765, "<program>", -1, kind, service, hosted, 1, 1};
  };
  DependentServices dependents = {};
  dependents.listed = 1;
  std::snprintf(dependents.names[0], sizeof dependents.names[0], "<names>");

  const GatewayProcess<char> program = process(ProcessOrigin::kWindow);
  const operator_lines::ServiceProcess<char> probed = {98765, "C:\\Kiv\\Program.exe"};
  const char* const accounts[] = {"<account>"};
  const operator_lines::OtherRuns other_run = {1, {98765}, {1234}};
  const std::string lines[] = {
      text(operator_lines::OtherRunUnderWay(other_run)),
      text(operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown", "<account>")),
      text(operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown",
                                           static_cast<const char*>(nullptr))),
      text(operator_lines::RunLockNotAMutex("Global\\KivstopGatewayShutdown")),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 1, 0)),
      text(operator_lines::FolderOpenToOthers("<path>", true, accounts, 0, 0)),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 0, 0,
                                              operator_lines::FolderDrive::kSubstitute,
                                              "<final path>")),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 0, 0,
                                              operator_lines::FolderDrive::kMapped,
                                              "<final path>")),
      text(operator_lines::FolderOpenToOthers("<path>", false, accounts, 0, kError)),
      text(operator_lines::FolderAboveOpenToOthers("<path>", accounts, 1, 0)),
      text(operator_lines::FolderAboveOpenToOthers("<path>", accounts, 0, kError)),
      text(operator_lines::ProgramOpenToOthers("<path>", accounts, 1, 0)),
      text(operator_lines::ProgramOpenToOthers("<path>", accounts, 0, kError)),
      text(operator_lines::DesktopUnseen()),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kDidNotClose, &program)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kNotAnswering, &program)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kAccessDenied, &program)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kNotReached, &program)),
      text(operator_lines::MoreWindowsLeftOpen(1234)),
      text(operator_lines::WindowLeftOpen("<title>", LeftOpenReason::kConsole, &program)),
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
      text(operator_lines::NothingOfTheGateway("KivCore", "KivMedia")),
      text(operator_lines::RestartLineNotWritten("net start <name>\r\n", "<path>")),
      text(operator_lines::StopRefused("<name>", platform::kErrorDependentServicesRunning,
                                       &dependents)),
      text(operator_lines::StopRefused("<name>", platform::kErrorServiceCannotAcceptControl,
                                       nullptr)),
      text(operator_lines::StopRefused("<name>", kError, nullptr)),
      text(operator_lines::StopTimedOut("<name>", 120, platform::kServiceStopPending, probed)),
      text(operator_lines::StopStateLost("<name>", probed)),
      text(operator_lines::StopCouldNotOpen("<name>", probed)),
      text(operator_lines::StartedAgain("<name>", platform::kServiceStopPending)),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kWindow))),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kService))),
      text(operator_lines::ProcessStillRunning(process(ProcessOrigin::kFolder))),
      text(operator_lines::ProcessNotWatched(process(ProcessOrigin::kWindow), kError)),
      text(operator_lines::ProgramNotLookedAt("C:\\Kiv\\Program.exe",
                                              static_cast<const char*>(nullptr), "<name>",
                                              NotLookedAtReason::kNotLocalFixedDisk)),
      text(operator_lines::ProgramNotLookedAt("C:\\Kiv\\Program.exe", "<title>", nullptr,
                                              NotLookedAtReason::kNotLocalFixedDisk)),
      text(operator_lines::ProgramNotLookedAt("C:\\Kiv\\Program.exe", "<title>", nullptr,
                                              NotLookedAtReason::kFolderOpenToOthers)),
      text(operator_lines::WalkStopped(WalkStop::kFiles, "<path>")),
      text(operator_lines::WalkStopped(WalkStop::kFolders, "<path>")),
      text(operator_lines::WalkStopped(WalkStop::kEntries, "<path>")),
      text(operator_lines::WalkStopped(WalkStop::kTime, "<path>")),
      text(operator_lines::ProbeBoundReached("<path>")),
      text(operator_lines::FileIsLink("<path>")),
      text(operator_lines::MoreFilesAreLinks(1234)),
      text(operator_lines::FileOplocked("<path>")),
      text(operator_lines::FileInUse("<path>", true)),
      Replace(text(operator_lines::FileInUse("C:\\Kiv\\Program.exe", false)),
              "tasklist /m <program>", "tasklist /m <file name>"),
      text(operator_lines::MoreFilesInUse(1234)),
      text(operator_lines::FileHolderNamed(holder(HolderKind::kProgram))),
      Replace(text(operator_lines::FileHolderNamed(holder(HolderKind::kService))), "SvcName",
              "<service>"),
      Replace(text(operator_lines::FileHolderNamed(holder(HolderKind::kService, "Svc$Name"))),
              "Svc$Name", "<service>"),
      text(operator_lines::FileHolderNamed(holder(HolderKind::kServices))),
      text(operator_lines::FileHolderNamed(holder(HolderKind::kExplorer))),
      text(operator_lines::FileHolderNamed(holder(HolderKind::kEventLog))),
      text(operator_lines::FileHoldersNotListed(1234)),
      text(operator_lines::PendingFileOperation("<path>", static_cast<const char*>(nullptr))),
      text(operator_lines::PendingFileOperation("<source>", "<target>")),
      text(operator_lines::MorePendingFileOperations(1234)),
      text(operator_lines::PendingFileOperationsUnread("<value>", kError)),
      text(operator_lines::InstallationUnderWay(0)),
      text(operator_lines::InstallationUnderWay(kError)),
      text(operator_lines::InstallerMutexNotInstallers("<account>")),
      text(operator_lines::InstallerMutexNotInstallers(static_cast<const char*>(nullptr))),
      text(operator_lines::ServiceMarkedForDeletion("<name>", nullptr)),
      text(operator_lines::EarlierLineGone("<line>", 6)),
      Replace(text(operator_lines::EarlierServiceLineGone("KivCore")), "KivCore", "<name>"),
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
  // The variants the table gives in words (another session, a service's process, a failed
  // wait): each as the code words it, in the table's shorthand.
  GatewayProcess<char> elsewhere = process(ProcessOrigin::kService);
  elsewhere.session = 2;
  const std::string in_session =
      Replace(text(operator_lines::ProcessStillRunning(elsewhere)), "session 2", "session <n>");
  const std::size_t session_at = in_session.find(" (\"<path>\") in session <n> is ");
  ASSERT_NE(session_at, std::string::npos) << in_session;
  EXPECT_NE(readme.find("`..." + in_session.substr(session_at, 30) + "...`"), std::string::npos)
      << in_session;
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
  const std::size_t service_at = of_service.find(" of service <name> ");
  ASSERT_NE(service_at, std::string::npos) << of_service;
  const std::string wait_failed =
      text(operator_lines::ProcessNotWatched(process(ProcessOrigin::kService), 0));
  const std::string watched = " could not be watched: ";
  const std::size_t failed_at = wait_failed.find(watched);
  ASSERT_NE(failed_at, std::string::npos) << wait_failed;
  const std::size_t failed_end = wait_failed.find(". Check", failed_at);
  ASSERT_NE(failed_end, std::string::npos) << wait_failed;
  const std::string failed =
      wait_failed.substr(failed_at + watched.size(), failed_end - failed_at - watched.size());
  EXPECT_NE(readme.find("(or `..." + of_service.substr(service_at, 19) + "...`; `" + failed +
                        "` in place of the error)"),
            std::string::npos)
      << of_service << "\n"
      << wait_failed;
  // A window whose process the run does not know (outside the NT family) ends as before.
  const std::string unknown_program = text(operator_lines::WindowLeftOpen(
      "<title>", LeftOpenReason::kDidNotClose, static_cast<const GatewayProcess<char>*>(nullptr)));
  const std::string by_hand = unknown_program.substr(unknown_program.find(": it did not close"));
  EXPECT_NE(readme.find("`..." + by_hand + "`"), std::string::npos) << by_hand;
  // A service not stopped whose process the probe did not find.
  const std::string unknown_process = text(operator_lines::StopStateLost(
      "<name>", operator_lines::ServiceProcess<char>{0, nullptr}));
  const std::size_t its = unknown_process.find(" Its process");
  ASSERT_NE(its, std::string::npos) << unknown_process;
  const std::string not_known = unknown_process.substr(its, unknown_process.find(':', its) - its);
  EXPECT_NE(readme.find("`..." + not_known + ": ...`"), std::string::npos) << not_known;
  // The variants the table gives in words for what stands in the upgrade's way.
  const std::string marked_with_line =
      text(operator_lines::ServiceMarkedForDeletion("<name>", "net start <name>\r\n"));
  const std::string line_part = marked_with_line.substr(marked_with_line.find(" Its line"));
  EXPECT_NE(readme.find("`..." + line_part + "`"), std::string::npos) << line_part;
  const std::string wait_on_it =
      text(operator_lines::InstallationUnderWay(platform::kWaitFailed));
  EXPECT_NE(wait_on_it.find("(waiting on it failed)"), std::string::npos) << wait_on_it;
  EXPECT_NE(readme.find("`waiting on it failed` in place of the error"), std::string::npos);
  // The line for a service's restart line where there is no script path to write to.
  const std::string no_path = operator_lines::RestartLineNotWritten(
                                  "net start <name>\r\n", static_cast<const char*>(nullptr))
                                  .text;
  EXPECT_NE(readme.find("`..." + no_path.substr(no_path.find(':')) + "`"), std::string::npos)
      << no_path;
}

// A line too long to keep whole, held against the draft it was made of (before, the long part it
// names, after): it fills the room exactly; its words before and after stay whole; the middle of
// the long part gives way to a note that counts what went, as much of it kept before the note as
// after (one more after, or one pair's worth where a surrogate pair would have been split); and no
// surrogate pair is split at either end.
template <typename S>
void ExpectCutInTheMiddle(const S& line, const S& before, const S& long_part, const S& after) {
  using C = typename S::value_type;
  // Full, but for the one unit a surrogate pair at both ends of the cut may cost.
  ASSERT_LE(line.size(), kTextCapacity - 1);
  ASSERT_GE(line.size(), kTextCapacity - 2);
  ASSERT_EQ(line.substr(0, before.size()), before);
  ASSERT_GE(line.size(), before.size() + after.size());
  ASSERT_EQ(line.substr(line.size() - after.size()), after);
  const S middle = line.substr(before.size(), line.size() - before.size() - after.size());
  const S opening(std::begin("[... "), std::end("[... ") - 1);
  const S closing(std::begin(" characters cut ...]"), std::end(" characters cut ...]") - 1);
  const std::size_t note = middle.find(opening);
  ASSERT_NE(note, S::npos);
  std::size_t digits_end = note + opening.size();
  std::size_t cut = 0;
  while (digits_end < middle.size() && middle[digits_end] >= C('0') &&
         middle[digits_end] <= C('9')) {
    cut = cut * 10 + static_cast<std::size_t>(middle[digits_end++] - C('0'));
  }
  ASSERT_EQ(middle.compare(digits_end, closing.size(), closing), 0);
  const S head = middle.substr(0, note);
  const S tail = middle.substr(digits_end + closing.size());
  EXPECT_EQ(head.size() + cut + tail.size(), long_part.size());
  EXPECT_EQ(head, long_part.substr(0, head.size()));
  EXPECT_EQ(tail, long_part.substr(long_part.size() - tail.size()));
  EXPECT_GE(tail.size(), head.size());
  EXPECT_LE(tail.size(), head.size() + 2);
  const auto high = [](C c) { return c >= C(0xD800) && c <= C(0xDBFF) && sizeof(C) == 2; };
  const auto low = [](C c) { return c >= C(0xDC00) && c <= C(0xDFFF) && sizeof(C) == 2; };
  EXPECT_FALSE(!head.empty() && high(head.back())) << "a pair split at the head's end";
  EXPECT_FALSE(!tail.empty() && low(tail.front())) << "a pair split at the tail's start";
}

TEST_F(OperatorLinesTest, ALineTooLongGivesWayInTheMiddleOfWhatItNamesAndKeepsItsEnding) {
  // The system's text as the part that gives way: a folder's path in a double-byte code page
  // takes up to 518 bytes, and an error's text up to 511.
  constexpr unsigned long kError = 4321;
  const std::string text = std::string(250, 'a') + std::string(250, 'z');
  sim::world().system_texts[kError] = text + ".\r\n";
  const std::string path(518, 'd');
  const char* const no_accounts[] = {nullptr};
  const lines::Line folder =
      operator_lines::FolderOpenToOthers(path.c_str(), false, no_accounts, 0, kError);
  {
    SCOPED_TRACE("the system's text");
    ExpectCutInTheMiddle(
        std::string(folder.text, folder.length),
        "The folder \"" + path + "\" could not be checked: its rights could not be read (",
        "error 4321 (" + text + ")",
        std::string("). Check it by hand (OPERATING.md, \"Where to keep it\")."));
  }

  // A path of characters beyond U+FFFF, whose even split falls inside a pair at the head's end.
  std::u16string wide_path = u"C:\\x";
  for (int i = 0; i < 495; ++i) wide_path += u"\U0001F600";
  const GatewayProcess<platform::WideChar> process{
      98765, wide_path.c_str(), -1, ProcessOrigin::kService, nullptr, "KivMedia"};
  const lines::WideLine shown = operator_lines::ProcessStillRunning(process);
  {
    SCOPED_TRACE("surrogate pairs");
    ExpectCutInTheMiddle(std::u16string(shown.text, shown.length),
                         std::u16string(u"Process 98765 (\""), wide_path,
                         std::u16string(u"\") is still running: it ran service KivMedia. End it once "
                                        u"you are sure it is the gateway's: taskkill /F /FI \"PID eq "
                                        u"98765\" /FI \"IMAGENAME eq x*\""));
  }
}

// Where cutting all of the long part just makes the line fit, all of it gives way and the line
// keeps its ending, what the operator is to do; only where even that is not enough is the line
// cut at the room, its ending lost.
TEST_F(OperatorLinesTest, WhereTheCutIsAllOfTheLongPartTheLineStillKeepsItsEnding) {
  const std::string account(300, 'u');  // the long part
  const lines::Line short_line = operator_lines::EarlierScriptNotKivstops("p", "u", 0);
  const std::size_t words = short_line.length - 2;  // the line's own words, without "p" and "u"
  // The line is 1,023 characters when the note (28 here) stands in for rest - 995 + 300 of them.
  struct Row {
    std::size_t rest;      // the line's length but for the account
    std::size_t note_for;  // how many of the account's characters the note stands for
    std::size_t tail;      // how many are kept after it
  };
  const Row rows[] = {
      {994, 299, 1},
      {995, 300, 0},
      {996, 0, 0},  // not cut in the middle: the line is the draft's first 1,023 characters
  };
  for (const Row& row : rows) {
    const std::string path = "C:\\" + std::string(row.rest - words - 3, 'p');
    const lines::Line line =
        operator_lines::EarlierScriptNotKivstops(path.c_str(), account.c_str(), 0);
    const std::string whole =
        "The earlier restart script \"" + path + "\" is owned by " + account +
        ", so no kivstop run made it. Do not run its lines; find out who put "
        "it there, and check the folder (OPERATING.md, \"Where to keep it\").";
    ASSERT_EQ(whole.size(), row.rest + account.size()) << row.rest;
    const std::size_t account_at = whole.find(account);
    const std::string expected =
        row.note_for == 0 ? whole.substr(0, kTextCapacity - 1)
                          : whole.substr(0, account_at) + "[... " + std::to_string(row.note_for) +
                                " characters cut ...]" + account.substr(account.size() - row.tail) +
                                whole.substr(account_at + account.size());
    EXPECT_EQ(std::string(line.text, line.length), expected) << row.rest;
    EXPECT_EQ(line.length, kTextCapacity - 1) << row.rest;
  }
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

// A file in use whose holder Windows does not name: tasklist /m is given its name as it can be
// typed in every shell, cut with a wildcard before a space or a character that cannot be.
TEST(OperatorLines, AFileNoHolderIsNamedForIsLookedUpWithTasklistByAName) {
  const struct {
    const char* path;
    const char* given;
  } rows[] = {
      {"C:\\Kiv\\KivCommon.dll", "tasklist /m KivCommon.dll (which"},
      {"C:\\Kiv\\Kiv Common.dll", "tasklist /m Kiv* (which"},
      {"C:\\Kiv\\100%.dll", "tasklist /m 100* (which"},
      {"C:\\Kiv\\$x.dll", "tasklist /m * (which"},
  };
  for (const auto& row : rows) {
    const std::string line = operator_lines::FileInUse(row.path, false).text;
    EXPECT_NE(line.find(row.given), std::string::npos) << line;
  }
  const lines::WideLine wide = operator_lines::FileInUse(u"C:\\Kiv\\\u0416.dll", false);
  const std::u16string shown(wide.text, wide.length);
  EXPECT_NE(shown.find(u"tasklist /m * (which"), std::u16string::npos);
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
      {"DEL, a control character, cut", u"C:\\Kiv\\Kiv\u007F.exe", tied + "Kiv*\""},
      {"the last plain character, a tilde, kept", u"C:\\Kiv\\KIVCOR~1.EXE",
       tied + "KIVCOR~1.EXE\""},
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

// A service that holds gateway files is named as Restart Manager gives it, scrubbed; the command
// that stops it is given only where its name can stand bare in every shell.
TEST(ProcessLinesTest, TheStopCommandForAHoldersServiceIsGivenOnlyWhereItsNameIsTypedAsItIs) {
  const std::u16string console =
      u"(from the Services console, services.msc: its name cannot be typed as it is).";
  struct Row {
    const char* what;
    const char16_t* service;
    std::u16string named;   // as "it runs service" shows it
    std::u16string ending;  // the line's end
  };
  const Row rows[] = {
      {"a plain name", u"Kiv_Agent-2.x", u"Kiv_Agent-2.x", u"(sc.exe stop Kiv_Agent-2.x)."},
      {"the plain ranges' ends", u"A0Zaz9", u"A0Zaz9", u"(sc.exe stop A0Zaz9)."},
      {"PowerShell's $ (a named instance)", u"MSSQL$GATEWAY", u"MSSQL$GATEWAY", console},
      {"a space", u"Kiv Agent", u"Kiv Agent", console},
      {"cmd's %", u"Kiv%A%", u"Kiv%A%", console},
      {"a command's separator", u"Kiv&Agent", u"Kiv&Agent", console},
      {"a letter beyond ASCII", u"Kiv\u00C9", u"Kiv\u00C9", console},
      {"a control character and an override, scrubbed", u"Kiv\u001B\u202EAgent", u"Kiv  Agent",
       console},
  };
  for (const Row& row : rows) {
    const operator_lines::FileHolder<platform::WideChar> holder{
        4242, u"C:\\Tools\\host.exe", -1, HolderKind::kService, row.service, nullptr, 0, 0};
    const lines::WideLine line = operator_lines::FileHolderNamed(holder);
    const std::u16string text(line.text, line.length);
    EXPECT_NE(text.find(u": it runs service " + row.named + u". "), std::u16string::npos)
        << row.what << ": " << sim::Utf8(text);
    EXPECT_TRUE(text.size() >= row.ending.size() &&
                text.compare(text.size() - row.ending.size(), row.ending.size(), row.ending) == 0)
        << row.what << ": " << sim::Utf8(text);
  }
}

// Whatever a cut takes, what is left of the outside text is whole: no half of a surrogate pair at
// either end of the cut, and, within quotes, no half of a doubled quote that would read as their
// end.
TEST(ProcessLinesTest, ACutLeavesNoHalfOfASurrogatePairOrOfADoubledQuote) {
  const auto faces = [](const char16_t* before, int count, const char16_t* face) {
    std::u16string text = before;
    for (int i = 0; i < count; ++i) text += face;
    return text;
  };
  const auto run_lock = [](const std::u16string& account) {
    return operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown", account.c_str());
  };
  struct Row {
    const char* what;
    lines::WideLine line;
    bool noted;  // cut in the middle, with the note; otherwise kept up to the room
  };
  const Row wide_rows[] = {
      {"480 faces", run_lock(faces(u"", 480, u"\U0001F600")), true},
      {"faces after one letter", run_lock(faces(u"a", 480, u"\U0001F600")), true},
      {"the last pair of all, its low half U+DFFF", run_lock(faces(u"", 480, u"\U0010FFFF")), true},
      {"the same after one letter", run_lock(faces(u"a", 480, u"\U0010FFFF")), true},
      // The path is not the part a cut may take: the line is kept up to the room.
      {"a path of faces beyond the room",
       operator_lines::EarlierScriptNotKivstops(faces(u"C:\\", 600, u"\U0001F600").c_str(), u"u", 0),
       false},
  };
  const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (const Row& row : wide_rows) {
    const std::u16string text(row.line.text, row.line.length);
    ASSERT_EQ(text.find(u" characters cut ...]") != std::u16string::npos, row.noted) << row.what;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (high(text[i])) {
        EXPECT_TRUE(i + 1 < text.size() && low(text[i + 1]))
            << row.what << ": a lone high surrogate at " << i;
      } else if (low(text[i])) {
        EXPECT_TRUE(i > 0 && high(text[i - 1])) << row.what << ": a lone low surrogate at " << i;
      }
    }
  }
  // An earlier script's line of quotes, each doubled within the line's quotes: every run of them
  // on either side of the cut is whole pairs. Either parity of the cut's ends is tried, with the
  // line beginning with a letter or with the quotes themselves (the line's own opening quote
  // stands just before them, and is none of theirs).
  for (const char* before : {"x", ""}) {
    for (const std::size_t quotes : {1100u, 1101u, 1102u, 1103u}) {
      const std::string text = before + std::string(quotes, '"');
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
}

// A line exactly as long as the room is kept whole; one unit longer is cut in its middle.
TEST(ProcessLinesTest, ALineThatJustFitsIsKeptWholeAndOneUnitMoreIsCut) {
  const auto line_with = [](std::size_t units) {
    const std::u16string account(units, u'a');
    return operator_lines::RunLockNotARuns("Global\\KivstopGatewayShutdown", account.c_str());
  };
  const std::size_t room = kTextCapacity - 1;
  const std::size_t around = line_with(1).length - 1;  // the line less its account
  const lines::WideLine fits = line_with(room - around);
  const lines::WideLine over = line_with(room - around + 1);
  EXPECT_EQ(fits.length, room);
  EXPECT_EQ(std::u16string(fits.text, fits.length).find(u" characters cut ...]"),
            std::u16string::npos);
  EXPECT_NE(std::u16string(over.text, over.length).find(u" characters cut ...]"),
            std::u16string::npos);
  EXPECT_LE(over.length, room);
  // However much is cut (the note's number of one, two, three or four digits), the line fits the
  // room and keeps its ending.
  const std::u16string ending = std::u16string(fits.text, fits.length).substr(fits.length - 60);
  for (std::size_t more = 1; more <= 1100; ++more) {
    const lines::WideLine cut = line_with(room - around + more);
    const std::u16string text(cut.text, cut.length);
    ASSERT_LE(cut.length, room) << more;
    ASSERT_NE(text.find(u" characters cut ...]"), std::u16string::npos) << more;
    ASSERT_NE(text.find(ending), std::u16string::npos) << more << ": " << sim::Utf8(text);
  }
}

}  // namespace
