#include "status/status.h"

#include <cstring>

#include "status/outside_text.h"

namespace {

using lines::Append;
using lines::AppendAscii;
using lines::AppendNumber;
using lines::Line;
using lines::Start;
using lines::Text;
using lines::WideLine;
using outside::StateName;
using platform::WideChar;

// before, the quoted title, after: the title cut short with "..." so that the whole fits in room
// columns; when even that cannot fit, the whole is cut.
template <typename C>
Text<C> WithTitle(const char* before, const C* title, const char* after, std::size_t room) {
  const std::size_t fixed = std::strlen(before) + std::strlen(after) + 2;  // the quotes
  Text<C> line = Start<C>(before);
  outside::AppendQuoted(line, title, lines::LengthOf(title),
                        fixed + 4 <= room ? room - fixed : outside::kUnlimited);
  AppendAscii(line, after);
  CutToColumns(line, room);
  return line;
}

// 8-bit text, from kivstop or from outside (the system's text, an earlier script's line, in the
// ANSI code page), wide, as every line is said. What it names is scrubbed again: only now are the
// characters of a multi-byte code page known for what they are.
WideLine Widened(const Line& line) {
  WideLine wide;
  wide.length = platform::WidenFromCodePage(line.text, static_cast<unsigned long>(line.length),
                                            wide.text, kTextCapacity);
  outside::Scrub(wide);
  return wide;
}

// A line the operator must act on: on standard error at once, and word for word in the record of
// the run's end event, which is then a warning.
void Say(Status& status, const WideLine& line, bool names_a_window = false) {
  status.anything_named = true;
  PrintLine(status.out, line);
  AddStandardErrorLine(status.events, line.text, line.length, names_a_window);
}
void Say(Status& status, const Line& line, bool names_a_window = false) {
  Say(status, Widened(line), names_a_window);
}

// A line of what the run did: the console's summary, and the record of the run's end event.
void Summarize(Status& status, const WideLine& line, bool on_console_too = true) {
  if (on_console_too && status.out.on_console) PrintLine(status.out, line);
  AddSummaryLine(status.events, line.text, line.length);
}
void Summarize(Status& status, const Line& line, bool on_console_too = true) {
  Summarize(status, Widened(line), on_console_too);
}

ServiceSummary* Service(Status& status, const char* name) {
  for (std::size_t i = 0; i < status.service_count; ++i) {
    if (std::strcmp(status.services[i].name, name) == 0) return &status.services[i];
  }
  if (status.service_count == kServiceSummaryCapacity) return nullptr;
  ServiceSummary& record = status.services[status.service_count++];
  record = ServiceSummary{};
  record.name = name;
  return &record;
}

// What became of a service, as the summary says it.
void AppendOutcome(Line& line, const ServiceSummary& service) {
  switch (service.probe) {
    case ProbeResult::kRunning:
      if (service.started_again) {
        Append(line, "stopped, then started again (");
        Append(line, StateName(service.state_at_end));
        Append(line, ")");
      } else if (service.stopped) {
        Append(line, "stopped");
      } else {
        Append(line, operator_lines::StopTaken(service.control_error)
                         ? "NOT stopped"
                         : "NOT stopped (it did not take the stop control)");
      }
      return;
    case ProbeResult::kNotRunning:
      Append(line, service.state == platform::kServiceStopped ? "not running (" : "NOT stopped (");
      Append(line, StateName(service.state));
      Append(line, service.state == platform::kServiceStopped ? ")" : ", not running)");
      return;
    case ProbeResult::kNotNtFamily:
      Append(line, "not checked (outside the Windows NT family)");
      return;
    case ProbeResult::kVersionUnknown:
      Append(line, "NOT checked (the Windows version could not be read)");
      return;
    case ProbeResult::kManagerRefused:
      Append(line, "not checked (no rights)");
      return;
    case ProbeResult::kNotInstalled:
      Append(line, "not installed");
      return;
    case ProbeResult::kNotOpened:
      if (service.open_error == platform::kErrorAccessDenied) {
        Append(line, "NOT checked (it could not be opened: access denied)");
      } else {
        Append(line, "NOT checked (it could not be opened: error ");
        AppendNumber(line, static_cast<long>(service.open_error));
        Append(line, ")");
      }
      return;
    case ProbeResult::kStateUnreadable:
      Append(line, "NOT checked (its state could not be read)");
      return;
  }
}

// Both gateway services probed, neither installed, and no gateway window found.
bool NothingOfTheGateway(const Status& status) {
  if (status.service_count != kServiceSummaryCapacity) return false;
  for (const ServiceSummary& service : status.services) {
    if (service.probe != ProbeResult::kNotInstalled) return false;
  }
  const WindowTally& windows = status.windows;
  return windows.closed + windows.left_open == 0 && !windows.more_than_kept;
}

// A state a service seen to stop can be in only if it was started again since: every state but
// stopped and stopping.
bool StartedState(unsigned long state) {
  return state != platform::kServiceStopped && state != platform::kServiceStopPending;
}

void SummarizeWindows(Status& status) {
  const WindowTally& tally = status.windows;
  Line line = Start("Windows: ");
  if (tally.closed + tally.left_open == 0) {
    Append(line, "no gateway window was open");
  } else {
    AppendNumber(line, static_cast<long>(tally.closed));
    Append(line, " closed, ");
    AppendNumber(line, static_cast<long>(tally.left_open));
    Append(line, " left open");
    if (tally.not_reached > 0) {
      Append(line, " (");
      AppendNumber(line, static_cast<long>(tally.not_reached));
      Append(line, " of them not reached in time)");
    }
    if (tally.more_than_kept) Append(line, " (and more gateway windows, not counted)");
  }
  Summarize(status, line);
  // A window closed on its Cancel and No commands may have lost unsaved work: the operator checks
  // it. Not said on redirected standard error, which holds only what must be acted on.
  for (std::size_t i = 0; i < status.closed_on_commands_count; ++i) {
    WideLine closed = Start<WideChar>("Window ");
    const WideChar* title = status.closed_on_commands[i];
    outside::AppendQuoted(closed, title, lines::LengthOf(title),
                          operator_lines::kNamedTitleColumns);
    AppendAscii(closed,
                ": closed on its Cancel/No command: had it asked to save, the answer was No");
    Summarize(status, closed);
  }
}

// Only a run that waited for a process, or named one, has anything to say of them. Still running
// counts every gateway program that runs at the end: those named here, and the programs of the
// windows and services named for themselves.
void SummarizeProcesses(Status& status) {
  const ProcessTally& tally = status.processes;
  const std::size_t running = tally.still_running + tally.left_running;
  if (tally.ended + running + tally.not_watched + tally.not_checked == 0) return;
  Line line = Start("Processes: ");
  AppendNumber(line, static_cast<long>(tally.ended));
  Append(line, " ended, ");
  AppendNumber(line, static_cast<long>(running));
  Append(line, " still running");
  if (tally.not_watched > 0) {
    Append(line, ", ");
    AppendNumber(line, static_cast<long>(tally.not_watched));
    Append(line, " not watched");
  }
  if (tally.not_checked > 0) {
    Append(line, ", ");
    AppendNumber(line, static_cast<long>(tally.not_checked));
    Append(line, " could not be checked");
  }
  Summarize(status, line);
}

// The record alone counts what the upgrade's check looked at, where anything was in use, refused
// or pending.
void RecordUpgradeCheck(Status& status) {
  const UpgradeTally& tally = status.upgrade;
  if (!tally.looked || tally.files_in_use + tally.files_refused + tally.pending == 0) return;
  Line record = Start("Upgrade check: ");
  AppendNumber(record, static_cast<long>(tally.files_probed));
  Append(record, " program files looked at in ");
  AppendNumber(record, static_cast<long>(tally.folders));
  Append(record, " gateway folders, ");
  AppendNumber(record, static_cast<long>(tally.files_in_use));
  Append(record, " in use (");
  AppendNumber(record, static_cast<long>(tally.files_left_out));
  Append(record, " by processes named already), ");
  AppendNumber(record, static_cast<long>(tally.files_refused));
  Append(record, " refused for another reason; ");
  AppendNumber(record, static_cast<long>(tally.pending));
  Append(record, " file operations pending for the next restart, ");
  AppendNumber(record, static_cast<long>(tally.pending_on_gateway));
  Append(record, " on the gateway's files");
  if (tally.pending_uncompared == 0) {
    Summarize(status, record, false);
    return;
  }
  // A path that could not be compared may lie in the gateway's folders all the same.
  WideLine wide = Widened(record);
  AppendAscii(wide, ", ");
  AppendNumber(wide, static_cast<long>(tally.pending_uncompared));
  AppendAscii(wide,
              " whose paths could not be compared with the gateway's folders (not named, and "
              "possibly on the gateway's files: check them by hand), the first ");
  outside::AppendQuoted(wide, status.pending_uncompared_first.text,
                        status.pending_uncompared_first.length, outside::kUnlimited);
  if (status.pending_uncompared_error == 0) {
    AppendAscii(wide, " (a form of path kivstop does not read)");
  } else {
    AppendAscii(wide, " (its long form could not be read: error ");
    AppendNumber(wide, static_cast<long>(status.pending_uncompared_error));
    AppendAscii(wide, ")");
  }
  Summarize(status, wide, false);
}

// The verdict's findings, each one more item: "<n> <what>", or a thing named as it is.
struct Findings {
  Line line = Start("Upgrade: NOT clear:");
  bool any = false;
  void Count(std::size_t n, const char* one, const char* many) {
    if (n == 0) return;
    Append(line, any ? ", " : " ");
    AppendNumber(line, static_cast<long>(n));
    Append(line, n == 1 ? one : many);
    any = true;
  }
  void Name(const char* what, const char* state = "") {
    Append(line, any ? ", " : " ");
    Append(line, what);
    Append(line, state);
    any = true;
  }
};

// What a service's outcome leaves of the gateway: empty when nothing (stopped, not running, not
// installed; outside the NT family no service runs).
const char* ServiceFinding(const ServiceSummary& service) {
  switch (service.probe) {
    case ProbeResult::kRunning:
      if (service.started_again) return " started again";
      return service.stopped ? "" : " not stopped";
    case ProbeResult::kNotRunning:
      return service.state == platform::kServiceStopped ? "" : " not stopped";
    case ProbeResult::kNotNtFamily:
    case ProbeResult::kNotInstalled:
      return "";
    case ProbeResult::kVersionUnknown:
    case ProbeResult::kManagerRefused:
    case ProbeResult::kNotOpened:
    case ProbeResult::kStateUnreadable:
      return " not checked";
  }
  return "";
}

// The verdict, last: clear only where nothing is left of the gateway that runs or may run, and
// nothing stands in the upgrade's way. Every state that leaves either is one more item.
bool SummarizeVerdict(Status& status) {
  Findings findings;
  if (NothingOfTheGateway(status)) findings.Name("no gateway service or window found");
  const WindowTally& windows = status.windows;
  findings.Count(windows.left_open - windows.console + windows.more_left_open,
                 " window left open", " windows left open");
  for (std::size_t i = 0; i < status.service_count; ++i) {
    const char* finding = ServiceFinding(status.services[i]);
    if (*finding != '\0') findings.Name(status.services[i].name, finding);
  }
  const ProcessTally& processes = status.processes;
  findings.Count(processes.still_running + processes.left_running,
                 " gateway program still running", " gateway programs still running");
  findings.Count(processes.not_watched, " gateway program not watched",
                 " gateway programs not watched");
  const UpgradeTally& upgrade = status.upgrade;
  if (upgrade.looked) {
    findings.Count(upgrade.files_in_use - upgrade.files_left_out, " file in use", " files in use");
    findings.Count(upgrade.files_oplocked, " file held under an oplock",
                   " files held under an oplock");
    findings.Count(upgrade.files_linked, " gateway file that is a link",
                   " gateway files that are links");
  }
  // A bound of the walk, a folder too deep, a program's folder not looked at: what was not looked
  // at may stand in the way.
  if (status.not_all_looked_at) findings.Name("gateway files not all looked at");
  if (upgrade.looked) {
    findings.Count(upgrade.pending_on_gateway, " file operation pending for the next restart",
                   " file operations pending for the next restart");
    findings.Count(upgrade.pending_uncompared, " pending file operation not compared",
                   " pending file operations not compared");
    if (upgrade.installation_under_way) findings.Name("another installation under way");
    if (upgrade.installer_name_taken) findings.Name("Windows Installer's mutex made by another program");
    findings.Count(upgrade.services_marked, " service marked for deletion",
                   " services marked for deletion");
  }
  if (status.pending_unread) findings.Name("file operations pending for the next restart unread");
  Summarize(status, findings.any ? findings.line : Start("Upgrade: clear"));
  return !findings.any;
}

void SummarizeScript(Status& status) {
  bool any_kept = false;
  bool any_lost = false;
  for (std::size_t i = 0; i < status.service_count; ++i) {
    const ServiceSummary& service = status.services[i];
    if (service.restart_line_kept != nullptr) any_kept = true;
    if (service.probe == ProbeResult::kRunning && service.restart_line_kept == nullptr) {
      any_lost = true;
    }
  }
  if (any_kept || status.old_script_kept) {
    WideLine line = Start<WideChar>("Restart script: ");
    outside::AppendScrubbed(line, status.script_path, lines::LengthOf(status.script_path));
    // Its old lines would start services this run did not stop; where no run made them, the
    // summary does not call them a run's.
    if (status.old_script_kept) {
      AppendAscii(line, status.earlier_script_not_kivstops
                            ? " (it still holds lines no kivstop run made)"
                            : " (it still holds an earlier run's lines)");
    }
    Summarize(status, line);
    for (std::size_t i = 0; i < status.service_count; ++i) {
      const char* kept = status.services[i].restart_line_kept;
      if (kept == nullptr) continue;
      Line command = Start("    ");
      Append(command, kept, outside::CommandLength(kept));
      Summarize(status, command);
    }
  } else if (any_lost) {
    Summarize(status, Start("Restart script: not written (see above)"));
  } else {
    Summarize(status, Start("Restart script: none, no service was stopped"));
  }
}

// The record keeps what the deleted earlier script held, so what an earlier run stopped is never
// gone without a trace.
void RecordEarlierScript(Status& status) {
  if (!status.earlier_script_deleted) return;
  Summarize(status, Start("Earlier restart script, deleted; it held:"), false);
  std::size_t position = 0;
  while (position < status.earlier_script_length) {
    std::size_t stop = position;
    while (stop < status.earlier_script_length && status.earlier_script[stop] != '\n') ++stop;
    std::size_t end = stop;
    while (end > position && status.earlier_script[end - 1] == '\r') --end;
    Line line = Start("    ");
    outside::AppendScrubbed(line, status.earlier_script + position, end - position);
    Summarize(status, line, false);
    position = stop + 1;
  }
}

// The run's status while it goes on, for Ctrl+C, Ctrl+Break and its console's closing, which
// come on a thread of their own: the status line is cleared, so that it does not stay mixed with
// the shell's next line, and the record of what was done so far is reported, where it can be.
Status* g_interruptible = nullptr;

void OnConsoleControl(unsigned long /*control*/) {
  Status* status = g_interruptible;
  if (status == nullptr) return;
  g_interruptible = nullptr;
  ClearStatusLine(status->out);
  if (status->run_begun) EndEventLogInterrupted(status->events);
}

}  // namespace

void StartStatus(Status& status, const char* notice) {
  OpenStandardError(status.out, notice);
  g_interruptible = &status;
  (void)platform::AddConsoleControlHandler(OnConsoleControl);
  Line line = Start(notice);
  while (line.length > 0 &&
         (line.text[line.length - 1] == '\n' || line.text[line.length - 1] == '\r')) {
    line.text[--line.length] = '\0';
  }
  const WideLine wide = Widened(line);
  AddStandardErrorLine(status.events, wide.text, wide.length, false);
}

void ReportRunUser(Status& status, const platform::Sid* user) { SetEventUser(status.events, user); }

void ReportRunBegun(Status& status, bool folder_named) {
  status.run_begun = true;
  BeginEventLog(status.events, KIVSTOP_VERSION, folder_named);
}

void ReportOtherRunUnderWay(Status& status, const operator_lines::OtherRuns& runs) {
  status.other_run_under_way = true;
  Say(status, operator_lines::OtherRunUnderWay(runs));
}

void ReportSweepStarted(Status& status, int sweep, int sweep_count) {
  status.sweep = sweep;
  status.sweep_count = sweep_count;
  const std::size_t room = ReadRoom(status.out);
  if (room == 0) return;
  Line line = Start("Closing gateway windows: sweep ");
  AppendNumber(line, sweep);
  Append(line, " of ");
  AppendNumber(line, sweep_count);
  ShowStatusLine(status.out, line, room);
}

void ReportWindowStep(Status& status, const WideChar* shown_title, WindowStep step) {
  const std::size_t room = ReadRoom(status.out);
  if (room == 0) return;
  const char* what = "";
  switch (step) {
    case WindowStep::kAskingToClose:
      what = " asked to close, waiting for it to answer";
      break;
    case WindowStep::kSettling:
      what = " asked to close, giving it a second";
      break;
    case WindowStep::kSendingCancel:
      what = " still open, sent Cancel, waiting for it to answer";
      break;
    case WindowStep::kSendingNo:
      what = " still open, sent No, waiting for it to answer";
      break;
    case WindowStep::kSettlingAfterCommands:
      what = " still open, giving it a second";
      break;
  }
  Line sweep = Start("Sweep ");
  AppendNumber(sweep, status.sweep);
  Append(sweep, " of ");
  AppendNumber(sweep, status.sweep_count);
  Append(sweep, ": ");
  ShowStatusLine(status.out, WithTitle(sweep.text, shown_title, what, room), room);
}

void ReportWindowLeftOpen(Status& status, const char* /*title*/, const WideChar* shown_title,
                          LeftOpenReason reason, const GatewayProcess<WideChar>* program) {
  Say(status, operator_lines::WindowLeftOpen(shown_title, reason, program), true);
}

void ReportMoreWindowsLeftOpen(Status& status, std::size_t count) {
  Say(status, operator_lines::MoreWindowsLeftOpen(count), true);
}

void ReportWindowClosedOnCommands(Status& status, const WideChar* shown_title) {
  if (status.closed_on_commands_count == kClosedOnCommandsCapacity) return;
  status.closed_on_commands[status.closed_on_commands_count++] = shown_title;
}

void ReportSweepsFinished(Status& status, const WindowTally& tally) { status.windows = tally; }

void ReportServiceProbed(Status& status, const char* name, ProbeResult result, unsigned long state,
                         unsigned long error) {
  ServiceSummary* record = Service(status, name);
  if (record != nullptr) {
    record->probe = result;
    record->state = state;
    record->open_error = error;
  }
  switch (result) {
    case ProbeResult::kNotInstalled:
      // One service not installed is usual (editions differ); neither, with no gateway window,
      // is a run that found nothing of the gateway.
      if (NothingOfTheGateway(status)) {
        Say(status, operator_lines::NothingOfTheGateway(status.services[0].name,
                                                        status.services[1].name));
      }
      return;
    case ProbeResult::kRunning:
    case ProbeResult::kNotNtFamily:
      return;
    case ProbeResult::kVersionUnknown:
      if (status.version_failure_reported) return;
      status.version_failure_reported = true;
      Say(status, operator_lines::VersionUnknown());
      return;
    case ProbeResult::kManagerRefused:
      if (status.manager_refusal_reported) return;
      status.manager_refusal_reported = true;
      Say(status, operator_lines::ManagerRefused());
      return;
    case ProbeResult::kNotRunning:
      // Only a running service is stopped and recorded.
      if (state != platform::kServiceStopped) {
        Say(status, operator_lines::ServiceLeftAsFound(name, state));
      }
      return;
    case ProbeResult::kNotOpened:
      Say(status, operator_lines::ServiceNotOpened(name, error));
      return;
    case ProbeResult::kStateUnreadable:
      Say(status, operator_lines::ServiceStateUnreadable(name));
      return;
  }
}

void ReportStopRefused(Status& status, const char* name, unsigned long error,
                       const DependentServices* dependents) {
  ServiceSummary* record = Service(status, name);
  if (record != nullptr) record->control_error = error;
  if (operator_lines::StopTaken(error)) return;
  Say(status, operator_lines::StopRefused(name, error, dependents));
}

void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound) {
  status.stop_wait_seconds = seconds_bound;
  const std::size_t room = ReadRoom(status.out);
  if (room == 0) return;
  Line line = Start("Stopping ");
  Append(line, name);
  Append(line, ": waiting for it to stop, ");
  AppendNumber(line, seconds_waited);
  Append(line, " of ");
  AppendNumber(line, seconds_bound);
  Append(line, " s");
  ShowStatusLine(status.out, line, room);
}

void ReportStopOutcome(Status& status, const char* name, StopOutcome outcome,
                       unsigned long state_left,
                       const operator_lines::ServiceProcess<WideChar>& process) {
  ServiceSummary* record = Service(status, name);
  if (record != nullptr) record->stopped = outcome == StopOutcome::kStopped;
  switch (outcome) {
    case StopOutcome::kStopped:
      ClearStatusLine(status.out);
      return;
    case StopOutcome::kStillNotStopped:
      Say(status,
          operator_lines::StopTimedOut(name, status.stop_wait_seconds, state_left, process));
      return;
    case StopOutcome::kStateUnreadable:
      Say(status, operator_lines::StopStateLost(name, process));
      return;
    case StopOutcome::kCouldNotOpen:
      Say(status, operator_lines::StopCouldNotOpen(name, process));
      return;
    case StopOutcome::kStartedAgain:
      if (record != nullptr) {
        record->started_again = true;
        record->state_at_end = state_left;
      }
      Say(status, operator_lines::StartedAgain(name, state_left));
      return;
  }
}

void ReportStateAtEnd(Status& status, const char* name, unsigned long state) {
  if (!StartedState(state)) return;
  ServiceSummary* record = Service(status, name);
  if (record != nullptr) {
    record->started_again = true;
    record->state_at_end = state;
  }
  Say(status, operator_lines::StartedAgain(name, state));
}

void ReportScriptPath(Status& status, const WideChar* script_path) {
  status.script_path = script_path;
}

void ReportOldScriptKept(Status& status) {
  status.old_script_kept = true;
  Say(status, operator_lines::EarlierScriptKept(status.script_path));
}

void ReportEarlierScriptUnread(Status& status) {
  Say(status, operator_lines::EarlierScriptDeletedUnread(status.script_path));
}

void ReportEarlierScriptCut(Status& status, std::size_t bytes_read) {
  Say(status, operator_lines::EarlierScriptNotReadToEnd(status.script_path, bytes_read));
}

void ReportEarlierScriptDeleted(Status& status, const char* bytes, std::size_t length) {
  if (length > sizeof status.earlier_script) length = sizeof status.earlier_script;
  std::memcpy(status.earlier_script, bytes, length);
  status.earlier_script_length = length;
  status.earlier_script_deleted = true;
}

void ReportEarlierLineDropped(Status& status, const char* text, std::size_t length) {
  // A gateway service's line, where the service is stopped and this run did not stop it: the line
  // was the only thing that would have started it again.
  for (std::size_t i = 0; i < status.service_count && !status.earlier_script_not_kivstops; ++i) {
    const ServiceSummary& service = status.services[i];
    if (service.probe != ProbeResult::kNotRunning || service.state != platform::kServiceStopped) {
      continue;
    }
    constexpr char kStart[] = "net start ";
    const std::size_t name_length = std::strlen(service.name);
    if (length == sizeof kStart - 1 + name_length &&
        std::memcmp(text, kStart, sizeof kStart - 1) == 0 &&
        std::memcmp(text + sizeof kStart - 1, service.name, name_length) == 0) {
      Say(status, operator_lines::EarlierServiceLineGone(service.name));
      return;
    }
  }
  Say(status, status.earlier_script_not_kivstops
                  ? operator_lines::EarlierLineNotKivstops(text, length)
                  : operator_lines::EarlierLineGone(text, length));
}

void ReportRestartLine(Status& status, const char* name, const char* restart_line, bool recorded) {
  if (recorded) {
    ServiceSummary* record = Service(status, name);
    if (record != nullptr) record->restart_line_kept = restart_line;
    return;
  }
  // The operator can start that service by hand.
  Say(status, operator_lines::RestartLineNotWritten(restart_line, status.script_path));
}

void ReportDesktopUnseen(Status& status) { Say(status, operator_lines::DesktopUnseen()); }

void ReportProcessWait(Status& status, std::size_t running, int seconds_waited, int seconds_bound) {
  const std::size_t room = ReadRoom(status.out);
  if (room == 0) return;
  Line line = Start("Waiting for ");
  AppendNumber(line, static_cast<long>(running));
  Append(line, running == 1 ? " gateway process to end: " : " gateway processes to end: ");
  AppendNumber(line, seconds_waited);
  Append(line, " s of ");
  AppendNumber(line, seconds_bound);
  ShowStatusLine(status.out, line, room);
}

void ReportProcessStillRunning(Status& status, const GatewayProcess<char>& /*process*/,
                               const GatewayProcess<WideChar>& shown) {
  Say(status, operator_lines::ProcessStillRunning(shown));
}

void ReportProcessNotWatched(Status& status, const GatewayProcess<char>& /*process*/,
                             const GatewayProcess<WideChar>& shown, unsigned long error) {
  Say(status, operator_lines::ProcessNotWatched(shown, error));
}

void ReportProcessesFinished(Status& status, const ProcessTally& tally) {
  ClearStatusLine(status.out);
  status.processes = tally;
}

void ReportProgramNotLookedAt(Status& status, const WideChar* path, const WideChar* title,
                              const char* service, operator_lines::NotLookedAtReason reason) {
  status.not_all_looked_at = true;
  Say(status, operator_lines::ProgramNotLookedAt(path, title, service, reason));
}

void ReportProbeBoundReached(Status& status, const WideChar* folder) {
  status.not_all_looked_at = true;
  Say(status, operator_lines::ProbeBoundReached(folder));
}

void ReportWalkStopped(Status& status, operator_lines::WalkStop why, const WideChar* folder) {
  status.not_all_looked_at = true;
  Say(status, operator_lines::WalkStopped(why, folder));
}

void ReportFileIsLink(Status& status, const WideChar* path) {
  Say(status, operator_lines::FileIsLink(path));
}

void ReportMoreFilesAreLinks(Status& status, std::size_t count) {
  Say(status, operator_lines::MoreFilesAreLinks(count));
}

void ReportFileOplocked(Status& status, const WideChar* path) {
  Say(status, operator_lines::FileOplocked(path));
}

void ReportFileInUse(Status& status, const WideChar* path, bool holders_named) {
  Say(status, operator_lines::FileInUse(path, holders_named));
}

void ReportMoreFilesInUse(Status& status, std::size_t count) {
  Say(status, operator_lines::MoreFilesInUse(count));
}

void ReportFileHolder(Status& status, const FileHolder<WideChar>& holder) {
  Say(status, operator_lines::FileHolderNamed(holder));
}

void ReportFileHoldersNotListed(Status& status, std::size_t count) {
  Say(status, operator_lines::FileHoldersNotListed(count));
}

void ReportPendingFileOperation(Status& status, const WideChar* source, const WideChar* target) {
  Say(status, operator_lines::PendingFileOperation(source, target));
}

void ReportMorePendingFileOperations(Status& status, std::size_t count) {
  Say(status, operator_lines::MorePendingFileOperations(count));
}

void ReportPendingFileOperationsUnread(Status& status, const char* value, unsigned long error) {
  status.pending_unread = true;
  Say(status, operator_lines::PendingFileOperationsUnread(value, error));
}

void ReportInstallationUnderWay(Status& status, unsigned long error) {
  Say(status, operator_lines::InstallationUnderWay(error));
}

void ReportInstallerMutexNotInstallers(Status& status, const WideChar* account) {
  Say(status, operator_lines::InstallerMutexNotInstallers(account));
}

void ReportPendingPathUncompared(Status& status, const WideChar* path, unsigned long error) {
  WideLine& note = status.pending_uncompared_first;
  note = lines::Start<WideChar>("");
  lines::Append(note, path, lines::LengthOf(path));
  status.pending_uncompared_error = error;
}

void ReportServiceMarkedForDeletion(Status& status, const char* name) {
  const ServiceSummary* record = nullptr;
  for (std::size_t i = 0; i < status.service_count; ++i) {
    if (std::strcmp(status.services[i].name, name) == 0) record = &status.services[i];
  }
  Say(status, operator_lines::ServiceMarkedForDeletion(
                  name, record != nullptr ? record->restart_line_kept : nullptr));
}

void ReportUpgradeCheckFinished(Status& status, const UpgradeTally& tally) {
  status.upgrade = tally;
}

void FinishStatus(Status& status) {
  g_interruptible = nullptr;  // the run's end is reported below
  if (status.other_run_under_way) {
    ReportAnotherRunUnderWay(status.events);
    return;
  }
  ClearStatusLine(status.out);
  SummarizeWindows(status);
  for (std::size_t i = 0; i < status.service_count; ++i) {
    Line line = Start("Service ");
    Append(line, status.services[i].name);
    Append(line, ": ");
    AppendOutcome(line, status.services[i]);
    Summarize(status, line);
  }
  SummarizeProcesses(status);
  RecordUpgradeCheck(status);
  SummarizeScript(status);
  RecordEarlierScript(status);
  const bool clear = SummarizeVerdict(status);
  EndEventLog(status.events, status.anything_named || !clear);
}

// Security.

void ReportFolderFindings(Status& status, const FolderFindings& findings) {
  const FolderFindings::Place& folder = findings.folder;
  if (findings.leads_elsewhere || findings.drive != operator_lines::FolderDrive::kVolume ||
      folder.read_error != 0 || folder.account_count > 0) {
    Say(status,
        operator_lines::FolderOpenToOthers(folder.path, findings.leads_elsewhere, folder.accounts,
                                           folder.account_count, folder.read_error,
                                           findings.drive, findings.leads_to));
  }
  const FolderFindings::Place& above = findings.above;
  if (above.path != nullptr) {
    Say(status, operator_lines::FolderAboveOpenToOthers(above.path, above.accounts,
                                                        above.account_count, above.read_error));
  }
  const FolderFindings::Place& program = findings.program;
  if (program.path != nullptr) {
    Say(status, operator_lines::ProgramOpenToOthers(program.path, program.accounts,
                                                    program.account_count, program.read_error));
  }
}

void ReportRunLockPassedOver(Status& status, const char* lock, const WideChar* account) {
  Say(status, operator_lines::RunLockNotARuns(lock, account));
}

void ReportRunLockNotAMutex(Status& status, const char* lock) {
  Say(status, operator_lines::RunLockNotAMutex(lock));
}

void ReportEarlierScriptNotKivstops(Status& status, const WideChar* account,
                                    unsigned long read_error) {
  status.earlier_script_not_kivstops = true;
  Say(status, operator_lines::EarlierScriptNotKivstops(status.script_path, account, read_error));
}
