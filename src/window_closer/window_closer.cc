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
// However many gateway windows there are, and however each takes its messages, the services are
// reached after this long at most.
constexpr std::uint32_t kWindowPhaseMs = 120000;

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

// The milliseconds since the first sweep began. The tick count wraps every 49.7 days: a
// difference of two readings is right across the wrap in 32-bit arithmetic.
std::uint32_t Elapsed(const WindowSweep& sweep) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(platform::TickCount()) -
                                    sweep.began_at);
}

// Whether a message may still be sent: its whole bound must fit in the phase's time.
bool TimeForASend(WindowSweep& sweep) {
  if (!sweep.out_of_time && Elapsed(sweep) + kSendTimeoutMs > kWindowPhaseMs) {
    sweep.out_of_time = true;
  }
  return !sweep.out_of_time;
}

// The second a window is given after its messages, or what is left of the phase's time.
void Settle(const WindowSweep& sweep) {
  const std::uint32_t elapsed = Elapsed(sweep);
  if (elapsed >= kWindowPhaseMs) return;
  const std::uint32_t left = kWindowPhaseMs - elapsed;
  platform::SleepMilliseconds(left < kSettleMs ? left : kSettleMs);
}

bool Unanswered(const WindowSweep& sweep, platform::WindowHandle window) {
  for (std::size_t i = 0; i < sweep.unanswered_count; ++i) {
    if (sweep.unanswered[i] == window) return true;
  }
  return false;
}

// A send that fails is treated like one that returned: the sweep goes on as usual. (Windows may
// still deliver a timed-out one later, should the window's thread recover.) A refusal for access
// is told from the rest: it is the one an elevated run gets past. A window that did not answer is
// sent nothing more in the run: its program is hung, or too busy to take a close request, and
// each further message would cost the bound again.
void Send(WindowSweep& sweep, platform::WindowHandle window, unsigned message,
          std::uintptr_t wparam, Sends& sends) {
  unsigned long error = 0;
  if (!platform::SendMessageBounded(window, message, wparam, 0, platform::kSendAbortIfHung,
                                    kSendTimeoutMs, &error)) {
    if (error == platform::kErrorAccessDenied) {
      sends.access_denied = true;
    } else {
      sends.not_answering = true;
      if (sweep.unanswered_count < kUnansweredCapacity && !Unanswered(sweep, window)) {
        sweep.unanswered[sweep.unanswered_count++] = window;
      }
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
  record.commands_last = false;
  record.last_seen = LeftOpenReason::kNotReached;
  return &record;
}

// A top-level window as a pass meets it: null when its title is not a gateway's; otherwise its
// record (null beyond the records, with *gateway true), and its title as it shows it.
GatewayWindow* Meet(WindowSweep& sweep, platform::WindowHandle window, bool* gateway,
                    platform::WideChar (&shown)[kTitleCapacity]) {
  char title[kTitleCapacity];
  title[0] = '\0';  // a title that cannot be read counts as untitled
  platform::ReadWindowTitle(window, title, kTitleCapacity);
  title[kTitleCapacity - 1] = '\0';
  *gateway = TitleMatchesGatewayPrefix(title);
  if (!*gateway) return nullptr;
  ReadShownTitle(window, title, shown);
  return Record(sweep, window, title, shown);
}

// What a pass's messages to one window came to.
enum class Asked { kClosed, kStillOpen, kOutOfTime };

Asked AskToClose(WindowSweep& sweep, platform::WindowHandle window, GatewayWindow* record,
                 const platform::WideChar* shown) {
  Status& status = *sweep.status;
  if (!TimeForASend(sweep)) return Asked::kOutOfTime;
  // Noted before the first message: a program that ends on it leaves an id that may be reused.
  if (record != nullptr && !record->watched) {
    record->watched = true;
    WatchWindowProcess(*sweep.watch, window, record->title, record->shown_title);
  }
  Sends sends;
  ReportWindowStep(status, shown, WindowStep::kAskingToClose);
  Send(sweep, window, platform::kMessageClose, 0, sends);
  ReportWindowStep(status, shown, WindowStep::kSettling);
  Settle(sweep);
  if (!platform::WindowExists(window)) {
    if (record != nullptr) record->closed = true;
    return Asked::kClosed;
  }

  // A survivor that answered gets the cancel and no commands; a later pass tries it again.
  bool commands_sent = false;
  const unsigned commands[] = {platform::kCommandCancel, platform::kCommandNo};
  for (const unsigned command : commands) {
    if (sends.not_answering || !TimeForASend(sweep)) break;
    ReportWindowStep(status, shown,
                     command == platform::kCommandCancel ? WindowStep::kSendingCancel
                                                         : WindowStep::kSendingNo);
    Send(sweep, window, platform::kMessageCommand, command, sends);
    commands_sent = true;
  }
  if (record != nullptr) record->commands_last = commands_sent;
  if (commands_sent) {
    ReportWindowStep(status, shown, WindowStep::kSettlingAfterCommands);
    Settle(sweep);
  }
  // Each window is named for what its last messages came to, not for a pass it has since
  // answered in.
  if (record != nullptr) record->last_seen = ReasonOf(sends);
  return sweep.out_of_time ? Asked::kOutOfTime : Asked::kStillOpen;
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
  bool gateway = false;
  platform::WideChar shown[kTitleCapacity];
  GatewayWindow* record = Meet(sweep, window, &gateway, shown);
  if (!gateway) return true;

  // Asked to close, the console would take kivstop with it before any service is stopped (an
  // upgrade script may well have titled its console after the gateway).
  if (window == sweep.console) {
    if (record != nullptr) record->console = true;
    return true;
  }

  if (!Unanswered(sweep, window)) {
    const Asked asked = AskToClose(sweep, window, record, shown);
    // The pass that follows meets the windows this one does not reach.
    if (asked == Asked::kOutOfTime) return false;
    if (asked == Asked::kClosed) return true;
  }
  // Beyond the records a window is not named by its title, but one still there at its last
  // look, like each named window, is counted; its process is as good as named.
  if (record == nullptr && sweep.sweep == sweep.sweep_count && platform::WindowExists(window)) {
    ++sweep.more_left_open;
    PassOverWindowProcess(*sweep.watch, window);
  }
  return true;
}

namespace {

// The pass once the time is out: each gateway window is met and sent nothing. One not met before
// is recorded, to be named as not reached; one beyond the records is counted as at the end of the
// last sweep.
bool MeetGatewayWindowProc(platform::WindowHandle window, std::intptr_t context) {
  WindowSweep& sweep = *reinterpret_cast<WindowSweep*>(context);
  bool gateway = false;
  platform::WideChar shown[kTitleCapacity];
  GatewayWindow* record = Meet(sweep, window, &gateway, shown);
  if (!gateway) return true;
  if (window == sweep.console) {
    if (record != nullptr) record->console = true;
    return true;
  }
  if (record == nullptr && platform::WindowExists(window)) {
    ++sweep.more_left_open;
    PassOverWindowProcess(*sweep.watch, window);
  }
  return true;
}

}  // namespace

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
  sweep.began_at = static_cast<std::uint32_t>(platform::TickCount());
  for (sweep.sweep = 1; sweep.sweep <= kSweepCount && !sweep.out_of_time; ++sweep.sweep) {
    ReportSweepStarted(status, sweep.sweep, kSweepCount);
    platform::EnumerateTopLevelWindows(CloseGatewayWindowProc,
                                       reinterpret_cast<std::intptr_t>(&sweep));
  }
  if (sweep.out_of_time) {
    sweep.more_left_open = 0;  // counted afresh, as they are now
    platform::EnumerateTopLevelWindows(MeetGatewayWindowProc,
                                       reinterpret_cast<std::intptr_t>(&sweep));
  }

  // A window that stayed after its close request may have gone since (on the commands, or on
  // its own): each is looked at once more, and sent nothing more.
  WindowTally tally{0, 0, 0, sweep.more_than_kept, 0, sweep.more_left_open};
  if (sweep.more_left_open > 0) ReportMoreWindowsLeftOpen(status, sweep.more_left_open);
  for (std::size_t i = 0; i < sweep.window_count; ++i) {
    GatewayWindow& record = sweep.windows[i];
    if (!record.closed && !record.console) {
      record.closed = !platform::WindowExists(record.window);
      // Gone after its Cancel and No commands, not on a close request: had it asked whether to
      // save, it was answered No.
      if (record.closed && record.commands_last) {
        ReportWindowClosedOnCommands(status, record.shown_title);
      }
    }
    if (record.closed) {
      ++tally.closed;
      continue;
    }
    ++tally.left_open;
    if (!record.console && record.last_seen == LeftOpenReason::kNotReached) ++tally.not_reached;
    if (record.console) {
      ++tally.console;
      PassOverConsoleProcess(watch, record.window);
      ReportWindowLeftOpen(status, record.title, record.shown_title, LeftOpenReason::kConsole,
                           nullptr);
      continue;
    }
    // Named with its program, which a hung one must be ended as.
    const unsigned long id = PassOverWindowProcess(watch, record.window);
    static platform::WideChar path[1024];  // one run, one thread
    WatchedProgramPath(watch, id, path, sizeof path / sizeof *path);
    const operator_lines::GatewayProcess<platform::WideChar> program = {
        id, path[0] != u'\0' ? path : nullptr, -1, ProcessOrigin::kWindow, record.shown_title,
        nullptr};
    ReportWindowLeftOpen(status, record.title, record.shown_title, record.last_seen,
                         id != 0 ? &program : nullptr);
  }
  ReportSweepsFinished(status, tally);
}
