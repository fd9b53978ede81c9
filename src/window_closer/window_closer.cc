#include "window_closer/window_closer.h"

const char* const GatewayTitlePrefixes[3] = {
    "Kiv Messaging Suite",
    "Kiv Picoport",
    "Kiv Minidot",
};

namespace {

constexpr int kSweepCount = 4;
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

// What a pass's sends to one window came to: the worst of them.
struct Sends {
  bool not_answering = false;
  bool access_denied = false;
};

// A send that fails is treated like one that returned: the sweep goes on as usual. (Windows may
// still deliver a timed-out one later, should the window's thread recover.) A refusal for access
// is told from the rest: it is the one an elevated run gets past.
void Send(platform::WindowHandle window, unsigned message, std::uintptr_t wparam, Sends& sends) {
  unsigned long error = 0;
  if (!platform::SendMessageBounded(window, message, wparam, 0, platform::kSendAbortIfHung,
                                    kSendTimeoutMs, &error)) {
    if (error == platform::kErrorAccessDenied) {
      sends.access_denied = true;
    } else {
      sends.not_answering = true;
    }
  }
}

LeftOpenReason ReasonOf(const Sends& sends) {
  if (sends.access_denied) return LeftOpenReason::kAccessDenied;
  if (sends.not_answering) return LeftOpenReason::kNotAnswering;
  return LeftOpenReason::kDidNotClose;
}

// The title as the window shows it; the 8-bit one, widened through the code page, when the wide
// one cannot be read.
void ReadShownTitle(platform::WindowHandle window, const char* title,
                    platform::WideChar (&shown)[kTitleCapacity]) {
  shown[0] = u'\0';
  if (platform::ReadWindowTitleWide(window, shown, kTitleCapacity) > 0) {
    shown[kTitleCapacity - 1] = u'\0';
    return;
  }
  platform::WidenFromCodePage(title, static_cast<unsigned long>(lines::LengthOf(title)), shown,
                              kTitleCapacity);
}

// The record of a window, made when it is first met; null beyond the records.
GatewayWindow* Record(WindowSweep& sweep, platform::WindowHandle window, const char* title,
                      const platform::WideChar* shown) {
  for (std::size_t i = 0; i < sweep.window_count; ++i) {
    if (sweep.windows[i].window == window) return &sweep.windows[i];
  }
  if (sweep.window_count == kWindowRecordCapacity) {
    sweep.more_than_kept = true;
    return nullptr;
  }
  GatewayWindow& record = sweep.windows[sweep.window_count++];
  record.window = window;
  std::size_t i = 0;
  for (; i + 1 < kTitleCapacity && title[i] != '\0'; ++i) record.title[i] = title[i];
  record.title[i] = '\0';
  for (i = 0; i + 1 < kTitleCapacity && shown[i] != u'\0'; ++i) record.shown_title[i] = shown[i];
  record.shown_title[i] = u'\0';
  record.closed = false;
  record.console = false;
  record.watched = false;
  record.last_seen = LeftOpenReason::kDidNotClose;
  return &record;
}

}  // namespace

bool TitleMatchesGatewayPrefix(const char* title) {
  for (const char* prefix : GatewayTitlePrefixes) {
    if (TitleStartsWith(title, prefix)) return true;
  }
  return false;
}

bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t context) {
  WindowSweep& sweep = *reinterpret_cast<WindowSweep*>(context);
  Status& status = *sweep.status;
  char title[kTitleCapacity];
  title[0] = '\0';  // a title that cannot be read counts as untitled
  platform::ReadWindowTitle(window, title, kTitleCapacity);
  title[kTitleCapacity - 1] = '\0';
  if (!TitleMatchesGatewayPrefix(title)) return true;
  platform::WideChar shown[kTitleCapacity];
  ReadShownTitle(window, title, shown);
  GatewayWindow* record = Record(sweep, window, title, shown);

  // Asked to close, the console would take kivstop with it before any service is stopped (an
  // upgrade script may well have titled its console after the gateway).
  if (window == sweep.console) {
    if (record != nullptr) record->console = true;
    return true;
  }

  // Noted before the first message: a program that ends on it leaves an id that may be reused.
  if (record != nullptr && !record->watched) {
    record->watched = true;
    WatchWindowProcess(*sweep.watch, window, record->title, record->shown_title);
  }
  Sends sends;
  ReportWindowStep(status, shown, WindowStep::kAskingToClose);
  Send(window, platform::kMessageClose, 0, sends);
  ReportWindowStep(status, shown, WindowStep::kSettling);
  platform::SleepMilliseconds(kSettleMs);
  if (!platform::WindowExists(window)) {
    if (record != nullptr) record->closed = true;
    return true;
  }

  // A survivor gets the cancel and no commands; a later pass tries it again.
  ReportWindowStep(status, shown, WindowStep::kSendingCancel);
  Send(window, platform::kMessageCommand, platform::kCommandCancel, sends);
  ReportWindowStep(status, shown, WindowStep::kSendingNo);
  Send(window, platform::kMessageCommand, platform::kCommandNo, sends);
  ReportWindowStep(status, shown, WindowStep::kSettlingAfterCommands);
  platform::SleepMilliseconds(kSettleMs);
  // Each window is named for what its last messages came to, not for a pass it has since
  // answered in.
  if (record != nullptr) {
    record->last_seen = ReasonOf(sends);
  } else if (sweep.sweep == sweep.sweep_count && platform::WindowExists(window)) {
    // Beyond the records a window is not named by its title, but one still there at its last
    // look, like each named window, is counted; its process is as good as named.
    ++sweep.more_left_open;
    PassOverWindowProcess(*sweep.watch, window);
  }
  return true;
}

namespace {

// A run in a window station without a visible desktop (a service, a task set to run whether or
// not a user is logged on, some remote shells) finds no user's window, and would say nothing. So
// does a run in session 0 from Windows Vista on, where only services run and no user's desktop is
// shown, even where its window station is marked visible (an interactive service, a program a
// remote tool started there). Before Vista session 0 is the console's, a user's.
bool DesktopUnseen() {
  unsigned long family = 0;
  if (!platform::QueryPlatformFamily(&family) || family != platform::kPlatformFamilyNt) {
    return false;
  }
  bool visible = true;
  if (platform::WindowStationVisible(&visible) && !visible) return true;
  constexpr unsigned long kServicesOnlySession0From = 6;  // Windows Vista
  unsigned long major = 0;
  unsigned long session = 0;
  return platform::QueryMajorVersion(&major) && major >= kServicesOnlySession0From &&
         platform::ProcessSession(platform::CurrentProcessId(), &session) && session == 0;
}

}  // namespace

void CloseGatewayWindows(Status& status, ProcessWatch& watch) {
  if (DesktopUnseen()) ReportDesktopUnseen(status);
  static WindowSweep sweep;  // large; one run, one thread
  sweep = WindowSweep{};
  sweep.status = &status;
  sweep.watch = &watch;
  sweep.console = platform::ConsoleWindow();
  sweep.sweep_count = kSweepCount;
  for (sweep.sweep = 1; sweep.sweep <= kSweepCount; ++sweep.sweep) {
    ReportSweepStarted(status, sweep.sweep, kSweepCount);
    platform::EnumerateTopLevelWindows(CloseGatewayWindowProc,
                                       reinterpret_cast<std::intptr_t>(&sweep));
  }

  // A window that stayed after its close request may have gone since (on the commands, or on
  // its own): each is looked at once more, and sent nothing more.
  WindowTally tally{0, 0, sweep.more_than_kept};
  if (sweep.more_left_open > 0) ReportMoreWindowsLeftOpen(status, sweep.more_left_open);
  for (std::size_t i = 0; i < sweep.window_count; ++i) {
    GatewayWindow& record = sweep.windows[i];
    if (!record.closed && !record.console) record.closed = !platform::WindowExists(record.window);
    if (record.closed) {
      ++tally.closed;
      continue;
    }
    ++tally.left_open;
    PassOverWindowProcess(watch, record.window);
    ReportWindowLeftOpen(status, record.title, record.shown_title,
                         record.console ? LeftOpenReason::kConsole : record.last_seen);
  }
  ReportSweepsFinished(status, tally);
}
