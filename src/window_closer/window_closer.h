// Closing the gateway's own desktop programs, found by window title alone.
#ifndef KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_
#define KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_

#include <cstdint>

#include "platform/platform.h"
#include "status/status.h"

// Title prefixes of the gateway and its two editions, tried in this order.
extern const char* const GatewayTitlePrefixes[3];

// True when the title begins with one of GatewayTitlePrefixes, ignoring the case of ASCII letters.
bool TitleMatchesGatewayPrefix(const char* title);

// What one pass's step needs: the run's Status, which hears what happens, and the window of the
// console kivstop runs in (null when it has none), which is never sent anything.
struct WindowSweep {
  Status* status;
  platform::WindowHandle console;
};

// One pass's per-window step: a matching window is asked to close, and if it survives, sent
// the cancel and no commands. The context is the address of a WindowSweep. Always returns true
// so the pass goes on.
bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t context);

// Four passes over the top-level windows; then each window not seen to close is looked at once,
// and those still open are named.
void CloseGatewayWindows(Status& status);

#endif  // KIVSTOP_WINDOW_CLOSER_WINDOW_CLOSER_H_
