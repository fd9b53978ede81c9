// What a run tells its operator. The shutdown logic reports what happens, as it happens, and keeps
// its own record of what it did; this room only hears, and turns what it hears into words, said
// in the places that hold them: standard_error.cc (a console, or a file or a pipe) and
// event_log.cc (the Application log). The lines to act on are worded in operator_lines.cc.
//
// Standard error redirected to a file or a pipe gets, after the notice, only the lines that name
// something the operator must act on, each written the moment it is known. A console also gets a
// status line rewritten in place (what the run is doing and what it waits for) and, at the end,
// a short summary. The event log gets one event when the run begins and one when it ends, with
// the summary and every line standard error had.
//
// Every line is put together wide, what it names as the platform gave it: a console shows it as
// it is, the event log keeps it as it is, and redirected standard error gets it in the output code
// page (standard_error.h). Where a report also gives a name in 8-bit form (a title as matched, a
// process's path in the ANSI code page), that form is not what is said.
#ifndef KIVSTOP_STATUS_STATUS_H_
#define KIVSTOP_STATUS_STATUS_H_

#include <cstddef>

#include "platform/platform.h"
#include "status/event_log.h"
#include "status/operator_lines.h"
#include "status/standard_error.h"
#include "status/text.h"

using operator_lines::DependentServices;
using operator_lines::FileHolder;
using operator_lines::HolderKind;
using operator_lines::GatewayProcess;
using operator_lines::kDependentsNamed;
using operator_lines::LeftOpenReason;
using operator_lines::ProcessOrigin;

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
  kVersionUnknown,   // the version query failed: which family this is, is not known
  kManagerRefused,   // the service manager would not open with full access
  kNotInstalled,     // no service of that name
  kNotOpened,        // installed, but it would not open with full access (the error is known)
  kStateUnreadable,  // opened, but its state could not be read
};

enum class StopOutcome {
  kStopped,
  kStillNotStopped,  // the wait ran out; the state it was left in is known
  kStateUnreadable,  // its state could no longer be read during the wait
  kCouldNotOpen,     // it could not be opened to send it the stop control
  kStartedAgain,     // it ran in a new process during the wait: stopped and started again since
};

// What the window sweeps came to, as the summary counts it.
struct WindowTally {
  std::size_t closed;
  std::size_t left_open;    // each named already
  std::size_t not_reached;  // of those left open: never asked to close, the time being out
  bool more_than_kept;    // there were more gateway windows than the closer keeps records of
  std::size_t console;    // of those left open: the console kivstop runs in, no gateway program
  std::size_t more_left_open;  // beyond the records, still open at their last look
};

// What the summary says of a service, gathered as the run reports it. Nothing outside this room
// reads it.
struct ServiceSummary {
  const char* name;
  ProbeResult probe;
  unsigned long state;            // as probed, when kNotRunning
  unsigned long open_error;       // when kNotOpened
  bool stopped;                   // when kRunning: seen to stop
  unsigned long control_error;    // when kRunning: the stop control's error; 0 if it was taken
  bool started_again;             // found started again: in a new process during the wait, or
                                  // at the end of the run after it was seen to stop
  unsigned long state_at_end;     // when started_again: the state it was found in
  const char* restart_line_kept;  // the line recorded for it, CR LF included; null if none
};

// What became of the gateway's processes, as the summary counts them.
struct ProcessTally {
  std::size_t ended;          // waited for, and ended in time
  std::size_t still_running;  // named: running at the end of the wait, or found in a folder
  std::size_t not_watched;    // named: could not be opened or waited for
  std::size_t not_checked;    // not named: the look could not open them to see their program
  // Not named here: the processes of the windows left open and of the services not stopped (or
  // started again), named with them, that still run at the end.
  std::size_t left_running;
};

// What the look at the upgrade's way came to, as the summary and the record count it.
struct UpgradeTally {
  bool looked;                // on the NT family, once the gateway was down
  std::size_t folders;        // gateway folders looked in
  std::size_t files_probed;   // program files opened for writing, or tried
  std::size_t files_refused;  // refused for another reason than use (access, read-only): not named
  std::size_t files_in_use;   // named, or counted in a line of more
  std::size_t files_left_out;  // in use only by processes the run named already, or its own
  std::size_t files_linked;    // links (reparse points): not opened, named
  std::size_t files_oplocked;  // held under an oplock another program was asked to give up: named
  std::size_t holders;         // programs named as holding them
  std::size_t pending;         // file operations pending for the next restart, all of them
  std::size_t pending_on_gateway;  // named, or counted in a line of more
  bool installation_under_way;     // Windows Installer's mutex held, or not to be looked at
  bool installer_name_taken;       // its name borne by another account's mutex, or another kind
  std::size_t pending_uncompared;  // pending on paths that could not be compared with the folders
  std::size_t services_marked;     // gateway services marked for deletion
};

constexpr std::size_t kServiceSummaryCapacity = 2;    // the gateway's two services
constexpr std::size_t kEarlierScriptCapacity = 1024;  // as much of it as is read
constexpr std::size_t kClosedOnCommandsCapacity = 64;  // the windows the closer keeps records of

struct Status {
  // The places the run's words are said: standard error, and the Application event log.
  EventLog events;
  StandardError out;
  WindowTally windows = {};
  ProcessTally processes = {};
  UpgradeTally upgrade = {};
  ServiceSummary services[kServiceSummaryCapacity] = {};
  std::size_t service_count = 0;
  const platform::WideChar* script_path = nullptr;      // in full; null: no usable path
  char earlier_script[kEarlierScriptCapacity] = {};      // what the deleted earlier script held
  std::size_t earlier_script_length = 0;
  int sweep = 0;
  int sweep_count = 0;
  int stop_wait_seconds = 0;    // the bound of the service stop wait, as last reported
  bool anything_named = false;  // a line the operator must act on was written
  bool not_all_looked_at = false;  // gateway files left unlooked at: a bound, a depth, a folder
  bool version_failure_reported = false;
  bool manager_refusal_reported = false;
  bool old_script_kept = false;      // an earlier run's script could not be deleted
  bool other_run_under_way = false;  // this run did nothing: there is nothing to sum up
  bool earlier_script_deleted = false;
  bool earlier_script_not_kivstops = false;  // owned by an account whose runs are not kivstop's
  bool pending_unread = false;  // the file operations pending for the next restart went unread
  bool run_begun = false;       // its beginning was reported: an end event may follow
  // The windows that closed only on their Cancel and No commands, by their titles as shown.
  const platform::WideChar* closed_on_commands[kClosedOnCommandsCapacity] = {};
  std::size_t closed_on_commands_count = 0;
  // The first pending file operation's path that could not be compared with the gateway's folders,
  // and why (the error of the look at its long form; 0: a form kivstop does not read).
  lines::WideLine pending_uncompared_first = {};
  unsigned long pending_uncompared_error = 0;
};

// Writes the notice and asks the platform, once, whether standard error is a console. (Its width
// is asked again before each write of the status line.)
void StartStatus(Status& status, const char* notice);
// The run goes ahead (no other run is under way): its beginning is reported to the event log.
// The run's account (null: unknown), given with every event from now on.
void ReportRunUser(Status& status, const platform::Sid* user);
// folder_named: the run named its folder, from which the event source is then not registered.
void ReportRunBegun(Status& status, bool folder_named);
// Another run holds the machine's run mutex: this run touches nothing and ends. runs: the other
// runs' processes, as far as they were found.
void ReportOtherRunUnderWay(Status& status, const operator_lines::OtherRuns& runs);

void ReportSweepStarted(Status& status, int sweep, int sweep_count);
// shown_title is the window's title as the window shows it, which is what a console shows.
void ReportWindowStep(Status& status, const platform::WideChar* shown_title, WindowStep step);
// A gateway window still open when the sweeps ended, and why, as last seen; title is the 8-bit
// title it matched by (not said: shown_title is).
// program: its process, where known (null: not).
void ReportWindowLeftOpen(Status& status, const char* title, const platform::WideChar* shown_title,
                          LeftOpenReason reason,
                          const GatewayProcess<platform::WideChar>* program);
// Gateway windows beyond those the closer keeps records of that were still open at their last look.
void ReportMoreWindowsLeftOpen(Status& status, std::size_t count);
// A gateway window that closed only after its Cancel and No commands: shown_title must last for
// the run. Named on the console's summary and in the record, not on redirected standard error.
void ReportWindowClosedOnCommands(Status& status, const platform::WideChar* shown_title);
void ReportSweepsFinished(Status& status, const WindowTally& tally);

// A service manager that refuses full access, or a version query that fails, is named at once,
// and only once: the run can stop nothing. So is a service that is installed but not stopped and
// not recorded: one in a state other than running or stopped (state), one that would not open
// (error), one whose state could not be read.
void ReportServiceProbed(Status& status, const char* name, ProbeResult result, unsigned long state,
                         unsigned long error);
// The service would not take the stop control; the platform's error, and for a service with
// running dependents, those (null otherwise).
void ReportStopRefused(Status& status, const char* name, unsigned long error,
                       const DependentServices* dependents);
void ReportStopWait(Status& status, const char* name, int seconds_waited, int seconds_bound);
// Not stopped: process, the one it was probed in (id 0: none known).
void ReportStopOutcome(Status& status, const char* name, StopOutcome outcome,
                       unsigned long state_left,
                       const operator_lines::ServiceProcess<platform::WideChar>& process);
// The state of a service seen to stop, looked at once more when all the services are done.
void ReportStateAtEnd(Status& status, const char* name, unsigned long state);

// The restart script's path, in full; null: no usable path.
void ReportScriptPath(Status& status, const platform::WideChar* script_path);
// The earlier run's script is a file that could not be deleted: this run's lines follow its own.
void ReportOldScriptKept(Status& status);
// The earlier script was deleted, but what it held could not be read first.
void ReportEarlierScriptUnread(Status& status);
// The earlier script was deleted after only its first bytes_read bytes were read.
void ReportEarlierScriptCut(Status& status, std::size_t bytes_read);
// The earlier script was deleted; what was read of it, kept for the record of the run.
void ReportEarlierScriptDeleted(Status& status, const char* bytes, std::size_t length);
// A line of the deleted earlier script (its bytes, without the line's end) that this run did not
// write again.
void ReportEarlierLineDropped(Status& status, const char* text, std::size_t length);
// The restart line of the named service reached the script whole, or did not (and is named).
void ReportRestartLine(Status& status, const char* name, const char* restart_line, bool recorded);

// The run's window station has no desktop a user sees: named once.
void ReportDesktopUnseen(Status& status);
// The wait for the gateway's processes to end: running of them are still running.
void ReportProcessWait(Status& status, std::size_t running, int seconds_waited, int seconds_bound);
// A gateway process still running, in its two forms: 8-bit (its path in the code page, the title
// as matched; not said) and wide (as the platform gave them: what is said).
void ReportProcessStillRunning(Status& status, const GatewayProcess<char>& process,
                               const GatewayProcess<platform::WideChar>& shown);
// A window's or service's process that could not be opened or waited for.
void ReportProcessNotWatched(Status& status, const GatewayProcess<char>& process,
                             const GatewayProcess<platform::WideChar>& shown, unsigned long error);
void ReportProcessesFinished(Status& status, const ProcessTally& tally);

// What still stands in the upgrade's way; paths and names as the platform gave them, wide.
// A gateway program whose folder is not looked at, and why: a window's (title, as it shows) or a
// service's (title null); its path as the platform gave it.
void ReportProgramNotLookedAt(Status& status, const platform::WideChar* path,
                              const platform::WideChar* title, const char* service,
                              operator_lines::NotLookedAtReason reason);
// The probe's depth: folder, the first folder too deep.
void ReportProbeBoundReached(Status& status, const platform::WideChar* folder);
// The walk stopped at one of its bounds, in that folder.
void ReportWalkStopped(Status& status, operator_lines::WalkStop why,
                       const platform::WideChar* folder);
// A gateway file in use; holders_named: the programs that hold the gateway's files follow.
void ReportFileInUse(Status& status, const platform::WideChar* path, bool holders_named);
void ReportMoreFilesInUse(Status& status, std::size_t count);
// A gateway program file that is a link, not opened; and the count of those beyond the named.
void ReportFileIsLink(Status& status, const platform::WideChar* path);
void ReportMoreFilesAreLinks(Status& status, std::size_t count);
// A gateway program file another program holds under an oplock it was asked to give up.
void ReportFileOplocked(Status& status, const platform::WideChar* path);
void ReportFileHolder(Status& status, const FileHolder<platform::WideChar>& holder);
void ReportFileHoldersNotListed(Status& status, std::size_t count);
// A file operation pending for the next restart on a gateway file; target null: a delete.
void ReportPendingFileOperation(Status& status, const platform::WideChar* source,
                                const platform::WideChar* target);
void ReportMorePendingFileOperations(Status& status, std::size_t count);
void ReportPendingFileOperationsUnread(Status& status, const char* value, unsigned long error);
// Windows Installer's mutex held by another (error 0), or not to be looked at (the error, or
// platform::kWaitFailed).
void ReportInstallationUnderWay(Status& status, unsigned long error);
// Windows Installer's mutex's name borne by a mutex another account made (account: its name), or
// by an object of another kind (account null).
void ReportInstallerMutexNotInstallers(Status& status, const platform::WideChar* account);
// A pending file operation whose path could not be compared with the gateway's folders (the first
// such path, and why: the error of the look at its long form, or 0 for a form kivstop does not
// read). Kept for the record.
void ReportPendingPathUncompared(Status& status, const platform::WideChar* path,
                                 unsigned long error);
void ReportServiceMarkedForDeletion(Status& status, const char* name);
void ReportUpgradeCheckFinished(Status& status, const UpgradeTally& tally);

// On a console, the status line gives way to the summary; redirected, nothing more is written.
// The event log gets the run's end: what it did and every line standard error had (or, when
// another run was under way, only that).
void FinishStatus(Status& status);

// Security.

// The executable's folder, named once when it leads elsewhere, lets others create or change files
// in it, or could not be read; and the first folder above it that lets others rename or replace
// what it holds, or could not be read.
struct FolderFindings {
  struct Place {
    const platform::WideChar* path;  // null: nothing to name here
    unsigned long read_error;        // 0: its rights were read
    // The accounts that may change it: how many in all, and the names of the first of them.
    std::size_t account_count;
    const platform::WideChar* accounts[operator_lines::kAccountsNamed];
  };
  Place folder;
  bool leads_elsewhere;  // a junction or a link on the folder's path
  operator_lines::FolderDrive drive;     // a substitute or mapped drive the folder's path is on
  const platform::WideChar* leads_to;    // with those: where the folder really is
  Place above;
  Place program;  // the executable itself: who may change or replace it
};
void ReportFolderFindings(Status& status, const FolderFindings& findings);
// The run lock was there, made by an account whose runs are not kivstop's: the run goes on as if
// it were alone. account null: the lock refuses this run even a look at who made it.
void ReportRunLockPassedOver(Status& status, const char* lock, const platform::WideChar* account);
// An object of another kind bears the run lock's name: the run goes on as if it were alone.
void ReportRunLockNotAMutex(Status& status, const char* lock);
// The earlier script is owned by an account whose runs are not kivstop's, or (account null) its
// owner could not be read (read_error; 0: it names none): its lines that this run does not write
// again are named as what they are, not as lines to run.
void ReportEarlierScriptNotKivstops(Status& status, const platform::WideChar* account,
                                    unsigned long read_error);

#endif  // KIVSTOP_STATUS_STATUS_H_
