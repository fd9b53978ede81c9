// Whole runs of RunShutdownSequence over randomly generated worlds: windows with titles near the
// gateway's prefixes, 8-bit and wide, with every behaviour, busy for a while or closing late, and
// now and then more of them than kivstop keeps records of; services in every state and with
// faults, with running dependents of long names; odd executable paths, among them folders the
// code page cannot spell; failing files, a fault of one call among them; earlier scripts of any
// content and ending, some made by no run (owned by another account, by none, or an owner that
// cannot be read); run mutexes held, refused or failing; the rights of the executable's folder and
// of every folder above it (accounts that may change them, owners, junctions, rights that cannot
// be read); the processes behind the windows and the services, lingering or sharing, programs in
// and near the gateway's folders, and the failures of the calls that watch them; what stands in
// the upgrade's way, now and then a gateway folder past the bounds of the file walk. Each world is
// checked against invariants that follow from how it was built, not from the code under test.
//
// KIVSTOP_WORLDS=<count> sets how many worlds run (100000 by default); KIVSTOP_WORLD=<n> runs
// world n alone. A failure prints the world's number and a description of it. Each run prints
// how often the worlds reached what they are built to reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/console_rows.h"
#include "sim/sim_platform.h"
#include "status/event_log.h"

namespace {

using sim::WindowBehaviour;

const char* const kPrefixes[] = {"Kiv Messaging Suite", "Kiv Picoport", "Kiv Minidot"};
const char* const kServiceNames[] = {"KivCore", "KivMedia"};
const std::string kNotice = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kNoticeText = "Stopping Kiv Messaging Suite services...";
const std::string kGlobalMutex = "Global\\KivstopGatewayShutdown";
const std::string kLocalMutex = "Local\\KivstopGatewayShutdown";
constexpr std::size_t kEarlierScriptReadBytes = 1024;
constexpr std::size_t kLineRoom = 1023;  // a line's buffer, less its zero
constexpr long long kSendBoundMs = 5000;
constexpr long long kSettleMs = 1000;
constexpr int kSweeps = 4;
constexpr std::size_t kWindowRecords = 64;   // gateway windows kivstop names by title
constexpr std::size_t kTitleRead = 499;      // characters of a title read
constexpr std::size_t kTitleColumns = 80;    // a title in a line, quotes aside
constexpr std::size_t kDependentsShown = 4;  // names in a refusal line
constexpr std::size_t kFolderAccountsShown = 4;  // accounts a folder's line names
constexpr std::size_t kDependentsBufferBytes = 16384;
constexpr long long kForever = 1LL << 40;  // later than any run ends
constexpr long long kRunDeadlineMs = 24LL * 3600 * 1000;
// One world in this many per hundred has more gateway windows than kivstop keeps records of.
constexpr int kCrowdPercent = 1;

// What the worlds are built to reach, counted as they are checked, and printed at the end.
enum Reach : int {
  kCrowd,
  kCrowdSomeStayed,
  kCrowdGoneInLastSecond,
  kCrowdClosingAfterLastSecond,
  kKeptNotReached,
  kBusyThroughLastCloseRequest,
  kKeptGoneAfterLastVisit,
  kDependentsMoreThanNamed,
  kDependentsCut,
  kDependentsUnlisted,
  kWideTitleBeyondCodePage,
  kWideTitleSurrogatePair,
  kWideTitleC1Control,
  kWideTitleCut,
  kKeptWithoutLineEnd,
  kKeptEndingInLoneCr,
  kKeptReadWithFault,
  kKeptReadShort,
  kLineWrittenShort,
  kLineAfterShortLine,
  kLineLostToOneCall,
  kDeletedReadShort,
  kWaitFailed,
  kWaitFailedOtherRunHolding,
  kPercentRecorded,
  kPathBeyondCodePage,
  kVersionUnknown,
  kProcessWindowNamed,
  kProcessWindowEndedInWait,
  kProcessSharedByWindows,
  kProcessServiceNamed,
  kProcessServiceEndedInWait,
  kProcessSharedServiceRunning,
  kProcessFolderNamed,
  kProcessPassedOverRunning,
  kVerdictNotClearByProcesses,
  kVerdictClear,
  kEarlierLineOfAStoppedService,
  kWindowClosedOnCommands,
  kProcessFolderOtherSession,
  kProcessFolderUnopenable,
  kProcessNotChecked,
  kProcessExemptInFolder,
  kProcessShellGatewayWindow,
  kProcessNotOpened,
  kProcessWaitFailed,
  kProcessBoundReached,
  kProcessNoticeAlone,
  kProcessDesktopUnseen,
  kProcessBeforeVista,
  kProcessWaitAcrossWrap,
  kProcessListFails,
  kProcessWindowsFolderUnreadable,
  kProcessProgramUnderWindows,
  kProcessServiceBesideCrowd,
  kProcessAncestorAboveShellInFolder,
  kProcessAncestorIdTaken,
  kProcessProbedIdTaken,
  kUpgradeFileNamedWithHolders,
  kUpgradeFileNamedByNoOne,
  kUpgradeMoreFiles,
  kUpgradeHolderProgram,
  kUpgradeHolderService,
  kUpgradeHolderExplorer,
  kUpgradeHolderEventLog,
  kUpgradeHolderOtherSession,
  kUpgradeFileLeftOut,
  kUpgradeAllHoldersNamedAlready,
  kUpgradeSharedOpenNotInUse,
  kUpgradeRefused,
  kUpgradeDepthBound,
  kUpgradeWindowFolder,
  kUpgradeServiceOffDisk,
  kUpgradeWindowOffDisk,
  kUpgradeWindowFolderOpen,
  kUpgradeWindowFolderPassed,
  kUpgradePendingDelete,
  kUpgradePendingMove,
  kUpgradePendingMalformed,
  kUpgradeMorePending,
  kUpgradePendingUnread,
  kUpgradeInstallerHeld,
  kUpgradeInstallerUnlooked,
  kUpgradeInstallerNotInstallers,
  kUpgradePendingOtherForm,
  kUpgradeServiceMarked,
  kUpgradeFilesBound,
  kUpgradeBothBounds,
  kUpgradeFilesAtBound,
  kUpgradeLinkNamed,
  kUpgradeMoreLinks,
  kUpgradeOplockNamed,
  kUpgradeOplockInUse,
  kFolderOwnNamed,
  kFolderOwnUnchecked,
  kFolderOwnDownloads,
  kFolderLeadsElsewhere,
  kFolderLeadsElsewhereAbove,
  kProgramOpenToOthers,
  kFolderAboveDeleteChild,
  kFolderAboveWriteDac,
  kFolderAboveWriteOwner,
  kFolderAboveDelete,
  kFolderAboveOwner,
  kFolderAboveUnreadable,
  kFolderAboveFarther,
  kFolderAboveNearerOfTwo,
  kFolderAboveHarmless,
  kScriptOwnerOther,
  kScriptOwnerNone,
  kScriptOwnerUnread,
  kScriptNoRunsLinesShown,
  kScriptNoRunsContentUnread,
  kScriptRunsOtherOwner,
  kReachCount
};
const char* const kReachNames[kReachCount] = {
    "crowd: more gateway windows than records",
    "crowd: some beyond the records still open in the last sweep",
    "crowd: one beyond the records gone within its last second",
    "crowd: one beyond the records closing after its last second",
    "window not reached in the windows' two minutes: named as such",
    "window busy for a while, its last close request unanswered: may be hung",
    "kept window gone after its last visit, before the sweeps ended",
    "dependents: more than 4 named",
    "dependents: line cut in the names",
    "dependents: too many to list",
    "wide title named: outside the code page",
    "wide title named: a surrogate pair",
    "wide title named: a C1 control",
    "wide title named: cut",
    "kept script without a line end, lines after it",
    "kept script ending in a lone CR, lines after it",
    "kept script read with a fault, lines after it",
    "kept script read in short pieces, lines after it",
    "a line written short, named",
    "a line written short, the next written whole after it",
    "a line not written for a fault of one call",
    "deleted script read in short pieces, whole",
    "mutex wait failed",
    "mutex wait failed, another run holding it",
    "'%' in the record of a title or an earlier line",
    "path the code page cannot spell, lines written",
    "version query failed",
    "process: a window's, named still running after the wait",
    "process: a window's, ended within the wait",
    "process: shared by gateway windows, waited for",
    "process: a service's, named still running after the wait",
    "process: a service's, ended within the wait after STOPPED",
    "process: a shared-process gateway service running",
    "process: in a gateway folder, named",
    "process: a window's or service's named for itself, counted as still running",
    "verdict: not clear for the gateway's processes alone",
    "verdict: clear",
    "earlier script: a stopped service's line, that nothing will start it again",
    "window: closed on its Cancel/No command, named on the summary",
    "process: in a gateway folder, in another session, named",
    "process: in a gateway folder, not openable, passed over",
    "process: not openable by the look, counted as not checked",
    "process: kivstop, its parent or the shell in a gateway folder looked in",
    "process: the shell's window bearing a gateway title",
    "process: a window's or service's, not opened, named",
    "process: waiting for one failed, named",
    "process: the wait ran its full 30 seconds",
    "process: waited for, all ended, the notice alone on redirected standard error",
    "desktop not visible, said",
    "process: before Vista, waited for",
    "process: the wait across the tick count's wrap",
    "process: the process list failing, processes noted",
    "process: the Windows folder unreadable, programs noted",
    "process: a gateway program under the Windows folder",
    "process: a service's noted beside 64 window processes",
    "process: an ancestor above the shell in a gateway folder, passed over",
    "process: a gateway program that took an ancestor's id after kivstop started, named",
    "process: a probed service's process ended, a program elsewhere started after it",
    "upgrade: a file in use named, its holders named",
    "upgrade: a file in use named, Windows naming no one",
    "upgrade: more files in use than named",
    "upgrade: a program outside the gateway holding a file, named",
    "upgrade: a service's process holding a file, named",
    "upgrade: Explorer holding a file, named",
    "upgrade: the Event Log's host holding a file, named",
    "upgrade: a holder in another session",
    "upgrade: a file in use by a process named already, left out",
    "upgrade: files in use, every holder named already: no file named",
    "upgrade: a file open with every sharing allowed, not in use",
    "upgrade: a file refused for another reason, counted",
    "upgrade: a folder beyond 4 levels, named",
    "upgrade: a window's program folder walked",
    "upgrade: a service's program off the local fixed disks, named, nothing there opened",
    "upgrade: a window's program off the local fixed disks, named, nothing there opened",
    "upgrade: a window's program in a folder others may change, named, not walked",
    "upgrade: a window's program outside the services' folders, in one that passes the check, "
    "walked",
    "upgrade: a pending delete of a gateway file, named",
    "upgrade: a pending move of a gateway file, named",
    "upgrade: a malformed pending list, its gateway entries named",
    "upgrade: more pending operations than named",
    "upgrade: a pending list that could not be read",
    "upgrade: another installation under way",
    "upgrade: the installer's mutex there, not looked at",
    "upgrade: the installer's mutex made by another account, or another kind: someone else's",
    "upgrade: a pending operation through a short name or a substitute drive, named",
    "upgrade: a gateway service marked for deletion",
    "upgrade: more than 4096 program files, the bound said",
    "upgrade: a folder beyond 4 levels, then more than 4096 program files: both said",
    "upgrade: exactly 4096 program files looked at, no bound said",
    "upgrade: a program file that is a link named, neither it nor its target opened",
    "upgrade: more links than named, counted",
    "upgrade: a file under an oplock, shared for writing, named for it",
    "upgrade: a file under an oplock, sharing no writing, named in use",
    "folder: the executable's folder lets others change it, named",
    "folder: the executable's folder could not be checked, named",
    "folder: a user's Downloads, named for its owner",
    "folder: the executable's folder a junction, named",
    "folder: a junction above the executable's folder, named on it",
    "folder: kivstop.exe itself another account may change or owns, named",
    "folder above: FILE_DELETE_CHILD for another account, named",
    "folder above: WRITE_DAC for another account, named",
    "folder above: WRITE_OWNER for another account, named",
    "folder above: DELETE for another account, named",
    "folder above: owned by another account, named",
    "folder above: rights unreadable, named",
    "folder above: a nearer one with rights of its own passes, a farther one named",
    "folder above: two that fail, the nearer named",
    "folder above: rights that let no one swap what it holds, nothing named",
    "earlier script: owned by another account, named",
    "earlier script: naming no owner, named",
    "earlier script: its owner unreadable, named",
    "earlier script no run made: its lines shown as not kivstop's",
    "earlier script no run made: its content unreadable, deleted unread",
    "earlier script of SYSTEM or the run's own account: a run's, its lines offered",
};
long g_reached[kReachCount];
void Reached(Reach what, bool yes = true) {
  if (yes) ++g_reached[what];
}

// ---------------------------------------------------------------------------------------------
// The window sweeps as the README tells them, over the windows as built: four sweeps over the
// windows there when each begins; a gateway window asked to close, given a second, then sent
// Cancel and No and given a second more; a message not answered within 5 seconds passed over,
// and its window sent nothing more; the first 64 gateway windows met kept by title, the rest
// counted when still there after their last second in the last sweep. Two minutes in all: a
// message is sent only if its 5 seconds fit in them, a second given only up to their end; once
// they are out, one pass meets each gateway window and sends nothing, and the last sweep's count
// is made there. How each window takes a message is the simulation's.

constexpr long long kWindowPhaseMs = 120000;

enum class Reason { kDidNotClose, kNotAnswering, kAccessDenied, kNotReached };

struct WindowFate {
  std::vector<std::string> received;  // the messages it processed, in order
  std::vector<long long> visits;      // when each close request was sent to it
  bool kept = false;                  // among the first 64 gateway windows met
  Reason last = Reason::kNotReached;  // what the messages of its last visit came to
  bool gone_at_end = false;           // not there when the sweeps were over
  bool counted = false;               // beyond the records, there after its last second
  bool went_in_last_second = false;   // beyond the records, gone within its last second
};

struct Sweeps {
  std::vector<WindowFate> windows;
  long long end_ms = 0;
  bool more_than_kept = false;
  std::size_t more_left_open = 0;
  bool out_of_time = false;
  // The windows kept by title and sent messages, in the order of their first messages: the order
  // in which their processes are noted.
  std::vector<std::size_t> first_visits;
};

Sweeps SweepAsBuilt(const sim::World& w, const std::vector<bool>& matches) {
  const std::size_t n = w.windows.size();
  Sweeps out;
  out.windows.resize(n);
  std::vector<bool> exists(n, true);
  std::vector<long long> closes_at(n, -1);
  std::vector<bool> met(n, false);
  std::vector<bool> unanswered_ever(n, false);
  long long now = 0;
  auto alive = [&](std::size_t i) {
    if (exists[i] && closes_at[i] >= 0 && now >= closes_at[i]) exists[i] = false;
    return static_cast<bool>(exists[i]);
  };
  auto time_for_a_send = [&] {
    if (now + kSendBoundMs > kWindowPhaseMs) out.out_of_time = true;
    return !out.out_of_time;
  };
  auto settle = [&] {
    if (now < kWindowPhaseMs) now += std::min(kSettleMs, kWindowPhaseMs - now);
  };
  std::size_t records = 0;
  // Meets a window as a pass does: false when it is no gateway window there to meet.
  auto meet = [&](std::size_t i) {
    const sim::Window& win = w.windows[i];
    if (!alive(i) || win.title_unreadable) return false;  // no title to match
    if (win.behaviour == WindowBehaviour::kVanishesAfterTitle) exists[i] = false;
    if (!matches[i]) return false;
    WindowFate& fate = out.windows[i];
    if (!met[i]) {
      met[i] = true;
      fate.kept = records < kWindowRecords;
      if (fate.kept) ++records;
    }
    if (!fate.kept) out.more_than_kept = true;
    return true;
  };
  for (int sweep = 1; sweep <= kSweeps && !out.out_of_time; ++sweep) {
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < n; ++i) {
      if (alive(i)) present.push_back(i);
    }
    for (const std::size_t i : present) {
      const sim::Window& win = w.windows[i];
      WindowFate& fate = out.windows[i];
      if (!meet(i)) continue;
      if (static_cast<long long>(i) == w.console_window) continue;  // never sent anything
      if (!unanswered_ever[i]) {
        if (!time_for_a_send()) break;
        if (fate.kept && fate.visits.empty()) out.first_visits.push_back(i);
        fate.visits.push_back(now);
        bool unanswered = false;
        bool refused = false;
        auto send = [&](const std::string& what) {
          if (!alive(i)) {  // gone meanwhile: the send fails
            unanswered = true;
            return;
          }
          if (win.behaviour == WindowBehaviour::kNeverProcesses || now < win.hung_until_ms) {
            now += kSendBoundMs;
            unanswered = true;
            return;
          }
          if (win.behaviour == WindowBehaviour::kHigherIntegrity) {
            refused = true;
            return;
          }
          fate.received.push_back(what);
          if (win.behaviour == WindowBehaviour::kClosesAfterDelay && what == "WM_CLOSE" &&
              closes_at[i] < 0) {
            closes_at[i] = now + win.close_delay_ms;
          }
          if ((win.behaviour == WindowBehaviour::kClosesOnClose && what == "WM_CLOSE") ||
              (win.behaviour == WindowBehaviour::kClosesOnCancel && what == "WM_COMMAND 2")) {
            exists[i] = false;
          }
        };
        send("WM_CLOSE");
        settle();
        if (unanswered) unanswered_ever[i] = true;
        if (!alive(i)) continue;
        bool commands_sent = false;
        for (const char* command : {"WM_COMMAND 2", "WM_COMMAND 7"}) {
          if (unanswered || !time_for_a_send()) break;
          send(command);
          commands_sent = true;
        }
        if (unanswered) unanswered_ever[i] = true;
        if (commands_sent) settle();
        if (fate.kept) {
          fate.last = refused      ? Reason::kAccessDenied
                      : unanswered ? Reason::kNotAnswering
                                   : Reason::kDidNotClose;
        }
        if (out.out_of_time) break;
        if (!fate.kept && sweep == kSweeps && !alive(i)) fate.went_in_last_second = true;
      }
      if (!fate.kept && sweep == kSweeps && alive(i)) {
        fate.counted = true;
        ++out.more_left_open;
      }
    }
  }
  if (out.out_of_time) {
    out.more_left_open = 0;
    for (std::size_t i = 0; i < n; ++i) out.windows[i].counted = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!meet(i) || static_cast<long long>(i) == w.console_window) continue;
      WindowFate& fate = out.windows[i];
      if (!fate.kept && alive(i)) {
        fate.counted = true;
        ++out.more_left_open;
      }
    }
  }
  out.end_ms = now;
  for (std::size_t i = 0; i < n; ++i) out.windows[i].gone_at_end = !alive(i);
  return out;
}

// ---------------------------------------------------------------------------------------------

// What stands in the upgrade's way, as a world was built with it (see its section below).
// kHeld: made by SYSTEM or Administrators, or with no owner (Wine's); kMadeByOther: by another
// account, held or only open; kWaitFails: where NtQueryMutant is missing and it must be taken.
enum class Installer {
  kMissing,
  kHeld,
  kAbandoned,
  kRefused,
  kAnotherKind,
  kWaitFails,
  kMadeByOther
};
struct PendingEntry {
  int value;           // 0: PendingFileRenameOperations, 1: ...2
  std::string source;  // as written, "\??\" and all
  std::string target;  // "": a delete
  bool malformed;      // of a list with an odd count or no final empty string, or without "\??\"
};
struct UpgradeWayBuilt {
  std::vector<PendingEntry> pending;
  bool pending_unreadable[2] = {};  // larger than is read
  Installer installer = Installer::kMissing;
  // Short names and a substitute drive: "C:\\Program Files" is also "C:\\PROGRA~1", and S:
  // stands for it (subst); pending paths may name the gateway's files through either.
  bool aliases = false;
};

// The rights of the executable's folder and of each folder above it, as a world was built with
// them (see BuildFolderRights): who else may change each, as a line names them, and why.
struct FolderBuilt {
  std::string path;                   // without its last backslash but for a drive's root
  bool junction = false;              // a junction or a link
  unsigned long error = 0;            // its rights cannot be read, or it cannot be held
  std::vector<std::string> accounts;  // who else may change it, in the order a line names them
  std::set<std::string> why;          // what lets them (an entry's rights, the owner...)
};
struct FoldersBuilt {
  bool checked = false;  // the run has a usable path of its own, whose folder it checks
  FolderBuilt own;
  std::vector<FolderBuilt> above;  // nearest first, up to the drive's root
  // kivstop.exe itself: who else may change or replace it (a copy moved in keeps its rights).
  std::vector<std::string> program_accounts;
};

// Who made an earlier restart script, as built: an account whose runs are kivstop's, another
// account, none, or an owner that cannot be read.
enum class ScriptMaker { kRuns, kOther, kNone, kUnread };
struct ScriptMakerBuilt {
  ScriptMaker maker = ScriptMaker::kRuns;
  std::string account;      // kOther: as a line names it
  unsigned long error = 0;  // kUnread
  bool built = false;       // another owner than Administrators was built
};

struct Expectations {
  std::vector<bool> window_matches;  // met by the sweeps: a gateway title that can be read
  bool services_reachable = true;    // the NT family, a version query that works, a manager
  bool running_when_probed[2] = {};
  // The gateway's services' dependents not stopped, as the service manager lists them.
  std::vector<std::string> active_dependents[2];
  std::string folder;       // the executable's folder, separator included (UTF-8)
  std::string script;       // UTF-8; empty when there is no usable script path
  bool old_script = false;  // a file at the script's path
  std::string old_content;
  // The earlier script as it was built: each line's bytes up to its line feed, and whether one
  // follows (the last line may end without one, or in a lone carriage return).
  std::vector<std::pair<std::string, bool>> old_lines;
  bool folder_in_the_way = false;                   // a folder stands at the script's path
  std::map<std::string, std::string> other_files;   // must stay as they are
  std::map<std::string, std::string> files_before;  // every file, as the run found them
  bool other_run = false;                           // another run holds the mutex this run opens
  bool guarded = false;                             // this run gets a mutex and owns it
  bool wait_failed = false;                         // the wait on the mutex it opened fails
  bool lock_not_a_mutex = false;  // an object of another kind bears the machine's lock's name
  unsigned long other_run_id = 0;  // with other_run: the process of the run that holds the lock
  unsigned long other_run_session = 0;
  // The process each gateway service had when the run began (0: none), which the probe finds.
  unsigned long service_process[2] = {};
  // The program each gateway service's command line was built to start (UTF-8).
  std::string service_program[2];
  // kivstop's ancestors as built, nearest first, that the run can tell from a process that took
  // an ancestor's id: up to the first that refuses to be opened, and none above one whose id a
  // later process took.
  std::vector<unsigned long> ancestors;
  UpgradeWayBuilt upgrade;
  FoldersBuilt folders;
  ScriptMakerBuilt script_maker;
};

const char* BehaviourName(WindowBehaviour behaviour) {
  switch (behaviour) {
    case WindowBehaviour::kClosesOnClose:
      return "closes on the close request";
    case WindowBehaviour::kClosesOnCancel:
      return "closes on cancel";
    case WindowBehaviour::kIgnoresEverything:
      return "ignores everything";
    case WindowBehaviour::kNeverProcesses:
      return "never processes messages";
    case WindowBehaviour::kVanishesAfterTitle:
      return "vanishes after its title is read";
    case WindowBehaviour::kClosesAfterDelay:
      return "closes some time after the close request";
    case WindowBehaviour::kHigherIntegrity:
      return "runs elevated";
    case WindowBehaviour::kOwnConsole:
      return "the console kivstop runs in";
  }
  return "?";
}

// A window's title as built: what GetWindowTextA gives, and what GetWindowTextW gives.
struct TitleMade {
  std::string narrow;
  std::u16string wide;   // empty: the narrow one through the code page
  bool matches = false;  // begins with a gateway prefix, letter case aside
  bool unreadable = false;
};

// The narrow title of a wide one: through the code page, '?' for what it lacks.
TitleMade FromWide(const std::u16string& wide, bool matches) {
  return {sim::CodePageOfUtf8(sim::Utf8(wide)), wide, matches, false};
}

std::u16string Widened(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

bool ProgramName(const std::string& name);

// Accounts a folder's entries or owner may name: the server's own and groups, which the folder
// check trusts with nothing, and those it trusts (Administrators, SYSTEM, TrustedInstaller,
// CREATOR OWNER). OWNER RIGHTS stands for the owner: trusted where the owner is known.
struct AccountMade {
  const char* sid;
  const char* named;  // as a line names it
  bool trusted;
};
const AccountMade kFolderAccounts[] = {
    {sim::kEveryoneSid, "Everyone", false},
    {sim::kUsersSid, "BUILTIN\\Users", false},
    {sim::kAuthenticatedUsersSid, "NT AUTHORITY\\Authenticated Users", false},
    {sim::kInteractiveSid, "NT AUTHORITY\\INTERACTIVE", false},
    {sim::kStandardUserSid, "GATEWAY01\\operator2", false},
    {sim::kAdministratorSid, "GATEWAY01\\Administrator", false},  // the run's own user
    {"S-1-5-21-7-8-9-1107", "S-1-5-21-7-8-9-1107", false},        // no name to look up
    {sim::kAdministratorsSid, "BUILTIN\\Administrators", true},
    {sim::kSystemSid, "NT AUTHORITY\\SYSTEM", true},
    {sim::kTrustedInstallerSid, "NT SERVICE\\TrustedInstaller", true},
    {sim::kCreatorOwnerSid, "CREATOR OWNER", true},
    {"S-1-3-4", "OWNER RIGHTS", false},
};
constexpr std::size_t kOwnerRights = 11;  // its index above

// What an entry of a folder's DACL gives, as the README tells what counts: on the executable's
// folder, any right but reading and running, on it or on the files made there; on a folder
// above, deleting or renaming what it holds or itself, or changing its rights or owner.
struct GrantMade {
  const char* what;
  unsigned char type;
  unsigned long mask;
  unsigned char flags;
  bool changes_folder;  // counted on the executable's folder
  bool changes_above;   // counted on a folder above it
};
constexpr unsigned char kFilesAndFolders =
    platform::kAceObjectInherit | platform::kAceContainerInherit;
constexpr unsigned char kAceAllowedObject = 5;  // ACCESS_ALLOWED_OBJECT_ACE_TYPE: not read
const GrantMade kGrants[] = {
    {"modify", platform::kAceAccessAllowed, sim::kModify, kFilesAndFolders, true, true},
    {"read and run", platform::kAceAccessAllowed, sim::kReadExecute, kFilesAndFolders, false,
     false},
    {"FILE_DELETE_CHILD", platform::kAceAccessAllowed, platform::kFileDeleteChild, 0, true, true},
    {"WRITE_DAC", platform::kAceAccessAllowed, platform::kWriteDac, 0, true, true},
    {"WRITE_OWNER", platform::kAceAccessAllowed, platform::kWriteOwner, 0, true, true},
    {"DELETE", platform::kAceAccessAllowed, platform::kDelete, 0, true, true},
    {"GENERIC_ALL", platform::kAceAccessAllowed, platform::kGenericAll, 0, true, true},
    {"add files and subfolders", platform::kAceAccessAllowed,
     platform::kFileAddFile | platform::kFileAppendData, 0, true, false},
    {"write the files made there", platform::kAceAccessAllowed, platform::kFileAddFile,
     platform::kAceObjectInherit | platform::kAceInheritOnly, true, false},
    {"FILE_DELETE_CHILD, inherited only", platform::kAceAccessAllowed, platform::kFileDeleteChild,
     kFilesAndFolders | platform::kAceInheritOnly, true, false},
    {"full control in subfolders only", platform::kAceAccessAllowed, sim::kFullControl,
     platform::kAceContainerInherit | platform::kAceInheritOnly, false, false},
    {"wait on it and read its rights", platform::kAceAccessAllowed,
     platform::kSynchronize | platform::kReadControl, 0, false, false},
    {"denied full control", platform::kAceAccessDenied, sim::kFullControl, kFilesAndFolders, false,
     false},
    {"WRITE_DAC where a condition holds", platform::kAceAccessAllowedCallback, platform::kWriteDac,
     0, true, true},
};

const char* const kDeeperFolders[] = {
    "C:\\Program Files\\Kiv Tools\\Gateway\\", "C:\\Users\\Administrator\\Downloads\\",
    "C:\\Tools\\Kiv\\Stop\\", "C:\\Gateway\\Kiv\\Tools\\Current\\"};
const char kDownloads[] = "C:\\Users\\Administrator\\Downloads";

class WorldBuilder {
 public:
  // Draws added after the worlds were first laid out come from a stream of their own, so that
  // the draws each world was built with before stay as they were.
  explicit WorldBuilder(std::uint64_t number)
      : random_(number), anew_(number ^ 0x9E3779B97F4A7C15ULL) {}

  Expectations Build(std::ostringstream& description) {
    Expectations expect;
    sim::World& w = sim::world();
    // Now and then the run has no desktop a user sees (a service, a task, a remote shell): it
    // runs in the services' session, and finds no window.
    if (Chance(3)) {
      w.window_station_visible = false;
      sim::ProcessById(w.own_process_id).session = 0;
    } else if (Chance(2)) {
      w.window_station_unreadable = true;
      w.window_station_visible = Chance(50);
    }
    BuildWindows(w, expect, description);
    BuildServices(w, expect, description);
    BuildExecutablePath(w, expect, description);
    BuildFiles(w, expect, description);
    BuildMutexes(w, expect, description);
    BuildProcesses(w, expect, description);
    BuildUpgradeWay(w, expect, description);
    BuildFolderRights(w, expect, description);
    BuildEarlierScriptMaker(w, expect, description);
    BuildBulk(w, expect, description);
    expect.files_before = w.files;
    return expect;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  int PickAnew(int n) { return std::uniform_int_distribution<int>(0, n - 1)(anew_); }
  bool ChanceAnew(int percent) { return PickAnew(100) < percent; }
  std::string Letters(int count, char first, char last) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(first + Pick(last - first + 1));
    return s;
  }

  std::string Prefix() {
    std::string t = kPrefixes[Pick(3)];
    if (Chance(30)) {
      for (char& c : t) {
        if (c >= 'a' && c <= 'z' && Chance(50)) c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z' && Chance(50)) c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return t;
  }

  // Text a wide title may hold: characters of the code page and beyond it, some a console shows
  // two columns wide, surrogate pairs, control characters of both ranges, and '%'.
  std::u16string WidePiece() {
    switch (Pick(10)) {
      case 0:
        return u"R\u00E9sum\u00E9 \u00FC\u00DF";  // in the code page
      case 1:
        return u"\u20AC \u0153 \u2122 \u2026";  // in the code page's 0x80-0x9F row
      case 2:
        return u"\u0416\u0443\u043A \u03A9";  // Cyrillic and Greek: not in it
      case 3:
        return u"\u4E2D\u6587 \uD55C\uAD6D \u30A2\u30D7\u30EA";  // two columns wide
      case 4:  // outside the Basic Multilingual Plane: surrogate pairs
        return u"\U0001F600\U0001D11E\U0002000B";
      case 5: {  // C1 control characters
        std::u16string c1;
        for (int i = 1 + Pick(3); i > 0; --i) c1 += static_cast<char16_t>(0x80 + Pick(32));
        return c1;
      }
      case 6:
        return u"%1 %%1 100%";
      case 7:
        return u"\t\r\n\x1B";
      case 8:
        return u"\U0001F600";
      default:
        return Widened("- Session " + std::to_string(Pick(100)));
    }
  }

  // A gateway title with wide text after its prefix; long ones run past what a line shows, and
  // some past what is read.
  std::u16string WideTitle() {
    std::u16string t = Widened(Prefix());
    const std::size_t length = Chance(30) ? 70 + static_cast<std::size_t>(Pick(560)) : 0;
    int pieces = 1 + Pick(4);
    while (pieces-- > 0 || t.size() < length) t += (Chance(70) ? u" " : u"") + WidePiece();
    return t;
  }

  // A title and whether it must count as the gateway's, by construction.
  TitleMade Title() {
    const std::string prefix = Prefix();
    switch (Pick(17)) {
      case 0:
        return {prefix, {}, true};
      case 1:  // control characters must not move a console's cursor
        return {prefix + " \r\n\t- log\b\x7F", {}, true};
      case 2:
        return {prefix + " 7.2 - Message Log", {}, true};
      case 3:
        return {prefix.substr(0, prefix.size() - 1), {}, false};
      case 4:
        return {" " + prefix, {}, false};
      case 5: {  // one character of the prefix replaced by a byte from 0x80 up
        std::string t = prefix + " x";
        t[static_cast<std::size_t>(Pick(static_cast<int>(prefix.size())))] =
            static_cast<char>(0x80 + Pick(0x80));
        return {t, {}, false};
      }
      case 6:
        return {prefix + std::string(static_cast<std::size_t>(480 + Pick(200)), 'x'), {}, true};
      case 7:
        return {Letters(1, 'L', 'Z') + Letters(Pick(30), ' ', '~'), {}, false};
      case 8:
        return {"", {}, false};
      case 9:
        return {prefix, {}, false, true};
      case 10:
        return {Letters(1 + Pick(20), '\x80', '\xFE'), {}, false};
      case 11: {  // 8-bit text from the code page's top half, its undefined bytes among them
        const char bytes[] = {'\x80', '\x81', '\x85', '\x8D', '\x9D', '\x99', '\xE9', '\xFF'};
        std::string t = prefix + " ";
        const int count = Chance(30) ? 60 + Pick(80) : 1 + Pick(8);
        for (int i = 0; i < count; ++i) t += Chance(15) ? '%' : bytes[Pick(8)];
        return {t, {}, true};
      }
      case 12:
        return {prefix + " - 100% %1 %%2", {}, true};
      case 13:
      case 14:
      case 15:
        return FromWide(WideTitle(), true);
      default: {  // a letter of the prefix given as a look-alike the code page lacks
        std::u16string t = Widened(prefix) + u" - " + WidePiece();
        const std::map<char, char16_t> alike = {
            {'K', u'\u041A'}, {'k', u'\u043A'}, {'M', u'\u041C'}, {'I', u'\u0406'},
            {'i', u'\u0456'}, {'O', u'\u041E'}, {'o', u'\u043E'}, {'a', u'\u0430'},
            {'e', u'\u0435'}, {'P', u'\u0420'}, {'p', u'\u0440'}, {'S', u'\u0405'}};
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
          if (alike.count(prefix[i]) == 1) places.push_back(i);
        }
        const std::size_t at =
            places[static_cast<std::size_t>(Pick(static_cast<int>(places.size())))];
        t[at] = alike.at(prefix[at]);
        return FromWide(t, false);
      }
    }
  }

  long long CloseDelay() {
    switch (Pick(8)) {
      case 0:
      case 1:
        return 1001 + Pick(999);  // within the second after the commands
      case 2:
        return Pick(150001);  // at any time of a run
      default:
        return Pick(1001);  // within the second after the close request
    }
  }

  long long HungUntil() {
    switch (Pick(3)) {
      case 0:
        return Pick(20001);
      case 1:
        return Pick(200001);
      default:
        return kForever;
    }
  }

  // A window of a process of its own, or of the running process given.
  sim::Window& AddTitled(const TitleMade& title, bool console, WindowBehaviour behaviour,
                         Expectations& expect, unsigned long process_id = 0) {
    const std::size_t index = console ? sim::AddConsoleWindow(title.narrow)
                              : process_id != 0
                                  ? sim::AddWindow(title.narrow, behaviour, process_id)
                                  : sim::AddWindow(title.narrow, behaviour);
    sim::Window& win = sim::world().windows[index];
    win.wide_title = title.wide;
    win.title_unreadable = title.unreadable;
    win.close_delay_ms = CloseDelay();
    expect.window_matches.push_back(title.matches);
    return win;
  }

  // The process of a window built earlier, for a window of the same program (0: none).
  unsigned long SharedProcess(const sim::World& w) {
    std::vector<unsigned long> ids;
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      if (static_cast<long long>(i) != w.console_window) ids.push_back(w.windows[i].process_id);
    }
    return ids.empty() ? 0 : ids[static_cast<std::size_t>(Pick(static_cast<int>(ids.size())))];
  }

  // A few windows, now and then a dozen; some of them of one program.
  void BuildFew(sim::World& w, Expectations& expect) {
    const int count = Chance(90) ? Pick(6) : 6 + Pick(5);
    // Sometimes the console kivstop runs in is one of the top-level windows, at any place.
    const int console = Chance(20) ? Pick(count + 1) : -1;
    for (int i = 0; i <= count; ++i) {
      if (i == count && console != count) break;
      const TitleMade title = Title();
      const auto behaviour = static_cast<WindowBehaviour>(Pick(7));
      const unsigned long process = i != console && Chance(20) ? SharedProcess(w) : 0;
      sim::Window& win = AddTitled(title, i == console, behaviour, expect, process);
      if (Chance(20)) win.hung_until_ms = HungUntil();
    }
  }

  // The program that started kivstop (an updater) showing a gateway window; the desktop shell,
  // and at times a folder window of it bearing a gateway title.
  void BuildExemptWindows(sim::World& w, Expectations& expect) {
    if (Chance(4)) {
      const unsigned long parent = sim::ProcessById(w.own_process_id).parent_id;
      const WindowBehaviour behaviours[] = {WindowBehaviour::kClosesOnClose,
                                            WindowBehaviour::kIgnoresEverything};
      AddTitled({Prefix() + " Updater", {}, true}, false, behaviours[Pick(2)], expect, parent);
    }
    if (Chance(15)) {
      sim::AddShellWindow();
      expect.window_matches.push_back(false);
      if (Chance(40)) {
        const unsigned long shell = w.windows.back().process_id;
        const WindowBehaviour behaviours[] = {WindowBehaviour::kClosesOnClose,
                                              WindowBehaviour::kIgnoresEverything};
        AddTitled({Prefix(), {}, true}, false, behaviours[Pick(2)], expect, shell);
      }
    }
  }

  // More gateway windows than kivstop keeps records of: most close at once, to keep the run
  // short; some beyond the records stay, are busy, or close late. In a slow crowd every window
  // kept by title stays: their seconds outlast the windows' two minutes.
  void BuildCrowd(sim::World& w, Expectations& expect) {
    const std::size_t gateway = kWindowRecords + 1 + static_cast<std::size_t>(Pick(6));
    // The console kivstop runs in, when it is among them, is among the first 64 met: beyond the
    // records it is passed over, neither named nor counted, which the README's lines leave open.
    const std::size_t console = Chance(20) ? static_cast<std::size_t>(Pick(64)) : gateway;
    const WindowBehaviour kept_ones[] = {
        WindowBehaviour::kIgnoresEverything,  WindowBehaviour::kClosesAfterDelay,
        WindowBehaviour::kHigherIntegrity,    WindowBehaviour::kClosesOnCancel,
        WindowBehaviour::kVanishesAfterTitle, WindowBehaviour::kNeverProcesses};
    const WindowBehaviour beyond_ones[] = {
        WindowBehaviour::kClosesOnClose,    WindowBehaviour::kIgnoresEverything,
        WindowBehaviour::kClosesAfterDelay, WindowBehaviour::kClosesAfterDelay,
        WindowBehaviour::kHigherIntegrity,  WindowBehaviour::kNeverProcesses,
        WindowBehaviour::kClosesOnCancel};
    // Half the time each of the records' windows has a program of its own: the services' processes
    // then come after as many window processes as are noted.
    const bool distinct = Chance(50);
    const bool slow = Chance(25);
    for (std::size_t met = 0; met < gateway;) {
      if (Chance(3)) {
        const TitleMade other = {"Notepad - " + Letters(1 + Pick(8), 'a', 'z'), {}, false};
        AddTitled(other, false, static_cast<WindowBehaviour>(Pick(7)), expect);
        continue;
      }
      TitleMade title;
      if (Chance(90)) {
        title = {Prefix() + " #" + std::to_string(met), {}, true};
      } else {
        title = FromWide(WideTitle(), true);
      }
      WindowBehaviour behaviour = WindowBehaviour::kClosesOnClose;
      if (met >= kWindowRecords) {
        behaviour = beyond_ones[Pick(7)];
      } else if (slow) {
        behaviour = WindowBehaviour::kIgnoresEverything;
      } else if (Chance(8)) {
        behaviour = kept_ones[Chance(90) ? Pick(5) : 5];
        if (distinct && behaviour == WindowBehaviour::kVanishesAfterTitle) {
          behaviour = WindowBehaviour::kIgnoresEverything;
        }
      }
      const unsigned long process = met != console && !distinct && Chance(5) ? SharedProcess(w) : 0;
      sim::Window& win = AddTitled(title, met == console, behaviour, expect, process);
      if (Chance(met >= kWindowRecords ? 20 : 2)) win.hung_until_ms = HungUntil();
      ++met;
    }
  }

  // Makes a window's program busy until, or the window close at, a moment of the last sweeps
  // that tells one reading of the README from another: found with the sweeps as built, the
  // window staying for good, which changes nothing before that moment.
  void Aim(sim::World& w, const Expectations& expect, std::size_t i) {
    sim::Window& win = w.windows[i];
    const bool late = win.behaviour == WindowBehaviour::kClosesAfterDelay && Chance(60);
    if (late) {
      win.hung_until_ms = -1;
      win.close_delay_ms = kForever;
    } else {
      win.hung_until_ms = kForever;
    }
    const Sweeps sweeps = SweepAsBuilt(w, expect.window_matches);
    const std::vector<long long>& v = sweeps.windows[i].visits;
    if (v.size() != static_cast<std::size_t>(kSweeps)) {
      win.hung_until_ms = -1;
      return;
    }
    if (late) {
      // Closing within the second after the commands of its last visit, after it, within the
      // second after its last close request, during the third sweep, after the sweeps and just
      // before they end.
      const long long at[] = {v[3] + 1500, v[3] + 2500,         v[3] + 500,
                              v[2] + 1500, sweeps.end_ms + 500, sweeps.end_ms - 500};
      win.close_delay_ms = std::max(0LL, at[Pick(6)] - v[0]);
    } else {
      // Answering from its last visit on, from the commands of its last visit on (its close
      // request timed out), from its second visit on, from the commands of its first.
      const long long until[] = {v[3] - 500, v[3] + 2500, v[1] - 500, v[0] + 2500};
      win.hung_until_ms = until[Pick(4)];
    }
  }

  void AimSome(sim::World& w, const Expectations& expect, bool crowd) {
    std::vector<std::size_t> kept;
    std::vector<std::size_t> beyond;
    std::size_t met = 0;
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      if (!expect.window_matches[i] || w.windows[i].title_unreadable) continue;
      const bool record = met++ < kWindowRecords;
      const WindowBehaviour b = w.windows[i].behaviour;
      if (static_cast<long long>(i) == w.console_window ||
          (b != WindowBehaviour::kIgnoresEverything && b != WindowBehaviour::kClosesOnClose &&
           b != WindowBehaviour::kClosesOnCancel && b != WindowBehaviour::kClosesAfterDelay)) {
        continue;
      }
      (record ? kept : beyond).push_back(i);
    }
    auto any = [&](const std::vector<std::size_t>& from) {
      return from[static_cast<std::size_t>(Pick(static_cast<int>(from.size())))];
    };
    if (crowd && !beyond.empty() && Chance(80)) {
      // A late one beyond the records, if there is one.
      std::vector<std::size_t> late;
      for (std::size_t i : beyond) {
        if (w.windows[i].behaviour == WindowBehaviour::kClosesAfterDelay) late.push_back(i);
      }
      Aim(w, expect, any(late.empty() ? beyond : late));
    }
    if (!kept.empty() && Chance(crowd ? 30 : 25)) Aim(w, expect, any(kept));
  }

  void BuildWindows(sim::World& w, Expectations& expect, std::ostringstream& d) {
    const bool crowd = Chance(kCrowdPercent);
    // Without a desktop a user sees, the run finds no window.
    if (w.window_station_visible || w.window_station_unreadable) {
      if (crowd) {
        BuildCrowd(w, expect);
      } else {
        BuildFew(w, expect);
      }
      BuildExemptWindows(w, expect);
    }
    AimSome(w, expect, crowd);
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      const sim::Window& win = w.windows[i];
      const std::string title =
          win.wide_title.empty() ? win.title : "(wide) " + sim::Utf8(win.wide_title);
      d << "  window #" << i + 1 << " \"" << title.substr(0, 60)
        << (title.size() > 60 ? "...\"" : "\"") << " " << BehaviourName(win.behaviour)
        << (win.title_unreadable ? ", title unreadable" : "")
        << (expect.window_matches[i] ? " (gateway's)" : "");
      if (win.behaviour == WindowBehaviour::kClosesAfterDelay)
        d << ", delay " << win.close_delay_ms;
      if (win.hung_until_ms >= 0) d << ", busy until " << win.hung_until_ms;
      d << ", process " << win.process_id << "\n";
    }
    // Some runs are watched on a console, some are cut short. Half the consoles are as wide as
    // most are, the rest up to 2000 columns: each status line costs the simulated console its
    // width, and status lines take most of the time these runs take.
    if (Chance(30)) w.console_width = static_cast<unsigned>(1 + Pick(Chance(50) ? 300 : 2000));
    if (Chance(10)) w.interrupt_at_ms = Pick(250) * 1000 + Pick(2) * 500;
    d << "  console width " << w.console_width << ", interrupted at " << w.interrupt_at_ms
      << " ms\n";
  }

  void BuildServices(sim::World& w, Expectations& expect, std::ostringstream& d) {
    if (Chance(10)) w.platform_family = Pick(2);  // Win32s or 9x
    w.version_query_fails = Chance(5);
    w.manager_refused = Chance(10);
    expect.services_reachable = w.platform_family == platform::kPlatformFamilyNt &&
                                !w.version_query_fails && !w.manager_refused;
    d << "  platform family " << w.platform_family
      << (w.version_query_fails ? ", version query fails" : "")
      << (w.manager_refused ? ", manager refused" : "") << "\n";
    const unsigned long states[] = {platform::kServiceRunning,
                                    platform::kServiceRunning,
                                    platform::kServiceRunning,
                                    platform::kServiceStopped,
                                    sim::kPaused,
                                    sim::kStartPending,
                                    sim::kStopPending,
                                    sim::kContinuePending,
                                    sim::kPausePending};
    const unsigned long open_errors[] = {platform::kErrorAccessDenied,
                                         sim::kErrorShutdownInProgress, 4321};
    // A service that accepts no stop; a caller without the right; a service whose control handler
    // is still busy with an earlier control; an error the system has no text for.
    const unsigned long control_errors[] = {sim::kErrorInvalidServiceControl,
                                            platform::kErrorAccessDenied,
                                            platform::kErrorServiceCannotAcceptControl, 4321};
    for (int i = 0; i < 2; ++i) {
      if (Chance(20)) {
        d << "  " << kServiceNames[i] << " not installed\n";
        continue;
      }
      sim::Service& s = w.services[kServiceNames[i]];
      s.state = states[Pick(9)];
      s.stop_delay_ms = Chance(15) ? sim::kNeverStops : Pick(130) * 1000 + Pick(3) * 500;
      s.control_error = Chance(10) ? control_errors[Pick(4)] : 0;
      s.open_error = Chance(10) ? open_errors[Pick(3)] : 0;
      s.failing_query = Chance(15) ? 1 + Pick(6) : 0;
      if (Chance(15)) {  // a recovery action or a watcher starts it again
        s.restarted_after_ms = Pick(10) * 1000 + Pick(2) * 500;
        s.restarted_state = states[Pick(9)];
        if (s.restarted_state == platform::kServiceStopped) s.restarted_state = sim::kPaused;
      }
      // How the service manager starts it: the folder of its program is the gateway's.
      if (Chance(10)) {
        s.type = platform::kServiceShareProcess;
        expect.service_program[i] =
            Chance(60) ? "C:\\Program Files\\Kiv\\kivhost.exe" : "C:\\Windows\\System32\\svchost.exe";
        s.command_line = expect.service_program[i] + " -k kiv";
      } else {
        s.command_line = CommandLine(kServiceNames[i], &expect.service_program[i]);
      }
      // Now and then a program on a share, a device path or a drive that is no local fixed disk.
      if (s.type == platform::kServiceOwnProcess && ChanceAnew(4)) {
        expect.service_program[i] = ProgramAway(w, kServiceNames[i], d);
        s.command_line = "\"" + expect.service_program[i] + "\" -service";
      }
      s.config_unreadable = Chance(4);
      expect.running_when_probed[i] = expect.services_reachable && s.open_error == 0 &&
                                      s.failing_query != 1 && s.state == platform::kServiceRunning;
      d << "  " << kServiceNames[i] << " state " << s.state << " stop delay " << s.stop_delay_ms
        << " control error " << s.control_error << " open error " << s.open_error
        << " failing query " << s.failing_query << " started again after " << s.restarted_after_ms
        << " as " << s.restarted_state << "\n    "
        << (s.type == platform::kServiceShareProcess ? "shared" : "own")
        << " process, command line " << (s.config_unreadable ? "unreadable " : "") << "\""
        << s.command_line << "\"\n";
    }
    BuildDependents(w, expect, d);
  }

  // A gateway service's command line: the default one, quoted or not, in other folders, under
  // the Windows folder, or in a folder whose name only begins like the Windows folder's.
  // *program is the program it starts.
  std::string CommandLine(const std::string& name, std::string* program) {
    switch (Pick(10)) {
      case 0:
        *program = "C:\\Kiv Gateway\\bin\\" + name + ".exe";
        return "\"" + *program + "\" -service";
      case 1:
        *program = "C:\\Program Files\\Kiv Gateway\\" + name + ".exe";
        return *program + " -service";
      case 2:
        *program = (Chance(50) ? "C:\\Windows\\System32\\" : "c:\\WINDOWS\\system32\\") + name + ".exe";
        return *program;
      case 3:
        *program = "C:\\Windows2\\Kiv\\" + name + ".exe";
        return "\"" + *program + "\"";
      default:
        *program = "C:\\Program Files\\Kiv\\" + name + ".exe";
        return "";  // the program's path, quoted
    }
  }

  // A dependent service's name: control characters and '%' among them, some as long as a name
  // can be (256).
  std::string DependentName(int index, bool long_name) {
    const char* const bases[] = {"Acme Agent", "Acme\tWeb", "Acme 100% Relay", "Acme%1Queue"};
    std::string name = std::string(bases[Pick(4)]) + " " + std::to_string(index);
    if (long_name) {
      const std::size_t length = Chance(40) ? 256 : 200 + static_cast<std::size_t>(Pick(57));
      name += " " + Letters(static_cast<int>(length - name.size() - 1), 'a', 'z');
    }
    return name;
  }

  // Services that must be stopped before a gateway service can be: KivMedia may depend on
  // KivCore, and services of another product, each on a gateway service or on one of them; at
  // times more of them than a line names, or than the service manager's buffer holds.
  void BuildDependents(sim::World& w, Expectations& expect, std::ostringstream& d) {
    std::vector<std::string> below;
    for (const char* name : kServiceNames) {
      if (w.services.count(name) == 1) below.emplace_back(name);
    }
    if (below.empty() || !Chance(30)) return;
    if (below.size() == 2 && Chance(50)) {
      w.services["KivMedia"].depends_on = {"KivCore"};
      d << "  KivMedia depends on KivCore\n";
    }
    const unsigned long dependent_states[] = {platform::kServiceRunning, platform::kServiceStopped,
                                              sim::kPaused, sim::kStopPending};
    // Now and then as many running ones, of names so long, as come near what the service
    // manager's buffer holds.
    const bool crowded = Chance(4);
    const int count = crowded ? 27 + Pick(8) : Chance(50) ? 1 + Pick(3) : 4 + Pick(5);
    const bool long_names = crowded || Chance(35);
    const std::size_t gateway = below.size();
    for (int j = 0; j < count; ++j) {
      const std::string name = DependentName(j, long_names);
      sim::Service& s =
          sim::Install(name, crowded ? platform::kServiceRunning : dependent_states[Pick(4)]);
      const std::size_t on = static_cast<std::size_t>(
          crowded ? Pick(static_cast<int>(gateway)) : Pick(static_cast<int>(below.size())));
      s.depends_on = {below[on]};
      if (!crowded && Chance(20)) {
        s.depends_on.push_back(
            below[static_cast<std::size_t>(Pick(static_cast<int>(below.size())))]);
      }
      below.push_back(name);
      std::string shown = name.substr(0, 30);
      std::replace(shown.begin(), shown.end(), '\t', ' ');
      d << "  \"" << shown << "...\" (" << name.size() << " characters, state " << s.state
        << ") depends on";
      for (const std::string& on_name : s.depends_on) d << " \"" << on_name.substr(0, 30) << "\"";
      d << "\n";
    }
    // As the service manager lists them: farthest first (the longest chain; by name among
    // equals), those not stopped.
    for (int i = 0; i < 2; ++i) {
      for (const std::string& dependent : sim::DependentsOf(kServiceNames[i])) {
        if (w.services.at(dependent).state != platform::kServiceStopped) {
          expect.active_dependents[i].push_back(dependent);
        }
      }
    }
  }

  void BuildExecutablePath(sim::World& w, Expectations& expect, std::ostringstream& d) {
    std::string base;
    switch (Pick(14)) {
      case 13:  // in the folder of the gateway's programs
        expect.folder = "C:\\Program Files\\Kiv\\";
        base = "kivstop.exe";
        break;
      case 0:
        expect.folder = "C:\\Gateway\\";
        base = "kivstop.exe";
        break;
      case 1:
        expect.folder = "C:\\Program Files\\Kiv Tools\\";
        base = "KIVSTOP.EXE";
        break;
      case 2:
        expect.folder = "C:\\tools\\";
        base = "stopper";
        break;  // no extension
      case 3:
        expect.folder = "C:\\t\\";
        base = Letters(1 + Pick(5), 'a', 'z');
        break;  // short
      case 4:
        expect.folder = "C:\\" + std::string(246, 'd') + "\\";
        base = "stopp.exe";
        break;  // 259
      case 5:
        expect.folder = "C:\\" + std::string(246, 'd') + "\\";
        base = "stoppe.exe";
        break;  // 260
      case 6:
        w.executable_path_fails = true;
        break;
      case 7:  // a letter the code page lacks
        expect.folder = "C:\\Gateway \xD0\x96\\";
        base = "kivstop.exe";
        break;
      case 8:  // a character outside the Basic Multilingual Plane: a surrogate pair
        expect.folder = "C:\\Gateway \xF0\x9F\x98\x80\\";
        base = "kivstop.exe";
        break;
      case 9:  // letters the code page has, and a '%'
        expect.folder = "C:\\Kiv \xC3\xA9t\xC3\xA9 100%\\";
        base = "kivstop.exe";
        break;
      case 10:  // 259 characters, 505 bytes of UTF-8
      case 11:  // 260 characters
      {
        expect.folder = "C:\\";
        for (int i = 0; i < 246; ++i) expect.folder += "\xD0\x96";
        expect.folder += "\\";
        base = Pick(2) == 0 ? "stopp.exe" : "stoppe.exe";
        break;
      }
      default:  // a file name the code page cannot spell, in a folder of two-column characters
        expect.folder = "C:\\\xE4\xB8\xAD\xE6\x96\x87 %1\\";
        base = "\xF0\x9F\x98\x80\xE2\x82\xAC.exe";
        break;
    }
    // Some runs are kept deeper, with more folders above them: among them a user's Downloads.
    const int deeper = PickAnew(100);
    if ((expect.folder == "C:\\Gateway\\" || expect.folder == "C:\\tools\\") && deeper < 60) {
      expect.folder = kDeeperFolders[deeper % 4];
    }
    w.executable_path = expect.folder + base;
    // Paths are counted in UTF-16 units, as Windows counts them.
    const std::size_t units = sim::Utf16(w.executable_path).size();
    const std::size_t name_units = sim::Utf16(base).size();
    if (!w.executable_path_fails && units < platform::kMaxPath && name_units >= 4) {
      expect.script = expect.folder + base.substr(0, base.size() - 4) + ".BAT";
    }
    d << "  executable \"" << w.executable_path << "\""
      << (w.executable_path_fails ? " (unreadable)" : "") << " -> script \"" << expect.script
      << "\"\n";
  }

  void BuildFiles(sim::World& w, Expectations& expect, std::ostringstream& d) {
    // Files the run must never touch: beside the folder, above it, and under a similar name.
    expect.other_files["C:\\Other\\kivstop.BAT"] = "REM other\r\n";
    expect.other_files["C:\\kivstop.BAT"] = "REM root\r\n";
    expect.other_files[expect.folder + "kivstop.bat.bak"] = "REM backup\r\n";
    for (const auto& [path, content] : expect.other_files) w.files[path] = content;
    if (expect.script.empty()) return;
    expect.folder_in_the_way = Chance(5);
    expect.old_script = !expect.folder_in_the_way && Chance(50);
    if (expect.folder_in_the_way) w.folders.insert(expect.script);
    if (expect.old_script) {
      const int count = Pick(7);
      for (int i = 0; i < count; ++i) {
        std::string bytes = EarlierLine();
        // CR LF or LF; the last line may also end without a line end, or in a lone CR.
        const int end = i + 1 < count ? (Chance(75) ? 0 : 1) : Pick(4);
        if (end == 0 || end == 3) bytes += '\r';
        const bool line_feed = end <= 1;
        expect.old_lines.emplace_back(bytes, line_feed);
        expect.old_content += bytes + (line_feed ? "\n" : "");
      }
      w.files[expect.script] = expect.old_content;
    }
    sim::FileFaults& f = w.file_faults[expect.script];
    f.undeletable = Chance(25);
    f.open_fails = Chance(4);
    f.failing_open = Chance(5) ? 1 + Pick(2) : 0;
    f.seek_fails = Chance(3);
    f.write_fails = Chance(3);
    f.failing_write = Chance(6) ? 1 + Pick(2) : 0;
    f.short_by = Chance(8) ? static_cast<unsigned long>(1 + Pick(5)) : 0;
    f.short_write = f.short_by > 0 && Chance(70) ? 1 + Pick(2) : 0;
    f.unreadable = Chance(5);
    f.read_fails = Chance(3);
    // The first or second read: a non-empty earlier script's reading always makes both.
    f.failing_read = Chance(10) ? 1 + Pick(2) : 0;
    f.read_short_by = Chance(12) ? static_cast<unsigned long>(1 + Pick(600)) : 0;
    f.short_read = f.read_short_by > 0 && Chance(50) ? 1 + Pick(3) : 0;
    d << "  old script " << expect.old_script << " (" << expect.old_content.size() << " bytes, "
      << expect.old_lines.size() << " lines), folder in the way " << expect.folder_in_the_way
      << ", faults: undeletable " << f.undeletable << " open " << f.open_fails << " open #"
      << f.failing_open << " seek " << f.seek_fails << " write " << f.write_fails << " write #"
      << f.failing_write << " short by " << f.short_by << " (write #" << f.short_write
      << ") unreadable " << f.unreadable << " read " << f.read_fails << " read #" << f.failing_read
      << " reads short by " << f.read_short_by << " (read #" << f.short_read << ")\n";
  }

  // A line of an earlier script, without its line end: the lines this run may write again, near
  // misses, comments, blank lines, control characters, high bytes and zero bytes, '%', and long
  // lines.
  std::string EarlierLine() {
    switch (Pick(10)) {
      case 0:
      case 1:
        return "net start KivCore";
      case 2:
      case 3:
        return "net start KivMedia";
      case 4:
        return Chance(50) ? "net start KivCore " : "NET START KIVMEDIA";
      case 5:
        return "REM " + Letters(Pick(12), 'a', 'z');
      case 6: {
        const char* const blanks[] = {"", " ", "\t \x1B", "\r"};
        return blanks[Pick(4)];
      }
      case 7: {
        std::string bytes;
        for (int i = 1 + Pick(30); i > 0; --i) {
          char c = static_cast<char>(Pick(256));
          bytes += c == '\n' ? 'n' : c;
        }
        return bytes;
      }
      case 8: {
        const char* const percents[] = {"net start %1", "REM 100% done, %%1 %PATH%", "%"};
        return percents[Pick(3)];
      }
      default:
        return "REM " + std::string(static_cast<std::size_t>(200 + Pick(800)), 'x');
    }
  }

  // The mutex this run opens first is the machine's. Where that is refused with
  // ERROR_ACCESS_DENIED, the machine's is opened to wait on when it is there; when it is there
  // but refuses this run, another run holds it; when it is not there, the session's is used. A
  // wait that fails leaves the run as if alone.
  void BuildMutexes(sim::World& w, Expectations& expect, std::ostringstream& d) {
    sim::NamedMutex& global = w.mutexes[kGlobalMutex];
    sim::NamedMutex& local = w.mutexes[kLocalMutex];
    const sim::MutexHolder holders[] = {sim::MutexHolder::kNobody, sim::MutexHolder::kNobody,
                                        sim::MutexHolder::kOtherRun, sim::MutexHolder::kAbandoned};
    global.holder = Chance(40) ? holders[Pick(4)] : sim::MutexHolder::kNobody;
    local.holder = holders[Pick(4)];
    if (Chance(15)) {
      global.create_error = Chance(75) ? platform::kErrorAccessDenied : 0;
      global.another_kind = global.create_error == 0;
    }
    if (Chance(30)) local.create_error = platform::kErrorAccessDenied;
    // A run with other rights holds it: its lock lets this run only read who made it.
    global.refuses_waiting = global.holder == sim::MutexHolder::kOtherRun && Chance(20);
    global.wait_fails = Chance(6);
    local.wait_fails = Chance(6);
    const bool global_refused = global.create_error == platform::kErrorAccessDenied;
    const bool global_there = global.holder != sim::MutexHolder::kNobody;
    const sim::NamedMutex& used = global_refused && !global_there ? local : global;
    const bool opened = !global.refuses_waiting && !global.another_kind &&
                        (used.create_error == 0 || (&used == &global && global_refused));
    expect.lock_not_a_mutex = global.another_kind;
    expect.wait_failed = opened && used.wait_fails;
    expect.other_run = (global.refuses_waiting && !global.another_kind) ||
                       (opened && !used.wait_fails && used.holder == sim::MutexHolder::kOtherRun);
    expect.guarded = opened && !used.wait_fails && !expect.other_run;
    // The run that holds it, from a copy of this run's program elsewhere or from this one.
    if (expect.other_run) {
      const std::string copy = Chance(50) ? w.executable_path : "C:\\Old\\" + w.executable_path.substr(w.executable_path.rfind('\\') + 1);
      expect.other_run_id = sim::AddProcess(copy);
      const unsigned long sessions[] = {1, 0, 2};
      expect.other_run_session = sessions[Pick(3)];
      sim::ProcessById(expect.other_run_id).session = expect.other_run_session;
    }
    d << "  global mutex: holder " << static_cast<int>(global.holder) << " error "
      << global.create_error << (global.wait_fails ? " wait fails" : "") << "; local: holder "
      << static_cast<int>(local.holder) << " error " << local.create_error
      << (local.wait_fails ? " wait fails" : "")
      << (global.refuses_waiting ? ", the machine's lets this run only read its owner" : "")
      << (global.another_kind ? ", the machine's name is an event's" : "")
      << (expect.other_run ? ", other run: process " + std::to_string(expect.other_run_id) +
                                 " in session " + std::to_string(expect.other_run_session)
                           : "")
      << "\n";
  }

  // How long a process lives on once what kept it going is gone (-1: it does not end).
  long long Lingering() {
    switch (Pick(12)) {
      case 0:
        return Pick(5001);
      case 1:
      case 2:
        return 5000 + Pick(25001);  // within the wait, or at its very end
      case 3:
        return 29000 + Pick(2001);  // about the bound
      case 4:
        return 30001 + Pick(60000);  // beyond it
      case 5:
        return -1;
      default:
        return 0;
    }
  }

  // What goes wrong with a gateway process when the run looks at it.
  void Troubles(sim::Process& p) {
    if (Chance(3)) p.open_error = platform::kErrorAccessDenied;  // it runs elevated
    p.wait_fails = Chance(3);
    p.path_unreadable = Chance(3);
    p.session_unreadable = Chance(2);
    if (Chance(5)) p.session = 2;
  }

  // kivstop's ancestors: the shell it runs from (cmd.exe), at times in the gateway's folder, and
  // at times an updater that ran the shell through a batch file, and the program that ran that;
  // each started before its child, or within the same tick. At times the parent of the topmost
  // has ended and a gateway program that started after kivstop holds its id (the shell's own id,
  // where no window shows it), and at times one of those above the shell refuses to be opened.
  void BuildAncestors(sim::World& w, Expectations& expect) {
    const unsigned long shell = sim::ProcessById(w.own_process_id).parent_id;
    const bool shell_shows_window = std::any_of(
        w.windows.begin(), w.windows.end(),
        [shell](const sim::Window& window) { return window.process_id == shell; });
    if (Chance(5)) sim::ProcessById(shell).program = "C:\\Program Files\\Kiv\\cmd.exe";
    const char* const programs[] = {"C:\\Program Files\\Kiv\\updater.exe",
                                    "C:\\Program Files\\Kiv\\setup.exe", "C:\\Deploy\\deploy.exe"};
    if (!shell_shows_window && Chance(3)) {
      sim::ProcessById(shell).exits_at_ms = 0;  // gone as the run begins
      sim::AddProcess(programs[Pick(2)], shell);
      return;
    }
    expect.ancestors = {shell};
    unsigned long child = shell;
    bool told = true;  // the run can tell each so far
    for (int above = Chance(30) ? 1 + Pick(3) : 0; above > 0; --above) {
      const long long child_started = sim::ProcessById(child).started_at_ms;
      const unsigned long id = sim::AddProcess(programs[Pick(3)]);
      sim::Process& parent = sim::ProcessById(id);
      parent.started_at_ms = Chance(10) ? child_started : child_started - 1 - Pick(600000);
      if (Chance(5)) {
        parent.open_error = platform::kErrorAccessDenied;
        told = false;
      }
      sim::ProcessById(child).parent_id = id;
      if (told) expect.ancestors.push_back(id);
      child = id;
    }
    // The topmost one's parent ended long ago; a gateway program started since holds its id.
    if (Chance(10)) sim::ProcessById(child).parent_id = sim::AddProcess(programs[Pick(2)]);
  }

  // A program's path (UTF-8) off the local fixed disks (a share in either form, a device path, a
  // removable, network or CD-ROM drive), or on a second fixed disk (D:): in a folder only
  // administrators may change, one a standard user may write to, or behind a junction. The
  // program's file is there.
  std::string ProgramAway(sim::World& w, const std::string& name, std::ostringstream& d) {
    std::string program;
    switch (PickAnew(10)) {
      case 0:
        program = "\\\\?\\UNC\\host\\share\\sub\\" + name + ".exe";
        break;
      case 1:
        program = "\\\\host\\share\\sub\\" + name + ".exe";
        break;
      case 2:
        program = "\\\\.\\C:\\Kiv Device\\" + name + ".exe";
        break;
      case 3:
        w.drive_types['F'] = platform::kDriveRemovable;
        program = "F:\\Kiv\\" + name + ".exe";
        break;
      case 4:
        w.drive_types['Z'] = platform::kDriveRemote;
        program = "z:\\Kiv\\" + name + ".exe";
        break;
      case 5:
        w.drive_types['E'] = platform::kDriveCdRom;
        program = "\\\\?\\E:\\Kiv\\" + name + ".exe";
        break;
      case 6:
        w.drive_types['D'] = platform::kDriveFixed;
        w.security["D:\\Users\\operator2\\Tools"] = sim::AdministratorsOnly();
        w.security["D:\\Users\\operator2\\Tools"].dacl.push_back(
            {platform::kAceAccessAllowed, kFilesAndFolders, sim::kModify, sim::kStandardUserSid});
        program = "D:\\Users\\operator2\\Tools\\" + name + ".exe";
        break;
      case 7:
        w.drive_types['D'] = platform::kDriveFixed;
        w.reparse_points.insert("D:\\Linked");
        program = "D:\\Linked\\" + name + ".exe";
        break;
      default:
        w.drive_types['D'] = platform::kDriveFixed;
        program = "D:\\Kiv Tools\\" + name + ".exe";
        break;
    }
    w.files[program] = "MZ";
    d << "  a program away: " << program << "\n";
    return program;
  }

  // The processes behind the windows and the services, programs in the gateway's folders and
  // elsewhere, and how the system answers the calls that watch them.
  void BuildProcesses(sim::World& w, Expectations& expect, std::ostringstream& d) {
    w.before_vista = Chance(5);
    w.process_list_fails = Chance(4);
    w.windows_folder_unreadable = Chance(4);
    if (Chance(10)) w.windows_folder = "C:\\WINDOWS";
    // A clock near its wrap: some runs wrap during the wait.
    if (Chance(6)) w.tick_offset = (1ULL << 32) - static_cast<unsigned long long>(Pick(400000));
    sim::ProcessById(w.own_process_id).session_unreadable = Chance(2);
    BuildAncestors(w, expect);
    const unsigned long parent = sim::ProcessById(w.own_process_id).parent_id;
    // A gateway service whose program lies beside kivstop.
    for (const char* name : kServiceNames) {
      auto it = w.services.find(name);
      if (it == w.services.end() || it->second.type != platform::kServiceOwnProcess) continue;
      if (!expect.folder.empty() && Chance(6)) {
        const int i = name == kServiceNames[0] ? 0 : 1;
        expect.service_program[i] = expect.folder + name + ".exe";
        it->second.command_line = "\"" + expect.service_program[i] + "\"";
      }
    }
    const unsigned long shell =
        w.shell_window >= 0 ? w.windows[static_cast<std::size_t>(w.shell_window)].process_id : 0;
    if (shell != 0 && Chance(30)) {
      sim::ProcessById(shell).program = "C:\\Program Files\\Kiv\\explorer.exe";
    }
    // The windows' programs: some live on after their last window, some elsewhere than the
    // gateway's folder.
    std::set<unsigned long> done = {parent, shell};
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      const unsigned long id = w.windows[i].process_id;
      if (static_cast<long long>(i) == w.console_window || !done.insert(id).second) continue;
      sim::Process& p = sim::ProcessById(id);
      p.lingers_ms = Lingering();
      Troubles(p);
      if (Chance(10)) p.program = "C:\\Apps\\" + Letters(1 + Pick(8), 'a', 'z') + ".exe";
      // Any program may bear a gateway title: now and then one away from the local fixed disks,
      // or on a second fixed disk in a folder of its own.
      if (ChanceAnew(8)) {
        p.program = ProgramAway(w, Letters(1 + PickAnew(8), 'a', 'z'), d);
        // Its neighbour, mapped: a probe would find it in use.
        const std::string bait = p.program.substr(0, p.program.rfind('\\')) + "\\bait.dll";
        w.files[bait] = "MZ";
        w.file_uses[bait].push_back({p.id, true, 7});
      }
    }
    // The gateway services' processes, as they run when the run begins.
    for (int i = 0; i < 2; ++i) {
      auto it = w.services.find(kServiceNames[i]);
      if (it == w.services.end() || it->second.state == platform::kServiceStopped) continue;
      sim::Process& p = sim::ServiceProcess(kServiceNames[i]);
      expect.service_process[i] = p.id;
      if (!done.insert(p.id).second) continue;  // a shared host
      p.lingers_ms = Lingering();
      Troubles(p);
    }
    // KivCore's process ends of its own accord once probed, and a program elsewhere started later
    // takes its id where no handle holds it, beside another program of that folder.
    const auto core = w.services.find(kServiceNames[0]);
    if (expect.service_process[0] != 0 && core->second.type == platform::kServiceOwnProcess &&
        Chance(10)) {
      const long long probed = SweepAsBuilt(w, expect.window_matches).end_ms;
      const unsigned long id = expect.service_process[0];
      const long long ends = probed + 1 + Pick(20000);
      sim::ProcessById(id).exits_at_ms = ends;
      const long long later = ends + 1 + Pick(5000);
      sim::StartProcessLater("C:\\Tools\\backup.exe", id, later);
      sim::AddProcess("C:\\Tools\\agent.exe");
      d << "  C:\\Tools\\backup.exe starts at " << later << " ms, with id " << id
        << " if it is free\n";
    }
    // Programs with no window and no service: in a gateway folder (in another session, ending
    // during the run, not openable), in folders near it, and elsewhere.
    const std::string near[] = {"C:\\Program Files\\Kiv\\",
                                "C:\\PROGRAM FILES\\kiv\\",
                                "C:\\Kiv Gateway\\bin\\",
                                "C:\\Program Files\\Kiv Gateway\\",
                                "C:\\Windows2\\Kiv\\",
                                expect.folder.empty() ? "C:\\Program Files\\Kiv\\" : expect.folder};
    const std::string elsewhere[] = {"C:\\Program Files\\Kiv\\Plugins\\",
                                     "C:\\Program Files\\Kiv2\\", "C:\\Tools\\",
                                     "C:\\Windows\\System32\\", "C:\\Program Files\\"};
    for (int n = Chance(50) ? 1 + Pick(4) : 0; n > 0; --n) {
      const std::string folder = Chance(70) ? near[Pick(6)] : elsewhere[Pick(5)];
      sim::Process& p =
          sim::ProcessById(sim::AddProcess(folder + Letters(1 + Pick(8), 'a', 'z') + ".exe"));
      const unsigned long sessions[] = {1, 1, 0, 2};
      p.session = sessions[Pick(4)];
      if (Chance(15)) p.open_error = platform::kErrorAccessDenied;
      p.path_unreadable = Chance(5);
      p.session_unreadable = Chance(5);
      if (Chance(30)) p.exits_at_ms = Pick(300000);
    }
    d << "  processes" << (w.before_vista ? ", before Vista" : "")
      << (w.process_list_fails ? ", list fails" : "")
      << (w.windows_folder_unreadable ? ", Windows folder unreadable" : "") << ", Windows folder "
      << w.windows_folder << ", tick offset " << w.tick_offset << ", window station "
      << (w.window_station_unreadable ? "unreadable" : "")
      << (w.window_station_visible ? "visible" : "not visible") << ":\n";
    for (const sim::Process& p : w.processes) {
      d << "    " << p.id << " parent " << p.parent_id << " \"" << p.program.substr(0, 60)
        << "\" session " << p.session << " lingers " << p.lingers_ms << " exits " << p.exits_at_ms
        << (p.open_error != 0 ? " open error " + std::to_string(p.open_error) : "")
        << (p.wait_fails ? " wait fails" : "") << (p.path_unreadable ? " path unreadable" : "")
        << (p.session_unreadable ? " session unreadable" : "") << " started " << p.started_at_ms
        << "\n";
    }
    d << "  ancestors as built:";
    for (const unsigned long id : expect.ancestors) d << " " << id;
    d << "\n";
  }

  // ------------------------------------------------------------------------------------------
  // What stands in the upgrade's way: program files and others in the gateway's folders (below
  // them, past the depth bound, behind a junction) and near them; processes outside the gateway
  // (an agent, an editor, a service's host, Explorer, the Event Log's host) and the gateway's own
  // holding them open with some sharing, or mapped; files refused for what they are; the programs
  // of running processes as files; Restart Manager's answers; pending file operations on the
  // gateway's files and others, well formed and not; the installer's mutex; marked services.
  void BuildUpgradeWay(sim::World& w, Expectations& expect, std::ostringstream& d) {
    UpgradeWayBuilt& u = expect.upgrade;
    const sim::RestartManager answers[] = {
        sim::RestartManager::kNamesHolders, sim::RestartManager::kNamesHolders,
        sim::RestartManager::kNamesNoOne, sim::RestartManager::kFails,
        sim::RestartManager::kMissing};
    w.restart_manager = answers[Pick(5)];
    for (const char* name : kServiceNames) {
      auto it = w.services.find(name);
      if (it != w.services.end() && Chance(4)) it->second.marked_for_deletion = true;
    }
    if (Chance(12)) {
      const Installer states[] = {Installer::kHeld,        Installer::kHeld,
                                  Installer::kAbandoned,   Installer::kRefused,
                                  Installer::kAnotherKind, Installer::kWaitFails,
                                  Installer::kMadeByOther, Installer::kMadeByOther};
      u.installer = states[Pick(8)];
      sim::NamedMutex& msi = w.mutexes["Global\\_MSIExecute"];
      msi.holder = u.installer == Installer::kAbandoned ? sim::MutexHolder::kAbandoned
                   : u.installer == Installer::kMadeByOther && Chance(50)
                       ? sim::MutexHolder::kHeldOpen
                       : sim::MutexHolder::kOtherRun;
      msi.refuses_waiting = u.installer == Installer::kRefused;
      msi.another_kind = u.installer == Installer::kAnotherKind;
      msi.wait_fails = u.installer == Installer::kWaitFails;
      const char* const installers[] = {sim::kSystemSid, sim::kAdministratorsSid, ""};
      const char* const others[] = {sim::kStandardUserSid, sim::kAdministratorSid};
      msi.owner = u.installer == Installer::kMadeByOther ? others[Pick(2)] : installers[Pick(3)];
      // Where NtQueryMutant is missing, the mutex is taken for an instant to tell.
      w.mutant_query_missing = u.installer == Installer::kWaitFails || Chance(20);
    }
    if (!Chance(25)) {
      d << "  upgrade's way: Restart Manager " << static_cast<int>(w.restart_manager)
        << ", installer " << static_cast<int>(u.installer) << "\n";
      return;
    }
    // Who may hold a file: programs outside the gateway, and the gateway's own processes (but a
    // probed service's whose id a later program takes).
    std::vector<unsigned long> holders;
    for (int n = Pick(4); n > 0; --n) {
      unsigned long id = 0;
      switch (Pick(5)) {
        case 0:
          id = sim::AddProcess("C:\\Windows\\explorer.exe");
          sim::ProcessById(id).restart_type = 4;  // RmExplorer
          break;
        case 1:
          id = sim::AddProcess("C:\\Windows\\System32\\svchost.exe");
          sim::ProcessById(id).restart_type = 3;  // RmService
          sim::ProcessById(id).restart_service = Chance(50) ? "EventLog" : "eventlog";
          break;
        case 2:
          id = sim::AddProcess("C:\\Tools\\agent.exe");
          sim::ProcessById(id).restart_type = 3;
          sim::ProcessById(id).restart_service = "KivWatch";
          break;
        default:
          id = sim::AddProcess("C:\\Tools\\" + Letters(1 + Pick(6), 'a', 'z') + ".exe");
          sim::ProcessById(id).restart_type = static_cast<unsigned long>(Pick(2));
          break;
      }
      sim::Process& p = sim::ProcessById(id);
      const unsigned long sessions[] = {1, 1, 0, 2};
      p.session = sessions[Pick(4)];
      if (Chance(15)) p.open_error = platform::kErrorAccessDenied;
      p.path_unreadable = Chance(10);
      if (Chance(10)) p.exits_at_ms = Pick(200000);
      holders.push_back(id);
    }
    const bool id_taken = std::any_of(w.processes.begin(), w.processes.end(), [](const sim::Process& p) {
      return p.program == "C:\\Tools\\backup.exe";
    });
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      if (static_cast<long long>(i) != w.console_window && w.windows[i].process_id != 0 && Chance(30))
        holders.push_back(w.windows[i].process_id);
    }
    for (int i = 0; i < 2; ++i) {
      if (expect.service_process[i] != 0 && !(i == 0 && id_taken) && Chance(50))
        holders.push_back(expect.service_process[i]);
    }
    // The programs of the processes, as files: a running one's is mapped.
    for (const sim::Process& p : w.processes) {
      // (A name with a control character in it cannot be a file's.)
      const bool nameable = std::none_of(p.program.begin(), p.program.end(),
                                         [](char c) { return c >= 0 && c < 0x20; });
      const bool listable = p.program.size() - p.program.rfind('\\') < 200;  // a name a listing gives whole
      if (nameable && listable && !p.program.empty() && p.id != w.own_process_id && Chance(30)) {
        w.files[p.program] = "MZ";
      }
    }
    const char* const extensions[] = {".exe", ".dll", ".DLL", ".Ocx", ".cpl", ".sys",
                                      ".drv", ".com", ".SCR", ".txt", ".dll.bak", ".exe_"};
    const char* const below[] = {"", "", "", "bin\\", "Plugins\\", "x64\\lib\\", "a\\b\\c\\d\\",
                                 "a\\b\\c\\d\\e\\", "Shared\\"};
    std::vector<std::string> roots = {"C:\\Program Files\\Kiv"};
    if (!expect.folder.empty()) roots.push_back(expect.folder.substr(0, expect.folder.size() - 1));
    roots.push_back("C:\\Program Files\\Kiv2");  // beside the gateway's, never walked
    if (Chance(20)) w.reparse_points.insert("C:\\Program Files\\Kiv\\Shared");
    std::vector<std::string> made;
    for (const std::string& root : roots) {
      for (int n = Chance(5) ? 9 + Pick(10) : Pick(7); n > 0; --n) {
        const std::string path = root + "\\" + below[Pick(Chance(10) ? 9 : 6)] +
                                 Letters(1 + Pick(6), 'a', 'z') + extensions[Pick(12)];
        w.files[path] = "MZ";
        made.push_back(path);
      }
    }
    // Now and then links among them (a program file that is a symbolic link, to a file made or
    // to a held one outside), rarely more than are named.
    if (Chance(10)) {
      const std::string outside = "C:\\Outside\\held.dll";
      w.files[outside] = "MZ";
      if (!holders.empty()) w.file_uses[outside].push_back({holders[0], false, 1, false});
      w.links_followed = Chance(30);  // as Wine: listed as files, and followed
      const bool many = Chance(10);  // all in the gateway's folder, more than are named
      for (int n = many ? 9 + Pick(4) : 1 + Pick(3); n > 0; --n) {
        const std::string& root =
            many ? roots[0] : roots[static_cast<std::size_t>(Pick(static_cast<int>(roots.size())))];
        const std::string path = root + "\\" + below[Pick(6)] + "ln" +
                                 Letters(1 + Pick(4), 'a', 'z') + extensions[Pick(12)];
        if (w.files.count(path) == 1) continue;
        w.file_links[path] = Chance(50) || made.empty()
                                 ? outside
                                 : made[static_cast<std::size_t>(Pick(static_cast<int>(made.size())))];
      }
    }
    // Now and then an indexer holds every one of them, sharing only reading.
    if (Chance(5)) {
      const unsigned long indexer = sim::AddProcess("C:\\Tools\\indexer.exe");
      for (const std::string& path : made) w.file_uses[path].push_back({indexer, false, 1});
    }
    for (const std::string& path : made) {
      if (Chance(5)) w.file_faults[path].open_fails = true;  // read-only, or no right to write
      if (holders.empty() || !Chance(35)) continue;
      const unsigned shares[] = {7, 7, 1, 5, 3, 0};
      for (int n = 1 + Pick(2); n > 0; --n) {
        sim::FileUse use;
        use.process_id = holders[static_cast<std::size_t>(Pick(static_cast<int>(holders.size())))];
        use.image = Chance(25);
        use.share = shares[Pick(6)];
        use.batch_oplock = Chance(10);  // an oplock its holder never gives up
        w.file_uses[path].push_back(use);
      }
    }
    // Pending file operations: on the gateway's files (as made, in another letter case, the
    // folder itself) and on others; with and without "\??\" and "!".
    if (Chance(50)) {
      auto& values = w.registry["SYSTEM\\CurrentControlSet\\Control\\Session Manager"];
      u.aliases = Chance(15);
      if (u.aliases) {
        w.folders.insert("C:\\Program Files\\Kiv");
        w.short_names["C:\\Program Files"] = "PROGRA~1";
        w.drive_targets['S'] = "\\??\\C:\\Program Files";
      }
      auto any_path = [&]() -> std::string {
        switch (Pick(u.aliases ? 8 : 6)) {
          case 6:
            return (Chance(50) ? "C:\\PROGRA~1\\Kiv\\" : "c:\\progra~1\\kiv\\") +
                   Letters(1 + Pick(5), 'a', 'z') + ".dll";
          case 7:
            return "S:\\Kiv\\" + Letters(1 + Pick(5), 'a', 'z') + ".dll";
          case 0:
          case 1:
            return made.empty() ? "C:\\Program Files\\Kiv\\gone.dll" : made[static_cast<std::size_t>(Pick(static_cast<int>(made.size())))];
          case 2:
            return "C:\\PROGRAM FILES\\KIV\\" + Letters(1 + Pick(5), 'a', 'z') + ".DLL";
          case 3:
            return Chance(50) ? "C:\\Program Files\\Kiv" : "C:\\Program Files\\Kivstop.log";
          default:
            return "C:\\Windows\\Temp\\" + Letters(1 + Pick(8), 'a', 'z') + ".tmp";
        }
      };
      for (int v = 0; v < 2; ++v) {
        if (!Chance(60)) continue;
        std::vector<std::string> strings;
        const int count = Chance(4) ? 9 + Pick(4) : 1 + Pick(5);
        const bool odd = Chance(10);
        const bool final_string = !Chance(15);
        for (int i = 0; i < count; ++i) {
          PendingEntry entry{v, (Chance(80) ? "\\??\\" : "") + any_path(), "", odd || !final_string};
          entry.malformed = entry.malformed || entry.source.rfind("\\??\\", 0) != 0;
          if (Chance(50)) entry.target = (Chance(30) ? "!" : "") + std::string(Chance(80) ? "\\??\\" : "") + any_path();
          strings.push_back(entry.source);
          if (odd && i == count - 1) {
            entry.target.clear();  // no target: taken for a delete
          } else {
            strings.push_back(entry.target);
          }
          u.pending.push_back(entry);
        }
        std::string data;
        for (const std::string& s : strings) data += s + '\0';
        if (final_string) data += '\0';  // the list's final empty string
        sim::RegistryValue value{platform::kRegistryMultiString, data, true};
        if (Chance(4)) value.type = Chance(50) ? 1 : 3;  // not a list: passed over
        if (Chance(1)) {  // more than is read
          value.type = platform::kRegistryMultiString;
          value.data += std::string(530000, 'x');  // past 1 MiB as UTF-16
          u.pending_unreadable[v] = true;
        }
        if (value.type != platform::kRegistryMultiString && !u.pending_unreadable[v]) {
          u.pending.erase(std::remove_if(u.pending.begin(), u.pending.end(),
                                         [v](const PendingEntry& e) { return e.value == v; }),
                          u.pending.end());
        }
        if (u.pending_unreadable[v]) {
          u.pending.erase(std::remove_if(u.pending.begin(), u.pending.end(),
                                         [v](const PendingEntry& e) { return e.value == v; }),
                          u.pending.end());
        }
        values[v == 0 ? "PendingFileRenameOperations" : "PendingFileRenameOperations2"] = value;
      }
    }
    d << "  upgrade's way: Restart Manager " << static_cast<int>(w.restart_manager)
      << ", installer " << static_cast<int>(u.installer) << ", holders";
    for (const unsigned long id : holders) d << " " << id;
    d << ", files:\n";
    for (const std::string& path : made) {
      d << "    " << path << (w.file_faults.count(path) == 1 ? " refused" : "");
      const auto uses = w.file_uses.find(path);
      if (uses != w.file_uses.end()) {
        for (const sim::FileUse& use : uses->second)
          d << " [" << use.process_id << (use.image ? " image" : "") << " share " << use.share
            << (use.batch_oplock ? " oplock" : "") << "]";
      }
      d << "\n";
    }
    for (const auto& [link, target] : w.file_links) {
      d << "    link " << link << " -> " << target << (w.links_followed ? " (followed)" : "") << "\n";
    }
    for (const PendingEntry& e : u.pending) d << "    pending " << e.value << ": " << e.source << " -> " << e.target << "\n";
  }

  // ------------------------------------------------------------------------------------------
  // The rights of the executable's folder and of the folders above it: now and then an entry
  // that lets another account change one (each right the README counts, and rights it does not),
  // an owner of another account, no DACL, rights that cannot be read, an entry of a kind the
  // check does not read, a junction; C:\ at times as Windows sets it up. Some runs are kept
  // deeper, with more folders above them.
  void BuildFolderRights(sim::World& w, Expectations& expect, std::ostringstream& d) {
    FoldersBuilt& f = expect.folders;
    f.checked =
        !w.executable_path_fails && sim::Utf16(w.executable_path).size() < platform::kMaxPath;
    if (!f.checked) return;
    f.own.path = expect.folder.substr(0, expect.folder.size() - 1);
    for (std::string at = f.own.path; at.size() > 3;) {
      at = at.substr(0, at.rfind('\\'));
      if (at.size() == 2) at += '\\';  // the drive's root keeps its backslash
      f.above.push_back(FolderBuilt{});
      f.above.back().path = at;
    }
    for (FolderBuilt& above : f.above) {
      if (above.path != "C:\\Program Files" || !ChanceAnew(50)) continue;
      // As Windows sets it up: TrustedInstaller's, Users may read and run.
      sim::Security program_files = sim::AdministratorsOnly();
      program_files.owner = sim::kTrustedInstallerSid;
      program_files.dacl.push_back(
          {platform::kAceAccessAllowed, kFilesAndFolders, sim::kReadExecute, sim::kUsersSid});
      program_files.dacl.push_back({platform::kAceAccessAllowed,
                                    kFilesAndFolders | platform::kAceInheritOnly, sim::kFullControl,
                                    sim::kCreatorOwnerSid});
      program_files.dacl.push_back(
          {platform::kAceAccessAllowed, 0, sim::kFullControl, sim::kTrustedInstallerSid});
      w.security[above.path] = program_files;
      above.why.insert("as Windows sets it up");
    }
    if (ChanceAnew(30)) {  // C:\ as Windows sets it up: nothing there lets others swap folders
      sim::Security root = sim::AdministratorsOnly();
      root.owner = sim::kTrustedInstallerSid;
      root.dacl.push_back(
          {platform::kAceAccessAllowed, kFilesAndFolders, sim::kReadExecute, sim::kUsersSid});
      root.dacl.push_back(
          {platform::kAceAccessAllowed, 0, platform::kFileAppendData, sim::kAuthenticatedUsersSid});
      root.dacl.push_back({platform::kAceAccessAllowed,
                           kFilesAndFolders | platform::kAceInheritOnly, sim::kModify,
                           sim::kAuthenticatedUsersSid});
      root.dacl.push_back({platform::kAceAccessAllowed,
                           kFilesAndFolders | platform::kAceInheritOnly, sim::kFullControl,
                           sim::kCreatorOwnerSid});
      w.security[f.above.back().path] = root;
      f.above.back().why.insert("as Windows sets it up");
    }
    if (f.own.path == kDownloads) {  // its user owns it, as Windows makes it
      w.security[f.own.path] = sim::AdministratorsOnly();
      w.security[f.own.path].owner = sim::kAdministratorSid;
      f.own.accounts = {"GATEWAY01\\Administrator"};
      f.own.why.insert("owned by its user");
    } else if (ChanceAnew(8)) {
      BuildRightsOf(w, f.own, true);
    }
    for (FolderBuilt& above : f.above) {
      if (above.why.empty() && ChanceAnew(above.path.size() == 3 ? 5 : 8)) {
        BuildRightsOf(w, above, false);
      }
    }
    if (ChanceAnew(8)) {  // kivstop.exe moved in from where others had rights, or another's
      sim::Security program = sim::AdministratorsOnly();
      if (ChanceAnew(50)) {
        program.dacl.push_back({platform::kAceAccessAllowed, 0x10, sim::kModify, sim::kEveryoneSid});
        f.program_accounts = {"Everyone"};
      } else {
        program.owner = sim::kStandardUserSid;
        f.program_accounts = {"GATEWAY01\\operator2"};
      }
      w.security[w.executable_path] = program;
      d << "  program " << w.executable_path << ", lets " << f.program_accounts[0] << "\n";
    }
    std::vector<const FolderBuilt*> all = {&f.own};
    for (const FolderBuilt& above : f.above) all.push_back(&above);
    for (const FolderBuilt* folder : all) {
      if (folder->why.empty()) continue;
      d << "  folder " << folder->path;
      for (const std::string& why : folder->why) d << ", " << why;
      if (folder->error != 0) d << ", error " << folder->error;
      for (const std::string& account : folder->accounts) d << ", lets " << account;
      d << "\n";
    }
  }

  // One folder's rights, and what the check is to find in them: the own folder's (own) or a
  // folder's above it.
  void BuildRightsOf(sim::World& w, FolderBuilt& folder, bool own) {
    if (ChanceAnew(12)) {
      w.reparse_points.insert(folder.path);
      folder.junction = true;
      folder.why.insert("junction");
      if (ChanceAnew(50)) return;
    }
    sim::Security security = sim::AdministratorsOnly();
    auto add = [&](const std::string& account) {
      if (std::find(folder.accounts.begin(), folder.accounts.end(), account) ==
          folder.accounts.end()) {
        folder.accounts.push_back(account);
      }
    };
    switch (PickAnew(12)) {
      case 0:
        security.read_error = platform::kErrorAccessDenied;
        folder.error = security.read_error;
        folder.why.insert("rights unreadable");
        w.security[folder.path] = security;
        return;
      case 1:
        if (own) {  // a program holds it open to rename it: it cannot be held
          w.folder_open_errors[folder.path] = platform::kErrorSharingViolation;
          folder.error = platform::kErrorSharingViolation;
          folder.why.insert("cannot be held");
          return;
        }
        security.null_dacl = true;
        security.dacl.clear();
        break;
      case 2:
        security.null_dacl = true;
        security.dacl.clear();
        break;
      default:
        break;
    }
    // The owner: Administrators mostly; at times another account, the run's own among them, or
    // none at all.
    const char* const owners[] = {sim::kSystemSid,       sim::kTrustedInstallerSid,
                                  sim::kStandardUserSid, sim::kAdministratorSid,
                                  "S-1-5-21-7-8-9-1107", ""};
    if (ChanceAnew(35)) security.owner = owners[PickAnew(6)];
    for (const AccountMade& account : kFolderAccounts) {
      if (security.owner == account.sid && !account.trusted) {
        add(account.named);
        folder.why.insert("owner");
      }
    }
    if (security.null_dacl) {
      add("Everyone");
      folder.why.insert("no DACL");
    }
    // Entries of distinct accounts: only the owner may come twice, and it is named first.
    std::vector<std::size_t> accounts;
    for (std::size_t i = 0; i < std::size(kFolderAccounts); ++i) accounts.push_back(i);
    bool unknown = false;
    for (int n = security.null_dacl ? 0 : 1 + PickAnew(4); n > 0; --n) {
      if (ChanceAnew(8)) {  // an object entry: its account and rights are not read
        security.dacl.push_back({kAceAllowedObject, kFilesAndFolders, sim::kModify, ""});
        unknown = true;
        folder.why.insert("object entry");
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(PickAnew(static_cast<int>(accounts.size())));
      const AccountMade& account = kFolderAccounts[accounts[at]];
      const bool owner_rights = accounts[at] == kOwnerRights;
      accounts.erase(accounts.begin() + static_cast<long>(at));
      const GrantMade& grant = kGrants[PickAnew(static_cast<int>(std::size(kGrants)))];
      security.dacl.push_back({grant.type, grant.flags, grant.mask, account.sid});
      const bool counted = own ? grant.changes_folder : grant.changes_above;
      // OWNER RIGHTS grants the owner, who is named or trusted already where it is known.
      if (counted && !account.trusted && (!owner_rights || security.owner.empty())) {
        add(account.named);
        folder.why.insert(grant.what);
      }
    }
    // Where no one else is let in, an entry of a kind not read may let anyone in.
    if (folder.accounts.empty() && unknown) folder.error = platform::kErrorNotSupported;
    w.security[folder.path] = security;
  }

  // Who made the earlier restart script: now and then SYSTEM or the run's own account, whose
  // runs are kivstop's; another account; none; or its owner cannot be read.
  void BuildEarlierScriptMaker(sim::World& w, Expectations& expect, std::ostringstream& d) {
    if (!expect.old_script || !ChanceAnew(30)) return;
    ScriptMakerBuilt& m = expect.script_maker;
    sim::Security security = sim::AdministratorsOnly();
    switch (PickAnew(7)) {
      case 0:
        security.owner = sim::kSystemSid;
        break;
      case 1:
        security.owner = w.token_user;  // the run's own account
        break;
      case 2:
        security.owner = sim::kStandardUserSid;
        m = {ScriptMaker::kOther, "GATEWAY01\\operator2", 0};
        break;
      case 3:
        security.owner = "S-1-5-21-7-8-9-1107";
        m = {ScriptMaker::kOther, "S-1-5-21-7-8-9-1107", 0};
        break;
      case 4:
        security.owner = "";
        m.maker = ScriptMaker::kNone;
        break;
      default:
        security.owner = ChanceAnew(50) ? sim::kStandardUserSid : sim::kAdministratorsSid;
        security.read_error = platform::kErrorAccessDenied;
        m = {ScriptMaker::kUnread, "", security.read_error};
        break;
    }
    w.security[expect.script] = security;
    m.built = true;
    d << "  earlier script owned by \"" << security.owner << "\""
      << (security.read_error != 0 ? ", unreadable" : "") << "\n";
  }

  // Rarely, a gateway folder holding more program files than the upgrade's check looks at, or
  // exactly as many with those made already: the folder of an installed gateway service's
  // program, in a world whose run walks it (the NT family, a readable Windows folder, the run
  // alone and not cut short), where a folder too deep to look in may be met before the bound or
  // after it. Each costs the run thousands of probes: they are kept rare.
  void BuildBulk(sim::World& w, Expectations& expect, std::ostringstream& d) {
    if (PickAnew(1000) >= 2 || !expect.services_reachable || expect.other_run ||
        w.interrupt_at_ms >= 0 || w.windows_folder_unreadable) {
      return;
    }
    std::string windows = w.windows_folder + "\\";
    for (char& c : windows) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> folders;
    for (int i = 0; i < 2; ++i) {
      const std::string folder = FolderOfProgram(expect.service_program[i]);
      std::string lower = folder;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (w.services.count(kServiceNames[i]) == 1 && !folder.empty() &&
          lower.rfind(windows, 0) != 0) {
        folders.push_back(folder);
      }
    }
    if (folders.empty()) return;
    const std::string root =
        folders[static_cast<std::size_t>(PickAnew(static_cast<int>(folders.size())))];
    // Mostly in a folder below the gateway folder's own files, which the walk looks at first.
    const char* const below[] = {"", "Modules\\", "x64\\lib\\", "Modules\\"};
    const std::string bulk = root + "\\" + below[PickAnew(4)];
    // The program files there already, within the depth looked at.
    const std::string prefix = root + "\\";
    std::size_t there = 0;
    for (auto file = w.files.lower_bound(prefix);
         file != w.files.end() && file->first.compare(0, prefix.size(), prefix) == 0; ++file) {
      const std::string rest = file->first.substr(prefix.size());
      if (std::count(rest.begin(), rest.end(), '\\') <= 4 &&
          ProgramName(rest.substr(rest.rfind('\\') + 1))) {
        ++there;
      }
    }
    const int beyond[] = {0, 0, 1, 1, 2, 40};
    const long long wanted = 4096 + beyond[PickAnew(6)] - static_cast<long long>(there);
    const char* const extensions[] = {".dll", ".dll", ".exe", ".OCX", ".sys", ".pdb", ".txt"};
    long long made = 0;
    auto hint = w.files.end();
    for (int i = 0; made < wanted; ++i) {
      const char* extension = extensions[PickAnew(7)];
      char name[32];
      (void)std::snprintf(name, sizeof name, "m%05d", i);
      hint = std::next(w.files.insert_or_assign(hint, bulk + name + extension, "MZ"));
      if (ProgramName(std::string("x") + extension)) ++made;
    }
    // A folder too deep to look in, met before the bound, or after it where the walk has stopped.
    const int deep = PickAnew(6);
    if (deep < 5) {
      const std::string folder = root + (deep < 4 ? "\\Archive" : "\\zz");
      w.files[folder + "\\a\\b\\c\\d\\old.dll"] = "MZ";
    }
    d << "  bulk: " << made << " program files made in " << bulk << " beside " << there << "\n";
  }

  static std::string FolderOfProgram(const std::string& program) {
    const std::size_t slash = program.rfind('\\');
    return slash == std::string::npos ? "" : program.substr(0, slash);
  }

  std::mt19937_64 random_;
  std::mt19937_64 anew_;
};

enum class Stop { kStopped, kNotStopped, kUnreadable, kStartedAgain };

const std::map<unsigned long, std::string> kStateNames = {
    {platform::kServiceStopped, "STOPPED"},
    {sim::kStartPending, "START_PENDING"},
    {sim::kStopPending, "STOP_PENDING"},
    {platform::kServiceRunning, "RUNNING"},
    {sim::kContinuePending, "CONTINUE_PENDING"},
    {sim::kPausePending, "PAUSE_PENDING"},
    {sim::kPaused, "PAUSED"}};

// The state a service that took the stop control reports t ms after it, from how it was built.
unsigned long StateAfterStop(const sim::Service& s, long long t) {
  if (s.stop_delay_ms == sim::kNeverStops || t < s.stop_delay_ms) return sim::kStopPending;
  if (s.restarted_after_ms >= 0 && t >= s.stop_delay_ms + s.restarted_after_ms)
    return s.restarted_state;
  return platform::kServiceStopped;
}

// Whether gateway service i, started again during its stop wait, runs in a process other than
// the one the probe read (which it reads only from Windows 2000 on).
bool NewProcess(const sim::World& w, const Expectations& expect, int i) {
  const auto it = w.services.find(kServiceNames[i]);
  const unsigned long probed = w.before_windows_2000 ? 0 : expect.service_process[i];
  return it != w.services.end() && probed != 0 && it->second.process_id != 0 &&
         it->second.process_id != probed;
}

// What the stop wait of a service running at the probe sees, from how the service was built: the
// probe made its first status query; the wait queries at 0, 1, ... 120 s after the stop control.
// *polls is how many queries the wait made. new_process: the service, started again, runs in a
// process other than the one the probe read (its own, or a shared host that ended meanwhile).
Stop ExpectedStop(const sim::Service& s, bool took_control, bool new_process,
                  std::string* state_left, int* polls) {
  for (int sleeps = 0; sleeps <= 120; ++sleeps) {
    *polls = sleeps + 1;
    if (s.failing_query > 0 && sleeps + 2 >= s.failing_query) return Stop::kUnreadable;
    const long long t = sleeps * 1000LL;
    const unsigned long state = took_control ? StateAfterStop(s, t) : platform::kServiceRunning;
    if (state == platform::kServiceStopped) return Stop::kStopped;
    *state_left = kStateNames.at(state);
    const bool restarted = took_control && s.stop_delay_ms != sim::kNeverStops &&
                           s.restarted_after_ms >= 0 &&
                           t >= s.stop_delay_ms + s.restarted_after_ms;
    if (restarted && new_process) return Stop::kStartedAgain;
  }
  return Stop::kNotStopped;
}

// The system's text for an error as a line shows it, from the world's table of texts.
std::string ErrorText(const sim::World& w, unsigned long error) {
  std::string text = "error " + std::to_string(error);
  const auto it = w.system_texts.find(error);
  if (it == w.system_texts.end()) return text;
  std::string described = it->second;
  while (!described.empty() && std::string("\r\n .").find(described.back()) != std::string::npos)
    described.pop_back();
  return text + " (" + described + ")";
}

// What is said of a service the probe did not find running, from how it was built: the line named
// at once (empty: none) and the summary's.
std::pair<std::string, std::string> WhyNotRunning(const sim::World& w, const std::string& name) {
  if (w.version_query_fails) return {"", "NOT checked (the Windows version could not be read)"};
  if (w.platform_family != platform::kPlatformFamilyNt)
    return {"", "not checked (outside the Windows NT family)"};
  if (w.manager_refused) return {"", "not checked (no rights)"};
  const auto it = w.services.find(name);
  if (it == w.services.end()) return {"", "not installed"};
  const sim::Service& s = it->second;
  const std::string service = "Service " + name;
  if (s.open_error == platform::kErrorAccessDenied) {
    return {service +
                " could not be opened with full access: access denied. It was neither checked nor "
                "stopped, and it is not in the restart script. Check its permissions (sc.exe sdshow " +
                name + ") and stop it by hand if it runs.",
            "NOT checked (it could not be opened: access denied)"};
  }
  if (s.open_error != 0) {
    return {service + " could not be opened with full access: " + ErrorText(w, s.open_error) +
                ". It was neither checked nor stopped, and it is not in the restart script. Stop "
                "it by hand if it runs.",
            "NOT checked (it could not be opened: error " + std::to_string(s.open_error) + ")"};
  }
  if (s.failing_query == 1) {
    return {service +
                " could not be checked: its state could not be read, so it was not stopped, and "
                "it is not in the restart script. Stop it by hand if it runs.",
            "NOT checked (its state could not be read)"};
  }
  const std::string state = kStateNames.at(s.state);
  if (s.state == platform::kServiceStopped) return {"", "not running (STOPPED)"};
  return {service + " was " + state +
              ", not running, so it was not stopped: its process is still there, and the restart "
              "script will not start it. Stop it before the upgrade, and start it by hand "
              "afterwards.",
          "NOT stopped (" + state + ", not running)"};
}

// A line standard error has: 8-bit, as redirected standard error has it, and as a console and
// the event record show it (UTF-8), what it names as the platform gave it wide. A line that can
// be longer than its buffer names outside text from long_start to long_end of the 8-bit line: it
// gives way there.
struct Said {
  std::string narrow;
  std::string shown;
  std::size_t long_start = 0;
  std::size_t long_end = 0;
};

// A character of outside wide text as a line shows it: control characters (C1 among them), the
// line and paragraph separators and the bidirectional controls as spaces.
char16_t ScrubbedWide(char16_t unit) {
  const bool scrubbed = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x061C ||
                        unit == 0x200E || unit == 0x200F || unit == 0x2028 || unit == 0x2029 ||
                        (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
  return scrubbed ? u' ' : unit;
}

// 8-bit text as UTF-8: the code page's characters.
std::string ShownOf(const std::string& narrow) {
  const bool ascii = std::all_of(narrow.begin(), narrow.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? narrow : sim::Utf8OfCodePage(narrow);
}

// kivstop's words and 8-bit outside text: the code page's characters, wherever shown, scrubbed
// once widened (a byte Windows-1252 leaves undefined is a C1 control character there).
Said Plain(const std::string& narrow, std::size_t long_start = 0, std::size_t long_end = 0) {
  std::u16string shown = sim::Utf16(ShownOf(narrow));
  for (char16_t& unit : shown) unit = ScrubbedWide(unit);
  return {narrow, sim::Utf8(shown), long_start, long_end};
}

// A line naming a path: 8-bit with '?' for what the code page lacks; shown in full.
Said Pathed(const std::string& before, const std::string& path, const std::string& after) {
  return {before + sim::CodePageOfUtf8(path) + after, before + path + after};
}

// A line naming a path (or a program's name) from outside: within double quotes.
Said Quoted(const std::string& before, const std::string& path, const std::string& after) {
  return Pathed(before + "\"", path, "\"" + after);
}

// Outside 8-bit text: control characters (a zero among them) as spaces.
std::string Scrubbed(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// The executable's folder and those above it, as the README tells the check, from their rights as
// built: the folder named once when others may change it, when its rights cannot be read, or when
// a junction or a link lies on its path (its own or a folder's above it); then the first folder
// above it, from it up to the drive's root, that lets others rename or replace what it holds, or
// whose rights cannot be read.

const char* const kWhereToKeepIt = "(OPERATING.md, \"Where to keep it\")";

std::string AccountsNamed(const std::vector<std::string>& accounts) {
  std::string named;
  for (std::size_t i = 0; i < accounts.size() && i < kFolderAccountsShown; ++i) {
    named += (i > 0 ? ", " : "") + accounts[i];
  }
  if (accounts.size() > kFolderAccountsShown) {
    named += " and " + std::to_string(accounts.size() - kFolderAccountsShown) + " more";
  }
  return named;
}

std::vector<Said> FolderLines(const sim::World& w, const FoldersBuilt& f) {
  std::vector<Said> lines;
  if (!f.checked) return lines;
  const bool leads = f.own.junction || std::any_of(f.above.begin(), f.above.end(),
                                                   [](const FolderBuilt& a) { return a.junction; });
  if (leads || f.own.error != 0 || !f.own.accounts.empty()) {
    std::string after;
    std::string joint;
    if (leads) {
      after += " is a junction or a link that leads elsewhere";
      joint = ", and";
    }
    if (!f.own.accounts.empty()) {
      after += joint + " lets " + AccountsNamed(f.own.accounts) + " create or change files in it";
    } else if (f.own.error != 0) {
      after += joint + " could not be checked: its rights could not be read (" +
               ErrorText(w, f.own.error) + ")";
    }
    const std::string named_to_move =
        ": whoever can write there chooses what the restart script runs, elevated. Keep kivstop "
        "in a folder only administrators can write to ";
    after += leads || !f.own.accounts.empty() ? named_to_move : ". Check it by hand ";
    lines.push_back(Quoted("The folder ", f.own.path, after + kWhereToKeepIt + "."));
  }
  for (const FolderBuilt& above : f.above) {
    if (above.error == 0 && above.accounts.empty()) continue;
    lines.push_back(Quoted(
        "The folder ", above.path,
        " above kivstop's" +
            (above.accounts.empty()
                 ? " could not be checked: its rights could not be read (" +
                       ErrorText(w, above.error) + "). Check it by hand "
                 : " lets " + AccountsNamed(above.accounts) +
                       " rename or replace the folders in it: whoever can put another folder in "
                       "kivstop's place chooses what the restart script runs, elevated. Keep "
                       "kivstop in a folder only administrators can write to, directly under a "
                       "drive's root ") +
            kWhereToKeepIt + "."));
    break;
  }
  if (!f.program_accounts.empty()) {
    lines.push_back(Pathed("The program \"", sim::Utf8(sim::Utf16(w.executable_path)),
                           "\" lets " + AccountsNamed(f.program_accounts) +
                               " change or replace it: whoever can write it chooses what the next "
                               "elevated run does. Copy kivstop.exe into a folder only "
                               "administrators can write to, never move it there: a file moved "
                               "keeps its rights " + kWhereToKeepIt + "."));
  }
  return lines;
}

// Who made the earlier script, as its line names it, where the run could open it to read.
std::vector<Said> EarlierScriptMakerLines(const sim::World& w, const Expectations& expect,
                                          const sim::FileFaults& faults) {
  const ScriptMakerBuilt& m = expect.script_maker;
  if (!expect.old_script || faults.unreadable || m.maker == ScriptMaker::kRuns) return {};
  std::string why = m.maker == ScriptMaker::kOther
                        ? " is owned by " + m.account + ", so no kivstop run made it."
                        : " could not be checked: " +
                              (m.maker == ScriptMaker::kNone ? std::string("it names no owner")
                                                             : "its owner could not be read (" +
                                                                   ErrorText(w, m.error) + ")") +
                              ", so no kivstop run is known to have made it.";
  return {Quoted("The earlier restart script ", expect.script,
                 why + " Do not run its lines; find out who put it there, and check the folder " +
                     kWhereToKeepIt + ".")};
}

// A window's title in its 8-bit line: as read (its first 499 bytes), cut to 77 and "..." beyond
// 80, each byte a column.
std::string QuotedNarrowTitle(const std::string& title) {
  std::string read = title.substr(0, kTitleRead);
  if (read.size() > kTitleColumns) read = read.substr(0, kTitleColumns - 3) + "...";
  return "\"" + Scrubbed(read) + "\"";
}

// A window's title as a console shows it, UTF-8: as read (its first 499 UTF-16 units), control
// characters (C1 among them), separators and bidirectional controls as spaces, a quote doubled;
// beyond 80 columns, the whole characters within 77 and "...". A character from U+1100 up (a
// surrogate pair's among them) is counted two columns wide, as an East Asian console may show it,
// and so is a quote, doubled.
std::string QuotedWideTitle(const std::u16string& title) {
  const std::size_t read = std::min(title.size(), kTitleRead);
  // Each character's units: one, or a surrogate pair's two.
  auto units = [&](std::size_t at) {
    return at + 1 < read && title[at] >= 0xD800 && title[at] <= 0xDBFF && title[at + 1] >= 0xDC00 &&
                   title[at + 1] <= 0xDFFF
               ? 2
               : 1;
  };
  auto columns = [&](std::size_t at) {
    return units(at) == 2 || title[at] >= 0x1100 || title[at] == u'"' ? 2u : 1u;
  };
  std::size_t total = 0;
  for (std::size_t at = 0; at < read; at += units(at)) total += columns(at);
  std::u16string shown;
  std::size_t used = 0;
  for (std::size_t at = 0; at < read; at += units(at)) {
    if (total > kTitleColumns && used + columns(at) > kTitleColumns - 3) break;
    used += columns(at);
    const char16_t unit = title[at];
    if (units(at) == 2) {
      shown += title.substr(at, 2);
    } else if (unit == u'"') {
      shown += u"\"\"";
    } else {
      shown += ScrubbedWide(unit);
    }
  }
  if (total > kTitleColumns) shown += u"...";
  return "\"" + sim::Utf8(shown) + "\"";
}

// The title a window shows, wide (as far as it is read).
std::u16string ShownTitle(const sim::Window& window) {
  return window.wide_title.empty() ? sim::Utf16(ShownOf(window.title.substr(0, kTitleRead)))
                                   : window.wide_title;
}

// A window still open when the sweeps end, as named: its title, then why it is still open.
Said WindowLeftOpenLine(const sim::Window& window, bool console, Reason reason) {
  std::string why = " is still open: it did not close when asked. Close its program by hand.";
  if (console) {
    why =
        " is the console kivstop runs in, and was not asked to close. Give the console another "
        "title: in a terminal such as Windows Terminal, the window is the terminal's, and would be "
        "asked to close.";
  } else if (reason == Reason::kAccessDenied) {
    why =
        " is still open: kivstop may not send it messages (its program runs with higher rights). "
        "Run kivstop elevated (as administrator).";
  } else if (reason == Reason::kNotAnswering) {
    why =
        " is still open: it did not answer within 5 seconds (its program may be hung). Close its "
        "program by hand.";
  } else if (reason == Reason::kNotReached) {
    why =
        " is still open: kivstop had no time left to ask it to close (it gives the windows two "
        "minutes in all). Close its program by hand.";
  }
  return {"Window " + QuotedNarrowTitle(window.title) + why,
          "Window " + QuotedWideTitle(ShownTitle(window)) + why};
}

// The refusal of a service with running dependents: the first four of those the service manager
// lists, and how many more; or, where its buffer cannot hold them all (an entry takes 48 bytes
// and its key and display names, here the same), that they could not be listed.
Said RefusedForDependents(const std::string& name, const std::vector<std::string>& dependents) {
  std::string line =
      "Service " + name + " did not take the stop control: services that depend on it are running";
  std::size_t bytes = 0;
  for (const std::string& dependent : dependents) bytes += 48 + 2 * (dependent.size() + 1);
  std::size_t long_start = 0;
  std::size_t long_end = 0;
  if (bytes > kDependentsBufferBytes) {
    line += " (which ones could not be listed)";
  } else {
    line += " (";
    long_start = line.size();
    for (std::size_t i = 0; i < dependents.size() && i < kDependentsShown; ++i) {
      line += (i > 0 ? ", " : "") + Scrubbed(dependents[i]);
    }
    long_end = line.size();
    if (dependents.size() > kDependentsShown) {
      line += " and " + std::to_string(dependents.size() - kDependentsShown) + " more";
    }
    line += ")";
  }
  return Plain(line + ". Stop them first, then " + name + ".", long_start, long_end);
}

// A line of the record as standard error had it, 8-bit.
std::string AsSaid(const std::string& recorded) {
  std::string text = recorded;
  for (std::size_t at = text.find("\xEF\xBC\x85"); at != std::string::npos;
       at = text.find("\xEF\xBC\x85", at)) {
    text.replace(at, 3, "%");
  }
  return sim::CodePageOfUtf8(text);
}

// Each expected line longer than a line can be is held against the line the run wrote in its
// place (actual, as the event record keeps the lines, in the same order): that one must be the
// expected line with a stretch of the outside text it names given way to "[... N characters cut
// ...]", N the stretch's length, as much kept of that text before the stretch as after it (one
// more after, at most), and fit. Such a line is then taken as it was written; any other is left
// for the exact comparison.
void MatchCuts(std::vector<Said>& expected, const std::vector<std::string>& actual,
               std::vector<std::string>& broken) {
  for (std::size_t index = 0; index < expected.size(); ++index) {
    Said& line = expected[index];
    const std::string& want = line.narrow;
    if (want.size() <= kLineRoom) continue;
    if (index >= actual.size()) {
      broken.push_back("a line too long to keep whole is missing");
      continue;
    }
    const std::string got = AsSaid(actual[index]);
    const std::size_t note = got.find("[... ", line.long_start);
    const std::size_t note_end =
        note == std::string::npos ? std::string::npos : got.find(" characters cut ...]", note);
    bool fits = note != std::string::npos && note_end != std::string::npos &&
                got.size() <= kLineRoom && line.long_end > line.long_start;
    if (fits) {
      const std::size_t cut = std::strtoul(got.c_str() + note + 5, nullptr, 10);
      const std::size_t tail_start = note_end + std::strlen(" characters cut ...]");
      const std::size_t tail = got.size() - tail_start;
      const std::size_t cut_end = want.size() - tail;  // where the kept tail begins in want
      fits = note + cut + tail == want.size() && note >= line.long_start &&
             cut_end <= line.long_end && want.compare(0, note, got, 0, note) == 0 &&
             want.compare(cut_end, tail, got, tail_start, tail) == 0;
      const std::size_t before = note - line.long_start;
      const std::size_t after = fits ? line.long_end - cut_end : 0;
      fits = fits && (after == before || after == before + 1);
    }
    if (fits) {
      line = Plain(got);
    } else {
      broken.push_back("a line too long to keep whole is not cut in the middle of what it names: " +
                       got);
    }
  }
}

// The lines of a deleted earlier script that a run whose script holds the written lines names,
// in the order met, from how the script was built: each line read whole (all of them when the
// script is no longer than what is read of it; otherwise those whose line feed is within it),
// without its line end (a line feed, and a carriage return before it or at the script's end),
// compared with the written lines, once, unless it shows as nothing but spaces.
// stopped_now: the gateway services found installed and stopped, which this run did not stop.
std::vector<Said> EarlierLinesGone(const Expectations& expect,
                                   const std::vector<std::string>& written, bool not_kivstops,
                                   const std::vector<std::string>& stopped_now) {
  const bool cut = expect.old_content.size() > kEarlierScriptReadBytes;
  std::vector<std::string> named;
  std::vector<Said> lines;
  std::size_t offset = 0;
  for (const auto& [bytes, line_feed] : expect.old_lines) {
    offset += bytes.size() + (line_feed ? 1 : 0);
    const bool whole = !cut || (line_feed && offset <= kEarlierScriptReadBytes);
    if (!whole) break;
    std::string body = bytes;
    if (!body.empty() && body.back() == '\r') body.pop_back();
    const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    });
    if (blank || std::count(written.begin(), written.end(), body) > 0 ||
        std::count(named.begin(), named.end(), body) > 0) {
      continue;
    }
    named.push_back(body);
    // A line that alone would have started a stopped gateway service again.
    const auto service = std::find_if(stopped_now.begin(), stopped_now.end(),
                                      [&](const std::string& name) {
                                        return body == "net start " + name;
                                      });
    if (!not_kivstops && service != stopped_now.end()) {
      lines.push_back(Plain("The earlier restart script's line \"" + body +
                            "\" is gone: the script was deleted, " + *service +
                            " is stopped now, and nothing will start it again. Run " + body +
                            " after the upgrade."));
      continue;
    }
    // A script no run made: what it held is shown as what it is, never as a line to run.
    const std::string before =
        not_kivstops ? "The earlier restart script, which no kivstop run made, held the line \""
                     : "The earlier restart script's line \"";
    const std::string after =
        not_kivstops ? "\", which this run did not write again. It is not kivstop's: do not run it "
                       "before you know what it does."
                     : "\" is gone: the script was deleted and this run did not write that line "
                       "again. Run it by hand if it is still needed.";
    // Within the quotes each quote of the line is doubled.
    std::string quoted;
    for (char c : Scrubbed(body)) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    lines.push_back(Plain(before + quoted + after, before.size(), before.size() + quoted.size()));
  }
  return lines;
}

// UTF-8 text as the event record keeps it: each '%' as U+FF05.
std::string Recorded(const std::string& shown) {
  std::string recorded;
  recorded.reserve(shown.size());
  for (char c : shown) {
    if (c == '%') {
      recorded += "\xEF\xBC\x85";
    } else {
      recorded += c;
    }
  }
  return recorded;
}

// Lines as an event's insert holds them: CR LF between them, none after the last.
std::string RecordOf(const std::vector<std::string>& shown) {
  std::string record;
  for (const std::string& line : shown) record += (record.empty() ? "" : "\r\n") + Recorded(line);
  return record;
}

// What the restart script holds once this run's lines (restart_lines, in order) are written, from
// how it and its faults were built. Each line is appended by opening the file, reading its last
// byte, moving to its end and writing; each starts a line of the file, so a CR LF goes first
// where the file does not end in a line feed, and where the run can tell neither from that byte
// nor from what it read and wrote. Faults of one call count the calls on the script from the
// run's start; the failing read is the first or second, which the reading of a non-empty
// earlier script always makes.
struct ScriptAfter {
  bool exists = false;
  std::string content;
  std::vector<bool> whole;  // each line written whole
};

ScriptAfter ExpectedScript(const Expectations& expect, const sim::FileFaults& f, bool kept_old,
                           bool earlier_read, const std::vector<std::string>& restart_lines) {
  ScriptAfter out;
  if (expect.script.empty() || expect.folder_in_the_way) {
    out.whole.assign(restart_lines.size(), false);
    return out;
  }
  out.exists = kept_old;
  out.content = kept_old ? expect.old_content : "";
  const std::size_t length = expect.old_content.size();
  // How the file ends is known where it was read to its end, or there was none.
  bool known = !kept_old || (earlier_read && length <= kEarlierScriptReadBytes);
  const bool opened_to_read = kept_old && !f.unreadable;
  int reads = opened_to_read ? (length > 0 ? 2 : 1) : 0;
  int opens = 0;
  int writes = 0;
  for (const std::string& line : restart_lines) {
    ++opens;
    if (f.open_fails || f.failing_open == opens) {
      out.whole.push_back(false);
      continue;
    }
    out.exists = true;
    bool at_line_start = true;
    if (!f.seek_fails && !out.content.empty()) {
      ++reads;
      const bool read = !f.read_fails && f.failing_read != reads;
      at_line_start = (read || known) && out.content.back() == '\n';
    }
    if (f.seek_fails) {
      out.whole.push_back(false);
      continue;
    }
    ++writes;
    const std::string bytes = (at_line_start ? "" : "\r\n") + line;
    if (f.write_fails || f.failing_write == writes) {
      out.whole.push_back(false);
      continue;
    }
    const std::size_t shortfall = f.short_by > 0 && (f.short_write == 0 || f.short_write == writes)
                                      ? std::min<std::size_t>(f.short_by, bytes.size())
                                      : 0;
    out.content += bytes.substr(0, bytes.size() - shortfall);
    if (shortfall < bytes.size()) known = true;
    out.whole.push_back(shortfall == 0);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The gateway's processes as the README tells them, from the world as built: the process of each
// gateway window kept by title, noted before its first message, and of each gateway service
// running in a process of its own, noted before its stop control (64 at most, each once); waited
// for after the last service, at most 30 seconds and only while one runs; each still running, or
// not opened, or whose wait failed, named in the order noted; then the processes whose program
// lies in the folder of an installed gateway service's program (outside the Windows folder)
// named, in the order of their ids. Never waited for nor named: kivstop's process, its ancestors
// as the world was built (where the process list can be read), the shell's, and the process of a
// window or service named for itself already. The folders are those of the programs the services
// were built to start, and what runs at the end is what the world's clock says.

constexpr std::size_t kWindowProcesses = 64;  // window processes noted; the services' always are
constexpr long long kProcessWaitBoundMs = 30000;
constexpr std::size_t kPathRead = 1024;  // a program's path, zero included, in UTF-16 units

// What happened to each gateway service, as named.
struct ServiceFate {
  bool probed = false;         // its state was read at the probe
  bool left_as_found = false;  // named as found neither running nor stopped
  bool not_stopped = false;    // named as not stopped
  bool timed_out = false;      // named as not stopped within the wait, its state read to its end
  bool started_again = false;  // named as started again
};

struct NotedProcess {
  unsigned long id;
  long long window;     // the window it was noted for (-1: a service's)
  std::string service;  // the service that made it a service's
};

struct ProcessesSeen {
  std::vector<NotedProcess> noted;
  std::set<unsigned long> exempt;       // kivstop's, its parent's, the shell's
  std::set<unsigned long> passed_over;  // a window's or service's named for itself
  std::set<unsigned long> ended;        // waited for and ended within the wait
  std::vector<long long> waited_ends;   // when each process waited for ends (-1: nothing ends it)
  std::vector<Said> lines;
  std::vector<unsigned long> named;  // the id each line names
  std::size_t ended_count = 0;
  std::size_t still_running = 0;
  // The gateway's processes passed over for their window or service, named with it, that run at
  // the end: the world's own processes, not kivstop's, its starters', the shell's or the console's.
  std::size_t left_running = 0;
  // The look could not open them to see their program: counted, not named. Kept apart from the
  // rest of the processes' oracle.
  std::size_t not_checked = 0;
  std::size_t not_watched = 0;
  long long end_ms = 0;  // when the wait ended
  bool waited = false;   // WaitForGatewayProcesses had anything to do
  bool looked = false;   // the process list was looked through for the gateway's folders
  std::size_t folders = 0;
  // The folders of the gateway services' programs, in the order of the services, each once.
  std::vector<std::string> service_folders;
  // Each one's program (UTF-8) and service.
  std::vector<std::pair<std::string, std::string>> service_programs;
  std::set<Reach> reached;
};

// A path as its plain form spells it: the long, device and object manager's forms of a drive's
// path as the drive's ("\\?\C:\Kiv" is "C:\Kiv"), the long form of a share's as the share's.
std::string PlainForm(const std::string& path) {
  const bool prefixed = path.size() >= 4 && path[0] == '\\' && path[3] == '\\' &&
                        ((path[1] == '\\' && (path[2] == '?' || path[2] == '.')) ||
                         (path[1] == '?' && path[2] == '?'));
  if (!prefixed) return path;
  std::string unc = path.substr(4, 4);
  for (char& c : unc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unc == "UNC\\") return "\\\\" + path.substr(8);
  if (path.size() >= 6 && path[5] == ':') return path.substr(4);
  return path;
}

// The same folder, in whichever form each is spelt, ASCII letters' case aside.
bool SameFolderAs(const std::string& plain_a, const std::string& plain_b) {
  const std::string a = PlainForm(plain_a);
  const std::string b = PlainForm(plain_b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "Process <id> (<path>)", and " in session <n>" where it is known to be another than the run's.
Said AboutProcess(unsigned long id, const std::string& path, long session) {
  const std::string after =
      ")" + (session >= 0 ? " in session " + std::to_string(session) : std::string());
  if (path.empty()) return Pathed("Process " + std::to_string(id) + " (", "program path unknown", after);
  return Quoted("Process " + std::to_string(id) + " (", Scrubbed(path), after);
}

// The command that ends a named process: forced, tied to its program's name, cut with a wildcard
// before the first character that is not plain ASCII or that cmd or PowerShell read within quotes.
std::string EndCommand(unsigned long id, const std::string& path) {
  const std::string pid = std::to_string(id);
  const std::string name = path.substr(path.rfind('\\') + 1);
  std::size_t typed = 0;
  while (typed < name.size() && name[typed] >= 0x20 && name[typed] < 0x7F &&
         std::string("%$`?*\"").find(name[typed]) == std::string::npos) {
    ++typed;
  }
  if (path.empty() || typed == 0) {
    return ". End it once you are sure it is the gateway's (tasklist /FI \"PID eq " + pid +
           "\" names its program): taskkill /F /PID " + pid;
  }
  return ". End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq " + pid +
         "\" /FI \"IMAGENAME eq " + name.substr(0, typed) + (typed < name.size() ? "*" : "") +
         "\"";
}

void Add(Said& line, const std::string& narrow, const std::string& shown) {
  line.narrow += narrow;
  line.shown += shown;
}

// A window still open when the sweeps end, named with its program where the run knows its process
// (the NT family): its path where the run noted and opened that process at its first message (the
// first 64 windows' processes) and can read it, and the command that ends it.
Said WindowLine(const sim::World& w, const Sweeps& sweeps, std::size_t index, bool console,
                Reason reason) {
  const sim::Window& win = w.windows[index];
  const bool nt = w.platform_family == platform::kPlatformFamilyNt && !w.version_query_fails;
  if (console || !nt || win.process_id == 0 ||
      (reason != Reason::kDidNotClose && reason != Reason::kNotAnswering &&
       reason != Reason::kNotReached)) {
    return WindowLeftOpenLine(win, console, reason);
  }
  std::vector<unsigned long> noted;
  for (const std::size_t i : sweeps.first_visits) {
    if (w.windows[i].behaviour == WindowBehaviour::kVanishesAfterTitle) continue;
    const unsigned long id = w.windows[i].process_id;
    if (std::find(noted.begin(), noted.end(), id) == noted.end() &&
        noted.size() < kWindowProcesses) {
      noted.push_back(id);
    }
  }
  const unsigned long id = win.process_id;
  const auto built = std::find_if(w.processes.begin(), w.processes.end(),
                                  [&](const sim::Process& p) { return p.id == id; });
  const bool read = std::find(noted.begin(), noted.end(), id) != noted.end() &&
                    built != w.processes.end() && built->open_error == 0 && !w.before_vista &&
                    !built->path_unreadable && sim::Utf16(built->program).size() < kPathRead;
  const std::string path = read ? Scrubbed(built->program) : "";
  std::string why =
      " is still open: it did not close when asked (it may be asking to save its work). Close "
      "its program by hand: process ";
  if (reason == Reason::kNotAnswering) {
    why = " is still open: it did not answer within 5 seconds (its program may be hung). Its "
          "program is process ";
  } else if (reason == Reason::kNotReached) {
    why = " is still open: kivstop had no time left to ask it to close (it gives the windows two "
          "minutes in all). Close its program by hand: process ";
  }
  why += std::to_string(id) + " (";
  const std::string after = ")" + EndCommand(id, path);
  const std::string shown_path = read ? "\"" + path + "\"" : "program path unknown";
  return {"Window " + QuotedNarrowTitle(win.title) + why + sim::CodePageOfUtf8(shown_path) + after,
          "Window " + QuotedWideTitle(ShownTitle(win)) + why + shown_path + after};
}

ProcessesSeen ExpectProcesses(const sim::World& w, const Expectations& expect, const Sweeps& sweeps,
                              const ServiceFate (&fates)[2], long long wait_start) {
  ProcessesSeen seen;
  const bool nt = w.platform_family == platform::kPlatformFamilyNt && !w.version_query_fails;
  if (!nt) {
    seen.end_ms = wait_start;
    return seen;
  }
  // Where each process ends, as the world runs; the processes by id.
  // (Asking brings the world up to its clock, which may start a restarted service's process.)
  std::map<unsigned long, long long> ends;
  for (std::size_t i = 0; i < w.processes.size(); ++i) {
    const unsigned long id = w.processes[i].id;
    ends[id] = sim::ProcessEnd(id);
  }
  // By id: the process that holds it at the end (the latest of the id), and the one built with it
  // (the first), which the run noted or probed.
  std::map<unsigned long, const sim::Process*> by_id;
  std::map<unsigned long, const sim::Process*> built;
  for (const sim::Process& p : w.processes) {
    by_id[p.id] = &p;
    built.emplace(p.id, &p);
  }
  auto find = [&](std::vector<NotedProcess>& noted, unsigned long id) -> NotedProcess* {
    for (NotedProcess& n : noted) {
      if (n.id == id) return &n;
    }
    return nullptr;
  };
  // Noted: the kept windows' in the order of their first messages (a window gone once its title
  // is read shows none), then the services found running.
  for (const std::size_t i : sweeps.first_visits) {
    if (w.windows[i].behaviour == WindowBehaviour::kVanishesAfterTitle) continue;
    const unsigned long id = w.windows[i].process_id;
    if (find(seen.noted, id) == nullptr && seen.noted.size() < kWindowProcesses) {
      seen.noted.push_back({id, static_cast<long long>(i), ""});
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!expect.running_when_probed[i]) continue;
    const sim::Service& s = w.services.at(kServiceNames[i]);
    if (s.type != platform::kServiceOwnProcess) continue;
    NotedProcess* n = find(seen.noted, expect.service_process[i]);
    if (n == nullptr) {
      if (seen.noted.size() == kWindowProcesses) seen.reached.insert(kProcessServiceBesideCrowd);
      seen.noted.push_back({expect.service_process[i], -1, ""});
      n = &seen.noted.back();
    }
    n->service = kServiceNames[i];
  }
  // The gateway services' programs, for the look in their folders.
  // The program each runs is known to the run from its process held since the probe, where that
  // can be opened and its path read (the command line may have been changed since it started),
  // or else from the program its command line was built to start.
  struct Program {
    std::string service;
    std::string path;  // empty: the run cannot know it
  };
  std::vector<Program> programs;
  for (int i = 0; i < 2; ++i) {
    if (!fates[i].probed) continue;
    const std::string name = kServiceNames[i];
    const sim::Service& s = w.services.at(name);
    if (s.type != platform::kServiceOwnProcess) continue;
    const unsigned long id = expect.service_process[i];
    const sim::Process* held = id != 0 ? built.at(id) : nullptr;
    // A process that ended before the probe is not held (none does so here).
    const bool path_read = held != nullptr && held->open_error == 0 && !w.before_vista &&
                           !held->path_unreadable && sim::Utf16(held->program).size() < kPathRead;
    programs.push_back({name, path_read             ? held->program
                              : !s.config_unreadable ? expect.service_program[i]
                                                     : ""});
  }
  seen.end_ms = wait_start;
  seen.waited = !seen.noted.empty() || !programs.empty();
  if (!seen.waited) return seen;

  // Never waited for nor named.
  const sim::Process& own = *by_id.at(w.own_process_id);
  seen.exempt.insert(own.id);
  if (!w.process_list_fails) seen.exempt.insert(expect.ancestors.begin(), expect.ancestors.end());
  if (w.shell_window >= 0) {
    seen.exempt.insert(w.windows[static_cast<std::size_t>(w.shell_window)].process_id);
  }
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const WindowFate& fate = sweeps.windows[i];
    const bool console = static_cast<long long>(i) == w.console_window;
    if ((fate.kept && (!fate.gone_at_end || console)) || fate.counted) {
      seen.passed_over.insert(w.windows[i].process_id);
    }
  }
  for (int i = 0; i < 2; ++i) {
    const auto it = w.services.find(kServiceNames[i]);
    if (it == w.services.end()) continue;
    if (fates[i].left_as_found || fates[i].not_stopped) {
      seen.passed_over.insert(expect.service_process[i]);
    }
    // A service started again before it was named has a new process, named with it (a service
    // whose state could no longer be read cannot be told to have one).
    const sim::Service& s = it->second;
    const bool new_before_timeout = fates[i].timed_out && s.stop_delay_ms != sim::kNeverStops &&
                                    s.restarted_after_ms >= 0 &&
                                    s.stop_delay_ms + s.restarted_after_ms <= 120000;
    if ((new_before_timeout || fates[i].started_again) && s.process_id != 0) {
      seen.passed_over.insert(it->second.process_id);
    }
  }
  auto skipped = [&](unsigned long id) {
    return seen.exempt.count(id) == 1 || seen.passed_over.count(id) == 1;
  };
  auto opens = [&](unsigned long id) { return built.at(id)->open_error == 0; };
  auto ends_by = [&](unsigned long id, long long t) {
    const long long end = ends.at(id);
    return end >= 0 && end <= t;
  };

  // The wait: from its start, until the last of those it waits for has ended, or the bound.
  long long last = wait_start;
  for (const NotedProcess& n : seen.noted) {
    if (skipped(n.id) || !opens(n.id) || built.at(n.id)->wait_fails) continue;
    const long long end = ends.at(n.id);
    seen.waited_ends.push_back(end);
    last = end < 0 ? wait_start + kProcessWaitBoundMs : std::max(last, end);
  }
  seen.end_ms = std::min(last, wait_start + kProcessWaitBoundMs);
  {
    std::map<unsigned long, int> windows_of;
    for (const std::size_t i : sweeps.first_visits) ++windows_of[w.windows[i].process_id];
    const unsigned long long wrap = 1ULL << 32;
    for (const NotedProcess& n : seen.noted) {
      if (skipped(n.id)) {
        if (w.shell_window >= 0 &&
            n.id == w.windows[static_cast<std::size_t>(w.shell_window)].process_id) {
          seen.reached.insert(kProcessShellGatewayWindow);
        }
        continue;
      }
      if (n.service.empty() && windows_of[n.id] > 1) seen.reached.insert(kProcessSharedByWindows);
      if (!opens(n.id)) continue;
      if (w.before_vista) seen.reached.insert(kProcessBeforeVista);
      if (seen.end_ms - wait_start == kProcessWaitBoundMs)
        seen.reached.insert(kProcessBoundReached);
      if ((static_cast<unsigned long long>(wait_start) + w.tick_offset) / wrap !=
          (static_cast<unsigned long long>(seen.end_ms) + w.tick_offset) / wrap) {
        seen.reached.insert(kProcessWaitAcrossWrap);
      }
    }
    if (w.process_list_fails && !seen.noted.empty()) seen.reached.insert(kProcessListFails);
    if (w.windows_folder_unreadable && !programs.empty()) {
      seen.reached.insert(kProcessWindowsFolderUnreadable);
    }
  }

  // What a process is named with: its program's path where it can be read, its session where it
  // is known to be another than the run's.
  // What runs then is what runs when the world's clock stopped: the run ends with the look.
  const long long at = w.now_ms;
  auto running = [&](unsigned long id) { return !ends_by(id, at); };
  auto path_of = [&](const sim::Process& p) {
    const unsigned long id = p.id;
    const std::string path = p.program.empty() && id == own.id ? w.executable_path : p.program;
    if (w.before_vista || p.path_unreadable || sim::Utf16(path).size() >= kPathRead)
      return std::string();
    return path;
  };
  auto session_of = [&](const sim::Process& p) -> long {
    if (own.session_unreadable || p.session_unreadable || !running(p.id)) return -1;
    return p.session == own.session ? -1 : static_cast<long>(p.session);
  };
  for (const NotedProcess& n : seen.noted) {
    if (skipped(n.id)) continue;
    const sim::Process& p = *built.at(n.id);
    if (opens(n.id) && !p.wait_fails && ends_by(n.id, at)) {
      seen.ended.insert(n.id);
      ++seen.ended_count;
      if (ends.at(n.id) > wait_start) {
        seen.reached.insert(n.service.empty() ? kProcessWindowEndedInWait
                                              : kProcessServiceEndedInWait);
      }
      continue;
    }
    Said line;
    const std::string id = std::to_string(n.id);
    std::string title_narrow;
    std::string title_shown;
    if (n.service.empty()) {
      const sim::Window& win = w.windows[static_cast<std::size_t>(n.window)];
      title_narrow = QuotedNarrowTitle(win.title);
      title_shown = QuotedWideTitle(ShownTitle(win));
    }
    if (!opens(n.id) || p.wait_fails) {
      ++seen.not_watched;
      line = Plain("Process " + id);
      if (n.service.empty()) {
        Add(line, " of window " + title_narrow, " of window " + title_shown);
      } else {
        Add(line, " of service " + n.service, " of service " + n.service);
      }
      const std::string why = !opens(n.id) ? ErrorText(w, p.open_error) : "waiting for it failed";
      seen.reached.insert(!opens(n.id) ? kProcessNotOpened : kProcessWaitFailed);
      Add(line, " could not be watched: " + why, " could not be watched: " + why);
      const std::string end =
          ". Check that it has ended before the upgrade (tasklist /FI \"PID eq " + id + "\").";
      Add(line, end, end);
    } else {
      ++seen.still_running;
      line = AboutProcess(n.id, path_of(p), session_of(p));
      seen.reached.insert(n.service.empty() ? kProcessWindowNamed : kProcessServiceNamed);
      if (n.service.empty()) {
        Add(line, " is still running: it showed window " + title_narrow,
            " is still running: it showed window " + title_shown);
      } else {
        Add(line, " is still running: it ran service " + n.service,
            " is still running: it ran service " + n.service);
      }
      const std::string end = EndCommand(n.id, path_of(p));
      Add(line, end, end);
    }
    seen.lines.push_back(line);
    seen.named.push_back(n.id);
  }

  // Passed over, named for their windows or services: each still counts while the gateway's
  // process built with that id runs.
  for (const unsigned long id : seen.passed_over) {
    if (id == 0 || seen.exempt.count(id) == 1) continue;
    if (w.console_window >= 0 &&
        id == w.windows[static_cast<std::size_t>(w.console_window)].process_id) {
      continue;
    }
    // The process built with that id, whichever holds the id now.
    const auto first = std::find_if(w.processes.begin(), w.processes.end(),
                                    [&](const sim::Process& p) { return p.id == id; });
    if (first == w.processes.end()) continue;
    const long long end =
        sim::ProcessEndAt(static_cast<std::size_t>(first - w.processes.begin()));
    if (end < 0 || end > at) {
      ++seen.left_running;
      seen.reached.insert(kProcessPassedOverRunning);
    }
  }

  // The folders of the gateway services' programs: their running process's where its path can be
  // read, their command line's otherwise; none under the Windows folder, each once.
  if (w.windows_folder_unreadable || w.windows_folder.empty()) return seen;
  std::string windows = w.windows_folder;
  if (windows.back() == '\\') windows.pop_back();
  std::vector<std::pair<std::string, std::string>> folders;  // folder, service
  for (const Program& program : programs) {
    const std::string& path = program.path;
    const std::string folder = FolderOf(path);
    if (folder.empty()) continue;
    if (folder.size() >= windows.size() &&
        SameFolderAs(folder.substr(0, windows.size()), windows) &&
        (folder.size() == windows.size() || folder[windows.size()] == '\\')) {
      seen.reached.insert(kProcessProgramUnderWindows);
      continue;
    }
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const auto& f) { return SameFolderAs(f.first, folder); })) {
      folders.emplace_back(folder, program.service);
      seen.service_programs.emplace_back(path, program.service);
    }
  }
  seen.folders = folders.size();
  for (const auto& folder : folders) seen.service_folders.push_back(folder.first);
  if (std::any_of(w.processes.begin(), w.processes.end(), [](const sim::Process& p) {
        return p.program == "C:\\Tools\\backup.exe";
      })) {
    seen.reached.insert(kProcessProbedIdTaken);
  }
  if (folders.empty() || w.process_list_fails) return seen;
  seen.looked = true;
  for (const auto& [id, p] : by_id) {
    if (!running(id)) continue;
    // Refused even with SeDebugPrivilege enabled (or without it): one that has ended (87) is
    // gone, and the system itself (no parent) runs no program file.
    if (!skipped(id) && find(seen.noted, id) == nullptr && p->open_error != 0 &&
        p->open_error != platform::kErrorInvalidParameter && p->parent_id != 0) {
      ++seen.not_checked;
      seen.reached.insert(kProcessNotChecked);
    }
    const auto folder = std::find_if(folders.begin(), folders.end(), [&](const auto& f) {
      return SameFolderAs(
          f.first, FolderOf(p->program.empty() && id == own.id ? w.executable_path : p->program));
    });
    if (folder == folders.end()) continue;
    if (seen.exempt.count(id) == 1) seen.reached.insert(kProcessExemptInFolder);
    if (seen.exempt.count(id) == 1 && id != own.id && id != own.parent_id) {
      seen.reached.insert(kProcessAncestorAboveShellInFolder);
    }
    if (skipped(id) || find(seen.noted, id) != nullptr) continue;
    if (p->open_error != 0) {
      seen.reached.insert(kProcessFolderUnopenable);
      continue;
    }
    if (path_of(*p).empty()) continue;
    ++seen.still_running;
    seen.reached.insert(kProcessFolderNamed);
    if (p->started_at_ms >= 0 && std::any_of(w.processes.begin(), w.processes.end(),
                                             [&](const sim::Process& q) {
                                               return q.parent_id == id && q.started_at_ms < 0;
                                             })) {
      seen.reached.insert(kProcessAncestorIdTaken);
    }
    if (session_of(*p) >= 0) seen.reached.insert(kProcessFolderOtherSession);
    Said line = AboutProcess(id, path_of(*p), session_of(*p));
    const std::string end = " is running: its program is in the folder of service " +
                            folder->second +
                            "'s program" + EndCommand(id, path_of(*p));
    Add(line, end, end);
    seen.lines.push_back(line);
    seen.named.push_back(id);
  }
  return seen;
}

// What one checked run reached, for the tally printed at the end.
void Tally(const sim::World& w, const Expectations& expect, const Sweeps& sweeps,
           const std::vector<Said>& said, const ScriptAfter& script, const sim::FileFaults& faults,
           bool kept_old, bool old_read) {
  Reached(kCrowd, sweeps.more_than_kept);
  Reached(kCrowdSomeStayed, sweeps.more_left_open > 0);
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const sim::Window& win = w.windows[i];
    const WindowFate& fate = sweeps.windows[i];
    Reached(kCrowdGoneInLastSecond, fate.went_in_last_second);
    Reached(kCrowdClosingAfterLastSecond, fate.counted && win.closes_at_ms >= 0);
    if (!fate.kept) continue;
    Reached(kKeptGoneAfterLastVisit, fate.gone_at_end && !fate.visits.empty() &&
                                         win.closes_at_ms > fate.visits.back() + 2 * kSettleMs);
    if (fate.gone_at_end || static_cast<long long>(i) == w.console_window) continue;
    Reached(kKeptNotReached, fate.last == Reason::kNotReached && !fate.gone_at_end &&
                                 static_cast<long long>(i) != w.console_window);
    Reached(kBusyThroughLastCloseRequest, fate.last == Reason::kNotAnswering &&
                                              win.hung_until_ms >= 0 &&
                                              win.hung_until_ms < sweeps.end_ms &&
                                              win.behaviour != WindowBehaviour::kNeverProcesses);
    const std::u16string& t = win.wide_title;
    if (t.empty()) continue;
    Reached(kWideTitleBeyondCodePage, std::count(t.begin(), t.end(), u'?') <
                                          std::count(win.title.begin(), win.title.end(), '?'));
    Reached(kWideTitleSurrogatePair,
            std::any_of(t.begin(), t.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }));
    Reached(kWideTitleC1Control,
            std::any_of(t.begin(), t.end(), [](char16_t c) { return c >= 0x80 && c <= 0x9F; }));
    Reached(kWideTitleCut, QuotedWideTitle(t).find("...\"") != std::string::npos);
  }
  for (const Said& line : said) {
    const std::string& text = line.narrow;
    if (text.find("services that depend on it are running") != std::string::npos) {
      Reached(kDependentsMoreThanNamed, text.find(" more). ") != std::string::npos);
      Reached(kDependentsCut, text.find(" characters cut ...]") != std::string::npos);
      Reached(kDependentsUnlisted,
              text.find("(which ones could not be listed)") != std::string::npos);
    }
    if (text.rfind("Window ", 0) == 0 || text.rfind("The earlier restart script's line", 0) == 0 ||
        text.rfind("The earlier restart script, which no kivstop run made, held", 0) == 0) {
      Reached(kPercentRecorded, line.shown.find('%') != std::string::npos);
    }
  }
  const std::size_t old_length = expect.old_content.size();
  const bool lines_follow = std::count(script.whole.begin(), script.whole.end(), true) > 0;
  if (kept_old && lines_follow && old_length > 0) {
    Reached(kKeptWithoutLineEnd,
            expect.old_content.back() != '\n' && expect.old_content.back() != '\r');
    Reached(kKeptEndingInLoneCr, expect.old_content.back() == '\r');
    Reached(kKeptReadWithFault, faults.read_fails || faults.failing_read > 0 || faults.unreadable);
    Reached(kKeptReadShort, faults.read_short_by > 0);
  }
  const bool one_fault_only = !faults.open_fails && !faults.write_fails && !faults.seek_fails;
  for (std::size_t k = 0; k < script.whole.size(); ++k) {
    const bool short_one = !script.whole[k] && faults.short_by > 0 && one_fault_only &&
                           faults.failing_open == 0 && faults.failing_write == 0;
    Reached(kLineWrittenShort, short_one);
    Reached(kLineAfterShortLine, short_one && k + 1 < script.whole.size() && script.whole[k + 1]);
    Reached(kLineLostToOneCall, !script.whole[k] && one_fault_only &&
                                    (faults.failing_open > 0 || faults.failing_write > 0));
  }
  Reached(kDeletedReadShort, old_read && faults.read_short_by > 0 && old_length > 0);
  Reached(kWaitFailed, expect.wait_failed);
  Reached(kWaitFailedOtherRunHolding,
          expect.wait_failed && (w.mutexes.at(kGlobalMutex).holder == sim::MutexHolder::kOtherRun ||
                                 w.mutexes.at(kLocalMutex).holder == sim::MutexHolder::kOtherRun));
  Reached(kPathBeyondCodePage,
          lines_follow && sim::CodePageOfUtf8(expect.script).find('?') != std::string::npos);
  Reached(kVersionUnknown, w.version_query_fails);
}

// What one checked run reached of the folders' rights and the earlier script's maker.
void TallySecurity(const Expectations& expect, const sim::FileFaults& faults, bool old_read,
                   const std::vector<Said>& said) {
  const FoldersBuilt& f = expect.folders;
  if (f.checked) {
    const bool above_junction = std::any_of(f.above.begin(), f.above.end(),
                                            [](const FolderBuilt& a) { return a.junction; });
    Reached(kFolderOwnNamed, !f.own.accounts.empty() && f.own.path != kDownloads);
    Reached(kFolderOwnUnchecked, f.own.accounts.empty() && f.own.error != 0);
    Reached(kFolderOwnDownloads, f.own.path == kDownloads);
    Reached(kFolderLeadsElsewhere, f.own.junction);
    Reached(kProgramOpenToOthers, !f.program_accounts.empty());
    Reached(kFolderLeadsElsewhereAbove, above_junction && !f.own.junction);
    std::size_t failing = 0;
    const FolderBuilt* named = nullptr;
    bool passed_built = false;  // a nearer one, with rights of its own, passed
    for (const FolderBuilt& above : f.above) {
      const bool fails = above.error != 0 || !above.accounts.empty();
      if (fails && named == nullptr) named = &above;
      failing += fails ? 1 : 0;
      if (named == nullptr && !above.why.empty() && !above.junction) passed_built = true;
    }
    if (named != nullptr) {
      for (const auto& [what, reach] :
           {std::pair<const char*, Reach>{"FILE_DELETE_CHILD", kFolderAboveDeleteChild},
            {"WRITE_DAC", kFolderAboveWriteDac},
            {"WRITE_OWNER", kFolderAboveWriteOwner},
            {"DELETE", kFolderAboveDelete},
            {"owner", kFolderAboveOwner}}) {
        Reached(reach, named->why.count(what) == 1);
      }
      Reached(kFolderAboveUnreadable, named->accounts.empty());
      Reached(kFolderAboveFarther, passed_built);
      Reached(kFolderAboveNearerOfTwo, failing > 1);
    } else {
      Reached(kFolderAboveHarmless, passed_built);
    }
  }
  const ScriptMaker maker = expect.script_maker.maker;
  if (expect.old_script && !faults.unreadable) {
    Reached(kScriptOwnerOther, maker == ScriptMaker::kOther);
    Reached(kScriptOwnerNone, maker == ScriptMaker::kNone);
    Reached(kScriptOwnerUnread, maker == ScriptMaker::kUnread);
    const std::string held = "The earlier restart script, which no kivstop run made, held";
    const bool shown = std::any_of(said.begin(), said.end(), [&](const Said& line) {
      return line.narrow.rfind(held, 0) == 0;
    });
    Reached(kScriptNoRunsLinesShown, shown);
    Reached(kScriptNoRunsContentUnread,
            maker != ScriptMaker::kRuns && !old_read && !faults.undeletable);
    Reached(kScriptRunsOtherOwner,
            maker == ScriptMaker::kRuns && expect.script_maker.built && old_read);
  }
}

// ---------------------------------------------------------------------------------------------
// What stands in the upgrade's way as the README tells it, from the world as built. The folders
// walked: those of the gateway services' programs (as the processes' part finds them), then those
// of the programs behind the gateway windows noted, where their paths can be read; none under the
// Windows folder, each once, 8 at most, and none within another. In each, down to 4 levels and
// never through a junction, every program file, in the order a listing gives names. A file is in
// use where a running process has it as its program, or holds it mapped as a library, or open
// without letting others write; refused, where only its own right refuses a write. Restart
// Manager, where it names anyone, names every running process that has a file in use open or
// mapped; a file whose holders are all processes the run named (or its own, or those that
// started it) is theirs, and where it names no one, a file that is one of their programs is. Then
// the pending operations as built, the installer's mutex as built, the services marked.

constexpr int kProbeLevels = 4;
constexpr std::size_t kProbeFiles = 4096;  // program files looked at in all
constexpr std::size_t kNamedOneByOne = 8;  // files in use, and pending operations
constexpr std::size_t kGatewayFolders = 8;
constexpr std::size_t kRestartListed = 64;  // holders one listing gives
const char* const kWhatStands = "(OPERATING.md, \"What still stands in the upgrade's way\")";

// The path, or the folder itself, lies in the folder, ASCII letters' case aside.
bool InFolderOf(const std::string& path, const std::string& folder) {
  return !path.empty() && path.size() >= folder.size() &&
         SameFolderAs(path.substr(0, folder.size()), folder) &&
         (path.size() == folder.size() || path[folder.size()] == '\\');
}

bool ProgramName(const std::string& name) {
  if (name.size() <= 4) return false;
  std::string extension = name.substr(name.size() - 4);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* program : {".exe", ".dll", ".ocx", ".cpl", ".sys", ".drv", ".com", ".scr"}) {
    if (extension == program) return true;
  }
  return false;
}

// A path on a local fixed disk, as the README tells: a drive letter's, in the plain form or after
// \\?\ or \??\, whose drive is a fixed disk. Never a share's, a device path, a relative one.
bool OnLocalFixedDisk(const sim::World& w, const std::string& path) {
  std::size_t at = 0;
  if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\??\\", 0) == 0) at = 4;
  if (path.size() < at + 3 || path[at + 1] != ':' || path[at + 2] != '\\') return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[at])));
  const auto drive = w.drive_types.find(letter);
  return letter >= 'A' && letter <= 'Z' && drive != w.drive_types.end() &&
         drive->second == platform::kDriveFixed;
}

// Whether the check of kivstop's own folder would pass the folder, from how the world was built:
// no junction on its path; its own rights as built for kivstop's folder where it is that folder,
// or else only administrators' (the second disk's folder a standard user may write to aside); and
// no folder above it built to let others rename or replace what it holds.
bool FolderPassesCheck(const sim::World& w, const FoldersBuilt& built, const std::string& folder) {
  std::vector<std::string> path = {folder};  // the folder, then each above it, to the root
  while (path.back().size() > 3) {
    std::string above = FolderOf(path.back());
    if (above.size() == 2) above += '\\';
    path.push_back(above);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& at = path[i];
    if (w.reparse_points.count(at) == 1) return false;
    if (i == 0 && at == "D:\\Users\\operator2\\Tools") return false;
    if (built.checked && at == built.own.path) {
      // Its rights as built for kivstop's folder: only where the folder is that one is its test
      // the same (no window's folder lies below kivstop's in these worlds).
      if (i != 0 || built.own.junction || built.own.error != 0 || !built.own.accounts.empty()) {
        return false;
      }
    }
    for (const FolderBuilt& above : built.above) {
      if (!built.checked || above.path != at) continue;
      // Rights built for the test of a folder above hold for this one where it is above too.
      if (i == 0 && !above.why.empty()) return false;
      if (above.junction || above.error != 0 || !above.accounts.empty()) return false;
    }
  }
  return true;
}

struct UpgradeSeen {
  std::vector<Said> lines;
  // What stands in the way, each as the verdict counts it; and whether the pending operations
  // went unread.
  std::vector<std::string> parts;
  bool pending_unread = false;
  std::string record;         // the record's count ("": none)
  std::vector<std::string> probed;
  std::set<Reach> reached;
};

// What a restart before the upgrade takes, as each line that advises one says it.
const std::string kRestartSteps =
    "set the gateway services to disabled first (sc.exe config KivCore start= disabled, and "
    "the same for KivMedia), or they start again with the server; after the restart, copy "
    "the restart script aside, run kivstop again, then set the start types back.";

// The name tasklist /m is given for a gateway file: its name, cut before a space or anything that
// cannot be typed as it is in every shell, with a wildcard after a cut.
std::string TasklistName(const std::string& path) {
  const std::string name = path.substr(path.rfind('\\') + 1);
  std::size_t typed = 0;
  while (typed < name.size() && name[typed] > 0x20 && name[typed] < 0x7F &&
         std::string("%$`?*\"").find(name[typed]) == std::string::npos) {
    ++typed;
  }
  return name.substr(0, typed) + (typed < name.size() ? "*" : "");
}

UpgradeSeen ExpectUpgradeWay(const sim::World& w, const Expectations& expect,
                             const ProcessesSeen& processes,
                             const std::vector<std::string>& written) {
  UpgradeSeen seen;
  if (w.platform_family != platform::kPlatformFamilyNt || w.version_query_fails) return seen;
  auto latest = [&](unsigned long id) -> const sim::Process* {
    const sim::Process* found = nullptr;
    for (const sim::Process& p : w.processes) {
      if (p.id == id) found = &p;
    }
    return found;
  };
  auto built = [&](unsigned long id) -> const sim::Process& {
    return *std::find_if(w.processes.begin(), w.processes.end(),
                         [id](const sim::Process& p) { return p.id == id; });
  };
  std::map<const sim::Process*, bool> running_at_end;  // asked once each
  auto running = [&](const sim::Process& p) {
    const auto known = running_at_end.find(&p);
    if (known != running_at_end.end()) return known->second;
    const long long end = latest(p.id) == &p ? sim::ProcessEnd(p.id) : 0;
    return running_at_end[&p] = latest(p.id) == &p && !(end >= 0 && end <= w.now_ms);
  };
  auto program_of = [&](const sim::Process& p) {
    return p.program.empty() && p.id == w.own_process_id ? w.executable_path : p.program;
  };
  auto path_readable = [&](const sim::Process& p) {
    return p.open_error == 0 && !w.before_vista && !p.path_unreadable &&
           sim::Utf16(program_of(p)).size() < kPathRead;
  };

  // The folders.
  bool not_looked = false;  // a program's folder, or files past a bound or too deep, not looked at
  std::vector<std::string> folders;
  if (processes.waited && !w.windows_folder_unreadable && !w.windows_folder.empty()) {
    std::string windows = w.windows_folder;
    if (windows.back() == '\\') windows.pop_back();
    auto keep = [&](const std::string& folder) {
      if (folder.empty() || folders.size() == kGatewayFolders) return;
      if (std::none_of(folders.begin(), folders.end(),
                       [&](const std::string& f) { return SameFolderAs(f, folder); })) {
        folders.push_back(folder);
      }
    };
    // Only what lies on a local fixed disk; a window's folder only within a service's, or where
    // the check of kivstop's own folder would pass it. Each other program is named, once.
    const std::string not_local =
        " is not on a local fixed disk (it is on a network share, a device path, or a removable "
        "or network drive): kivstop opens nothing there, and the files of its folder were not "
        "looked at for use by other programs. ";
    const std::string check_them = "by hand before the upgrade " + std::string(kWhatStands) + ".";
    for (std::size_t i = 0; i < processes.service_folders.size(); ++i) {
      const auto& [program, service] = processes.service_programs[i];
      if (!OnLocalFixedDisk(w, program)) {
        seen.reached.insert(kUpgradeServiceOffDisk);
        not_looked = true;
        seen.lines.push_back(
            Pathed("The program \"", program,
                   "\" of service " + service + not_local + "Check them " + check_them));
        continue;
      }
      keep(processes.service_folders[i]);
    }
    const std::size_t services_kept = folders.size();
    std::vector<std::string> seen_folders;
    for (const NotedProcess& n : processes.noted) {
      if (n.window < 0) continue;
      const sim::Process& p = built(n.id);
      if (!path_readable(p)) continue;
      const std::string program = program_of(p);
      const std::string folder = FolderOf(program);
      if (InFolderOf(folder, windows)) continue;
      // Each folder once (no program of these worlds lies at a root).
      if (std::any_of(seen_folders.begin(), seen_folders.end(),
                      [&](const std::string& other) { return SameFolderAs(other, folder); })) {
        continue;
      }
      seen_folders.push_back(folder);
      const sim::Window& win = w.windows[static_cast<std::size_t>(n.window)];
      Said line = Pathed("The program \"", program, "\" of window ");
      Add(line, QuotedNarrowTitle(win.title), QuotedWideTitle(ShownTitle(win)));
      if (!OnLocalFixedDisk(w, program)) {
        seen.reached.insert(kUpgradeWindowOffDisk);
        not_looked = true;
        Add(line, not_local + "If it is the gateway's, check them " + check_them,
            not_local + "If it is the gateway's, check them " + check_them);
        seen.lines.push_back(line);
        continue;
      }
      const bool within = std::any_of(
          processes.service_folders.begin(), processes.service_folders.end(),
          [&](const std::string& service_folder) { return InFolderOf(folder, service_folder); });
      if (!within && !FolderPassesCheck(w, expect.folders, folder)) {
        seen.reached.insert(kUpgradeWindowFolderOpen);
        not_looked = true;
        const std::string open =
            " is in a folder outside those of the gateway's services that kivstop cannot tell only "
            "administrators may change: any program may give its window a gateway title, so the "
            "files of that folder were not looked at for use by other programs. If it is the "
            "gateway's, check them " +
            check_them;
        Add(line, open, open);
        seen.lines.push_back(line);
        continue;
      }
      if (!within) seen.reached.insert(kUpgradeWindowFolderPassed);
      keep(folder);
    }
    if (folders.size() > services_kept) seen.reached.insert(kUpgradeWindowFolder);
  }

  // Who holds each file: refusing a write, and besides, with every sharing allowed.
  auto holders_of = [&](const std::string& path, bool refusing_only) {
    std::vector<unsigned long> ids;
    for (const sim::Process& p : w.processes) {
      if (program_of(p) == path && running(p)) ids.push_back(p.id);
    }
    const auto uses = w.file_uses.find(path);
    if (uses == w.file_uses.end()) return ids;
    for (const bool refusing : {true, false}) {
      if (!refusing && refusing_only) break;
      for (const sim::FileUse& use : uses->second) {
        const sim::Process* p = latest(use.process_id);
        if (p == nullptr || !running(*p)) continue;
        if (!refusing || use.image || (use.share & 2) == 0) ids.push_back(use.process_id);
      }
    }
    return ids;
  };
  // A running process holds it under an oplock it never gives up.
  auto oplocked = [&](const std::string& path) {
    const auto uses = w.file_uses.find(path);
    if (uses == w.file_uses.end()) return false;
    return std::any_of(uses->second.begin(), uses->second.end(), [&](const sim::FileUse& use) {
      const sim::Process* p = latest(use.process_id);
      return use.batch_oplock && p != nullptr && running(*p);
    });
  };

  // The walk: every root's own files, root by root, then each root's folders, each folder's own
  // files before its subfolders, in the order a listing gives names; never through a junction,
  // down to 4 levels. A program file that is a link is named, not opened; the 4097th program file
  // stops the walk, named with its folder.
  std::vector<std::string> roots;
  for (const std::string& folder : folders) {
    if (std::none_of(folders.begin(), folders.end(), [&](const std::string& other) {
          return other.size() < folder.size() && InFolderOf(folder, other);
        })) {
      roots.push_back(folder);
    }
  }
  struct Met {
    std::vector<std::string> key;  // its folders each after '\x02', its name after '\x01'
    std::string root;
    std::vector<std::string> parts;
    bool link;
  };
  std::vector<Met> own_files;  // the roots' own files, root by root
  std::vector<Met> below;  // each root's below its own, root by root
  std::vector<std::string> opened;  // the roots that stand, each opened in turn
  for (const std::string& root : roots) {
    const std::string prefix = root + "\\";
    std::vector<Met> here;
    const auto note = [&](const std::string& path, bool link) {
      Met met{{}, root, {}, link};
      const std::string rest = path.substr(prefix.size());
      for (std::size_t at = 0;;) {
        const std::size_t end = rest.find('\\', at);
        met.parts.push_back(rest.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
      }
      for (std::size_t k = 0; k < met.parts.size(); ++k) {
        met.key.push_back((k + 1 == met.parts.size() ? "\x01" : "\x02") + met.parts[k]);
      }
      here.push_back(met);
    };
    for (auto file = w.files.lower_bound(prefix);
         file != w.files.end() && file->first.compare(0, prefix.size(), prefix) == 0; ++file) {
      note(file->first, false);
    }
    for (auto link = w.file_links.lower_bound(prefix);
         link != w.file_links.end() && link->first.compare(0, prefix.size(), prefix) == 0; ++link) {
      note(link->first, true);
    }
    // It stands where anything stands in it or below (a running program among them), or it is one
    // of the executable's folders.
    const auto at_or_below = [&](const std::string& path) {
      return path == root || path.compare(0, prefix.size(), prefix) == 0;
    };
    const bool exists = !here.empty() ||
                        std::any_of(w.folders.begin(), w.folders.end(), at_or_below) ||
                        std::any_of(w.reparse_points.begin(), w.reparse_points.end(), at_or_below) ||
                        w.executable_path.compare(0, prefix.size(), prefix) == 0 ||
                        std::any_of(w.processes.begin(), w.processes.end(),
                                    [&](const sim::Process& p) {
                                      return p.program.compare(0, prefix.size(), prefix) == 0;
                                    });
    if (exists) opened.push_back(root);
    std::sort(here.begin(), here.end(), [](const Met& a, const Met& b) { return a.key < b.key; });
    for (Met& met : here) (met.parts.size() == 1 ? own_files : below).push_back(met);
  }
  std::vector<Said> walk_lines;
  std::size_t met_files = 0;  // program files met: probed, or links
  std::size_t links = 0;
  std::size_t oplocked_named = 0;
  bool files_bound = false;
  bool depth_named = false;
  std::string bound_folder;
  for (const std::vector<Met>* pass : {&own_files, &below}) {
    for (const Met& met : *pass) {
      if (files_bound) break;
      const std::size_t levels = met.parts.size() - 1;
      std::string at = met.root;
      bool junction = false;
      for (std::size_t k = 0; k < levels && k <= static_cast<std::size_t>(kProbeLevels); ++k) {
        at += "\\" + met.parts[k];
        junction = junction || w.reparse_points.count(at) == 1;
      }
      if (junction) continue;
      if (levels > static_cast<std::size_t>(kProbeLevels)) {
        if (!depth_named) {
          depth_named = true;
          seen.reached.insert(kUpgradeDepthBound);
          walk_lines.push_back(Quoted("The folder ", at,
                                      " lies more than 4 levels below a gateway folder: its files "
                                      "were not looked at for use by other programs. Check them "
                                      "by hand before the upgrade " + std::string(kWhatStands) +
                                      "."));
        }
        continue;
      }
      if (!ProgramName(met.parts.back())) continue;
      std::string folder = met.root;
      for (std::size_t k = 0; k < levels; ++k) folder += "\\" + met.parts[k];
      const std::string path = folder + "\\" + met.parts.back();
      if (met_files == kProbeFiles) {
        files_bound = true;
        bound_folder = folder;
        // Met among the roots' own files, the bound stops the walk before it opens the roots after
        // that one.
        if (pass == &own_files) {
          opened.resize(static_cast<std::size_t>(
              std::find(opened.begin(), opened.end(), met.root) - opened.begin() + 1));
        }
        break;
      }
      ++met_files;
      if (met.link) {
        seen.reached.insert(kUpgradeLinkNamed);
        if (links++ < kNamedOneByOne) {
          walk_lines.push_back(Pathed(
              "The gateway file \"", path,
              "\" is a link (a reparse point), and what it leads to was not looked at: kivstop "
              "follows no link out of the gateway's folders. Check where it leads, and replace it "
              "with the file itself, before the upgrade."));
        }
        continue;
      }
      seen.probed.push_back(path);
      const bool refusing = !holders_of(path, true).empty();
      const bool refused_else = w.file_faults.count(path) == 1 && w.file_faults.at(path).open_fails;
      if (oplocked(path) && refusing) seen.reached.insert(kUpgradeOplockInUse);
      if (!refusing && !refused_else && oplocked(path)) {
        seen.reached.insert(kUpgradeOplockNamed);
        ++oplocked_named;
        walk_lines.push_back(Pathed(
            "The gateway file \"", path,
            "\" is held by another program under an opportunistic lock, which it was asked to give "
            "up: the installer's open of the file waits for its answer, for ever if it never gives "
            "one. Find it in Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", "
            "searching for the file's name, and close it before the upgrade."));
      }
    }
  }
  if (files_bound) {
    seen.reached.insert(depth_named ? kUpgradeBothBounds : kUpgradeFilesBound);
    walk_lines.push_back(Pathed(
        "The gateway's folders hold more than 4096 program files: the walk stopped in the folder "
        "\"",
        bound_folder,
        "\", and only the first 4096 were looked at for use by other programs. Check them by hand "
        "before the upgrade " + std::string(kWhatStands) + "."));
  } else if (met_files == kProbeFiles) {
    seen.reached.insert(kUpgradeFilesAtBound);
  }
  if (links > kNamedOneByOne) {
    seen.reached.insert(kUpgradeMoreLinks);
    walk_lines.push_back(Plain(std::to_string(links - kNamedOneByOne) +
                               " more gateway files, beyond those kivstop names, are links "
                               "(reparse points), and what they lead to was not looked at. Check "
                               "where they lead before the upgrade " + kWhatStands + "."));
  }
  seen.lines.insert(seen.lines.end(), walk_lines.begin(), walk_lines.end());

  std::vector<std::string> in_use;
  std::size_t refused = 0;
  for (const std::string& path : seen.probed) {
    if (!holders_of(path, true).empty()) {
      in_use.push_back(path);
    } else if (w.file_faults.count(path) == 1 && w.file_faults.at(path).open_fails) {
      ++refused;
    } else if (!holders_of(path, false).empty()) {
      seen.reached.insert(kUpgradeSharedOpenNotInUse);
    }
  }
  if (refused > 0) seen.reached.insert(kUpgradeRefused);

  // What the run named, or leaves alone as its own or its starters'.
  std::set<unsigned long> accounted;
  if (processes.waited) {
    accounted.insert(w.own_process_id);
    if (!w.process_list_fails) accounted.insert(expect.ancestors.begin(), expect.ancestors.end());
    accounted.insert(processes.passed_over.begin(), processes.passed_over.end());
    accounted.insert(processes.named.begin(), processes.named.end());
  }
  // A program started during the run with an id the run had named (KivCore's, once it ended) is
  // not the process the run named: it started after the run saw the id.
  auto accounted_now = [&](unsigned long id) {
    const sim::Process* now = latest(id);
    return accounted.count(id) == 1 && (now == &built(id) || now->started_at_ms <= 0);
  };
  std::vector<unsigned long> holders;
  std::size_t not_listed = 0;  // more holders than one listing gives: only their count is known
  if (!in_use.empty() && w.restart_manager == sim::RestartManager::kNamesHolders) {
    for (const std::string& path : in_use) {
      for (const unsigned long id : holders_of(path, false)) {
        if (std::find(holders.begin(), holders.end(), id) == holders.end()) holders.push_back(id);
      }
    }
    if (holders.size() > kRestartListed) {
      not_listed = holders.size();
      holders.clear();
    }
  }
  const std::size_t others = not_listed + static_cast<std::size_t>(std::count_if(
      holders.begin(), holders.end(), [&](unsigned long id) { return !accounted_now(id); }));
  std::size_t left_out = 0;
  if (!holders.empty() && others == 0) {
    left_out = in_use.size();
    seen.reached.insert(kUpgradeAllHoldersNamedAlready);
  } else if (!in_use.empty()) {
    std::vector<std::string> their_programs;
    for (const unsigned long id : accounted) {
      const sim::Process* p = latest(id);
      if (p != nullptr && accounted_now(id) && running(*p) && path_readable(*p)) {
        their_programs.push_back(program_of(*p));
      }
    }
    std::size_t named = 0;
    for (const std::string& path : in_use) {
      if (std::any_of(their_programs.begin(), their_programs.end(),
                      [&](const std::string& program) { return SameFolderAs(program, path); })) {
        ++left_out;
        seen.reached.insert(kUpgradeFileLeftOut);
      } else if (named < kNamedOneByOne) {
        ++named;
        seen.reached.insert(others > 0 ? kUpgradeFileNamedWithHolders : kUpgradeFileNamedByNoOne);
        seen.lines.push_back(Quoted(
            "The gateway file ", path,
            others > 0
                ? " is in use by another program, named below: the installer would stop that "
                  "program, or replace the file only at the next restart (3010), or fail (1603). "
                  "Close it before the upgrade."
                : " is in use by a program Windows does not name: the installer would stop that "
                  "program, or replace the file only at the next restart (3010), or fail (1603). "
                  "Find it with tasklist /m " +
                      TasklistName(path) +
                      " (which names the programs that have it loaded), or else in Resource "
                      "Monitor (resmon.exe), CPU tab, \"Associated Handles\", searching for the "
                      "file's name, and close it before the upgrade."));
      }
    }
    const std::size_t more = in_use.size() - left_out - named;
    if (more > 0) {
      seen.reached.insert(kUpgradeMoreFiles);
      seen.lines.push_back(Plain(std::to_string(more) +
                                 " more gateway files, beyond those kivstop names, are in use by "
                                 "other programs. Close them before the upgrade " +
                                 kWhatStands + "."));
    }
    if (not_listed > 0) {
      seen.lines.push_back(Plain(
          "Restart Manager lists " + std::to_string(not_listed) +
          " programs and services that hold gateway files open, more than kivstop names (64). "
          "Find them in Resource Monitor (resmon.exe), CPU tab, \"Associated Handles\", searching "
          "for each file's name, and close them before the upgrade."));
    }
    const sim::Process& own = *latest(w.own_process_id);
    std::set<unsigned long> done;
    for (const unsigned long id : others > 0 ? holders : std::vector<unsigned long>()) {
      if (accounted_now(id) || !done.insert(id).second) continue;
      const sim::Process& p = *latest(id);
      const std::string program = program_of(p);
      const std::string path = path_readable(p) ? program : program.substr(program.rfind('\\') + 1);
      const long session =
          !own.session_unreadable && p.session != own.session ? static_cast<long>(p.session) : -1;
      if (session >= 0) seen.reached.insert(kUpgradeHolderOtherSession);
      Said line = AboutProcess(id, path, session);
      std::string end = " holds gateway files open";
      std::string service = p.restart_service;
      for (char& c : service) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (p.restart_type == 4) {
        seen.reached.insert(kUpgradeHolderExplorer);
        end += ": it is Explorer, the desktop shell (a shell extension, or a folder window). Sign "
               "out of that session, or restart Explorer, before the upgrade.";
      } else if (service == "eventlog") {
        seen.reached.insert(kUpgradeHolderEventLog);
        end += ": it hosts the Event Log service, which reads the gateway's event message files "
               "for Event Viewer. Close Event Viewer (and whatever else reads the event log), then "
               "copy the restart script aside and run kivstop again before the upgrade; do not end "
               "that process, which hosts other services.";
      } else if (!service.empty()) {
        seen.reached.insert(kUpgradeHolderService);
        end += ": it runs service " + p.restart_service +
               ". The installer would stop it, or replace the files only at the next restart: "
               "stop that service before the upgrade (sc.exe stop " + p.restart_service + ").";
      } else {
        seen.reached.insert(kUpgradeHolderProgram);
        end += ". The installer would stop it, or replace the files only at the next restart: "
               "close it before the upgrade.";
      }
      Add(line, end, end);
      seen.lines.push_back(line);
    }
  }

  // The pending operations, value by value.
  const char* const values[] = {"PendingFileRenameOperations", "PendingFileRenameOperations2"};
  std::size_t pending = 0;
  std::size_t on_gateway = 0;
  for (int v = 0; v < 2; ++v) {
    if (expect.upgrade.pending_unreadable[v]) {
      seen.reached.insert(kUpgradePendingUnread);
      seen.pending_unread = true;
      seen.lines.push_back(Plain(std::string("The file operations left pending for the next "
                                             "restart (") +
                                 values[v] + ") could not be read: " +
                                 ErrorText(w, platform::kErrorMoreData) +
                                 ". Check them for the gateway's files before the upgrade " +
                                 kWhatStands + ", or restart the server first: " + kRestartSteps));
    }
    for (const PendingEntry& entry : expect.upgrade.pending) {
      if (entry.value != v) continue;
      ++pending;
      std::string source = entry.source;
      std::string target = entry.target;
      if (!target.empty() && target[0] == '!') target.erase(0, 1);
      for (std::string* path : {&source, &target}) {
        if (path->rfind("\\??\\", 0) == 0) path->erase(0, 4);
      }
      // Where the world has them, the short name and the substitute drive lead to C:\Program Files.
      bool through_alias = false;
      const auto as_windows_compares = [&](const std::string& path) {
        if (!expect.upgrade.aliases) return path;
        const std::string short_form = "C:\\PROGRA~1";
        if (path.size() >= short_form.size() &&
            SameFolderAs(path.substr(0, short_form.size()), short_form) &&
            (path.size() == short_form.size() || path[short_form.size()] == '\\')) {
          through_alias = true;
          return "C:\\Program Files" + path.substr(short_form.size());
        }
        if (path.size() >= 3 && (path[0] == 'S' || path[0] == 's') && path[1] == ':' &&
            path[2] == '\\') {
          through_alias = true;
          return "C:\\Program Files\\" + path.substr(3);
        }
        return path;
      };
      const std::string compared_source = as_windows_compares(source);
      const std::string compared_target = as_windows_compares(target);
      if (std::none_of(folders.begin(), folders.end(), [&](const std::string& folder) {
            return InFolderOf(compared_source, folder) || InFolderOf(compared_target, folder);
          })) {
        continue;
      }
      if (through_alias) seen.reached.insert(kUpgradePendingOtherForm);
      if (on_gateway++ >= kNamedOneByOne) continue;
      if (entry.malformed) seen.reached.insert(kUpgradePendingMalformed);
      if (target.empty()) {
        seen.reached.insert(kUpgradePendingDelete);
        seen.lines.push_back(Quoted("The next restart will delete ", source,
                                    " (a file operation left pending for it): a file the upgrade "
                                    "installs there would be deleted too. Restart the server "
                                    "before the upgrade: " +
                                        kRestartSteps));
      } else {
        seen.reached.insert(kUpgradePendingMove);
        Said line = Quoted("The next restart will move ", source, " to ");
        const std::string end =
            " (a file operation left pending for it): what the upgrade installs there would be "
            "replaced. Restart the server before the upgrade: " +
            kRestartSteps;
        Add(line, "\"" + sim::CodePageOfUtf8(target) + "\"" + end, "\"" + target + "\"" + end);
        seen.lines.push_back(line);
      }
    }
  }
  if (on_gateway > kNamedOneByOne) {
    seen.reached.insert(kUpgradeMorePending);
    seen.lines.push_back(Plain(std::to_string(on_gateway - kNamedOneByOne) +
                               " more file operations left pending for the next restart, beyond "
                               "those kivstop names, touch the gateway's files. Restart the "
                               "server before the upgrade: " +
                               kRestartSteps));
  }

  // The installer's mutex.
  const std::string could_not = "Windows Installer's Global\\_MSIExecute is there, but could not "
                                "be looked at (";
  const std::string then = "): another installation may be under way, and the upgrade would "
                           "then stop with 1618. Wait for it to end, or have the upgrade retry "
                           "on 1618.";
  switch (expect.upgrade.installer) {
    case Installer::kMissing:
    case Installer::kAbandoned:
      break;
    case Installer::kHeld:
      seen.reached.insert(kUpgradeInstallerHeld);
      seen.lines.push_back(Plain(
          "Another installation is under way (Windows Installer's Global\\_MSIExecute is held): "
          "the upgrade would stop with 1618. Wait for it to end, or have the upgrade retry on "
          "1618."));
      break;
    case Installer::kRefused:
    case Installer::kWaitFails: {
      seen.reached.insert(kUpgradeInstallerUnlooked);
      const Installer state = expect.upgrade.installer;
      const std::string why = state == Installer::kWaitFails
                                  ? "waiting on it failed"
                                  : ErrorText(w, platform::kErrorAccessDenied);
      seen.lines.push_back(Plain(could_not + why + then));
      break;
    }
    case Installer::kAnotherKind:
    case Installer::kMadeByOther: {
      seen.reached.insert(kUpgradeInstallerNotInstallers);
      const std::string& owner = w.mutexes.at("Global\\_MSIExecute").owner;
      const std::string account =
          owner == sim::kStandardUserSid ? "GATEWAY01\\operator2" : "GATEWAY01\\Administrator";
      seen.lines.push_back(Plain(
          "Windows Installer's Global\\_MSIExecute " +
          (expect.upgrade.installer == Installer::kAnotherKind
               ? std::string("is an object of another kind, not a mutex, which Windows Installer "
                             "never makes")
               : "was made by " + account + ", not by Windows Installer (SYSTEM) or an "
                                            "administrator") +
          ": it is no sign of another installation, but while it is there the upgrade's "
          "installer may stop with 1618 or fail. Find the program that holds it open in Resource "
          "Monitor (resmon.exe), CPU tab, \"Associated Handles\", searching for _MSIExecute, and "
          "end it before the upgrade."));
      break;
    }
  }
  const bool installing = expect.upgrade.installer == Installer::kHeld ||
                          expect.upgrade.installer == Installer::kRefused ||
                          expect.upgrade.installer == Installer::kWaitFails;
  const bool name_taken = expect.upgrade.installer == Installer::kAnotherKind ||
                          expect.upgrade.installer == Installer::kMadeByOther;

  // The services marked for deletion.
  std::size_t marked = 0;
  for (const char* name : kServiceNames) {
    const auto it = w.services.find(name);
    if (it == w.services.end() || !it->second.marked_for_deletion || w.manager_refused ||
        it->second.open_error != 0) {
      continue;
    }
    ++marked;
    seen.reached.insert(kUpgradeServiceMarked);
    const std::string restart_line = std::string("net start ") + name;
    seen.lines.push_back(Plain(
        "Service " + std::string(name) +
        " is marked for deletion (it was deleted while a program still holds it open): the "
        "upgrade cannot install it again (1072) until that program lets it go or the server "
        "restarts. Close the services console and any other program that may hold it before "
        "the upgrade, or restart the server: " +
        kRestartSteps +
        (std::find(written.begin(), written.end(), restart_line) != written.end()
             ? " Its line in the restart script, " + restart_line + ", will fail until then."
             : std::string())));
  }

  // The verdict's items and the record's count.
  const std::size_t files = in_use.size() - left_out;
  {
    std::vector<std::string>& parts = seen.parts;
    if (files > 0) parts.push_back(std::to_string(files) + (files == 1 ? " file in use" : " files in use"));
    if (oplocked_named > 0) {
      parts.push_back(std::to_string(oplocked_named) + (oplocked_named == 1
                                                            ? " file held under an oplock"
                                                            : " files held under an oplock"));
    }
    if (links > 0) {
      parts.push_back(std::to_string(links) + (links == 1 ? " gateway file that is a link"
                                                          : " gateway files that are links"));
    }
    if (not_looked || depth_named || files_bound) parts.push_back("gateway files not all looked at");
    if (on_gateway > 0) {
      parts.push_back(std::to_string(on_gateway) +
                      (on_gateway == 1 ? " file operation" : " file operations") +
                      " pending for the next restart");
    }
    if (installing) parts.push_back("another installation under way");
    if (name_taken) parts.push_back("Windows Installer's mutex made by another program");
    if (marked > 0) {
      parts.push_back(std::to_string(marked) + (marked == 1 ? " service marked for deletion"
                                                            : " services marked for deletion"));
    }
  }
  if (in_use.size() + refused + pending > 0) {
    seen.record = "Upgrade check: " + std::to_string(met_files) +
                  " program files looked at in " + std::to_string(opened.size()) + " gateway folders, " +
                  std::to_string(in_use.size()) + " in use (" + std::to_string(left_out) +
                  " by processes named already), " + std::to_string(refused) +
                  " refused for another reason; " + std::to_string(pending) +
                  " file operations pending for the next restart, " + std::to_string(on_gateway) +
                  " on the gateway's files";
  }
  return seen;
}

// A service the run could not stop, named with the process it was found running in: its program's
// path where the run holds that process open since the probe and can read it (a service of its own
// process; a shared host is not held), and the guide's section.
Said NotStoppedLine(const sim::World& w, const Expectations& expect, int i,
                    const std::string& first) {
  const std::string name = kServiceNames[i];
  const std::string advice =
      ": stop it before the upgrade as OPERATING.md, \"A service that will not stop\", says "
      "(disable it first, or Windows may start it again once its process is ended).";
  const unsigned long id = expect.service_process[i];
  if (id == 0) {
    return Plain(first + " Its process is not known (sc.exe queryex " + name + " gives it)" +
                 advice);
  }
  const auto built = std::find_if(w.processes.begin(), w.processes.end(),
                                  [&](const sim::Process& p) { return p.id == id; });
  const bool own = w.services.at(name).type == platform::kServiceOwnProcess;
  const bool readable = own && built != w.processes.end() && built->open_error == 0 &&
                        !w.before_vista && !built->path_unreadable &&
                        sim::Utf16(built->program).size() < kPathRead;
  const std::string before = first + " It runs in process " + std::to_string(id) + " (";
  if (!readable) return Plain(before + "program path unknown)" + advice);
  return Quoted(before, Scrubbed(built->program), ")" + advice);
}

// Checks one finished (or interrupted) run; returns the broken invariants, empty when all hold.
std::vector<std::string> CheckRun(int exit_status, bool interrupted, const Expectations& expect) {
  std::vector<std::string> broken;
  auto check = [&](bool holds, const std::string& what) {
    if (!holds) broken.push_back(what);
  };
  const sim::World& w = sim::world();

  // Only the library search goes before it.
  const std::size_t notice_at =
      !w.calls.empty() && w.calls[0].rfind("SetDefaultDllDirectories", 0) == 0 ? 1 : 0;
  check(w.calls.size() > notice_at && w.calls[notice_at] == "stderr" &&
            w.standard_error.rfind(kNotice, 0) == 0,
        "the notice comes first");
  check(w.open_handles == 0 || interrupted, std::to_string(w.open_handles) + " handles left open");
  // Only the world's own moment cuts a run short: asked to close, the console kivstop runs in
  // would end it too.
  check(!interrupted || w.interrupt_at_ms >= 0, "the run ended early");
  if (w.console_window >= 0) {
    check(w.windows[static_cast<std::size_t>(w.console_window)].received.empty(),
          "the console kivstop runs in was sent a message");
  }
  for (const std::string& m : w.misuse) check(false, m);
  for (const auto& [name, mutex] : w.mutexes) {
    check(mutex.owned == 0 || interrupted, name + " is still owned");
  }

  // Another run under way: the notice and one line, and nothing touched but the mutexes.
  if (expect.other_run) {
    // Found, unless the system cannot tell this run its program's name or list the processes,
    // or is older than Vista, whose processes' paths cannot be read.
    const bool found = !w.executable_path_fails && !w.process_list_fails && !w.before_vista;
    const std::string line =
        "Another kivstop run is under way on this machine (" +
        (found ? "process " + std::to_string(expect.other_run_id) + " in session " +
                     std::to_string(expect.other_run_session)
               : std::string("its process could not be found")) +
        "): this run closed no window, deleted no restart script and stopped no service. Wait for "
        "that run to end before upgrading.";
    if (w.console_width == 0) {
      check(w.standard_error == kNotice + line + "\r\n",
            "standard error is \"" + w.standard_error + "\"");
    } else {
      const std::string expected_screen = sim::WideScreenOf(
          kNoticeText + "\n" + Wrapped(line, w.console_width) + "\n", w.console_width);
      check(sim::Screen() == expected_screen, "the console shows\n" + sim::Screen());
    }
    for (const std::string& call : w.calls) {
      check(call.rfind("SetDefaultDllDirectories", 0) == 0 || call == "stderr" ||
                call == "GetConsoleMode" || call == "WriteConsoleW" ||
                call == "SetConsoleCtrlHandler" ||
                call.rfind("CreateMutex ", 0) == 0 || call.rfind("OpenMutex ", 0) == 0 ||
                call.rfind("OpenMutex(read) ", 0) == 0 || call.rfind("GetSecurityInfo ", 0) == 0 ||
                call.rfind("WaitForSingleObject ", 0) == 0 || call == "OpenProcessToken" ||
                call == "CloseHandle " + kGlobalMutex || call == "CloseHandle " + kLocalMutex ||
                call == "RegisterEventSource kivstop" || call == "ReportEventW 1003" ||
                call == "DeregisterEventSource" ||
                // looking for the other run's process: only looks
                call == "GetModuleFileNameW" || call == "GetCurrentProcessId" ||
                call == "CreateToolhelp32Snapshot" || call.rfind("OpenProcess ", 0) == 0 ||
                call.rfind("QueryFullProcessImageNameW ", 0) == 0 ||
                call.rfind("ProcessIdToSessionId ", 0) == 0 ||
                call.rfind("CloseHandle process ", 0) == 0,
            "with another run under way: " + call);
    }
    // One warning, with what standard error had; no registration.
    check(w.events.size() == 1 && w.events[0].id == kEventAnotherRunUnderWay &&
              w.events[0].type == platform::kEventWarning &&
              w.events[0].strings == std::vector<std::string>{RecordOf({kNoticeText, line})},
          "with another run under way, the events are not the one warning");
    check(w.files == expect.files_before, "a file changed with another run under way");
    for (const sim::Window& win : w.windows) check(win.received.empty(), "a window got a message");
    return broken;
  }
  if (expect.guarded && !interrupted) {
    // Taken before anything else, released and closed after everything else.
    const int first = sim::FirstCall("WaitForSingleObject ");
    bool first_things_first = first >= 0;
    for (int i = 0; i < first; ++i) {
      const std::string& call = w.calls[static_cast<std::size_t>(i)];
      first_things_first =
          first_things_first &&
          (call.rfind("SetDefaultDllDirectories", 0) == 0 || call == "stderr" ||
           call == "GetConsoleMode" || call == "SetConsoleCtrlHandler" ||
           call.rfind("CreateMutex ", 0) == 0 ||
           call.rfind("OpenMutex ", 0) == 0 || call.rfind("OpenMutex(read) ", 0) == 0 ||
           call.rfind("GetSecurityInfo ", 0) == 0 || call.rfind("CloseHandle ", 0) == 0);
    }
    const std::size_t n = w.calls.size();
    check(first_things_first && n >= 2 && w.calls[n - 2].rfind("ReleaseMutex ", 0) == 0 &&
              w.calls[n - 1].rfind("CloseHandle ", 0) == 0 &&
              w.calls[n - 1].find("GatewayShutdown") != std::string::npos,
          "the mutex is not held from the start to the end");
  }
  // A wait that failed owns nothing: the run goes on as if alone, and releases nothing.
  if (expect.wait_failed) {
    check(sim::FirstCall("WaitForSingleObject ") >= 0, "the mutex was not waited on");
  }
  // (Windows Installer's mutex, taken where its holder left it, is given back at once.)
  const int releases =
      sim::CountCalls("ReleaseMutex ") - sim::CountCalls("ReleaseMutex Global\\_MSIExecute");
  check(releases == (expect.guarded ? 1 : 0) || interrupted,
        "released " + std::to_string(releases) + " times");

  const auto faults_it = w.file_faults.find(expect.script);
  const sim::FileFaults faults =
      faults_it == w.file_faults.end() ? sim::FileFaults{} : faults_it->second;
  const bool kept_old = expect.old_script && faults.undeletable;
  const bool deleted_old = expect.old_script && !faults.undeletable;
  const std::size_t old_length = expect.old_content.size();
  // What an earlier script holds is read unless it cannot be opened to read, or a read of it
  // fails: every read, the first, or the second (a non-empty script's reading makes two at least).
  const bool earlier_read =
      expect.old_script && !faults.unreadable && !faults.read_fails &&
      !(faults.failing_read == 1 || (faults.failing_read == 2 && old_length > 0));
  const bool old_read = deleted_old && earlier_read;
  const Sweeps sweeps = SweepAsBuilt(w, expect.window_matches);

  // Nothing outside the executable's folder, and nothing but the script inside it; the folder
  // and those above it are only looked at.
  std::set<std::string> folders;
  for (std::size_t at = w.executable_path.find('\\'); at != std::string::npos;
       at = w.executable_path.find('\\', at + 1)) {
    std::string folder = w.executable_path.substr(0, at);
    if (!folder.empty() && folder.back() == ':') folder += '\\';
    folders.insert(folder);
  }
  // The folder of a program behind a gateway window outside the services' folders, and those above
  // it, are looked at as kivstop's own are, to tell whether only administrators may change it
  // (where it lies on a local fixed disk).
  for (const sim::Process& p : w.processes) {
    if (!OnLocalFixedDisk(w, p.program)) continue;
    for (std::size_t at = p.program.find('\\'); at != std::string::npos;
         at = p.program.find('\\', at + 1)) {
      std::string folder = p.program.substr(0, at);
      if (!folder.empty() && folder.back() == ':') folder += '\\';
      folders.insert(folder);
    }
  }
  for (const std::string& call : w.calls) {
    for (const char* op :
         {"DeleteFileW ", "CreateFileW ", "CreateFileW(read) ", "GetFileAttributesW "}) {
      if (call.rfind(op, 0) == 0 &&
          (std::string(op) != "GetFileAttributesW " || folders.count(call.substr(19)) == 0))
        check(call.substr(std::string(op).size()) == expect.script, "touched: " + call);
    }
  }
  for (const auto& [path, content] : expect.other_files) {
    const auto file = w.files.find(path);
    check(file != w.files.end() && file->second == content, "changed: " + path);
  }

  // The run's beginning is in the event log as soon as it is under way, with the executable's
  // path in full when it could be read whole.
  const bool path_known =
      !w.executable_path_fails && sim::Utf16(w.executable_path).size() < platform::kMaxPath;
  check(
      !w.events.empty() && w.events[0].id == kEventRunBegan &&
          w.events[0].type == platform::kEventInformation && w.events[0].strings.size() == 3 &&
          w.events[0].strings[1] == (path_known ? Recorded(w.executable_path) : "an unknown path"),
      "the first event is not the run's beginning");
  if (interrupted) {
    // Cut short, a run leaves its beginning alone in the event log.
    check(w.events.size() == 1, std::to_string(w.events.size()) + " events of a run cut short");
    if (sweeps.end_ms > 0 && w.interrupt_at_ms <= sweeps.end_ms) {
      check(w.files == expect.files_before, "a file changed in a run cut short in its sweeps");
      return broken;
    }
    // Every service the run began to stop has its line in the script already.
    std::vector<std::string> begun;
    for (const char* name : kServiceNames) {
      auto it = w.services.find(name);
      if (it != w.services.end() && it->second.stop_controls > 0)
        begun.push_back(std::string("net start ") + name + "\r\n");
    }
    const ScriptAfter after = ExpectedScript(expect, faults, kept_old, earlier_read, begun);
    if (!expect.script.empty()) {
      const auto file = w.files.find(expect.script);
      const bool exists = file != w.files.end() && w.folders.count(expect.script) == 0;
      check(exists == after.exists && (!exists || file->second == after.content),
            "cut short, the script holds \"" + (exists ? file->second : "(none)") + "\", not \"" +
                after.content + "\"");
    }
    return broken;
  }

  check(exit_status == 0, "exit status is " + std::to_string(exit_status));

  // Windows: each processed exactly the messages the sweeps sent it and it could take. Those kept
  // by title and still open when the sweeps end are named then, in the order first met, each for
  // what its last messages came to; those beyond, still there after their last second in the
  // last sweep, are counted first.
  std::size_t closed = 0;
  std::size_t kept = 0;
  std::size_t not_reached = 0;  // of those left open, never sent a message
  std::size_t console_kept = 0;  // the console kivstop runs in, kept: never a gateway window
  std::vector<Said> said;
  // A run that cannot see the desktop says so before anything of the windows.
  // From Windows Vista on, session 0 shows no user's desktop, whatever its window station says.
  const auto own = std::find_if(w.processes.begin(), w.processes.end(), [&](const sim::Process& p) {
    return p.id == w.own_process_id;
  });
  const bool in_session_0 = !w.before_vista && own != w.processes.end() && own->session == 0 &&
                            !own->session_unreadable;
  const bool desktop_unseen =
      w.platform_family == platform::kPlatformFamilyNt && !w.version_query_fails &&
      ((!w.window_station_unreadable && !w.window_station_visible) || in_session_0);
  if (expect.lock_not_a_mutex) {
    said.push_back(Plain(
        "The run lock Global\\KivstopGatewayShutdown is an object of another kind, not a mutex, "
        "which no kivstop run makes: while it is there runs cannot keep out of each other's way, "
        "and this run goes on as if it were alone. Find the program that holds it open and end "
        "it."));
  }
  // Before any file is touched: the executable's folder and those above it.
  const std::vector<Said> folder_lines = FolderLines(w, expect.folders);
  said.insert(said.end(), folder_lines.begin(), folder_lines.end());
  if (desktop_unseen) {
    said.push_back(Plain(
        "This run cannot see any user's desktop (it runs in session 0, or in a window station that "
        "is not interactive: as a service, as a task set to run whether or not a user is logged "
        "on, or in a remote shell), so no gateway window could be seen or closed. Close the "
        "gateway's programs by hand."));
  }
  // The event record puts the lines that name windows right after the notice, ahead of these.
  const std::size_t said_before_windows = said.size();
  if (sweeps.more_left_open > 0) {
    said.push_back(Plain(std::to_string(sweeps.more_left_open) +
                         " more gateway windows, beyond those kivstop names, were still open in "
                         "the last sweep. Close their programs by hand."));
  }
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const sim::Window& win = w.windows[i];
    const WindowFate& fate = sweeps.windows[i];
    check(win.received == fate.received,
          "window #" + std::to_string(i + 1) + " received " + std::to_string(win.received.size()) +
              " messages, not " + std::to_string(fate.received.size()));
    if (!fate.kept) continue;
    ++kept;
    const bool console = static_cast<long long>(i) == w.console_window;
    if (fate.gone_at_end && !console) {
      ++closed;
      continue;
    }
    if (console) ++console_kept;
    if (!console && fate.last == Reason::kNotReached) ++not_reached;
    said.push_back(WindowLine(w, sweeps, i, console, fate.last));
  }
  const std::size_t said_windows_end = said.size();

  // The restart script, line by line as the run writes it.
  std::vector<std::string> restart_lines;
  for (int i = 0; i < 2; ++i) {
    if (expect.running_when_probed[i])
      restart_lines.push_back(std::string("net start ") + kServiceNames[i] + "\r\n");
  }
  const ScriptAfter script = ExpectedScript(expect, faults, kept_old, earlier_read, restart_lines);

  // Named when the earlier script is dealt with, before any service is looked at: who made it
  // first, as read through the handle its lines are read through.
  const std::vector<Said> maker_lines = EarlierScriptMakerLines(w, expect, faults);
  said.insert(said.end(), maker_lines.begin(), maker_lines.end());
  if (kept_old) {
    said.push_back(Quoted("The earlier restart script ", expect.script,
                          " could not be deleted: its old lines stay, ahead of any this run "
                          "adds, and would run first. Check the script before running it."));
  } else if (deleted_old && !old_read) {
    said.push_back(Quoted("The earlier restart script ", expect.script,
                          " was deleted unread: any line of it that this run did not write "
                          "again is gone."));
  } else if (deleted_old && old_length > kEarlierScriptReadBytes) {
    said.push_back(Quoted("The earlier restart script ", expect.script,
                          " was not read to its end (kivstop reads its first 1024 bytes): any "
                          "line not wholly within them was deleted unseen."));
  }

  // Services: stopped exactly when running at the probe; each failure named in the order met.
  const bool manager_refused = w.platform_family == platform::kPlatformFamilyNt &&
                               !w.version_query_fails && w.manager_refused;
  std::vector<Said> summary;
  std::vector<Said> lines;
  std::vector<std::string> written;
  if (w.version_query_fails) {
    said.push_back(Plain(
        "Could not tell which Windows this is (the version query failed): no gateway service was "
        "checked or stopped. Check them by hand (sc.exe query KivCore, sc.exe query KivMedia) and "
        "stop those that run."));
    // No service is touched.
    for (const char* call :
         {"OpenSCManager", "OpenService", "ControlService", "QueryServiceStatus"})
      check(sim::CountCalls(call) == 0, std::string("with the version unknown: ") + call);
  }
  if (manager_refused) {
    said.push_back(
        Plain("Could not open the service control manager with full access: no gateway service was "
              "checked or stopped. Run kivstop elevated (as administrator)."));
  }
  std::vector<Said> started_again;  // named when the last service is done
  ServiceFate fates[2];
  // The last service is done when each stop wait has had its seconds: the services are looked
  // at once more then, and the wait for the processes begins.
  long long last_service_done = sweeps.end_ms;
  for (int i = 0; i < 2; ++i) {
    if (!expect.running_when_probed[i]) continue;
    const sim::Service& s = w.services.at(kServiceNames[i]);
    const bool took_control = expect.active_dependents[i].empty() && s.control_error == 0;
    std::string state_left;
    int polls = 0;
    ExpectedStop(s, took_control, NewProcess(w, expect, i), &state_left, &polls);
    last_service_done += 1000LL * (polls - 1);
  }
  std::vector<std::string> outcomes;
  long long sleeps = 0;  // the stop waits' seconds
  std::size_t line_index = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string name = kServiceNames[i];
    auto it = w.services.find(name);
    const int controls = it == w.services.end() ? 0 : it->second.stop_controls;
    check(controls == (expect.running_when_probed[i] ? 1 : 0),
          name + " got " + std::to_string(controls) + " stop controls");
    if (it != w.services.end() && expect.services_reachable && it->second.open_error == 0 &&
        it->second.failing_query != 1) {
      fates[i].probed = true;
      fates[i].left_as_found = !expect.running_when_probed[i] && expect.service_process[i] != 0;
    }
    if (!expect.running_when_probed[i]) {
      const auto [line, outcome] = WhyNotRunning(w, name);
      if (!line.empty()) said.push_back(Plain(line));
      outcomes.push_back("Service " + name + ": " + outcome);
      continue;
    }
    if (script.whole[line_index++]) {
      lines.push_back(Plain("    net start " + name));
      written.push_back("net start " + name);
    } else if (expect.script.empty()) {
      said.push_back(Plain("Could not write \"net start " + name + "\": no restart script path"));
    } else {
      said.push_back(Quoted("Could not write \"net start " + name + "\" to ", expect.script, ""));
    }
    // The stop control: refused while services that depend on it are not stopped, or for the
    // service's own reason.
    const sim::Service& s = it->second;
    const std::vector<std::string>& dependents = expect.active_dependents[i];
    const unsigned long control_error =
        !dependents.empty() ? platform::kErrorDependentServicesRunning : s.control_error;
    bool refused = true;
    if (control_error == platform::kErrorDependentServicesRunning) {
      said.push_back(RefusedForDependents(name, dependents));
    } else if (control_error == platform::kErrorServiceCannotAcceptControl) {
      said.push_back(Plain("Service " + name +
                           " did not take the stop control: it cannot accept the control "
                           "now."));
    } else if (control_error != 0) {
      said.push_back(Plain("Service " + name +
                           " did not take the stop control: " + ErrorText(w, control_error) + "."));
    } else {
      refused = false;
    }
    std::string state_left;
    int polls = 0;
    const Stop stop =
        ExpectedStop(s, control_error == 0, NewProcess(w, expect, i), &state_left, &polls);
    sleeps += polls - 1;
    switch (stop) {
      case Stop::kStopped: {
        // Looked at once more when the last service is done (the run's last moment): named if
        // started again since, unless that query fails.
        const bool query_fails = s.failing_query > 0 && 1 + polls + 1 >= s.failing_query;
        const unsigned long at_end = StateAfterStop(s, last_service_done - s.stop_requested_at);
        if (!query_fails && at_end != platform::kServiceStopped && at_end != sim::kStopPending) {
          const std::string state = kStateNames.at(at_end);
          fates[i].started_again = true;
          started_again.push_back(
              Plain("Service " + name + " stopped, then was started again: it is " + state +
                    " now. Something starts it (a recovery action, a watchdog, another tool); "
                    "stop that, and the service, before the upgrade."));
          outcomes.push_back("Service " + name + ": stopped, then started again (" + state + ")");
        } else {
          outcomes.push_back("Service " + name + ": stopped");
        }
        break;
      }
      case Stop::kStartedAgain:
        // Named the moment the wait sees it in a new process.
        fates[i].started_again = true;
        said.push_back(Plain("Service " + name + " stopped, then was started again: it is " +
                             state_left +
                             " now. Something starts it (a recovery action, a watchdog, another "
                             "tool); stop that, and the service, before the upgrade."));
        outcomes.push_back("Service " + name + ": stopped, then started again (" + state_left +
                           ")");
        break;
      case Stop::kNotStopped:
        fates[i].not_stopped = true;
        fates[i].timed_out = true;
        said.push_back(NotStoppedLine(
            w, expect, i, "Service " + name + " did not stop within 120 seconds; it was left " +
                              state_left + "."));
        outcomes.push_back("Service " + name + ": NOT stopped" +
                           (refused ? " (it did not take the stop control)" : ""));
        break;
      case Stop::kUnreadable:
        fates[i].not_stopped = true;
        said.push_back(NotStoppedLine(
            w, expect, i,
            "Service " + name + " was not seen to stop: its state could no longer be read."));
        outcomes.push_back("Service " + name + ": NOT stopped" +
                           (refused ? " (it did not take the stop control)" : ""));
        break;
    }
  }
  // Neither service installed, and no gateway window: the run found nothing of the gateway, and
  // says so once both are probed.
  const bool nothing_found = expect.services_reachable && w.services.count(kServiceNames[0]) == 0 &&
                             w.services.count(kServiceNames[1]) == 0 && kept == 0 &&
                             !sweeps.more_than_kept;
  if (nothing_found) {
    said.push_back(Plain(
        "Neither gateway service is installed (KivCore, KivMedia) and no gateway window was "
        "found: this run stopped nothing. Check that this is the gateway's server, and the names "
        "of its services (sc.exe query state= all lists them)."));
  }
  said.insert(said.end(), started_again.begin(), started_again.end());
  // After the last service, the gateway's processes: the wait, then what is named.
  const long long wait_start = sweeps.end_ms + 1000 * sleeps;
  check(wait_start == last_service_done, "the stop waits took " + std::to_string(sleeps) + " s");
  const ProcessesSeen processes = ExpectProcesses(w, expect, sweeps, fates, wait_start);
  said.insert(said.end(), processes.lines.begin(), processes.lines.end());
  // Then what stands in the upgrade's way: each file probed once, in the walk's order, and no file
  // but the script changed.
  const UpgradeSeen upgrade = ExpectUpgradeWay(w, expect, processes, written);
  said.insert(said.end(), upgrade.lines.begin(), upgrade.lines.end());
  for (const Reach what : upgrade.reached) Reached(what);
  {
    std::vector<std::string> probed;
    for (const std::string& call : w.calls) {
      if (call.rfind("NtCreateFile(probe) ", 0) == 0) probed.push_back(call.substr(20));
    }
    std::string list;
    for (const std::string& path : probed) list += "\n    " + path;
    check(probed == upgrade.probed, "the files probed were:" + list);
    // Nothing off the local fixed disks is opened, listed or asked about, ever.
    for (const std::string& call : w.calls) {
      for (const char* opens :
           {"CreateFileW ", "CreateFileW(read) ", "CreateFileW(probe) ", "CreateFileW(folder) ",
            "DeleteFileW ", "GetFileAttributesW ", "FindFirstFileW ",
            "GetNamedSecurityInfoW(owner) ", "GetNamedSecurityInfoW(owner, DACL) "}) {
        const std::string prefix = opens;
        if (call.rfind(prefix, 0) == 0) {
          check(OnLocalFixedDisk(w, call.substr(prefix.size())), "off a local fixed disk: " + call);
        }
      }
    }
    for (const auto& [path, content] : expect.files_before) {
      const auto file = w.files.find(path);
      check(path == expect.script || (file != w.files.end() && file->second == content),
            "changed: " + path);
    }
  }
  for (const Reach what : processes.reached) Reached(what);
  Reached(kProcessDesktopUnseen, desktop_unseen);
  for (int i = 0; i < 2; ++i) {
    Reached(kProcessSharedServiceRunning,
            expect.running_when_probed[i] &&
                w.services.at(kServiceNames[i]).type == platform::kServiceShareProcess);
  }
  // The earlier script's lines this run did not write again come last, once all is written.
  if (old_read) {
    std::vector<std::string> stopped_now;
    for (int i = 0; i < 2; ++i) {
      if (outcomes[static_cast<std::size_t>(i)] ==
          "Service " + std::string(kServiceNames[i]) + ": not running (STOPPED)") {
        stopped_now.push_back(kServiceNames[i]);
      }
    }
    const std::vector<Said> gone =
        EarlierLinesGone(expect, written, !maker_lines.empty(), stopped_now);
    Reached(kEarlierLineOfAStoppedService,
            std::any_of(gone.begin(), gone.end(), [](const Said& line) {
              return line.narrow.find(" is stopped now, and nothing will start it again") !=
                     std::string::npos;
            }));
    said.insert(said.end(), gone.begin(), gone.end());
  }

  // The sweeps' time, each stop wait's seconds and the wait for the processes, and nothing else,
  // make the run's time; the wait never passes its bound. On the world's clock: it ends at the
  // bound, or when the last process it waits for ends, none of them running then.
  const long long waited = w.now_ms - wait_start;
  check(waited >= 0 && waited <= kProcessWaitBoundMs,
        "the wait for the processes took " + std::to_string(waited) + " ms");
  if (waited < kProcessWaitBoundMs) {
    const std::vector<long long>& ends = processes.waited_ends;
    const bool none_left =
        std::all_of(ends.begin(), ends.end(), [&](long long end) {
          return end >= 0 && end <= w.now_ms;
        });
    const bool one_ended_last =
        waited == 0 || std::any_of(ends.begin(), ends.end(),
                                   [&](long long end) { return end == w.now_ms; });
    check(none_left && one_ended_last,
          "the wait for the processes ended at " + std::to_string(w.now_ms) +
              " ms, when none of them ended, or one still ran (it began at " +
              std::to_string(wait_start) + " ms)");
  }

  // The lines the run wrote, as its end event keeps them word for word, the notice first.
  std::vector<std::string> recorded;
  {
    if (w.events.size() == 2 && w.events[1].strings.size() == 2) {
      const std::string& record = w.events[1].strings[1];
      std::size_t start = record.find("\r\n");  // after the notice
      while (start != std::string::npos) {
        start += 2;
        const std::size_t end = record.find("\r\n", start);
        recorded.push_back(record.substr(start, end - start));
        start = end;
      }
    }
    // Windows' lines that gave way in the record stand there as one line that counts them: in
    // their place, as standard error had them, the rest of the record keeps its place.
    const std::size_t window_count = said_windows_end - said_before_windows;
    std::size_t windows_recorded = 0;
    while (windows_recorded < window_count && windows_recorded < recorded.size() &&
           recorded[windows_recorded].rfind("(and ", 0) != 0) {
      ++windows_recorded;
    }
    if (windows_recorded < recorded.size() &&
        recorded[windows_recorded].rfind("(and ", 0) == 0 &&
        recorded[windows_recorded].find(" more windows named on standard error)") !=
            std::string::npos) {
      recorded.erase(recorded.begin() + static_cast<long>(windows_recorded));
      for (std::size_t i = windows_recorded; i < window_count; ++i) {
        recorded.insert(recorded.begin() + static_cast<long>(i),
                        said[said_before_windows + i].shown);
      }
    }
    MatchCuts(said, recorded, broken);
  }
  // Each process noted ends within the wait or is named once; kivstop's, its parent's, the
  // shell's, and those of the windows and services named for themselves never are.
  {
    std::map<unsigned long, int> naming;
    for (const std::string& line : recorded) {
      // (A holder of a gateway file is named for that, whoever it is: the shell among them.)
      if (line.rfind("Process ", 0) != 0 || line.find(" holds gateway files open") != std::string::npos)
        continue;
      ++naming[std::strtoul(line.c_str() + 8, nullptr, 10)];
    }
    for (const NotedProcess& n : processes.noted) {
      if (processes.exempt.count(n.id) == 1 || processes.passed_over.count(n.id) == 1) continue;
      const int times = naming.count(n.id) == 1 ? naming.at(n.id) : 0;
      check(times == (processes.ended.count(n.id) == 1 ? 0 : 1),
            "process " + std::to_string(n.id) + " was named " + std::to_string(times) + " times");
    }
    for (const std::set<unsigned long>* never : {&processes.exempt, &processes.passed_over}) {
      for (const unsigned long id : *never) {
        check(naming.count(id) == 0,
              "process " + std::to_string(id) + " was named, and " +
                  (never == &processes.exempt ? "it is kivstop's, its parent's or the shell's"
                                              : "its window or service was named for itself"));
      }
    }
  }
  std::string redirected = kNotice;
  std::vector<std::string> record_lines = {kNoticeText};
  std::string on_screen = kNoticeText + "\n";
  for (const Said& line : said) {
    redirected += sim::InCodePage(w.console_code_page == 0 ? sim::kOemCodePageNumber
                                                          : w.console_code_page,
                                  line.shown) +
                  "\r\n";
    on_screen += Wrapped(line.shown, w.console_width) + "\n";
  }
  for (std::size_t i = said_before_windows; i < said_windows_end; ++i) {
    record_lines.push_back(said[i].shown);
  }
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (i < said_before_windows || i >= said_windows_end) record_lines.push_back(said[i].shown);
  }
  // The end event: a warning exactly when standard error named something, with every line it had.
  // Where the notice, the windows' lines and the rest do not fit in an event's room (UTF-16 units),
  // the windows' lines give way: as many whole ones as fit, then how many more there were.
  std::string record = RecordOf(record_lines);
  {
    const auto units = [](const std::string& text) { return sim::Utf16(text).size(); };
    std::vector<std::string> windows(record_lines.begin() + 1,
                                     record_lines.begin() + 1 +
                                         static_cast<long>(said_windows_end - said_before_windows));
    std::vector<std::string> rest(record_lines.begin() + 1 + static_cast<long>(windows.size()),
                                  record_lines.end());
    const std::string windows_text = RecordOf(windows);
    std::string rest_text;
    for (const std::string& line : rest) rest_text += "\r\n" + Recorded(line);
    const std::size_t notice = units(kNoticeText);
    if (notice + 2 + units(windows_text) + units(rest_text) > kEventInsertRoom) {
      const std::size_t fixed = notice + units(rest_text) + 2 + 2 + 64;
      const std::size_t left = kEventInsertRoom > fixed ? kEventInsertRoom - fixed : 0;
      std::size_t windows_kept = 0;
      std::size_t used = 0;
      while (windows_kept < windows.size() &&
             used + (windows_kept > 0 ? 2 : 0) + units(Recorded(windows[windows_kept])) <= left) {
        used += (windows_kept > 0 ? 2 : 0) + units(Recorded(windows[windows_kept]));
        ++windows_kept;
      }
      record = kNoticeText;
      for (std::size_t i = 0; i < windows_kept; ++i) record += "\r\n" + Recorded(windows[i]);
      if (windows_kept < windows.size()) {
        record += "\r\n(and " + std::to_string(windows.size() - windows_kept) +
                  " more windows named on standard error)";
      }
      record += rest_text;
    }
  }
  check(w.events.size() == 2 && w.events[1].strings.size() == 2 && w.events[1].strings[1] == record,
        "the run's end is not in the event log with what standard error had" +
            (w.events.size() == 2 && w.events[1].strings.size() == 2
                 ? ":\n" + w.events[1].strings[1] + "\ninstead of\n" + record
                 : std::string()));

  // What the run did, as the console's summary says it and the end event records it.
  if (kept == 0) {
    summary.push_back(Plain("Windows: no gateway window was open"));
  } else {
    summary.push_back(Plain(
        "Windows: " + std::to_string(closed) + " closed, " + std::to_string(kept - closed) +
        " left open" +
        (not_reached > 0 ? " (" + std::to_string(not_reached) + " of them not reached in time)"
                         : "") +
        (sweeps.more_than_kept ? " (and more gateway windows, not counted)" : "")));
  }
  // Each kept window gone at the end whose last messages were its Cancel and No commands.
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const WindowFate& fate = sweeps.windows[i];
    if (!fate.kept || !fate.gone_at_end || static_cast<long long>(i) == w.console_window ||
        fate.received.empty() || fate.received.back().rfind("WM_COMMAND", 0) != 0) {
      continue;
    }
    const std::string tail =
        ": closed on its Cancel/No command: had it asked to save, the answer was No";
    summary.push_back({"Window " + QuotedNarrowTitle(w.windows[i].title) + tail,
                       "Window " + QuotedWideTitle(ShownTitle(w.windows[i])) + tail});
    Reached(kWindowClosedOnCommands, true);
  }
  for (const std::string& outcome : outcomes) summary.push_back(Plain(outcome));
  // Still running: every gateway process the world runs at the end, named or passed over.
  const std::size_t running = processes.still_running + processes.left_running;
  if (processes.ended_count + running + processes.not_watched + processes.not_checked > 0) {
    summary.push_back(Plain(
        "Processes: " + std::to_string(processes.ended_count) + " ended, " +
        std::to_string(running) + " still running" +
        (processes.not_watched > 0 ? ", " + std::to_string(processes.not_watched) + " not watched"
                                   : "") +
        (processes.not_checked > 0
             ? ", " + std::to_string(processes.not_checked) + " could not be checked"
             : "")));
  }
  const std::size_t upgrade_at = summary.size();
  const bool any_running = expect.running_when_probed[0] || expect.running_when_probed[1];
  if (kept_old) {
    const bool no_runs = !EarlierScriptMakerLines(w, expect, faults).empty();
    summary.push_back(Pathed("Restart script: ", expect.script,
                             no_runs ? " (it still holds lines no kivstop run made)"
                                     : " (it still holds an earlier run's lines)"));
    summary.insert(summary.end(), lines.begin(), lines.end());
  } else if (!lines.empty()) {
    summary.push_back(Pathed("Restart script: ", expect.script, ""));
    summary.insert(summary.end(), lines.begin(), lines.end());
  } else if (any_running) {
    summary.push_back(Plain("Restart script: not written (see above)"));
  } else {
    summary.push_back(Plain("Restart script: none, no service was stopped"));
  }
  // The verdict, last: what the world leaves of the gateway, and what stands in the way, each
  // counted from the world as built and as it ran.
  std::vector<std::string> findings;
  auto count = [&](std::size_t n, const std::string& one, const std::string& many) {
    if (n > 0) findings.push_back(std::to_string(n) + (n == 1 ? one : many));
  };
  if (nothing_found) findings.push_back("no gateway service or window found");
  count(kept - closed - console_kept + sweeps.more_left_open, " window left open",
        " windows left open");
  for (int i = 0; i < 2; ++i) {
    const std::string name = kServiceNames[i];
    const std::string outcome = outcomes[static_cast<std::size_t>(i)];
    const std::string what = outcome.substr(outcome.find(": ") + 2);
    if (fates[i].started_again) {
      findings.push_back(name + " started again");
    } else if (what.rfind("NOT stopped", 0) == 0) {
      findings.push_back(name + " not stopped");
    } else if (what.rfind("NOT checked", 0) == 0 || what == "not checked (no rights)") {
      findings.push_back(name + " not checked");
    }
  }
  count(running, " gateway program still running", " gateway programs still running");
  count(processes.not_watched, " gateway program not watched", " gateway programs not watched");
  findings.insert(findings.end(), upgrade.parts.begin(), upgrade.parts.end());
  if (upgrade.pending_unread) {
    findings.push_back("file operations pending for the next restart unread");
  }
  std::string verdict = "Upgrade: clear";
  if (!findings.empty()) {
    verdict = "Upgrade: NOT clear:";
    for (std::size_t i = 0; i < findings.size(); ++i) verdict += (i == 0 ? " " : ", ") + findings[i];
  }
  // The summary never says fewer gateway programs still running than the world runs.
  {
    std::size_t runs = 0;
    const long long at = w.now_ms;
    auto exists = [&](unsigned long id) {
      return std::any_of(w.processes.begin(), w.processes.end(),
                         [&](const sim::Process& p) { return p.id == id; });
    };
    for (const unsigned long id : processes.passed_over) {
      if (id == 0 || processes.exempt.count(id) == 1) continue;
      if (w.console_window >= 0 &&
          id == w.windows[static_cast<std::size_t>(w.console_window)].process_id) {
        continue;
      }
      const auto first = std::find_if(w.processes.begin(), w.processes.end(),
                                      [&](const sim::Process& p) { return p.id == id; });
      if (first == w.processes.end()) continue;
      const long long end =
          sim::ProcessEndAt(static_cast<std::size_t>(first - w.processes.begin()));
      if (end < 0 || end > at) ++runs;
    }
    for (const unsigned long id : processes.named) {
      if (!exists(id)) continue;
      const long long end = sim::ProcessEnd(id);
      if (end < 0 || end > at) ++runs;
    }
    check(running + processes.not_watched >= runs,
          "the summary says " + std::to_string(running) + " still running, " +
              std::to_string(processes.not_watched) + " not watched, and " +
              std::to_string(runs) + " gateway processes run");
  }
  // The end event: a warning exactly when standard error named something or the run is not clear.
  const bool information = said.empty() && findings.empty();
  check(w.events.size() == 2 &&
            w.events[1].id == (information ? kEventRunEnded : kEventRunEndedNaming) &&
            w.events[1].type ==
                (information ? platform::kEventInformation : platform::kEventWarning),
        "the run's end is event " +
            (w.events.size() == 2 ? std::to_string(w.events[1].id) : std::string("none")) +
            " with the verdict " + verdict);
  Reached(kVerdictNotClearByProcesses, processes.left_running > 0 && upgrade.parts.empty());
  Reached(kVerdictClear, findings.empty());
  std::vector<std::string> summary_lines;
  for (const Said& line : summary) {
    summary_lines.push_back(line.shown);
    on_screen += Wrapped(line.shown, w.console_width) + "\n";
  }
  on_screen += Wrapped(verdict, w.console_width) + "\n";
  // The record alone counts what the upgrade's check looked at.
  if (!upgrade.record.empty()) {
    summary_lines.insert(summary_lines.begin() + static_cast<long>(upgrade_at), upgrade.record);
  }
  // The record then holds what the deleted earlier script held, as far as it was read; and, where
  // the executable's folder or one above it was named, a note that kivstop was not registered
  // from there as its events' message file.
  const std::string summary_record = RecordOf(summary_lines);
  const std::string verdict_line = "\r\n" + verdict;
  const std::string held = "\r\nEarlier restart script, deleted; it held:";
  const bool folder_named = !folder_lines.empty();
  const std::string note =
      folder_named
          ? "\r\nkivstop's folder was named on standard error: kivstop was not registered from "
            "there as these events' message file, since whoever can write there could change "
            "their text. Their inserts are kept."
          : "";
  auto ends_with_verdict = [&](const std::string& text) {
    const std::string end = verdict_line + note;
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  check(w.events.size() < 2 || w.events[1].strings.empty() ||
            (old_read ? w.events[1].strings[0].rfind(summary_record + held, 0) == 0 &&
                            ends_with_verdict(w.events[1].strings[0])
                      : w.events[1].strings[0] == summary_record + verdict_line + note),
        "the end event's record is not the summary" +
            (w.events.size() < 2 || w.events[1].strings.empty()
                 ? std::string()
                 : ":\n" + w.events[1].strings[0] + "\ninstead of\n" + summary_record +
                       verdict_line + note));
  // The events' text comes from kivstop.exe only where its folder was not named, whose writers
  // could replace it.
  const bool registered =
      w.registry.count("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop") == 1;
  check(registered == (path_known && !folder_named), std::string("kivstop was ") +
                                                         (registered ? "" : "not ") +
                                                         "registered as its events' message file");
  // A run whose processes all ended, with nothing else to name, leaves the notice alone.
  if (w.console_width == 0 && said.empty()) {
    check(w.standard_error == kNotice, "standard error holds more than the notice");
    Reached(kProcessNoticeAlone, processes.ended_count > 0);
  }
  if (w.console_width == 0) {
    check(w.standard_error == redirected,
          "standard error is \"" + w.standard_error + "\", not \"" + redirected + "\"");
  } else {
    const std::string expected_screen = sim::WideScreenOf(on_screen, w.console_width);
    check(sim::Screen() == expected_screen,
          "the console shows\n" + sim::Screen() + "\ninstead of\n" + expected_screen);
  }

  // The restart script as its lines were written.
  if (!expect.script.empty()) {
    const auto file = w.files.find(expect.script);
    const bool exists = file != w.files.end();
    check(exists == script.exists, "the script exists: " + std::to_string(exists));
    if (exists && script.exists) {
      check(file->second == script.content,
            "the script holds \"" + file->second + "\", not \"" + script.content + "\"");
    }
  }

  Tally(w, expect, sweeps, said, script, faults, kept_old, old_read);
  TallySecurity(expect, faults, old_read, said);
  return broken;
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(RandomWorlds, EveryRunEndsInTimeRecordsWhatItStoppedAndTouchesOnlyItsScript) {
  const bool single = std::getenv("KIVSTOP_WORLD") != nullptr;
  const std::uint64_t first = FromEnvironment("KIVSTOP_WORLD", 1);
  const std::uint64_t count = single ? 1 : FromEnvironment("KIVSTOP_WORLDS", 100000);
  std::fill(std::begin(g_reached), std::end(g_reached), 0);
  int failures = 0;
  for (std::uint64_t number = first; number < first + count && failures < 5; ++number) {
    sim::Reset();
    std::ostringstream description;
    const Expectations expect = WorldBuilder(number).Build(description);
    int exit_status = -1;
    bool interrupted = false;
    // A run that is not cut short is stopped at a simulated day, long after any run ends: a wait
    // that never ends fails here rather than hang.
    const bool cut_short = sim::world().interrupt_at_ms >= 0;
    if (!cut_short) sim::world().interrupt_at_ms = kRunDeadlineMs;
    try {
      exit_status = RunShutdownSequence();
    } catch (const sim::Interrupted&) {
      interrupted = true;
    }
    std::vector<std::string> broken;
    if (!cut_short) {
      sim::world().interrupt_at_ms = -1;
      if (interrupted) broken.push_back("the run had not ended after a simulated day");
    }
    if (broken.empty()) broken = CheckRun(exit_status, interrupted, expect);
    if (broken.empty()) continue;
    ++failures;
    std::ostringstream report;
    report << "world " << number << " (rerun alone with KIVSTOP_WORLD=" << number << "):\n"
           << description.str() << "broken:\n";
    for (const std::string& b : broken) report << "  " << b << "\n";
    ADD_FAILURE() << report.str();
  }
  std::printf("Reached in %llu worlds:\n", static_cast<unsigned long long>(count));
  for (int what = 0; what < kReachCount; ++what) {
    std::printf("  %7ld  %s\n", g_reached[what], kReachNames[what]);
  }
  // The full run reaches each of these often enough to matter: a generator that stops reaching
  // one fails here.
  if (!single && count >= 100000) {
    for (int what = 0; what < kReachCount; ++what) {
      EXPECT_GE(g_reached[what], 20) << kReachNames[what];
    }
  }
}

}  // namespace
