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
static_assert(kTitleCapacity == kRecordedTitleCapacity, "titles are recorded as long as read");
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

// A send that fails is treated like one that returned: the sweep goes on as usual. (Windows may
// still deliver a timed-out one later, should the window's thread recover.) A refusal for access
// is told from the rest: it is the one an elevated run gets past.
void Send(Status& status, platform::WindowHandle window, unsigned message, std::uintptr_t wparam) {
  unsigned long error = 0;
  if (!platform::SendMessageBounded(window, message, wparam, 0, platform::kSendAbortIfHung,
                                    kSendTimeoutMs, &error)) {
    ReportWindowSendFailed(status, window,
                           error == platform::kErrorAccessDenied ? SendFailure::kAccessDenied
                                                                 : SendFailure::kNotAnswering);
  }
}

// The title as the window shows it; the 8-bit one, widened, when the wide one cannot be read.
void ReadShownTitle(platform::WindowHandle window, const char* title,
                    platform::WideChar (&shown)[kTitleCapacity]) {
  shown[0] = u'\0';
  if (platform::ReadWindowTitleWide(window, shown, kTitleCapacity) > 0) {
    shown[kTitleCapacity - 1] = u'\0';
    return;
  }
  std::size_t i = 0;
  for (; title[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(title[i]);
    shown[i] = byte < 0x80 ? static_cast<platform::WideChar>(byte) : u'?';
  }
  shown[i] = u'\0';
}

}  // namespace

bool TitleMatchesGatewayPrefix(const char* title) {
  for (const char* prefix : GatewayTitlePrefixes) {
    if (TitleStartsWith(title, prefix)) return true;
  }
  return false;
}

bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t context) {
  const WindowSweep& sweep = *reinterpret_cast<const WindowSweep*>(context);
  Status& status = *sweep.status;
  char title[kTitleCapacity];
  title[0] = '\0';  // a title that cannot be read counts as untitled
  platform::ReadWindowTitle(window, title, kTitleCapacity);
  title[kTitleCapacity - 1] = '\0';
  if (!TitleMatchesGatewayPrefix(title)) return true;
  platform::WideChar shown[kTitleCapacity];
  ReadShownTitle(window, title, shown);

  // Asked to close, the console would take kivstop with it before any service is stopped (an
  // upgrade script may well have titled its console after the gateway).
  if (window == sweep.console) {
    ReportConsoleWindowPassedOver(status, window, title, shown);
    return true;
  }

  ReportWindowStep(status, window, title, shown, WindowStep::kAskingToClose);
  Send(status, window, platform::kMessageClose, 0);
  ReportWindowStep(status, window, title, shown, WindowStep::kSettling);
  platform::SleepMilliseconds(kSettleMs);
  if (!platform::WindowExists(window)) {
    ReportWindowClosed(status, window);
    return true;
  }

  // A survivor gets the cancel and no commands; a later pass tries it again.
  ReportWindowStep(status, window, title, shown, WindowStep::kSendingCancel);
  Send(status, window, platform::kMessageCommand, platform::kCommandCancel);
  ReportWindowStep(status, window, title, shown, WindowStep::kSendingNo);
  Send(status, window, platform::kMessageCommand, platform::kCommandNo);
  ReportWindowStep(status, window, title, shown, WindowStep::kSettlingAfterCommands);
  platform::SleepMilliseconds(kSettleMs);
  return true;
}

void CloseGatewayWindows(Status& status) {
  const WindowSweep sweep_context{&status, platform::ConsoleWindow()};
  for (int sweep = 1; sweep <= kSweepCount; ++sweep) {
    ReportSweepStarted(status, sweep, kSweepCount);
    platform::EnumerateTopLevelWindows(CloseGatewayWindowProc,
                                       reinterpret_cast<std::intptr_t>(&sweep_context));
  }

  // A window that stayed after its close request may have gone since (on the commands, or on
  // its own): each is looked at once more, and sent nothing more.
  for (std::size_t i = 0; i < status.window_count; ++i) {
    const WindowRecord& record = status.windows[i];
    if (record.closed || record.console) continue;
    if (!platform::WindowExists(record.window)) ReportWindowClosed(status, record.window);
  }
  ReportSweepsFinished(status);
}
