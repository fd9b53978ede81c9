#include "status/operator_lines.h"

#include <cstdio>
#include <cstring>

#include "status/outside_text.h"

namespace operator_lines {

namespace {

using lines::Append;
using lines::AppendAscii;
using lines::AppendNumber;
using lines::Start;
using outside::AppendQuoted;
using outside::AppendScrubbed;
using outside::StateName;

// A line is put together here first, with room for anything it can name (four 256-character
// service names, the system's text for an error, a 1024-byte line of an earlier script, a path),
// then fitted to a Line.
template <typename C>
using DraftOf = Text<C, 4 * kTextCapacity>;
using Draft = DraftOf<char>;

template <typename C = char>
DraftOf<C> NewDraft(const char* text) {
  return Start<C, 4 * kTextCapacity>(text);
}

template <typename C>
void Append(DraftOf<C>& draft, const char* text) {
  AppendAscii(draft, text);
}

std::size_t DigitCount(std::size_t number) {
  std::size_t digits = 1;
  while (number >= 10) {
    number /= 10;
    ++digits;
  }
  return digits;
}

constexpr char kCutBefore[] = "[... ";
constexpr char kCutAfter[] = " characters cut ...]";

// The draft as a line, whole when it fits; otherwise the middle of the long part, from
// long_start to long_end, gives way to a note of how much was cut. The rest of the line, its
// ending sentence above all, stays.
template <typename C>
Text<C> Fit(const DraftOf<C>& draft, std::size_t long_start, std::size_t long_end) {
  Text<C> line = Start<C>("");
  constexpr std::size_t kRoom = kTextCapacity - 1;
  if (draft.length <= kRoom) {
    lines::Append(line, draft.text, draft.length);
    return line;
  }
  const std::size_t excess = draft.length - kRoom;
  const std::size_t note_words = sizeof kCutBefore - 1 + sizeof kCutAfter - 1;
  std::size_t cut = excess + note_words + DigitCount(excess + note_words + 1);
  cut = excess + note_words + DigitCount(cut);
  const std::size_t long_length = long_end - long_start;
  if (cut >= long_length) {  // nothing here names that much; kept whole up to the room
    lines::Append(line, draft.text, kRoom);
    return line;
  }
  std::size_t head = (long_length - cut) / 2;
  // A surrogate pair is never split: the cut moves back to before it.
  if (head > 0 && lines::IsHighSurrogate(draft.text[long_start + head - 1])) --head;
  const std::size_t tail = long_length - cut - head;
  lines::Append(line, draft.text, long_start + head);
  lines::AppendAscii(line, kCutBefore);
  lines::AppendNumber(line, static_cast<long>(long_length - head - tail));
  lines::AppendAscii(line, kCutAfter);
  lines::Append(line, draft.text + long_end - tail, tail + draft.length - long_end);
  return line;
}

// The system's text, in the code page, into either kind of line.
void AppendSystemText(Draft& draft, const char* text, std::size_t length) {
  AppendScrubbed(draft, text, length);
}
void AppendSystemText(DraftOf<WideChar>& draft, const char* text, std::size_t length) {
  WideChar wide[512];
  const unsigned long widened = platform::WidenFromCodePage(
      text, static_cast<unsigned long>(length), wide, sizeof wide / sizeof *wide);
  AppendScrubbed(draft, wide, widened);
}

// "error N (the system's text)", or "error N" when the system has no text for it.
template <typename C>
void AppendError(DraftOf<C>& draft, unsigned long error) {
  Append(draft, "error ");
  AppendNumber(draft, static_cast<long>(error));
  char text[512];
  std::size_t length = platform::DescribeSystemError(error, text, sizeof text);
  if (length >= sizeof text) length = 0;
  length = outside::TrimSystemText(text, length);
  if (length == 0) return;
  Append(draft, " (");
  AppendSystemText(draft, text, length);
  Append(draft, ")");
}

const char* WhyLeftOpen(LeftOpenReason reason) {
  switch (reason) {
    case LeftOpenReason::kConsole:
      return " is the console kivstop runs in, and was not asked to close. Give the console "
             "another title: in a terminal such as Windows Terminal, the window is the "
             "terminal's, and would be asked to close.";
    case LeftOpenReason::kAccessDenied:
      return " is still open: kivstop may not send it messages (its program runs with higher "
             "rights). Run kivstop elevated (as administrator).";
    case LeftOpenReason::kNotAnswering:
      return " is still open: it did not answer within 5 seconds (its program may be hung). "
             "Close its program by hand.";
    case LeftOpenReason::kDidNotClose:
      break;
  }
  return " is still open: it did not close when asked. Close its program by hand.";
}

template <typename C>
Text<C> AboutEarlierScript(const C* path, const char* what) {
  DraftOf<C> draft = NewDraft<C>("The earlier restart script ");
  lines::Append(draft, path, lines::LengthOf(path));
  Append(draft, what);
  return Fit(draft, 0, 0);
}

Line AboutService(const char* name, const char* what) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft, what);
  return Fit(draft, 0, 0);
}

// "Service <name>", before, the state as `sc query` names it, after.
Line AboutServiceIn(const char* name, const char* before, unsigned long state, const char* after) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft, before);
  Append(draft, StateName(state));
  Append(draft, after);
  return Fit(draft, 0, 0);
}

}  // namespace

bool StopTaken(unsigned long control_error) {
  return control_error == 0 || control_error == platform::kErrorServiceNotActive;
}

Line OtherRunUnderWay() {
  return Start(
      "Another kivstop run is under way on this machine: this run closed no window, deleted no "
      "restart script and stopped no service. Wait for that run to end before upgrading.");
}

template <typename C>
Text<C> WindowLeftOpen(const C* title, LeftOpenReason reason) {
  Text<C> line = Start<C>("Window ");
  AppendQuoted(line, title, lines::LengthOf(title), kNamedTitleColumns);
  AppendAscii(line, WhyLeftOpen(reason));
  return line;
}
template Text<char> WindowLeftOpen(const char*, LeftOpenReason);
template Text<WideChar> WindowLeftOpen(const WideChar*, LeftOpenReason);

Line MoreWindowsLeftOpen(std::size_t count) {
  Line line = Start("");
  AppendNumber(line, static_cast<long>(count));
  Append(line,
         " more gateway windows, beyond those kivstop names, were still open in the last sweep. "
         "Close their programs by hand.");
  return line;
}

template <typename C>
Text<C> EarlierScriptKept(const C* path) {
  return AboutEarlierScript(path,
                            " could not be deleted: its old lines stay, ahead of any this run "
                            "adds, and would run first. Check the script before running it.");
}

template <typename C>
Text<C> EarlierScriptDeletedUnread(const C* path) {
  return AboutEarlierScript(
      path, " was deleted unread: any line of it that this run did not write again is gone.");
}

template <typename C>
Text<C> EarlierScriptNotReadToEnd(const C* path, std::size_t bytes_read) {
  DraftOf<C> draft = NewDraft<C>("The earlier restart script ");
  lines::Append(draft, path, lines::LengthOf(path));
  Append(draft, " was not read to its end (kivstop reads its first ");
  AppendNumber(draft, static_cast<long>(bytes_read));
  Append(draft, " bytes): any line not wholly within them was deleted unseen.");
  return Fit(draft, 0, 0);
}

Line VersionUnknown() {
  return Start(
      "Could not tell which Windows this is (the version query failed): no gateway service was "
      "checked or stopped. Check them by hand (sc.exe query KivCore, sc.exe query KivMedia) and "
      "stop those that run.");
}

Line ManagerRefused() {
  return Start(
      "Could not open the service control manager with full access: no gateway service was "
      "checked or stopped. Run kivstop elevated (as administrator).");
}

Line ServiceLeftAsFound(const char* name, unsigned long state) {
  return AboutServiceIn(name, " was ", state,
                        ", not running, so it was not stopped: its process is still there, and "
                        "the restart script will not start it. Stop it before the upgrade, and "
                        "start it by hand afterwards.");
}

Line ServiceNotOpened(const char* name, unsigned long error) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft, " could not be opened with full access: ");
  const std::size_t long_start = draft.length;
  if (error == platform::kErrorAccessDenied) {
    Append(draft, "access denied");
  } else {
    AppendError(draft, error);
  }
  const std::size_t long_end = draft.length;
  Append(draft, ". It was neither checked nor stopped, and it is not in the restart script. ");
  if (error == platform::kErrorAccessDenied) {
    Append(draft, "Check its permissions (sc sdshow ");
    Append(draft, name);
    Append(draft, ") and stop it by hand if it runs.");
  } else {
    Append(draft, "Stop it by hand if it runs.");
  }
  return Fit(draft, long_start, long_end);
}

Line ServiceStateUnreadable(const char* name) {
  return AboutService(name,
                      " could not be checked: its state could not be read, so it was not "
                      "stopped, and it is not in the restart script. Stop it by hand if it runs.");
}

template <typename C>
Text<C> RestartLineNotWritten(const char* restart_line, const C* path) {
  DraftOf<C> draft = NewDraft<C>("Could not write \"");
  for (std::size_t i = 0; i < outside::CommandLength(restart_line); ++i) {
    const char one[2] = {restart_line[i], '\0'};
    AppendAscii(draft, one);
  }
  Append(draft, "\"");
  if (path != nullptr) {
    Append(draft, " to ");
    lines::Append(draft, path, lines::LengthOf(path));
  } else {
    Append(draft, ": no restart script path");
  }
  return Fit(draft, 0, 0);
}

#define KIVSTOP_PATH_LINES(C)                                        \
  template Text<C> EarlierScriptKept(const C*);                      \
  template Text<C> EarlierScriptDeletedUnread(const C*);             \
  template Text<C> EarlierScriptNotReadToEnd(const C*, std::size_t); \
  template Text<C> RestartLineNotWritten(const char*, const C*);
KIVSTOP_PATH_LINES(char)
KIVSTOP_PATH_LINES(WideChar)
#undef KIVSTOP_PATH_LINES

Line StopRefused(const char* name, unsigned long error, const DependentServices* dependents) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft, " did not take the stop control: ");
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (error == platform::kErrorDependentServicesRunning) {
    Append(draft, "services that depend on it are running");
    const long listed = dependents != nullptr ? dependents->listed : -1;
    if (listed < 0) {
      Append(draft, " (which ones could not be listed)");
    } else if (listed == 0) {
      Append(draft, " (none is listed now)");
    } else {
      Append(draft, " (");
      const std::size_t shown = static_cast<std::size_t>(listed) < kDependentsNamed
                                    ? static_cast<std::size_t>(listed)
                                    : kDependentsNamed;
      long_start = draft.length;
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) Append(draft, ", ");
        AppendScrubbed(draft, dependents->names[i], std::strlen(dependents->names[i]));
      }
      long_end = draft.length;
      if (static_cast<std::size_t>(listed) > shown) {
        Append(draft, " and ");
        AppendNumber(draft, listed - static_cast<long>(shown));
        Append(draft, " more");
      }
      Append(draft, ")");
    }
    Append(draft, ". Stop them first, then ");
    Append(draft, name);
    Append(draft, ".");
  } else if (error == platform::kErrorServiceCannotAcceptControl) {
    Append(draft, "it cannot accept the control now.");
  } else {
    AppendError(draft, error);
    long_end = draft.length;
    Append(draft, ".");
  }
  return Fit(draft, long_start, long_end);
}

Line StopTimedOut(const char* name, int seconds, unsigned long state_left) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft, " did not stop within ");
  AppendNumber(draft, seconds);
  Append(draft, " seconds; it was left ");
  Append(draft, StateName(state_left));
  return Fit(draft, 0, 0);
}

Line StopStateLost(const char* name) {
  return AboutService(name, " was not seen to stop: its state could no longer be read");
}

Line StopCouldNotOpen(const char* name) {
  return AboutService(name, " was not stopped: it could not be opened to stop it");
}

Line StartedAgain(const char* name, unsigned long state) {
  return AboutServiceIn(name, " stopped, then was started again: it is ", state,
                        " now. Something starts it (a recovery action, a watchdog, another "
                        "tool); stop that, and the service, before the upgrade.");
}

Line DesktopUnseen() {
  return Start(
      "This run cannot see any user's desktop (its window station is not interactive: it runs as "
      "a service, as a task set to run whether or not a user is logged on, or in a remote "
      "shell), so no gateway window could be seen or closed. Close the gateway's programs by "
      "hand.");
}

namespace {

// "Process <id> (<path>)", and " in session <n>" where it is not the run's.
// path_start and path_end: where the path lies in the draft, the part that gives way when the line
// is too long.
template <typename C>
DraftOf<C> AboutProcess(const GatewayProcess<C>& process, std::size_t* path_start,
                        std::size_t* path_end) {
  DraftOf<C> draft = NewDraft<C>("Process ");
  AppendNumber(draft, static_cast<long>(process.id));
  Append(draft, " (");
  *path_start = draft.length;
  if (process.path != nullptr) {
    AppendScrubbed(draft, process.path, lines::LengthOf(process.path));
  } else {
    Append(draft, "program path unknown");
  }
  *path_end = draft.length;
  Append(draft, ")");
  if (process.session >= 0) {
    Append(draft, " in session ");
    AppendNumber(draft, process.session);
  }
  return draft;
}

}  // namespace

template <typename C>
Text<C> ProcessStillRunning(const GatewayProcess<C>& process) {
  std::size_t path_start = 0;
  std::size_t path_end = 0;
  DraftOf<C> draft = AboutProcess(process, &path_start, &path_end);
  switch (process.origin) {
    case ProcessOrigin::kWindow:
      Append(draft, " is still running: it showed window ");
      AppendQuoted(draft, process.title, lines::LengthOf(process.title), kNamedTitleColumns);
      break;
    case ProcessOrigin::kService:
      Append(draft, " is still running: it ran service ");
      Append(draft, process.service);
      break;
    case ProcessOrigin::kFolder:
      Append(draft, " is running: its program is in the folder of service ");
      Append(draft, process.service);
      Append(draft, "'s program");
      break;
  }
  Append(draft, ". End it once you are sure it is the gateway's: taskkill /PID ");
  AppendNumber(draft, static_cast<long>(process.id));
  return Fit(draft, path_start, path_end);
}

template <typename C>
Text<C> ProcessNotWatched(const GatewayProcess<C>& process, unsigned long error) {
  DraftOf<C> draft = NewDraft<C>("Process ");
  AppendNumber(draft, static_cast<long>(process.id));
  if (process.origin == ProcessOrigin::kWindow) {
    Append(draft, " of window ");
    AppendQuoted(draft, process.title, lines::LengthOf(process.title), kNamedTitleColumns);
  } else {
    Append(draft, " of service ");
    Append(draft, process.service);
  }
  Append(draft, " could not be watched: ");
  const std::size_t long_start = draft.length;
  if (error == 0) {
    Append(draft, "waiting for it failed");
  } else {
    AppendError(draft, error);
  }
  const std::size_t long_end = draft.length;
  Append(draft, ". Check that it has ended before the upgrade (tasklist /FI \"PID eq ");
  AppendNumber(draft, static_cast<long>(process.id));
  Append(draft, "\").");
  return Fit(draft, long_start, long_end);
}

template Text<char> ProcessStillRunning(const GatewayProcess<char>&);
template Text<WideChar> ProcessStillRunning(const GatewayProcess<WideChar>&);
template Text<char> ProcessNotWatched(const GatewayProcess<char>&, unsigned long);
template Text<WideChar> ProcessNotWatched(const GatewayProcess<WideChar>&, unsigned long);

Line EarlierLineGone(const char* text, std::size_t length) {
  Draft draft = NewDraft<char>("The earlier restart script's line ");
  const std::size_t long_start = draft.length + 1;  // inside the quotes
  AppendQuoted(draft, text, length, outside::kUnlimited);
  const std::size_t long_end = draft.length - 1;
  Append(draft,
         " is gone: the script was deleted and this run did not write that line again. Run it by "
         "hand if it is still needed.");
  return Fit(draft, long_start, long_end);
}

// Security.

namespace {

constexpr char kWhereToKeepIt[] = "(OPERATING.md, \"Where to keep it\")";

template <typename C>
void AppendName(DraftOf<C>& draft, const C* name) {
  AppendScrubbed(draft, name, lines::LengthOf(name));
}

}  // namespace

template <typename C>
Text<C> RunLockNotARuns(const char* lock, const C* account) {
  DraftOf<C> draft = NewDraft<C>("The run lock ");
  Append(draft, lock);
  if (account == nullptr) {
    Append(draft,
           " refuses this run even a look at who made it, which no lock of a kivstop run of this "
           "version does: this run goes on as if it were alone. Find the program that holds it "
           "open (an older kivstop, run by another account, may) and end it.");
    return Fit(draft, 0, 0);
  }
  Append(draft, " was made by ");
  const std::size_t long_start = draft.length;
  AppendName(draft, account);
  const std::size_t long_end = draft.length;
  Append(draft,
         ", not by a kivstop run of an administrator: it keeps no run out, and this run goes on "
         "as if it were alone. Find the program of that account that holds it open and end it.");
  return Fit(draft, long_start, long_end);
}

template <typename C>
Text<C> FolderOpenToOthers(const C* path, bool leads_elsewhere, const C* const* accounts,
                           std::size_t count, unsigned long read_error) {
  DraftOf<C> draft = NewDraft<C>("The folder ");
  lines::Append(draft, path, lines::LengthOf(path));
  const char* joint = "";
  if (leads_elsewhere) {
    Append(draft, " is a junction or a link that leads elsewhere");
    joint = ", and";
  }
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (count > 0) {
    Append(draft, joint);
    Append(draft, " lets ");
    long_start = draft.length;
    const std::size_t named = count < kAccountsNamed ? count : kAccountsNamed;
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) Append(draft, ", ");
      AppendName(draft, accounts[i]);
    }
    long_end = draft.length;
    if (count > named) {
      Append(draft, " and ");
      AppendNumber(draft, static_cast<long>(count - named));
      Append(draft, " more");
    }
    Append(draft, " create or change files in it");
    joint = ", and";
  }
  if (read_error != 0) {
    Append(draft, joint);
    Append(draft, " could not be checked: its rights could not be read (");
    if (count == 0) long_start = draft.length;
    AppendError(draft, read_error);
    if (count == 0) long_end = draft.length;
    Append(draft, ")");
  }
  if (leads_elsewhere || count > 0) {
    Append(draft,
           ": whoever can write there chooses what the restart script runs, elevated. Keep "
           "kivstop in a folder only administrators can write to ");
  } else {
    Append(draft, ". Check it by hand ");
  }
  Append(draft, kWhereToKeepIt);
  Append(draft, ".");
  return Fit(draft, long_start, long_end);
}

template <typename C>
Text<C> FolderAboveOpenToOthers(const C* path, const C* const* accounts, std::size_t count,
                                unsigned long read_error) {
  DraftOf<C> draft = NewDraft<C>("The folder ");
  lines::Append(draft, path, lines::LengthOf(path));
  Append(draft, " above kivstop's");
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (count > 0) {
    Append(draft, " lets ");
    long_start = draft.length;
    const std::size_t named = count < kAccountsNamed ? count : kAccountsNamed;
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) Append(draft, ", ");
      AppendName(draft, accounts[i]);
    }
    long_end = draft.length;
    if (count > named) {
      Append(draft, " and ");
      AppendNumber(draft, static_cast<long>(count - named));
      Append(draft, " more");
    }
    Append(draft,
           " rename or replace the folders in it: whoever can put another folder in kivstop's "
           "place chooses what the restart script runs, elevated. Keep kivstop in a folder only "
           "administrators can write to, directly under a drive's root ");
  } else {
    Append(draft, " could not be checked: its rights could not be read (");
    long_start = draft.length;
    AppendError(draft, read_error);
    long_end = draft.length;
    Append(draft, "). Check it by hand ");
  }
  Append(draft, kWhereToKeepIt);
  Append(draft, ".");
  return Fit(draft, long_start, long_end);
}

template <typename C>
Text<C> EarlierScriptNotKivstops(const C* path, const C* account, unsigned long read_error) {
  DraftOf<C> draft = NewDraft<C>("The earlier restart script ");
  lines::Append(draft, path, lines::LengthOf(path));
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (account != nullptr) {
    Append(draft, " is owned by ");
    long_start = draft.length;
    AppendName(draft, account);
    long_end = draft.length;
    Append(draft, ", so no kivstop run made it.");
  } else {
    Append(draft, " could not be checked: ");
    if (read_error != 0) {
      Append(draft, "its owner could not be read (");
      long_start = draft.length;
      AppendError(draft, read_error);
      long_end = draft.length;
      Append(draft, ")");
    } else {
      Append(draft, "it names no owner");
    }
    Append(draft, ", so no kivstop run is known to have made it.");
  }
  Append(draft, " Do not run its lines; find out who put it there, and check the folder ");
  Append(draft, kWhereToKeepIt);
  Append(draft, ".");
  return Fit(draft, long_start, long_end);
}

#define KIVSTOP_SECURITY_LINES(C)                                                   \
  template Text<C> RunLockNotARuns(const char*, const C*);                          \
  template Text<C> FolderOpenToOthers(const C*, bool, const C* const*, std::size_t, \
                                      unsigned long);                               \
  template Text<C> FolderAboveOpenToOthers(const C*, const C* const*, std::size_t,       \
                                           unsigned long);                                \
  template Text<C> EarlierScriptNotKivstops(const C*, const C*, unsigned long);
KIVSTOP_SECURITY_LINES(char)
KIVSTOP_SECURITY_LINES(WideChar)
#undef KIVSTOP_SECURITY_LINES

Line EarlierLineNotKivstops(const char* text, std::size_t length) {
  Draft draft =
      NewDraft<char>("The earlier restart script, which no kivstop run made, held the line ");
  const std::size_t long_start = draft.length + 1;  // inside the quotes
  AppendQuoted(draft, text, length, outside::kUnlimited);
  const std::size_t long_end = draft.length - 1;
  Append(draft,
         ", which this run did not write again. It is not kivstop's: do not run it before you know "
         "what it does.");
  return Fit(draft, long_start, long_end);
}

}  // namespace operator_lines
