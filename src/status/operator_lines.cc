#include "status/operator_lines.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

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

// Quotes in a row that end just before position, from at least from on.
template <typename C>
std::size_t QuotesBefore(const DraftOf<C>& draft, std::size_t from, std::size_t position) {
  std::size_t count = 0;
  while (position - count > from && draft.text[position - count - 1] == static_cast<C>('"')) {
    ++count;
  }
  return count;
}

// The draft as a line, whole when it fits; otherwise the middle of the long part, from
// long_start to long_end, gives way to a note of how much was cut. The rest of the line, its
// ending sentence above all, stays. Neither end of the cut splits a surrogate pair, nor, in a
// quoted part (quoted), a doubled quote, whose half alone would read as the quote's end.
template <typename C>
Text<C> Fit(const DraftOf<C>& draft, std::size_t long_start, std::size_t long_end,
            bool quoted = false) {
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
  // All of the long part may give way, the note standing in its place; beyond that, the line is
  // kept whole up to the room, never ending on half a surrogate pair.
  if (cut > long_length) {
    std::size_t kept = kRoom;
    if (lines::IsHighSurrogate(draft.text[kept - 1])) --kept;
    lines::Append(line, draft.text, kept);
    return line;
  }
  // Each step back below cuts one more character, and the note's number may gain a digit: the
  // line is never longer for it.
  std::size_t head = (long_length - cut) / 2;
  if (head > 0 && lines::IsHighSurrogate(draft.text[long_start + head - 1])) --head;
  if (quoted && QuotesBefore(draft, long_start, long_start + head) % 2 == 1) --head;
  std::size_t tail = long_length - cut - head;
  const std::size_t tail_start = long_end - tail;
  if (tail > 0 && lines::IsLowSurrogate(draft.text[tail_start])) --tail;
  if (quoted && tail > 0 && QuotesBefore(draft, long_start, long_end - tail) % 2 == 1) --tail;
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

// A path, or a program's name, that came from outside, within double quotes (a quote in it
// doubled, as in a title), so that no name of a file can read as kivstop's own words. start and
// end, where given, are where the text lies within the quotes: the part a cut may take.
template <typename C>
void AppendPath(DraftOf<C>& draft, const C* path, std::size_t* start = nullptr,
                std::size_t* end = nullptr) {
  const std::size_t before = draft.length;
  AppendQuoted(draft, path, lines::LengthOf(path), outside::kUnlimited);
  if (start != nullptr) *start = before + 1;
  if (end != nullptr) *end = draft.length - 1;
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
    case LeftOpenReason::kNotReached:
      return " is still open: kivstop had no time left to ask it to close (it gives the windows "
             "two minutes in all). Close its program by hand.";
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
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, path, &long_start, &long_end);
  Append(draft, what);
  return Fit(draft, long_start, long_end, true);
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

Line OtherRunUnderWay(const OtherRuns& runs) {
  Line line = Start("Another kivstop run is under way on this machine (");
  if (runs.found == 0) Append(line, "its process could not be found");
  if (runs.found > 1) Append(line, "one of processes ");
  if (runs.found == 1) Append(line, "process ");
  const std::size_t named = runs.found < kOtherRunsNamed ? runs.found : kOtherRunsNamed;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) Append(line, i + 1 == runs.found ? " and " : ", ");
    AppendNumber(line, static_cast<long>(runs.ids[i]));
    if (runs.sessions[i] >= 0) {
      Append(line, " in session ");
      AppendNumber(line, runs.sessions[i]);
    }
  }
  if (runs.found > named) {
    Append(line, " and ");
    AppendNumber(line, static_cast<long>(runs.found - named));
    Append(line, " more");
  }
  Append(line,
         "): this run closed no window, deleted no restart script and stopped no service. Wait "
         "for that run to end before upgrading.");
  return line;
}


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
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, path, &long_start, &long_end);
  Append(draft, " was not read to its end (kivstop reads its first ");
  AppendNumber(draft, static_cast<long>(bytes_read));
  Append(draft, " bytes): any line not wholly within them was deleted unseen.");
  return Fit(draft, long_start, long_end, true);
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
    Append(draft, "Check its permissions (sc.exe sdshow ");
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
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  if (path != nullptr) {
    Append(draft, " to ");
    AppendPath(draft, path, &long_start, &long_end);
  } else {
    Append(draft, ": no restart script path");
  }
  return Fit(draft, long_start, long_end, true);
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

namespace {

// What the operator does with a service the run could not stop: its process as the probe found
// it, and the guide's section, which says how to end it without Windows starting it again.
template <typename C>
Text<C> WithServiceProcess(DraftOf<C>& draft, const char* name,
                           const ServiceProcess<C>& process) {
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (process.id == 0) {
    Append(draft, " Its process is not known (sc.exe queryex ");
    Append(draft, name);
    Append(draft, " gives it)");
  } else {
    Append(draft, " It runs in process ");
    AppendNumber(draft, static_cast<long>(process.id));
    Append(draft, " (");
    long_start = draft.length;
    long_end = draft.length;
    if (process.path != nullptr) {
      AppendPath(draft, process.path, &long_start, &long_end);
    } else {
      Append(draft, "program path unknown");
    }
    Append(draft, ")");
  }
  Append(draft,
         ": stop it before the upgrade as OPERATING.md, \"A service that will not stop\", says "
         "(disable it first, or Windows may start it again once its process is ended).");
  return Fit(draft, long_start, long_end, true);
}

}  // namespace

template <typename C>
Text<C> StopTimedOut(const char* name, int seconds, unsigned long state_left,
                     const ServiceProcess<C>& process) {
  DraftOf<C> draft = NewDraft<C>("Service ");
  Append(draft, name);
  Append(draft, " did not stop within ");
  AppendNumber(draft, seconds);
  Append(draft, " seconds; it was left ");
  Append(draft, StateName(state_left));
  Append(draft, ".");
  return WithServiceProcess(draft, name, process);
}

template <typename C>
Text<C> StopStateLost(const char* name, const ServiceProcess<C>& process) {
  DraftOf<C> draft = NewDraft<C>("Service ");
  Append(draft, name);
  Append(draft, " was not seen to stop: its state could no longer be read.");
  return WithServiceProcess(draft, name, process);
}

template <typename C>
Text<C> StopCouldNotOpen(const char* name, const ServiceProcess<C>& process) {
  DraftOf<C> draft = NewDraft<C>("Service ");
  Append(draft, name);
  Append(draft, " was not stopped: it could not be opened to stop it.");
  return WithServiceProcess(draft, name, process);
}

#define KIVSTOP_NOT_STOPPED_LINES(C)                                                  \
  template Text<C> StopTimedOut(const char*, int, unsigned long, const ServiceProcess<C>&); \
  template Text<C> StopStateLost(const char*, const ServiceProcess<C>&);              \
  template Text<C> StopCouldNotOpen(const char*, const ServiceProcess<C>&);
KIVSTOP_NOT_STOPPED_LINES(char)
KIVSTOP_NOT_STOPPED_LINES(WideChar)
#undef KIVSTOP_NOT_STOPPED_LINES

Line StartedAgain(const char* name, unsigned long state) {
  return AboutServiceIn(name, " stopped, then was started again: it is ", state,
                        " now. Something starts it (a recovery action, a watchdog, another "
                        "tool); stop that, and the service, before the upgrade.");
}

Line NothingOfTheGateway(const char* first, const char* second) {
  Line line = Start("Neither gateway service is installed (");
  Append(line, first);
  Append(line, ", ");
  Append(line, second);
  Append(line,
         ") and no gateway window was found: this run stopped nothing. Check that this is the "
         "gateway's server, and the names of its services (sc.exe query state= all lists them).");
  return line;
}

Line DesktopUnseen() {
  return Start(
      "This run cannot see any user's desktop (it runs in session 0, or in a window station that "
      "is not interactive: as a service, as a task set to run whether or not a user is logged "
      "on, or in a remote shell), so no gateway window could be seen or closed. Close the "
      "gateway's programs by hand.");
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
  *path_end = draft.length;
  if (process.path != nullptr) {
    AppendPath(draft, process.path, path_start, path_end);
  } else {
    Append(draft, "program path unknown");
  }
  Append(draft, ")");
  if (process.session >= 0) {
    Append(draft, " in session ");
    AppendNumber(draft, process.session);
  }
  return draft;
}

// Whether a character of a program's name can stand in a command as it is, within quotes, typed
// in cmd, Windows PowerShell or PowerShell 7, and in any output code page: plain ASCII, but for
// what cmd (%) or PowerShell ($, `) would read within quotes, and what no file name holds (the
// 8-bit form's '?' for a character its code page lacks, '*', the quote).
template <typename C>
bool TypedAsItIs(C c) {
  const auto unit = static_cast<unsigned long>(static_cast<typename std::make_unsigned<C>::type>(c));
  return unit >= 0x20 && unit < 0x7F && std::strchr("%$`?*\"", static_cast<int>(unit)) == nullptr;
}

// The command that ends the process, as the operator types it. /F: without it taskkill only asks
// a process to close, which a process without windows (a service's, once it stopped) cannot be
// ("can only be terminated forcefully"). The two filters must both match: once the process has
// ended and its id belongs to another program, the command ends nothing. A name cut short (a
// character that cannot be typed as it is) ends with taskkill's wildcard. Without a name there
// is nothing to tie the id to: the operator is shown how to see the program first.
template <typename C>
void AppendEndCommand(DraftOf<C>& draft, const GatewayProcess<C>& process) {
  const C* name = nullptr;
  std::size_t typed = 0;
  std::size_t length = 0;
  if (process.path != nullptr) {
    name = process.path;
    for (const C* at = process.path; *at != C{}; ++at) {
      if (*at == static_cast<C>('\\')) name = at + 1;
    }
    length = lines::LengthOf(name);
    while (typed < length && TypedAsItIs(name[typed])) ++typed;
  }
  if (typed == 0) {
    Append(draft, ". End it once you are sure it is the gateway's (tasklist /FI \"PID eq ");
    AppendNumber(draft, static_cast<long>(process.id));
    Append(draft, "\" names its program): taskkill /F /PID ");
    AppendNumber(draft, static_cast<long>(process.id));
    return;
  }
  Append(draft, ". End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq ");
  AppendNumber(draft, static_cast<long>(process.id));
  Append(draft, "\" /FI \"IMAGENAME eq ");
  lines::Append(draft, name, typed);
  if (typed < length) Append(draft, "*");
  Append(draft, "\"");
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
  AppendEndCommand(draft, process);
  return Fit(draft, path_start, path_end, true);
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

// The window's program, where it is known, is named with the command that ends it, as a process
// still running is: a hung program cannot be closed by hand.
template <typename C>
Text<C> WindowLeftOpen(const C* title, LeftOpenReason reason, const GatewayProcess<C>* program) {
  DraftOf<C> draft = NewDraft<C>("Window ");
  AppendQuoted(draft, title, lines::LengthOf(title), kNamedTitleColumns);
  const bool named = program != nullptr && program->id != 0 &&
                     (reason == LeftOpenReason::kDidNotClose ||
                      reason == LeftOpenReason::kNotAnswering ||
                      reason == LeftOpenReason::kNotReached);
  if (!named) {
    Append(draft, WhyLeftOpen(reason));
    return Fit(draft, 0, 0);
  }
  switch (reason) {
    case LeftOpenReason::kNotAnswering:
      Append(draft,
             " is still open: it did not answer within 5 seconds (its program may be hung). Its "
             "program is process ");
      break;
    case LeftOpenReason::kNotReached:
      Append(draft,
             " is still open: kivstop had no time left to ask it to close (it gives the windows "
             "two minutes in all). Close its program by hand: process ");
      break;
    default:
      Append(draft,
             " is still open: it did not close when asked (it may be asking to save its work). "
             "Close its program by hand: process ");
      break;
  }
  AppendNumber(draft, static_cast<long>(program->id));
  Append(draft, " (");
  std::size_t path_start = draft.length;
  std::size_t path_end = draft.length;
  if (program->path != nullptr) {
    AppendPath(draft, program->path, &path_start, &path_end);
  } else {
    Append(draft, "program path unknown");
  }
  Append(draft, ")");
  AppendEndCommand(draft, *program);
  return Fit(draft, path_start, path_end, true);
}

template Text<char> WindowLeftOpen(const char*, LeftOpenReason, const GatewayProcess<char>*);
template Text<WideChar> WindowLeftOpen(const WideChar*, LeftOpenReason,
                                       const GatewayProcess<WideChar>*);

template Text<char> ProcessStillRunning(const GatewayProcess<char>&);
template Text<WideChar> ProcessStillRunning(const GatewayProcess<WideChar>&);
template Text<char> ProcessNotWatched(const GatewayProcess<char>&, unsigned long);
template Text<WideChar> ProcessNotWatched(const GatewayProcess<WideChar>&, unsigned long);

// What still stands in the upgrade's way.

namespace {

constexpr char kWhatStands[] = "(OPERATING.md, \"What still stands in the upgrade's way\")";
// What a restart before the upgrade takes: every automatic gateway service starts again with the
// server, and a second run deletes the first's restart script.
constexpr char kRestartSteps[] =
    "set the gateway services to disabled first (sc.exe config KivCore start= disabled, and "
    "the same for KivMedia), or they start again with the server; after the restart, copy "
    "the restart script aside, run kivstop again, then set the start types back.";

// Whether a name given by another program can stand bare in a command, typed in cmd, Windows
// PowerShell or PowerShell 7: ASCII letters, digits, '_', '-' and '.', and nothing a shell reads
// (a service name such as MSSQL$NAME would lose "$NAME" to PowerShell, and stop another service).
template <typename C>
bool TypedBare(const C* text) {
  if (text[0] == C{}) return false;
  for (const C* at = text; *at != C{}; ++at) {
    const auto unit =
        static_cast<unsigned long>(static_cast<typename std::make_unsigned<C>::type>(*at));
    const bool plain = (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'Z') ||
                       (unit >= 'a' && unit <= 'z') || unit == '_' || unit == '-' || unit == '.';
    if (!plain) return false;
  }
  return true;
}



}  // namespace

template <typename C>
Text<C> ProgramNotLookedAt(const C* path, const C* title, const char* service,
                           NotLookedAtReason reason) {
  DraftOf<C> draft = NewDraft<C>("The program ");
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, path, &long_start, &long_end);
  if (title != nullptr) {
    Append(draft, " of window ");
    AppendQuoted(draft, title, lines::LengthOf(title), kNamedTitleColumns);
  } else {
    Append(draft, " of service ");
    Append(draft, service);
  }
  if (reason == NotLookedAtReason::kNotLocalFixedDisk) {
    Append(draft,
           " is not on a local fixed disk (it is on a network share, a device path, or a "
           "removable or network drive): kivstop opens nothing there, and the files of its "
           "folder were not looked at for use by other programs.");
  } else {
    Append(draft,
           " is in a folder outside those of the gateway's services that kivstop cannot tell only "
           "administrators may change: any program may give its window a gateway title, so the "
           "files of that folder were not looked at for use by other programs.");
  }
  Append(draft, title != nullptr ? " If it is the gateway's, check them by hand before the upgrade "
                                 : " Check them by hand before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ".");
  return Fit(draft, long_start, long_end, true);
}

template <typename C>
Text<C> ProbeBoundReached(const C* folder) {
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  DraftOf<C> draft = NewDraft<C>("The folder ");
  AppendPath(draft, folder, &long_start, &long_end);
  Append(draft, " lies more than ");
  AppendNumber(draft, kProbeDepth);
  Append(draft, " levels below a gateway folder: its files were not looked at for use by other "
                "programs.");
  Append(draft, " Check them by hand before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ".");
  return Fit(draft, long_start, long_end, true);
}

template <typename C>
Text<C> WalkStopped(WalkStop why, const C* folder) {
  DraftOf<C> draft = NewDraft<C>("");
  switch (why) {
    case WalkStop::kFiles:
      Append(draft, "The gateway's folders hold more than ");
      AppendNumber(draft, static_cast<long>(kProbeFiles));
      Append(draft, " program files");
      break;
    case WalkStop::kFolders:
      Append(draft, "The gateway's folders hold more than ");
      AppendNumber(draft, static_cast<long>(kProbeFolders));
      Append(draft, " folders");
      break;
    case WalkStop::kEntries:
      Append(draft, "The gateway's folders hold more than ");
      AppendNumber(draft, static_cast<long>(kProbeEntries));
      Append(draft, " entries");
      break;
    case WalkStop::kTime:
      Append(draft, "The look at the gateway's files took more than ");
      AppendNumber(draft, static_cast<long>(kProbeSeconds));
      Append(draft, " seconds");
      break;
  }
  Append(draft, ": the walk stopped in the folder ");
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, folder, &long_start, &long_end);
  if (why == WalkStop::kFiles) {
    Append(draft, ", and only the first ");
    AppendNumber(draft, static_cast<long>(kProbeFiles));
    Append(draft, " were looked at for use by other programs.");
  } else {
    Append(draft, ", and the files beyond were not looked at for use by other programs.");
  }
  Append(draft, " Check them by hand before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ".");
  return Fit(draft, long_start, long_end, true);
}

template <typename C>
Text<C> FileInUse(const C* path, bool holders_named) {
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  DraftOf<C> draft = NewDraft<C>("The gateway file ");
  AppendPath(draft, path, &long_start, &long_end);
  if (holders_named) {
    Append(draft,
           " is in use by another program, named below: the installer would stop that program, "
           "or replace the file only at the next restart (3010), or fail (1603). Close it before "
           "the upgrade.");
  } else {
    // tasklist /m names the programs that have a library loaded, in every shell and on Server
    // Core, which has no Resource Monitor; a name that cannot be typed as it is ends in its
    // wildcard there.
    const C* name = path;
    for (const C* at = path; *at != C{}; ++at) {
      if (*at == static_cast<C>('\\')) name = at + 1;
    }
    std::size_t typed = 0;
    const std::size_t length = lines::LengthOf(name);
    while (typed < length && TypedAsItIs(name[typed]) && name[typed] != static_cast<C>(' ')) {
      ++typed;
    }
    Append(draft,
           " is in use by a program Windows does not name: the installer would stop that "
           "program, or replace the file only at the next restart (3010), or fail (1603). Find "
           "it with tasklist /m ");
    if (typed == 0) {
      Append(draft, "*");
    } else {
      lines::Append(draft, name, typed);
      if (typed < length) Append(draft, "*");
    }
    Append(draft,
           " (which names the programs that have it loaded), or else in Resource Monitor "
           "(resmon.exe), CPU tab, \"Associated Handles\", searching for the file's name, and "
           "close it before the upgrade.");
  }
  return Fit(draft, long_start, long_end, true);
}

Line MoreFilesInUse(std::size_t count) {
  Draft draft = NewDraft<char>("");
  AppendNumber(draft, static_cast<long>(count));
  Append(draft,
         " more gateway files, beyond those kivstop names, are in use by other programs. Close "
         "them before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ".");
  return Fit(draft, 0, 0);
}

template <typename C>
Text<C> FileIsLink(const C* path) {
  DraftOf<C> draft = NewDraft<C>("The gateway file ");
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, path, &long_start, &long_end);
  Append(draft,
         " is a link (a reparse point), and what it leads to was not looked at: kivstop follows no "
         "link out of the gateway's folders. Check where it leads, and replace it with the file "
         "itself, before the upgrade.");
  return Fit(draft, long_start, long_end, true);
}

Line MoreFilesAreLinks(std::size_t count) {
  Draft draft = NewDraft<char>("");
  AppendNumber(draft, static_cast<long>(count));
  Append(draft,
         " more gateway files, beyond those kivstop names, are links (reparse points), and what "
         "they lead to was not looked at. Check where they lead before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ".");
  return Fit(draft, 0, 0);
}

template <typename C>
Text<C> FileOplocked(const C* path) {
  DraftOf<C> draft = NewDraft<C>("The gateway file ");
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  AppendPath(draft, path, &long_start, &long_end);
  Append(draft,
         " is held by another program under an opportunistic lock, which it was asked to give up: "
         "the installer's open of the file waits for its answer, for ever if it never gives one. "
         "Find it in Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", searching for "
         "the file's name, and close it before the upgrade.");
  return Fit(draft, long_start, long_end);
}

template <typename C>
Text<C> FileHolderNamed(const FileHolder<C>& holder) {
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  DraftOf<C> draft = NewDraft<C>("Process ");
  AppendNumber(draft, static_cast<long>(holder.id));
  Append(draft, " (");
  if (holder.program != nullptr) {
    AppendPath(draft, holder.program, &long_start, &long_end);
  } else {
    Append(draft, "program path unknown");
  }
  Append(draft, ")");
  if (holder.session >= 0) {
    Append(draft, " in session ");
    AppendNumber(draft, holder.session);
  }
  Append(draft, " holds gateway files open");
  switch (holder.kind) {
    case HolderKind::kExplorer:
      Append(draft,
             ": it is Explorer, the desktop shell (a shell extension, or a folder window). Sign "
             "out of that session, or restart Explorer, before the upgrade.");
      break;
    case HolderKind::kEventLog:
      Append(draft,
             ": it hosts the Event Log service, which reads the gateway's event message files "
             "for Event Viewer. Close Event Viewer (and whatever else reads the event log), then "
             "copy the restart script aside and run kivstop again before the upgrade; do not end "
             "that process, which hosts other services.");
      break;
    case HolderKind::kService:
      Append(draft, ": it runs service ");
      AppendScrubbed(draft, holder.service, lines::LengthOf(holder.service));
      Append(draft,
             ". The installer would stop it, or replace the files only at the next restart: stop "
             "that service before the upgrade (");
      if (TypedBare(holder.service)) {
        Append(draft, "sc.exe stop ");
        lines::Append(draft, holder.service, lines::LengthOf(holder.service));
      } else {
        Append(draft, "from the Services console, services.msc: its name cannot be typed as it is");
      }
      Append(draft, ").");
      break;
    case HolderKind::kServices:
      Append(draft, ": it hosts services ");
      for (std::size_t i = 0; i < holder.services_named; ++i) {
        if (i > 0) Append(draft, ", ");
        AppendScrubbed(draft, holder.services[i], lines::LengthOf(holder.services[i]));
      }
      if (holder.services_listed > holder.services_named) {
        Append(draft, " and ");
        AppendNumber(draft, static_cast<long>(holder.services_listed - holder.services_named));
        Append(draft, " more");
      }
      Append(draft,
             ", any of which may hold them. The installer would stop them, or replace the files "
             "only at the next restart: stop those services before the upgrade (from the Services "
             "console, services.msc).");
      break;
    case HolderKind::kProgram:
      Append(draft,
             ". The installer would stop it, or replace the files only at the next restart: close "
             "it before the upgrade.");
      break;
  }
  return Fit(draft, long_start, long_end, true);
}

Line FileHoldersNotListed(std::size_t count) {
  Draft draft = NewDraft<char>("Restart Manager lists ");
  AppendNumber(draft, static_cast<long>(count));
  Append(draft, " programs and services that hold gateway files open, more than kivstop names (");
  AppendNumber(draft, static_cast<long>(platform::kRestartHolderCapacity));
  Append(draft,
         "). Find them in Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", "
         "searching for each file's name, and close them before the upgrade.");
  return Fit(draft, 0, 0);
}

template <typename C>
Text<C> PendingFileOperation(const C* source, const C* target) {
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  DraftOf<C> draft = NewDraft<C>("The next restart will ");
  if (target == nullptr) {
    Append(draft, "delete ");
    AppendPath(draft, source, &long_start, &long_end);
    Append(draft,
           " (a file operation left pending for it): a file the upgrade installs there would be "
           "deleted too.");
  } else {
    Append(draft, "move ");
    std::size_t unused = 0;
    AppendPath(draft, source, &long_start, &unused);
    Append(draft, " to ");
    AppendPath(draft, target, &unused, &long_end);
    Append(draft,
           " (a file operation left pending for it): what the upgrade installs there would be "
           "replaced.");
  }
  Append(draft, " Restart the server before the upgrade: ");
  Append(draft, kRestartSteps);
  return Fit(draft, long_start, long_end, true);
}

Line MorePendingFileOperations(std::size_t count) {
  Draft draft = NewDraft<char>("");
  AppendNumber(draft, static_cast<long>(count));
  Append(draft,
         " more file operations left pending for the next restart, beyond those kivstop names, "
         "touch the gateway's files. Restart the server before the upgrade: ");
  Append(draft, kRestartSteps);
  return Fit(draft, 0, 0);
}

Line PendingFileOperationsUnread(const char* value, unsigned long error) {
  Draft draft = NewDraft<char>("The file operations left pending for the next restart (");
  Append(draft, value);
  Append(draft, ") could not be read: ");
  const std::size_t long_start = draft.length;
  AppendError(draft, error);
  const std::size_t long_end = draft.length;
  Append(draft,
         ". Check them for the gateway's files before the upgrade ");
  Append(draft, kWhatStands);
  Append(draft, ", or restart the server first: ");
  Append(draft, kRestartSteps);
  return Fit(draft, long_start, long_end);
}

Line InstallationUnderWay(unsigned long error) {
  if (error == 0) {
    return Start(
        "Another installation is under way (Windows Installer's Global\\_MSIExecute is held): "
        "the upgrade would stop with 1618. Wait for it to end, or have the upgrade retry on "
        "1618.");
  }
  Draft draft = NewDraft<char>(
      "Windows Installer's Global\\_MSIExecute is there, but could not be looked at (");
  const std::size_t long_start = draft.length;
  if (error == platform::kWaitFailed) {
    Append(draft, "waiting on it failed");
  } else {
    AppendError(draft, error);
  }
  const std::size_t long_end = draft.length;
  Append(draft,
         "): another installation may be under way, and the upgrade would then stop with 1618. "
         "Wait for it to end, or have the upgrade retry on 1618.");
  return Fit(draft, long_start, long_end);
}

template <typename C>
Text<C> InstallerMutexNotInstallers(const C* account) {
  DraftOf<C> draft = NewDraft<C>("Windows Installer's Global\\_MSIExecute ");
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  if (account == nullptr) {
    Append(draft, "is an object of another kind, not a mutex, which Windows Installer never makes");
  } else {
    Append(draft, "was made by ");
    long_start = draft.length;
    AppendScrubbed(draft, account, lines::LengthOf(account));
    long_end = draft.length;
    Append(draft, ", not by Windows Installer (SYSTEM) or an administrator");
  }
  Append(draft,
         ": it is no sign of another installation, but while it is there the upgrade's installer "
         "may stop with 1618 or fail. Find the program that holds it open in Resource Monitor "
         "(resmon.exe), CPU tab, \"Associated Handles\", searching for _MSIExecute, and end it "
         "before the upgrade.");
  return Fit(draft, long_start, long_end);
}

Line ServiceMarkedForDeletion(const char* name, const char* restart_line) {
  Draft draft = NewDraft<char>("Service ");
  Append(draft, name);
  Append(draft,
         " is marked for deletion (it was deleted while a program still holds it open): the "
         "upgrade cannot install it again (1072) until that program lets it go or the server "
         "restarts. Close the services console and any other program that may hold it before "
         "the upgrade, or restart the server: ");
  Append(draft, kRestartSteps);
  if (restart_line != nullptr) {
    Append(draft, " Its line in the restart script, ");
    Append(draft, restart_line, outside::CommandLength(restart_line));
    Append(draft, ", will fail until then.");
  }
  return Fit(draft, 0, 0);
}

#define KIVSTOP_UPGRADE_LINES(C)                                   \
  template Text<C> ProgramNotLookedAt(const C*, const C*, const char*, NotLookedAtReason); \
  template Text<C> ProbeBoundReached(const C*);                    \
  template Text<C> FileInUse(const C*, bool);                      \
  template Text<C> WalkStopped(WalkStop, const C*);                \
  template Text<C> FileIsLink(const C*);                           \
  template Text<C> FileOplocked(const C*);                         \
  template Text<C> FileHolderNamed(const FileHolder<C>&);          \
  template Text<C> PendingFileOperation(const C*, const C*);      \
  template Text<C> InstallerMutexNotInstallers(const C*);
KIVSTOP_UPGRADE_LINES(char)
KIVSTOP_UPGRADE_LINES(WideChar)
#undef KIVSTOP_UPGRADE_LINES

Line EarlierLineGone(const char* text, std::size_t length) {
  Draft draft = NewDraft<char>("The earlier restart script's line ");
  const std::size_t long_start = draft.length + 1;  // inside the quotes
  AppendQuoted(draft, text, length, outside::kUnlimited);
  const std::size_t long_end = draft.length - 1;
  Append(draft,
         " is gone: the script was deleted and this run did not write that line again. Run it by "
         "hand if it is still needed.");
  return Fit(draft, long_start, long_end, true);
}

Line EarlierServiceLineGone(const char* name) {
  Line line = Start("The earlier restart script's line \"net start ");
  Append(line, name);
  Append(line, "\" is gone: the script was deleted, ");
  Append(line, name);
  Append(line, " is stopped now, and nothing will start it again. Run net start ");
  Append(line, name);
  Append(line, " after the upgrade.");
  return line;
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

Line RunLockNotAMutex(const char* lock) {
  Line line = Start("The run lock ");
  Append(line, lock);
  Append(line,
         " is an object of another kind, not a mutex, which no kivstop run makes: while it is "
         "there runs cannot keep out of each other's way, and this run goes on as if it were "
         "alone. Find the program that holds it open and end it.");
  return line;
}

// The first kAccountsNamed of count accounts, then how many more; where their names lie in the
// draft is the part a cut may take.
template <typename C>
void AppendAccounts(DraftOf<C>& draft, const C* const* accounts, std::size_t count,
                    std::size_t* long_start, std::size_t* long_end) {
  *long_start = draft.length;
  const std::size_t named = count < kAccountsNamed ? count : kAccountsNamed;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) Append(draft, ", ");
    AppendName(draft, accounts[i]);
  }
  *long_end = draft.length;
  if (count > named) {
    Append(draft, " and ");
    AppendNumber(draft, static_cast<long>(count - named));
    Append(draft, " more");
  }
}

template <typename C>
Text<C> FolderOpenToOthers(const C* path, bool leads_elsewhere, const C* const* accounts,
                           std::size_t count, unsigned long read_error, FolderDrive drive,
                           const C* leads_to) {
  DraftOf<C> draft = NewDraft<C>("The folder ");
  AppendPath(draft, path);
  const char* joint = "";
  if (drive != FolderDrive::kVolume) {
    Append(draft, drive == FolderDrive::kSubstitute ? " is on a drive letter made with subst (it is "
                                                    : " is on a mapped network drive (it is ");
    const C none[] = {0};
    const C* where = leads_to != nullptr ? leads_to : none;
    AppendQuoted(draft, where, lines::LengthOf(where), outside::kUnlimited);
    Append(draft, drive == FolderDrive::kMapped ? ", on another machine)" : ")");
    joint = ", and";
  }
  if (leads_elsewhere) {
    Append(draft, joint);
    Append(draft, " is a junction or a link that leads elsewhere");
    joint = ", and";
  }
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (count > 0) {
    Append(draft, joint);
    Append(draft, " lets ");
    AppendAccounts(draft, accounts, count, &long_start, &long_end);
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
  if (leads_elsewhere || count > 0 || drive != FolderDrive::kVolume) {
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
  AppendPath(draft, path);
  Append(draft, " above kivstop's");
  std::size_t long_start = draft.length;
  std::size_t long_end = draft.length;
  if (count > 0) {
    Append(draft, " lets ");
    AppendAccounts(draft, accounts, count, &long_start, &long_end);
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
Text<C> ProgramOpenToOthers(const C* path, const C* const* accounts, std::size_t count,
                            unsigned long read_error) {
  DraftOf<C> draft = NewDraft<C>("The program ");
  std::size_t long_start = draft.length + 1;  // inside the quotes
  AppendQuoted(draft, path, lines::LengthOf(path), outside::kUnlimited);
  std::size_t long_end = draft.length - 1;
  bool quoted = true;
  if (count > 0) {
    Append(draft, " lets ");
    AppendAccounts(draft, accounts, count, &long_start, &long_end);
    quoted = false;
    Append(draft,
           " change or replace it: whoever can write it chooses what the next elevated run does. "
           "Copy kivstop.exe into a folder only administrators can write to, never move it there: "
           "a file moved keeps its rights ");
  } else {
    Append(draft, " could not be checked: its rights could not be read (");
    long_start = draft.length;
    AppendError(draft, read_error);
    long_end = draft.length;
    quoted = false;
    Append(draft, "). Check it by hand ");
  }
  Append(draft, kWhereToKeepIt);
  Append(draft, ".");
  return Fit(draft, long_start, long_end, quoted);
}

template <typename C>
Text<C> EarlierScriptNotKivstops(const C* path, const C* account, unsigned long read_error) {
  DraftOf<C> draft = NewDraft<C>("The earlier restart script ");
  AppendPath(draft, path);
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
                                      unsigned long, FolderDrive, const C*);        \
  template Text<C> FolderAboveOpenToOthers(const C*, const C* const*, std::size_t,       \
                                           unsigned long);                                \
  template Text<C> EarlierScriptNotKivstops(const C*, const C*, unsigned long);     \
  template Text<C> ProgramOpenToOthers(const C*, const C* const*, std::size_t, unsigned long);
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
  return Fit(draft, long_start, long_end, true);
}

}  // namespace operator_lines
