#include "status/status.h"

#include <cstdio>
#include <cstring>

namespace {

// The names `sc query` shows, so an operator can look a state up where they already would.
const char* const ServiceStateNames[] = {
    "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
    "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED",
};

const char* StateName(unsigned long state) {
  return state < sizeof ServiceStateNames / sizeof *ServiceStateNames ? ServiceStateNames[state]
                                                                      : "unknown";
}

// A line being put together; whatever does not fit is dropped.
struct Line {
  char text[kTextCapacity];
  std::size_t length;
};

void Append(Line& line, const char* text, std::size_t count) {
  const std::size_t room = kTextCapacity - 1 - line.length;
  if (count > room) count = room;
  std::memcpy(line.text + line.length, text, count);
  line.length += count;
  line.text[line.length] = '\0';
}

void Append(Line& line, const char* text) { Append(line, text, std::strlen(text)); }

void AppendNumber(Line& line, long number) {
  char digits[24];
  const int count = std::snprintf(digits, sizeof digits, "%ld", number);
  if (count > 0) Append(line, digits, static_cast<std::size_t>(count));
}

void Cut(Line& line, std::size_t length) {
  if (line.length <= length) return;
  line.length = length;
  line.text[length] = '\0';
}

Line Start(const char* text) {
  Line line;
  line.length = 0;
  line.text[0] = '\0';
  Append(line, text);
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
    const auto byte = static_cast<unsigned char>(line.text[i]);
    if (byte < 0x20 || byte == 0x7F) line.text[i] = ' ';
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

// before, the quoted title, after: the title cut short with "..." so that the whole fits in room
// characters; when even that cannot fit, the whole is cut. A window title is outside text:
// control characters in it, which would move a console's cursor, are shown as spaces.
Line WithTitle(const char* before, const char* title, const char* after, std::size_t room) {
  std::size_t shown = std::strlen(title);
  const std::size_t fixed = std::strlen(before) + std::strlen(after) + 2;  // the quotes
  const bool elide = room > 0 && fixed + shown > room && fixed + 4 <= room;
  if (elide) shown = room - fixed - 3;
  Line line = Start(before);
  Append(line, "\"");
  const std::size_t title_start = line.length;
  Append(line, title, shown);
  for (std::size_t i = title_start; i < line.length; ++i) {
    const auto byte = static_cast<unsigned char>(line.text[i]);
    if (byte < 0x20 || byte == 0x7F) line.text[i] = ' ';
  }
  if (elide) Append(line, "...");
  Append(line, "\"");
  Append(line, after);
  if (room > 0) Cut(line, room);
  return line;
}

// Room on a console line: one column short of the width, so that no line ever wraps.
std::size_t Room(const Status& status) {
  if (status.console_width <= 1) return 0;
  const std::size_t room = status.console_width - 1;
  return room < kTextCapacity - 1 ? room : kTextCapacity - 1;
}

// "\r", the text cut or padded with spaces to the given width, and the end: in one piece.
void WritePadded(const char* text, std::size_t width, const char* end) {
  char buffer[kTextCapacity + 4];  // width is at most kTextCapacity - 1; end is "\r" at most
  const int columns = static_cast<int>(width);
  (void)std::snprintf(buffer, sizeof buffer, "\r%-*.*s%s", columns, columns, text, end);
  platform::WriteToStandardError(buffer);
}

void ShowStatusLine(Status& status, const Line& line) {
  const std::size_t room = Room(status);
  if (room == 0) return;
  status.status_line_shown = true;
  WritePadded(line.text, room, "\r");  // cut to the room, and covers what the last one left
}

void ClearStatusLine(Status& status) {
  if (!status.status_line_shown) return;
  status.status_line_shown = false;
  WritePadded("", Room(status), "\r");
}

// A line that stays. On a console it takes the status line's place: what follows a failure is a
// new step, which shows its own status.
void PrintLine(Status& status, const Line& line) {
  ClearStatusLine(status);
  Line text = line;
  Append(text, "\n");
  platform::WriteToStandardError(text.text);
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
  record.closed = false;
  record.not_answering = false;
  return &record;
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

void StartStatus(Status& status) { status.console_width = platform::StandardErrorConsoleWidth(); }

void ReportSweepStarted(Status& status, int sweep, int sweep_count) {
  status.sweep = sweep;
  status.sweep_count = sweep_count;
  if (Room(status) == 0) return;
  Line line = Start("Closing gateway windows: sweep ");
  AppendNumber(line, sweep);
  Append(line, " of ");
  AppendNumber(line, sweep_count);
  ShowStatusLine(status, line);
}

void ReportWindowStep(Status& status, platform::WindowHandle window, const char* title,
                      WindowStep step) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) {
    (void)std::snprintf(record->title, sizeof record->title, "%s", title);
  }
  if (Room(status) == 0) return;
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
  ShowStatusLine(status, WithTitle(sweep.text, title, what, Room(status)));
}

void ReportWindowNotAnswering(Status& status, platform::WindowHandle window) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) record->not_answering = true;
}

void ReportWindowClosed(Status& status, platform::WindowHandle window) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) record->closed = true;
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
      PrintLine(status,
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
  PrintLine(status, line);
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
  PrintLine(status, line);
}

void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound) {
  status.stop_wait_seconds = seconds_bound;
  if (Room(status) == 0) return;
  Line line = Start("Stopping ");
  Append(line, name);
  Append(line, ": waiting for it to stop, ");
  AppendNumber(line, seconds_waited);
  Append(line, " of ");
  AppendNumber(line, seconds_bound);
  Append(line, " s");
  ShowStatusLine(status, line);
}

void ReportStopOutcome(Status& status, const char* name, StopOutcome outcome,
                       unsigned long state_left) {
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) record->stopped = outcome == StopOutcome::kStopped;
  if (outcome == StopOutcome::kStopped) {
    ClearStatusLine(status);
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
  PrintLine(status, line);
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
  PrintLine(status, line);
}

void ReportScriptPath(Status& status, const char* script_path) { status.script_path = script_path; }

void ReportOldScriptKept(Status& status) { status.old_script_kept = true; }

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
  PrintLine(status, line);
}

void FinishStatus(Status& status) {
  const std::size_t room = Room(status);
  if (room == 0) return;
  ClearStatusLine(status);

  // A window that stayed after its close request may have gone since (on the commands, or on
  // its own): it is left open only if it is still there now.
  std::size_t left_open = 0;
  for (std::size_t i = 0; i < status.window_count; ++i) {
    WindowRecord& window = status.windows[i];
    if (!window.closed) window.closed = !platform::WindowExists(window.window);
    if (!window.closed) ++left_open;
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
  PrintLine(status, windows);
  for (std::size_t i = 0; i < status.window_count; ++i) {
    const WindowRecord& window = status.windows[i];
    if (window.closed) continue;
    PrintLine(status, WithTitle("  left open: ", window.title,
                                window.not_answering ? " (not answering)" : "", room));
  }

  bool any_kept = false;
  bool any_lost = false;
  for (std::size_t i = 0; i < status.service_count; ++i) {
    const ServiceRecord& service = status.services[i];
    Line line = Start("Service ");
    Append(line, service.name);
    Append(line, ": ");
    AppendOutcome(line, service);
    PrintLine(status, line);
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
    PrintLine(status, line);
    for (std::size_t i = 0; i < status.service_count; ++i) {
      if (status.services[i].restart_line_kept == nullptr) continue;
      Line command = Start("    ");
      AppendCommand(command, status.services[i].restart_line_kept);
      PrintLine(status, command);
    }
  } else if (any_lost) {
    PrintLine(status, Start("Restart script: not written (see above)"));
  } else {
    PrintLine(status, Start("Restart script: none, no service was stopped"));
  }
}
