#include "status/status.h"

#include <cstdio>
#include <cstring>

namespace {

using lines::Append;
using lines::AppendAscii;
using lines::AppendNumber;
using lines::ColumnsOf;
using lines::Fitting;
using lines::IsControl;
using lines::LengthOf;
using lines::Line;
using lines::Start;
using lines::Text;
using lines::WideLine;
using platform::WideChar;

// The names `sc query` shows, so an operator can look a state up where they already would.
const char* const ServiceStateNames[] = {
    "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
    "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED",
};

const char* StateName(unsigned long state) {
  return state < sizeof ServiceStateNames / sizeof *ServiceStateNames ? ServiceStateNames[state]
                                                                      : "unknown";
}

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// A window title is outside text: quoted, its control characters shown as spaces, and cut short
// with "..." when it takes more than most_columns (quotes aside).
template <typename C>
void AppendQuotedTitle(Text<C>& line, const C* title, std::size_t most_columns) {
  const std::size_t length = LengthOf(title);
  std::size_t shown = length;
  if (most_columns != kUnlimited && ColumnsOf(title, length) > most_columns) {
    shown = Fitting(title, length, most_columns >= 3 ? most_columns - 3 : 0);
  }
  AppendAscii(line, "\"");
  const std::size_t title_start = line.length;
  Append(line, title, shown);
  for (std::size_t i = title_start; i < line.length; ++i) {
    if (IsControl(line.text[i])) line.text[i] = static_cast<C>(' ');
  }
  if (shown < length) AppendAscii(line, "...");
  AppendAscii(line, "\"");
}

// before, the quoted title, after: the title cut short with "..." so that the whole fits in room
// columns; when even that cannot fit, the whole is cut. Room 0: no limit.
template <typename C>
Text<C> WithTitle(const char* before, const C* title, const char* after, std::size_t room) {
  const std::size_t fixed = std::strlen(before) + std::strlen(after) + 2;  // the quotes
  Text<C> line = Start<C>(before);
  AppendQuotedTitle(line, title, room > 0 && fixed + 4 <= room ? room - fixed : kUnlimited);
  AppendAscii(line, after);
  if (room > 0) CutToColumns(line, room);
  return line;
}

// A restart line as an operator would type it: without its CR LF.
void AppendCommand(Line& line, const char* restart_line) {
  std::size_t length = std::strlen(restart_line);
  while (length > 0 && (restart_line[length - 1] == '\n' || restart_line[length - 1] == '\r')) {
    --length;
  }
  Append(line, restart_line, length);
}

// Text from outside kivstop (a service's name as the platform lists it, the system's text for an
// error): control characters, which would move a console's cursor, are shown as spaces.
void AppendOutside(Line& line, const char* text, std::size_t count) {
  const std::size_t start = line.length;
  Append(line, text, count);
  for (std::size_t i = start; i < line.length; ++i) {
    if (IsControl(line.text[i])) line.text[i] = ' ';
  }
}

// "error N (the system's text)", or "error N" when the system has no text for it. The text loses
// its line end and final full stop: it is set inside a sentence.
void AppendError(Line& line, unsigned long error) {
  Append(line, "error ");
  AppendNumber(line, static_cast<long>(error));
  char text[512];
  std::size_t length = platform::DescribeSystemError(error, text, sizeof text);
  if (length >= sizeof text) length = 0;
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return;
  Append(line, " (");
  AppendOutside(line, text, length);
  Append(line, ")");
}

// A line the operator must act on: on standard error at once, and word for word in the record of
// the run's end event, which is then a warning.
void Say(Status& status, const Line& line, const WideLine* shown = nullptr) {
  status.anything_named = true;
  PrintLine(status.out, line, shown);
  AddStandardErrorLine(status.events, line.text);
}

// A line of what the run did: the console's summary, and the record of the run's end event.
void Summarize(Status& status, const Line& line) {
  if (status.out.on_console) PrintLine(status.out, line);
  AddSummaryLine(status.events, line.text);
}

// A service that was no longer running when the stop control came (it had just stopped on its
// own) refused nothing the operator needs to know of: the wait sees it stopped.
bool StopTaken(unsigned long control_error) {
  return control_error == 0 || control_error == platform::kErrorServiceNotActive;
}

ServiceRecord* Service(Status& status, const char* name) {
  for (std::size_t i = 0; i < status.service_count; ++i) {
    if (std::strcmp(status.services[i].name, name) == 0) return &status.services[i];
  }
  if (status.service_count == kServiceRecordCapacity) return nullptr;
  ServiceRecord& record = status.services[status.service_count++];
  record = ServiceRecord{};
  record.name = name;
  return &record;
}

WindowRecord* Window(Status& status, platform::WindowHandle window) {
  for (std::size_t i = 0; i < status.window_count; ++i) {
    if (status.windows[i].window == window) return &status.windows[i];
  }
  if (status.window_count == kWindowRecordCapacity) {
    status.windows_untracked = true;
    return nullptr;
  }
  WindowRecord& record = status.windows[status.window_count++];
  record.window = window;
  record.title[0] = '\0';
  record.shown_title[0] = u'\0';
  record.closed = false;
  record.not_answering = false;
  record.access_denied = false;
  record.console = false;
  return &record;
}

void RecordTitles(WindowRecord& record, const char* title, const WideChar* shown_title) {
  (void)std::snprintf(record.title, sizeof record.title, "%s", title);
  std::size_t i = 0;
  for (; i + 1 < kRecordedTitleCapacity && shown_title[i] != u'\0'; ++i) {
    record.shown_title[i] = shown_title[i];
  }
  record.shown_title[i] = u'\0';
}

// Titles in lines that stay are cut to this many columns: the line must still read as one.
constexpr std::size_t kNamedTitleColumns = 80;

const char* WhyLeftOpen(const WindowRecord& window) {
  if (window.console)
    return " is the console kivstop runs in, and was not asked to close. Give the console another "
           "title: in a terminal such as Windows Terminal, the window is the terminal's, and would "
           "be asked to close.";
  if (window.access_denied) {
    return " is still open: kivstop may not send it messages (its program runs with higher "
           "rights). Run kivstop elevated (as administrator).";
  }
  if (window.not_answering) {
    return " is still open: it did not answer within 5 seconds (its program may be hung). "
           "Close its program by hand.";
  }
  return " is still open: it did not close when asked. Close its program by hand.";
}

// What became of a service, as the summary says it.
void AppendOutcome(Line& line, const ServiceRecord& service) {
  switch (service.probe) {
    case ProbeResult::kRunning:
      if (service.started_again) {
        Append(line, "stopped, then started again (");
        Append(line, StateName(service.state_at_end));
        Append(line, ")");
      } else if (service.stopped) {
        Append(line, "stopped");
      } else {
        Append(line, StopTaken(service.control_error)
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

// A state a service seen to stop can be in only if it was started again since: every state but
// stopped and stopping.
bool StartedState(unsigned long state) {
  return state != platform::kServiceStopped && state != platform::kServiceStopPending;
}

}  // namespace

void StartStatus(Status& status, const char* notice) {
  OpenStandardError(status.out, notice);
  Line line = Start(notice);
  while (line.length > 0 &&
         (line.text[line.length - 1] == '\n' || line.text[line.length - 1] == '\r')) {
    line.text[--line.length] = '\0';
  }
  AddStandardErrorLine(status.events, line.text);
}

void ReportRunBegun(Status& /*status*/) { BeginEventLog(KIVSTOP_VERSION); }

void ReportSweepStarted(Status& status, int sweep, int sweep_count) {
  status.sweep = sweep;
  status.sweep_count = sweep_count;
  if (!status.out.on_console) return;
  const std::size_t room = ReadRoom(status.out);
  if (room == 0) return;
  Line line = Start("Closing gateway windows: sweep ");
  AppendNumber(line, sweep);
  Append(line, " of ");
  AppendNumber(line, sweep_count);
  ShowStatusLine(status.out, line, room);
}

void ReportWindowStep(Status& status, platform::WindowHandle window, const char* title,
                      const WideChar* shown_title, WindowStep step) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) RecordTitles(*record, title, shown_title);
  // A window beyond the records is not named by its title; one that is still there when its last
  // sweep gives up on it is counted, so that it is not left out of what is said.
  if (record == nullptr && step == WindowStep::kSettlingAfterCommands &&
      status.sweep == status.sweep_count) {
    ++status.untracked_still_open;
  }
  if (!status.out.on_console) return;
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

void ReportWindowSendFailed(Status& status, platform::WindowHandle window, SendFailure failure) {
  WindowRecord* record = Window(status, window);
  if (record == nullptr) return;
  if (failure == SendFailure::kAccessDenied) record->access_denied = true;
  if (failure == SendFailure::kNotAnswering) record->not_answering = true;
}

void ReportWindowClosed(Status& status, platform::WindowHandle window) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) record->closed = true;
}

void ReportConsoleWindowPassedOver(Status& status, platform::WindowHandle window, const char* title,
                                   const WideChar* shown_title) {
  WindowRecord* record = Window(status, window);
  if (record == nullptr) return;
  RecordTitles(*record, title, shown_title);
  record->console = true;
}

void ReportSweepsFinished(Status& status) {
  if (status.untracked_still_open > 0) {
    Line line = Start("");
    AppendNumber(line, static_cast<long>(status.untracked_still_open));
    Append(line,
           " more gateway windows, beyond those kivstop names, were still open in the last sweep. "
           "Close their programs by hand.");
    Say(status, line);
  }
  for (std::size_t i = 0; i < status.window_count; ++i) {
    const WindowRecord& window = status.windows[i];
    if (window.closed) continue;
    Line line = Start("Window ");
    AppendQuotedTitle(line, window.title, kNamedTitleColumns);
    Append(line, WhyLeftOpen(window));
    if (!status.out.on_console) {
      Say(status, line);
      continue;
    }
    WideLine shown = Start<WideChar>("Window ");
    AppendQuotedTitle(shown, window.shown_title, kNamedTitleColumns);
    AppendAscii(shown, WhyLeftOpen(window));
    Say(status, line, &shown);
  }
}

void ReportServiceProbed(Status& status, const char* name, ProbeResult result, unsigned long state,
                         unsigned long error) {
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) {
    record->probe = result;
    record->state = state;
    record->open_error = error;
  }
  Line line = Start("Service ");
  Append(line, name);
  switch (result) {
    case ProbeResult::kRunning:
    case ProbeResult::kNotNtFamily:
    case ProbeResult::kNotInstalled:
      return;
    case ProbeResult::kManagerRefused:
      if (status.manager_refusal_reported) return;
      status.manager_refusal_reported = true;
      Say(status,
          Start("Could not open the service control manager with full access: no gateway "
                "service was checked or stopped. Run kivstop elevated (as administrator)."));
      return;
    case ProbeResult::kNotRunning:
      if (state == platform::kServiceStopped) return;
      // Only a running service is stopped and recorded.
      Append(line, " was ");
      Append(line, StateName(state));
      Append(line,
             ", not running, so it was not stopped: its process is still there, and the restart "
             "script will not start it. Stop it before the upgrade, and start it by hand "
             "afterwards.");
      break;
    case ProbeResult::kNotOpened:
      Append(line, " could not be opened with full access: ");
      if (error == platform::kErrorAccessDenied) {
        Append(line, "access denied");
      } else {
        AppendError(line, error);
      }
      Append(line, ". It was neither checked nor stopped, and it is not in the restart script. ");
      if (error == platform::kErrorAccessDenied) {
        Append(line, "Check its permissions (sc sdshow ");
        Append(line, name);
        Append(line, ") and stop it by hand if it runs.");
      } else {
        Append(line, "Stop it by hand if it runs.");
      }
      break;
    case ProbeResult::kStateUnreadable:
      Append(line,
             " could not be checked: its state could not be read, so it was not stopped, and it "
             "is not in the restart script. Stop it by hand if it runs.");
      break;
  }
  Say(status, line);
}

void ReportStopRefused(Status& status, const char* name, unsigned long error,
                       const DependentServices* dependents) {
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) record->control_error = error;
  if (StopTaken(error)) return;
  Line line = Start("Service ");
  Append(line, name);
  Append(line, " did not take the stop control: ");
  if (error == platform::kErrorDependentServicesRunning) {
    Append(line, "services that depend on it are running");
    const long listed = dependents != nullptr ? dependents->listed : -1;
    if (listed < 0) {
      Append(line, " (which ones could not be listed)");
    } else if (listed == 0) {
      Append(line, " (none is listed now)");
    } else {
      Append(line, " (");
      const std::size_t shown = static_cast<std::size_t>(listed) < kDependentsNamed
                                    ? static_cast<std::size_t>(listed)
                                    : kDependentsNamed;
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) Append(line, ", ");
        AppendOutside(line, dependents->names[i], std::strlen(dependents->names[i]));
      }
      if (static_cast<std::size_t>(listed) > shown) {
        Append(line, " and ");
        AppendNumber(line, listed - static_cast<long>(shown));
        Append(line, " more");
      }
      Append(line, ")");
    }
    Append(line, ". Stop them first, then ");
    Append(line, name);
    Append(line, ".");
  } else if (error == platform::kErrorServiceCannotAcceptControl) {
    Append(line, "it cannot accept the control now.");
  } else {
    AppendError(line, error);
    Append(line, ".");
  }
  Say(status, line);
}

void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound) {
  status.stop_wait_seconds = seconds_bound;
  if (!status.out.on_console) return;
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
                       unsigned long state_left) {
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) record->stopped = outcome == StopOutcome::kStopped;
  if (outcome == StopOutcome::kStopped) {
    ClearStatusLine(status.out);
    return;
  }
  Line line = Start("Service ");
  Append(line, name);
  switch (outcome) {
    case StopOutcome::kStopped:
      break;
    case StopOutcome::kStillNotStopped:
      Append(line, " did not stop within ");
      AppendNumber(line, status.stop_wait_seconds);
      Append(line, " seconds; it was left ");
      Append(line, StateName(state_left));
      break;
    case StopOutcome::kStateUnreadable:
      Append(line, " was not seen to stop: its state could no longer be read");
      break;
    case StopOutcome::kCouldNotOpen:
      Append(line, " was not stopped: it could not be opened to stop it");
      break;
  }
  Say(status, line);
}

bool WasSeenToStop(const Status& status, const char* name) {
  for (std::size_t i = 0; i < status.service_count; ++i) {
    if (std::strcmp(status.services[i].name, name) == 0) return status.services[i].stopped;
  }
  return false;
}

void ReportStateAtEnd(Status& status, const char* name, unsigned long state) {
  if (!StartedState(state)) return;
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) {
    record->started_again = true;
    record->state_at_end = state;
  }
  Line line = Start("Service ");
  Append(line, name);
  Append(line, " stopped, then was started again: it is ");
  Append(line, StateName(state));
  Append(line,
         " now. Something starts it (a recovery action, a watchdog, another tool); stop that, "
         "and the service, before the upgrade.");
  Say(status, line);
}

void ReportOtherRunUnderWay(Status& status) {
  status.other_run_under_way = true;
  Say(status, Start("Another kivstop run is under way on this machine: this run closed no window, "
                    "deleted no restart script and stopped no service. Wait for that run to end "
                    "before upgrading."));
}

void ReportScriptPath(Status& status, const char* script_path) { status.script_path = script_path; }

void ReportOldScriptKept(Status& status) {
  status.old_script_kept = true;
  Line line = Start("The earlier restart script ");
  Append(line, status.script_path);
  Append(line,
         " could not be deleted: its old lines stay, ahead of any this run adds, and would run "
         "first. Check the script before running it.");
  Say(status, line);
}

void ReportEarlierScriptUnread(Status& status) {
  Line line = Start("The earlier restart script ");
  Append(line, status.script_path);
  Append(line, " was deleted unread: any line of it that this run did not write again is gone.");
  Say(status, line);
}

void ReportEarlierScriptCut(Status& status, std::size_t bytes_read) {
  Line line = Start("The earlier restart script ");
  Append(line, status.script_path);
  Append(line, " was not read to its end (kivstop reads its first ");
  AppendNumber(line, static_cast<long>(bytes_read));
  Append(line, " bytes): any line not wholly within them was deleted unseen.");
  Say(status, line);
}

void ReportEarlierLineDropped(Status& status, const char* text, std::size_t length) {
  // Outside text, and not zero-terminated: a zero byte in it is shown as a space like the other
  // control characters.
  char shown[kTextCapacity];
  if (length > sizeof shown - 1) length = sizeof shown - 1;
  for (std::size_t i = 0; i < length; ++i) shown[i] = text[i] == '\0' ? ' ' : text[i];
  shown[length] = '\0';
  Say(status, WithTitle("The earlier restart script's line ", shown,
                        " is gone: the script was deleted and this run did not write that "
                        "line again. Run it by hand if it is still needed.",
                        kTextCapacity - 2));  // room for the line feed
}

void ReportRestartLine(Status& status, const char* name, const char* restart_line, bool recorded) {
  if (recorded) {
    ServiceRecord* record = Service(status, name);
    if (record != nullptr) record->restart_line_kept = restart_line;
    return;
  }
  // The operator can start that service by hand.
  Line line = Start("Could not write \"");
  AppendCommand(line, restart_line);
  Append(line, "\"");
  if (status.script_path != nullptr) {
    Append(line, " to ");
    Append(line, status.script_path);
  } else {
    Append(line, ": no restart script path");
  }
  Say(status, line);
}

void ReportEarlierScriptDeleted(Status& status, const char* bytes, std::size_t length) {
  if (length > sizeof status.earlier_script) length = sizeof status.earlier_script;
  std::memcpy(status.earlier_script, bytes, length);
  status.earlier_script_length = length;
  status.earlier_script_deleted = true;
}

void FinishStatus(Status& status) {
  if (status.other_run_under_way) {
    ReportAnotherRunUnderWay(status.events);
    return;
  }
  ClearStatusLine(status.out);

  // Each window left open was named when the sweeps ended.
  std::size_t left_open = 0;
  for (std::size_t i = 0; i < status.window_count; ++i) {
    if (!status.windows[i].closed) ++left_open;
  }
  Line windows = Start("Windows: ");
  if (status.window_count == 0) {
    Append(windows, "no gateway window was open");
  } else {
    AppendNumber(windows, static_cast<long>(status.window_count - left_open));
    Append(windows, " closed, ");
    AppendNumber(windows, static_cast<long>(left_open));
    Append(windows, " left open");
    if (status.windows_untracked) Append(windows, " (and more gateway windows, not counted)");
  }
  Summarize(status, windows);

  bool any_kept = false;
  bool any_lost = false;
  for (std::size_t i = 0; i < status.service_count; ++i) {
    const ServiceRecord& service = status.services[i];
    Line line = Start("Service ");
    Append(line, service.name);
    Append(line, ": ");
    AppendOutcome(line, service);
    Summarize(status, line);
    if (service.restart_line_kept != nullptr) any_kept = true;
    if (service.probe == ProbeResult::kRunning && service.restart_line_kept == nullptr) {
      any_lost = true;
    }
  }
  if (any_kept || status.old_script_kept) {
    Line line = Start("Restart script: ");
    Append(line, status.script_path);
    // Its old lines would start services this run did not stop.
    if (status.old_script_kept) Append(line, " (it still holds an earlier run's lines)");
    Summarize(status, line);
    for (std::size_t i = 0; i < status.service_count; ++i) {
      if (status.services[i].restart_line_kept == nullptr) continue;
      Line command = Start("    ");
      AppendCommand(command, status.services[i].restart_line_kept);
      Summarize(status, command);
    }
  } else if (any_lost) {
    Summarize(status, Start("Restart script: not written (see above)"));
  } else {
    Summarize(status, Start("Restart script: none, no service was stopped"));
  }

  // The record keeps what the deleted earlier script held, so what an earlier run stopped is
  // never gone without a trace.
  if (status.earlier_script_deleted) {
    AddSummaryLine(status.events, "Earlier restart script, deleted; it held:");
    std::size_t position = 0;
    while (position < status.earlier_script_length) {
      std::size_t stop = position;
      while (stop < status.earlier_script_length && status.earlier_script[stop] != '\n') ++stop;
      std::size_t end = stop;
      while (end > position && status.earlier_script[end - 1] == '\r') --end;
      Line line = Start("    ");
      AppendOutside(line, status.earlier_script + position, end - position);
      AddSummaryLine(status.events, line.text);
      position = stop + 1;
    }
  }
  EndEventLog(status.events, status.anything_named);
}
