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

using platform::WideChar;

// A line being put together, 8-bit or wide; whatever does not fit is dropped.
template <typename C, std::size_t N = kTextCapacity>
struct Text {
  C text[N];
  std::size_t length;
};
using Line = Text<char>;
using WideLine = Text<WideChar>;

template <typename C, std::size_t N>
void Append(Text<C, N>& line, const C* text, std::size_t count) {
  const std::size_t room = N - 1 - line.length;
  if (count > room) count = room;
  std::memcpy(line.text + line.length, text, count * sizeof(C));
  line.length += count;
  line.text[line.length] = C{};
}

void Append(Line& line, const char* text) { Append(line, text, std::strlen(text)); }

// kivstop's own words, in either kind of line.
template <typename C, std::size_t N>
void AppendAscii(Text<C, N>& line, const char* text) {
  for (; *text != '\0' && line.length < N - 1; ++text) {
    line.text[line.length++] = static_cast<C>(static_cast<unsigned char>(*text));
  }
  line.text[line.length] = C{};
}

void AppendNumber(Line& line, long number) {
  char digits[24];
  const int count = std::snprintf(digits, sizeof digits, "%ld", number);
  if (count > 0) Append(line, digits, static_cast<std::size_t>(count));
}

template <typename C = char, std::size_t N = kTextCapacity>
Text<C, N> Start(const char* text) {
  Text<C, N> line;
  line.length = 0;
  line.text[0] = C{};
  AppendAscii(line, text);
  return line;
}

// Console columns a character takes. An 8-bit byte takes one (a double-byte character's two bytes
// take two). A wide character from U+1100 up may be one an East Asian console shows two columns
// wide: it is counted as two, so that a line never reaches further than counted.
std::size_t Columns(char) { return 1; }
bool IsSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsHighSurrogate(char) { return false; }
std::size_t Columns(WideChar c) { return c < 0x1100 || IsSurrogate(c) ? 1 : 2; }

// Control characters would move a console's cursor; from outside text they show as spaces.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
bool IsControl(WideChar c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// How many of the first count characters fit in the columns, a surrogate pair never split.
template <typename C>
std::size_t Fitting(const C* text, std::size_t count, std::size_t columns) {
  std::size_t used = 0;
  std::size_t fit = 0;
  while (fit < count && used + Columns(text[fit]) <= columns) used += Columns(text[fit++]);
  if (fit < count && fit > 0 && IsHighSurrogate(text[fit - 1])) --fit;
  return fit;
}

template <typename C>
std::size_t ColumnsOf(const C* text, std::size_t count) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < count; ++i) columns += Columns(text[i]);
  return columns;
}

template <typename C>
std::size_t LengthOf(const C* text) {
  std::size_t length = 0;
  while (text[length] != C{}) ++length;
  return length;
}

template <typename C, std::size_t N>
void CutToColumns(Text<C, N>& line, std::size_t columns) {
  line.length = Fitting(line.text, line.length, columns);
  line.text[line.length] = C{};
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

// Room on a console line: one column short of the width, so that no line ever wraps.
std::size_t Room(const Status& status) {
  if (status.console_width <= 1) return 0;
  const std::size_t room = status.console_width - 1;
  return room < kTextCapacity - 1 ? room : kTextCapacity - 1;
}

// The console's window may have been resized since the last write: its width is read again.
std::size_t ReadRoom(Status& status) {
  status.console_width = platform::StandardErrorConsoleWidth();
  return Room(status);
}

template <std::size_t N>
void Write(const Text<char, N>& text) {
  platform::WriteToStandardError(text.text);
}

// A console shows wide text as it is, whatever its code page.
template <std::size_t N>
void Write(const Text<WideChar, N>& text) {
  (void)platform::WriteConsoleText(text.text, static_cast<unsigned long>(text.length));
}

// "\r", the text cut or padded with spaces to the given columns, and the end: in one piece.
template <typename C>
void WritePadded(const Text<C>& text, std::size_t columns, const char* end) {
  Text<C, kTextCapacity + 4> out = Start<C, kTextCapacity + 4>("\r");  // end is "\r" at most
  const std::size_t fit = Fitting(text.text, text.length, columns);
  Append(out, text.text, fit);
  for (std::size_t used = ColumnsOf(text.text, fit); used < columns; ++used) {
    AppendAscii(out, " ");
  }
  AppendAscii(out, end);
  Write(out);
}

template <typename C>
void ShowStatusLine(Status& status, const Text<C>& line, std::size_t room) {
  if (room == 0) return;
  status.status_line_shown = true;
  WritePadded(line, room, "\r");  // cut to the room, and covers what the last one left
}

void ClearStatusLine(Status& status) {
  if (!status.status_line_shown) return;
  status.status_line_shown = false;
  WritePadded(Start(""), ReadRoom(status), "\r");
}

// A line that stays. On a console it takes the status line's place: what follows a failure is a
// new step, which shows its own status. A line that names outside text may come with that text
// as a console shows it (shown); redirected, the 8-bit line is written.
void PrintLine(Status& status, const Line& line, const WideLine* shown = nullptr) {
  ClearStatusLine(status);
  if (status.on_console && shown != nullptr) {
    WideLine text = *shown;
    AppendAscii(text, "\r\n");
    if (platform::WriteConsoleText(text.text, static_cast<unsigned long>(text.length))) return;
  }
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
  if (window.console) return " is the console kivstop runs in; it was left open.";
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

void StartStatus(Status& status) {
  status.console_width = platform::StandardErrorConsoleWidth();
  status.on_console = status.console_width > 0;
}

void ReportSweepStarted(Status& status, int sweep, int sweep_count) {
  status.sweep = sweep;
  status.sweep_count = sweep_count;
  if (!status.on_console) return;
  const std::size_t room = ReadRoom(status);
  if (room == 0) return;
  Line line = Start("Closing gateway windows: sweep ");
  AppendNumber(line, sweep);
  Append(line, " of ");
  AppendNumber(line, sweep_count);
  ShowStatusLine(status, line, room);
}

void ReportWindowStep(Status& status, platform::WindowHandle window, const char* title,
                      const WideChar* shown_title, WindowStep step) {
  WindowRecord* record = Window(status, window);
  if (record != nullptr) RecordTitles(*record, title, shown_title);
  if (!status.on_console) return;
  const std::size_t room = ReadRoom(status);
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
  ShowStatusLine(status, WithTitle(sweep.text, shown_title, what, room), room);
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
  for (std::size_t i = 0; i < status.window_count; ++i) {
    const WindowRecord& window = status.windows[i];
    if (window.closed) continue;
    Line line = Start("Window ");
    AppendQuotedTitle(line, window.title, kNamedTitleColumns);
    Append(line, WhyLeftOpen(window));
    if (!status.on_console) {
      PrintLine(status, line);
      continue;
    }
    WideLine shown = Start<WideChar>("Window ");
    AppendQuotedTitle(shown, window.shown_title, kNamedTitleColumns);
    AppendAscii(shown, WhyLeftOpen(window));
    PrintLine(status, line, &shown);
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
  if (!status.on_console) return;
  const std::size_t room = ReadRoom(status);
  if (room == 0) return;
  Line line = Start("Stopping ");
  Append(line, name);
  Append(line, ": waiting for it to stop, ");
  AppendNumber(line, seconds_waited);
  Append(line, " of ");
  AppendNumber(line, seconds_bound);
  Append(line, " s");
  ShowStatusLine(status, line, room);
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
  if (!status.on_console || status.other_run_under_way) return;
  ClearStatusLine(status);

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
  PrintLine(status, windows);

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
