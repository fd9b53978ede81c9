#include "status/status.h"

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

// A window title is outside text: control characters in it would move the cursor or scroll.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return shown;
}

// before + the quoted title + after, the title cut short with "..." so that the whole fits in
// room characters; when even that cannot fit, the whole is cut.
std::string WithTitle(const std::string& before, const std::string& title, const std::string& after,
                      std::size_t room) {
  std::string shown = Printable(title);
  const std::size_t fixed = before.size() + after.size() + 2;  // the quotes
  if (room > 0 && fixed + shown.size() > room && fixed + 4 <= room) {
    shown.replace(room - fixed - 3, std::string::npos, "...");
  }
  std::string line = before + "\"" + shown + "\"" + after;
  if (room > 0 && line.size() > room) line.resize(room);
  return line;
}

// Room on a console line: one column short of the width, so that no line ever wraps.
std::size_t Room(const Status& status) {
  return status.console_width > 1 ? status.console_width - 1 : 0;
}

void Write(const std::string& text) { platform::WriteToStandardError(text.c_str()); }

void ShowStatusLine(Status& status, const std::string& text) {
  const std::size_t room = Room(status);
  if (room == 0) return;
  std::string line = text.substr(0, room);
  status.status_line = line;
  line.resize(room, ' ');  // covers whatever the previous status line left
  Write("\r" + line + "\r");
}

void ClearStatusLine(Status& status) {
  if (status.status_line.empty()) return;
  status.status_line.clear();
  Write("\r" + std::string(Room(status), ' ') + "\r");
}

// A line that stays: above the status line on a console, plainly when redirected.
void PrintLine(Status& status, const std::string& text) {
  const std::string shown = status.status_line;
  ClearStatusLine(status);
  Write(text + "\n");
  if (!shown.empty()) ShowStatusLine(status, shown);
}

ServiceRecord& Service(Status& status, const char* name) {
  for (ServiceRecord& record : status.services) {
    if (std::strcmp(record.name, name) == 0) return record;
  }
  status.services.emplace_back();
  status.services.back().name = name;
  return status.services.back();
}

WindowRecord& Window(Status& status, platform::WindowHandle window) {
  for (WindowRecord& record : status.windows) {
    if (record.window == window) return record;
  }
  status.windows.emplace_back();
  status.windows.back().window = window;
  return status.windows.back();
}

std::string SweepText(const Status& status) {
  return "Sweep " + std::to_string(status.sweep) + " of " + std::to_string(status.sweep_count) +
         ": ";
}

// A restart line as an operator would type it: without its CR LF.
std::string Command(const char* restart_line) {
  std::string command = restart_line;
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
    command.pop_back();
  }
  return command;
}

}  // namespace

void StartStatus(Status& status) { status.console_width = platform::StandardErrorConsoleWidth(); }

void ReportSweepStarted(Status& status, int sweep, int sweep_count) {
  status.sweep = sweep;
  status.sweep_count = sweep_count;
  if (Room(status) == 0) return;
  ShowStatusLine(status, "Closing gateway windows: sweep " + std::to_string(sweep) + " of " +
                             std::to_string(sweep_count));
}

void ReportWindowStep(Status& status, platform::WindowHandle window, const char* title,
                      WindowStep step) {
  WindowRecord& record = Window(status, window);
  record.title = title;
  record.last_sweep = status.sweep;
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
  ShowStatusLine(status, WithTitle(SweepText(status), record.title, what, Room(status)));
}

void ReportWindowNotAnswering(Status& status, platform::WindowHandle window) {
  Window(status, window).not_answering = true;
}

void ReportWindowAfterAttempt(Status& status, platform::WindowHandle window, bool still_open) {
  Window(status, window).open = still_open;
}

void ReportServiceManagerRefused(Status& status, const char* name) {
  Service(status, name).outcome = ServiceRecord::kNotChecked;
  if (status.manager_refusal_reported) return;
  status.manager_refusal_reported = true;
  PrintLine(status,
            "Could not open the service control manager with full access: no gateway service "
            "was checked or stopped. Run kivstop elevated (as administrator).");
}

void ReportServiceProbed(Status& status, const char* name, bool running) {
  ServiceRecord& record = Service(status, name);
  if (running) record.outcome = ServiceRecord::kStopped;  // until the stop says otherwise
}

void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound) {
  status.stop_wait_seconds = seconds_bound;
  if (Room(status) == 0) return;
  ShowStatusLine(status, std::string("Stopping ") + name + ": waiting for it to stop, " +
                             std::to_string(seconds_waited) + " of " +
                             std::to_string(seconds_bound) + " s");
}

void ReportStopOutcome(Status& status, const char* name, StopOutcome outcome,
                       unsigned long state_left) {
  ServiceRecord& record = Service(status, name);
  record.outcome =
      outcome == StopOutcome::kStopped ? ServiceRecord::kStopped : ServiceRecord::kNotStopped;
  const std::string service = std::string("Service ") + name;
  switch (outcome) {
    case StopOutcome::kStopped:
      break;
    case StopOutcome::kStillNotStopped:
      PrintLine(status, service + " did not stop within " +
                            std::to_string(status.stop_wait_seconds) + " seconds; it was left " +
                            StateName(state_left));
      break;
    case StopOutcome::kStateUnreadable:
      PrintLine(status, service + " was not seen to stop: its state could no longer be read");
      break;
    case StopOutcome::kCouldNotOpen:
      PrintLine(status, service + " was not stopped: it could not be opened to stop it");
      break;
  }
}

void ReportScriptPath(Status& status, const char* script_path) { status.script_path = script_path; }

void ReportRestartLine(Status& status, const char* name, const char* restart_line, bool recorded) {
  const std::string command = Command(restart_line);
  if (recorded) {
    Service(status, name).restart_line_kept = command;
    return;
  }
  // The operator can start that service by hand.
  PrintLine(status, "Could not write \"" + command + "\"" +
                        (status.script_path != nullptr ? std::string(" to ") + status.script_path
                                                       : std::string(": no restart script path")));
}

void FinishStatus(Status& status) {
  const std::size_t room = Room(status);
  if (room == 0) return;
  ClearStatusLine(status);

  int closed = 0;
  for (const WindowRecord& window : status.windows) {
    // One still open after a sweep but not met by a later one has closed since.
    if (!window.open || window.last_sweep < status.sweep_count) ++closed;
  }
  if (status.windows.empty()) {
    PrintLine(status, "Windows: no gateway window was open");
  } else {
    PrintLine(status, "Windows: " + std::to_string(closed) + " closed, " +
                          std::to_string(status.windows.size() - closed) + " left open");
  }
  for (const WindowRecord& window : status.windows) {
    if (!window.open || window.last_sweep < status.sweep_count) continue;
    PrintLine(status, WithTitle("  left open: ", window.title,
                                window.not_answering ? " (not answering)" : "", room));
  }

  std::string lines;
  bool lines_lost = false;
  for (const ServiceRecord& service : status.services) {
    const char* outcome = "not running";
    if (service.outcome == ServiceRecord::kNotChecked) outcome = "not checked";
    if (service.outcome == ServiceRecord::kStopped) outcome = "stopped";
    if (service.outcome == ServiceRecord::kNotStopped) outcome = "NOT stopped";
    PrintLine(status, std::string("Service ") + service.name + ": " + outcome);
    const bool recorded_or_idle = !service.restart_line_kept.empty() ||
                                  service.outcome == ServiceRecord::kNotRunning ||
                                  service.outcome == ServiceRecord::kNotChecked;
    if (!recorded_or_idle) lines_lost = true;
    if (!service.restart_line_kept.empty()) lines += "    " + service.restart_line_kept + "\n";
  }
  if (!lines.empty()) {
    PrintLine(status, std::string("Restart script: ") + status.script_path);
    lines.pop_back();
    PrintLine(status, lines);
  } else if (lines_lost) {
    PrintLine(status, "Restart script: not written (see above)");
  } else {
    PrintLine(status, "Restart script: none, no service was stopped");
  }
}
