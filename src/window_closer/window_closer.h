// Closing the gateway's own desktop programs, found by window title alone.
#ifndef KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_
#define KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "processes/processes.h"
#include "status/status.h"

// Title prefixes of the gateway and its two editions, tried in this order.
extern const char* const GatewayTitlePrefixes[3];

// True when the title begins with one of GatewayTitlePrefixes, ignoring the case of ASCII letters.
bool TitleMatchesGatewayPrefix(const char* title);

constexpr int kTitleCapacity = 500;  // titles are read up to their first 499 characters
constexpr std::size_t kWindowRecordCapacity = 64;
// Windows that let a message go unanswered, remembered so that they are sent nothing more; beyond
// them the phase's deadline alone bounds what such windows cost.
constexpr std::size_t kUnansweredCapacity = 128;

// A gateway window the sweeps met, as the closer keeps it: enough to name it at the end.
struct GatewayWindow {
  platform::WindowHandle window;
  char title[kTitleCapacity];                      // as matched: 8-bit
  platform::WideChar shown_title[kTitleCapacity];  // as the window shows it
  bool closed;                                     // seen gone
  bool console;                                    // the console kivstop runs in: passed over
  bool watched;                                    // its process was noted
  bool commands_last;  // its last messages ended with the Cancel and No commands
  // What its last messages came to, in the last sweep that sent any; kNotReached until then.
  LeftOpenReason last_seen;
};

// What the sweeps keep: the context of each pass's per-window step.
struct WindowSweep {
  Status* status;
  ProcessWatch* watch;             // each window's process is noted before its first message
  platform::WindowHandle console;  // the console kivstop runs in (null when it has none)
  int sweep;
  int sweep_count;
  GatewayWindow windows[kWindowRecordCapacity];
  std::size_t window_count;
  bool more_than_kept;            // a gateway window met beyond the records
  std::size_t more_left_open;     // those still there at their last look, in the last sweep
  std::uint32_t began_at;         // the tick count when the first sweep began
  bool out_of_time;               // the phase's time is out: nothing more is sent
  platform::WindowHandle unanswered[kUnansweredCapacity];  // sent nothing more
  std::size_t unanswered_count;
};

// One pass's per-window step: a matching window is asked to close, and if it survives, sent
// the cancel and no commands, as long as the phase has time left for each message and the window
// has answered every message so far. The context is the address of a WindowSweep. Returns false,
// ending the pass, once the time is out.
bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t context);

// Four passes over the top-level windows, within two minutes in all whatever their number (once
// the time is out, one more pass sends nothing and only meets the gateway windows, so that those
// not reached are named too); then each window not seen to close is looked at once, and those
// still open are named, each for what was true at the end. A run whose window station shows no
// desktop is told so first: it can see no user's window. The process of each window asked to
// close is noted in watch.
void CloseGatewayWindows(Status& status, ProcessWatch& watch);

#endif  // KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_
