// What a run tells its operator. The shutdown logic reports what happens, as it happens; this is
// the one place that turns those events into text, and the one place that knows whether a person
// is watching a console.
//
// Standard error redirected to a file or a pipe gets, after the notice, only the lines that name
// a failure, each written the moment it is known. A console also gets a status line rewritten in
// place (what the run is doing and what it waits for) and, at the end, a short summary.
#ifndef KIVSTOP_STATUS_STATUS_H_
#define KIVSTOP_STATUS_STATUS_H_

#include <cstddef>

#include "platform/platform.h"

enum class WindowStep {
  kAskingToClose,  // the close request is being sent
  kSettling,       // the second after the close request
  kSendingCancel,  // still open: the cancel command is being sent
  kSendingNo,      // then the no command
  kSettlingAfterCommands,
};

enum class ProbeResult {
  kRunning,
  kNotRunning,       // in another state, which is known
  kNotNtFamily,      // services are not looked at outside the NT family
  kManagerRefused,   // the service manager would not open with full access
  kNotOpened,        // not installed, or not open to kivstop
  kStateUnreadable,  // opened, but its state could not be read
};

enum class StopOutcome {
  kStopped,
  kStillNotStopped,  // the wait ran out; the state it was left in is known
  kStateUnreadable,  // its state could no longer be read during the wait
  kCouldNotOpen,     // it could not be opened to send it the stop control
};

// Plain fixed-size records: nothing here allocates, and the executable carries no string or
// container code of the C++ library.
constexpr std::size_t kTextCapacity = 1024;  // the longest line kept, terminating zero included
constexpr std::size_t kRecordedTitleCapacity = 500;  // as long as the titles read
constexpr std::size_t kWindowRecordCapacity = 64;
constexpr std::size_t kServiceRecordCapacity = 2;  // the gateway's two services

struct WindowRecord {
  platform::WindowHandle window;
  char title[kRecordedTitleCapacity];
  bool closed;  // seen gone after its close request
  bool not_answering;
};

struct ServiceRecord {
  const char* name;
  ProbeResult probe;
  unsigned long state;            // as probed, when kNotRunning
  bool stopped;                   // when kRunning: seen to stop
  const char* restart_line_kept;  // the line recorded for it, CR LF included; null if none
};

struct Status {
  unsigned console_width = 0;  // 0: standard error is not a console
  bool status_line_shown = false;
  int sweep = 0;
  int sweep_count = 0;
  WindowRecord windows[kWindowRecordCapacity] = {};
  std::size_t window_count = 0;
  bool windows_untracked = false;  // more gateway windows than records: the summary says so
  ServiceRecord services[kServiceRecordCapacity] = {};
  std::size_t service_count = 0;
  int stop_wait_seconds = 0;  // the bound of the service stop wait, as last reported
  bool manager_refusal_reported = false;
  const char* script_path = nullptr;
  bool old_script_kept = false;      // an earlier run's script could not be deleted
  bool other_run_under_way = false;  // this run did nothing: there is nothing to sum up
};

// Asks the platform, once, whether standard error is a console and how wide it is.
void StartStatus(Status& status);

void ReportSweepStarted(Status& status, int sweep, int sweep_count);
void ReportWindowStep(Status& status, platform::WindowHandle window, const char* title,
                      WindowStep step);
void ReportWindowNotAnswering(Status& status, platform::WindowHandle window);
void ReportWindowClosed(Status& status, platform::WindowHandle window);

// A service manager that refuses full access is named at once: the run can stop nothing.
void ReportServiceProbed(Status& status, const char* name, ProbeResult result, unsigned long state);
void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound);
void ReportStopOutcome(Status& status, const char* name, StopOutcome outcome,
                       unsigned long state_left);

// Another run holds the machine's run mutex: this run touches nothing and ends.
void ReportOtherRunUnderWay(Status& status);

void ReportScriptPath(Status& status, const char* script_path);  // null: no usable path
// The earlier run's script is a file that could not be deleted: this run's lines follow its own.
void ReportOldScriptKept(Status& status);
// The earlier script was deleted, but what it held could not be read first.
void ReportEarlierScriptUnread(Status& status);
// The earlier script was deleted after only its first bytes_read bytes were read.
void ReportEarlierScriptCut(Status& status, std::size_t bytes_read);
// A line of the deleted earlier script (its bytes, without the line's end) that this run did not
// write again.
void ReportEarlierLineDropped(Status& status, const char* text, std::size_t length);
// The restart line of the named service reached the script, or did not (and is named).
void ReportRestartLine(Status& status, const char* name, const char* restart_line, bool recorded);

// On a console, the status line gives way to the summary (which asks the platform whether each
// window not seen to close is still there). Redirected, nothing more is written.
void FinishStatus(Status& status);

#endif  // KIVSTOP_STATUS_STATUS_H_
