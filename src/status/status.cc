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

const char* ProbeText(const ServiceRecord& service) {
  switch (service.probe) {
    case ProbeResult::kRunning:
      return service.stopped ? "stopped" : "NOT stopped";
    case ProbeResult::kNotRunning:
      return "not running";
    case ProbeResult::kNotNtFamily:
      return "not checked (outside the Windows NT family)";
    case ProbeResult::kManagerRefused:
      return "not checked (no rights)";
    case ProbeResult::kNotOpened:
      return "not found, or not open to kivstop";
    case ProbeResult::kStateUnreadable:
      return "its state could not be read";
  }
  return "?";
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

void ReportServiceProbed(Status& status, const char* name, ProbeResult result,
                         unsigned long state) {
  ServiceRecord* record = Service(status, name);
  if (record != nullptr) {
    record->probe = result;
    record->state = state;
  }
  if (result != ProbeResult::kManagerRefused || status.manager_refusal_reported) return;
  status.manager_refusal_reported = true;
  PrintLine(status,
            Start("Could not open the service control manager with full access: no gateway "
                  "service was checked or stopped. Run kivstop elevated (as administrator)."));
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

void ReportOtherRunUnderWay(Status& status) {
  status.other_run_under_way = true;
  PrintLine(status,
            Start("Another kivstop run is under way on this machine: this run closed no window, "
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
  PrintLine(status, line);
}

void ReportEarlierScriptUnread(Status& status) {
  Line line = Start("The earlier restart script ");
  Append(line, status.script_path);
  Append(line, " was deleted unread: any line of it that this run did not write again is gone.");
  PrintLine(status, line);
}

void ReportEarlierScriptCut(Status& status, std::size_t bytes_read) {
  Line line = Start("The earlier restart script ");
  Append(line, status.script_path);
  Append(line, " was not read to its end (kivstop reads its first ");
  AppendNumber(line, static_cast<long>(bytes_read));
  Append(line, " bytes): any line not wholly within them was deleted unseen.");
  PrintLine(status, line);
}

void ReportEarlierLineDropped(Status& status, const char* text, std::size_t length) {
  // Outside text, and not zero-terminated: a zero byte in it is shown as a space like the other
  // control characters.
  char shown[kTextCapacity];
  if (length > sizeof shown - 1) length = sizeof shown - 1;
  for (std::size_t i = 0; i < length; ++i) shown[i] = text[i] == '\0' ? ' ' : text[i];
  shown[length] = '\0';
  PrintLine(status, WithTitle("The earlier restart script's line ", shown,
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
  PrintLine(status, line);
}

void FinishStatus(Status& status) {
  const std::size_t room = Room(status);
  if (room == 0 || status.other_run_under_way) return;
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
    Append(line, ProbeText(service));
    if (service.probe == ProbeResult::kNotRunning) {
      Append(line, " (");
      Append(line, StateName(service.state));
      Append(line, ")");
    }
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
