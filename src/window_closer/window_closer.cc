#include "window_closer/window_closer.h"

#include <cstddef>

#include "status/status.h"

const char* const GatewayTitlePrefixes[3] = {
    "Kiv Messaging Suite",
    "Kiv Picoport",
    "Kiv Minidot",
};

namespace {

constexpr int kSweepCount = 4;
constexpr int kTitleCapacity = 500;  // titles are read up to their first 499 characters
constexpr unsigned kSettleMs = 1000;
// A window whose thread never pumps messages would otherwise block the run for good, and no
// service would ever be stopped.
constexpr unsigned kSendTimeoutMs = 5000;

char FoldAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool TitleStartsWith(const char* title, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
    // A title that ends early fails here too: its zero never equals a prefix character.
    if (FoldAsciiLetter(title[i]) != FoldAsciiLetter(prefix[i])) return false;
  }
  return true;
}

// A send that times out is treated like one that returned: the sweep goes on as usual. (Windows
// may still deliver it later, should the window's thread recover.)
void Send(Status& status, platform::WindowHandle window, unsigned message, std::uintptr_t wparam) {
  if (!platform::SendMessageBounded(window, message, wparam, 0, platform::kSendAbortIfHung,
                                    kSendTimeoutMs)) {
    ReportWindowNotAnswering(status, window);
  }
}

}  // namespace

bool TitleMatchesGatewayPrefix(const char* title) {
  for (const char* prefix : GatewayTitlePrefixes) {
    if (TitleStartsWith(title, prefix)) return true;
  }
  return false;
}

bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t context) {
  Status& status = *reinterpret_cast<Status*>(context);
  char title[kTitleCapacity];
  title[0] = '\0';  // a title that cannot be read counts as untitled
  platform::ReadWindowTitle(window, title, kTitleCapacity);
  title[kTitleCapacity - 1] = '\0';
  if (!TitleMatchesGatewayPrefix(title)) return true;

  ReportWindowStep(status, window, title, WindowStep::kAskingToClose);
  Send(status, window, platform::kMessageClose, 0);
  ReportWindowStep(status, window, title, WindowStep::kSettling);
  platform::SleepMilliseconds(kSettleMs);
  if (!platform::WindowExists(window)) {
    ReportWindowClosed(status, window);
    return true;
  }

  // A survivor gets the cancel and no commands; a later pass tries it again.
  ReportWindowStep(status, window, title, WindowStep::kSendingCancel);
  Send(status, window, platform::kMessageCommand, platform::kCommandCancel);
  ReportWindowStep(status, window, title, WindowStep::kSendingNo);
  Send(status, window, platform::kMessageCommand, platform::kCommandNo);
  ReportWindowStep(status, window, title, WindowStep::kSettlingAfterCommands);
  platform::SleepMilliseconds(kSettleMs);
  return true;
}

void CloseGatewayWindows(Status& status) {
  for (int sweep = 1; sweep <= kSweepCount; ++sweep) {
    ReportSweepStarted(status, sweep, kSweepCount);
    platform::EnumerateTopLevelWindows(CloseGatewayWindowProc,
                                       reinterpret_cast<std::intptr_t>(&status));
  }
}
