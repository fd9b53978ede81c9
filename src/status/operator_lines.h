// Every line kivstop can write for its operator to act on, one function each, in the order a run
// can meet them: the README's table of lines, held line by line against this file. The words are
// fixed here; what each line names comes from outside and is shaped by outside_text.h.
//
// A line always fits its buffer whole, with room for its line end: where what it names is too
// long (four dependents with 256-character names, a long line of an earlier script), the middle
// of that part is cut, and the line says so.
#ifndef KIVSTOP_STATUS_OPERATOR_LINES_H_
#define KIVSTOP_STATUS_OPERATOR_LINES_H_

#include <cstddef>

#include "platform/platform.h"
#include "status/text.h"

namespace operator_lines {

using lines::Line;
using lines::Text;
using platform::WideChar;

// Titles in lines that stay are cut to this many columns: the line must still read as one.
constexpr std::size_t kNamedTitleColumns = 80;

// Why a gateway window was still open when the sweeps ended, as last seen.
enum class LeftOpenReason {
  kDidNotClose,   // it answered and stayed
  kNotAnswering,  // its last message was not answered within the bound
  kAccessDenied,  // its program runs with higher rights than kivstop
  kNotReached,    // the window phase's time was out before it was asked to close
  kConsole,       // the console kivstop runs in: never asked to close
};

// The services that depend on one that would not take the stop control, as the platform listed
// them.
constexpr std::size_t kDependentsNamed = 4;  // the most a line names
struct DependentServices {
  long listed;  // how many the platform listed; -1: they could not be listed
  char names[kDependentsNamed][platform::kServiceNameCapacity];  // the first of them
};

// Another run's processes, as far as they could be found: a process of a program with this run's
// own file name.
constexpr std::size_t kOtherRunsNamed = 4;  // the most a line names
struct OtherRuns {
  std::size_t found;                    // how many in all
  unsigned long ids[kOtherRunsNamed];   // the first of them
  long sessions[kOtherRunsNamed];       // each one's session; -1: it could not be read
};

Line OtherRunUnderWay(const OtherRuns& runs);


Line MoreWindowsLeftOpen(std::size_t count);

// The lines that name the restart script's path come 8-bit (redirected standard error) or wide
// (a console, the event log: the path in full, whatever the code page lacks).
template <typename C>
Text<C> EarlierScriptKept(const C* path);
template <typename C>
Text<C> EarlierScriptDeletedUnread(const C* path);
template <typename C>
Text<C> EarlierScriptNotReadToEnd(const C* path, std::size_t bytes_read);

Line VersionUnknown();
Line ManagerRefused();
Line ServiceLeftAsFound(const char* name, unsigned long state);
Line ServiceNotOpened(const char* name, unsigned long error);
Line ServiceStateUnreadable(const char* name);

// path null: there was no restart script path to write to.
template <typename C>
Text<C> RestartLineNotWritten(const char* restart_line, const C* path);

Line StopRefused(const char* name, unsigned long error, const DependentServices* dependents);
// A service the run could not stop: its process as the probe found it (id 0: none known; path
// null: its program's path could not be read).
template <typename C>
struct ServiceProcess {
  unsigned long id;
  const C* path;
};
template <typename C>
Text<C> StopTimedOut(const char* name, int seconds, unsigned long state_left,
                     const ServiceProcess<C>& process);
template <typename C>
Text<C> StopStateLost(const char* name, const ServiceProcess<C>& process);
template <typename C>
Text<C> StopCouldNotOpen(const char* name, const ServiceProcess<C>& process);
Line StartedAgain(const char* name, unsigned long state);

// Neither gateway service is installed (names: both, as the run knows them) and no gateway window
// was found: the run stopped nothing.
Line NothingOfTheGateway(const char* first, const char* second);

// The run's window station has no desktop a user sees: no window could be seen or closed.
Line DesktopUnseen();

// A gateway process still running when the run ended its wait, or found after it in the folder
// of a gateway service's program. path null: its program's path could not be read; session -1:
// the run's own.
enum class ProcessOrigin {
  kWindow,   // it showed a gateway window the run asked to close
  kService,  // it ran a gateway service the run stopped
  kFolder,   // its program lies in the folder of a gateway service's program
};
template <typename C>
struct GatewayProcess {
  unsigned long id;
  const C* path;
  long session;
  ProcessOrigin origin;
  const C* title;       // kWindow: the window's title
  const char* service;  // kService, kFolder: the service
};
// A gateway window still open when the sweeps ended; program: its process, where the run knows
// it (null: not known), named with the command that ends it.
template <typename C>
Text<C> WindowLeftOpen(const C* title, LeftOpenReason reason, const GatewayProcess<C>* program);
extern template Text<char> WindowLeftOpen(const char*, LeftOpenReason,
                                          const GatewayProcess<char>*);
extern template Text<WideChar> WindowLeftOpen(const WideChar*, LeftOpenReason,
                                              const GatewayProcess<WideChar>*);

template <typename C>
Text<C> ProcessStillRunning(const GatewayProcess<C>& process);
// A window's or a service's process the run could not open (error says why), or whose wait failed
// (error 0).
template <typename C>
Text<C> ProcessNotWatched(const GatewayProcess<C>& process, unsigned long error);

// A gateway program whose folder the upgrade check does not look at: one that is not on a local
// fixed disk (a share, a device path, a removable or network drive), where nothing is opened; or a
// window's program in a folder outside the gateway services' folders that only administrators are
// not known to be able to change (any program may take a gateway window's title).
enum class NotLookedAtReason {
  kNotLocalFixedDisk,
  kFolderOpenToOthers,  // a window's program only
};
// The program's path, and whose it is: the window's title (title), or else the service's name.
template <typename C>
Text<C> ProgramNotLookedAt(const C* path, const C* title, const char* service,
                           NotLookedAtReason reason);

// What still stands in the upgrade's way once the gateway is down. Paths and names come 8-bit or
// wide, as a process's path does.
constexpr int kProbeDepth = 4;           // folders below a gateway folder whose files are looked at
constexpr std::size_t kProbeFiles = 4096;  // program files looked at in all
constexpr std::size_t kProbeFolders = 2048;   // folders entered below the gateway folders
constexpr std::size_t kProbeEntries = 65536;  // entries read in the walk's listings, in all
constexpr unsigned long kProbeSeconds = 10;   // the walk of the gateway's folders, in all

// The probe's depth: a folder deeper than kProbeDepth (the first such one).
template <typename C>
Text<C> ProbeBoundReached(const C* folder);

// Where the walk of the gateway's folders stopped, and why: more program files than kProbeFiles,
// more folders than kProbeFolders, more entries than kProbeEntries, or its kProbeSeconds gone.
// folder: the folder it was in.
enum class WalkStop { kFiles, kFolders, kEntries, kTime };
template <typename C>
Text<C> WalkStopped(WalkStop why, const C* folder);

// A gateway file that another program holds so that it cannot be written: holders_named, the
// programs that hold the gateway's files are named next; otherwise Windows does not say which.
template <typename C>
Text<C> FileInUse(const C* path, bool holders_named);
Line MoreFilesInUse(std::size_t count);
// A gateway program file that is a link (a reparse point): not opened, nor where it leads.
template <typename C>
Text<C> FileIsLink(const C* path);
Line MoreFilesAreLinks(std::size_t count);
// A gateway program file another program holds under an oplock, which was asked to give it up.
template <typename C>
Text<C> FileOplocked(const C* path);

// A program that holds gateway files open, as Restart Manager named it.
enum class HolderKind {
  kProgram,   // any other program
  kService,   // a service's process (service: its short name)
  kServices,  // a shared host of several services (services: their short names)
  kExplorer,  // the desktop shell
  kEventLog,  // the shared host of the Event Log service
};
template <typename C>
struct FileHolder {
  unsigned long id;
  const C* program;  // its path, or the name Restart Manager gives it; null: unknown
  long session;      // -1: the run's own
  HolderKind kind;
  const C* service;  // kService: its short name
  const C* const* services;  // kServices: the first of them, at most kHostedServicesNamed
  std::size_t services_named;
  std::size_t services_listed;  // all of them
};
constexpr std::size_t kHostedServicesNamed = 4;
template <typename C>
Text<C> FileHolderNamed(const FileHolder<C>& holder);
// Restart Manager lists more holders of the gateway's files than kivstop names (count of them).
Line FileHoldersNotListed(std::size_t count);

// A file operation left pending for the next restart on a gateway file: target null, a delete.
template <typename C>
Text<C> PendingFileOperation(const C* source, const C* target);
Line MorePendingFileOperations(std::size_t count);
// The value holding them (PendingFileRenameOperations or ...2) could not be read (error).
Line PendingFileOperationsUnread(const char* value, unsigned long error);

// Windows Installer's mutex: held by another (error 0), or there but not to be looked at (error;
// kWaitFailed: waiting on it failed).
Line InstallationUnderWay(unsigned long error);

// Windows Installer's mutex's name borne by a mutex another account made (account), or by an
// object of another kind (account null): no sign of an installation, and in the installer's way.
template <typename C>
Text<C> InstallerMutexNotInstallers(const C* account);

// A gateway service deleted while a program still holds it open. restart_line: its line in this
// run's restart script, CR LF included; null when it has none.
Line ServiceMarkedForDeletion(const char* name, const char* restart_line);

// A line of the deleted earlier script (its bytes, without its line end; not zero-terminated).
Line EarlierLineGone(const char* text, std::size_t length);
// The same for a gateway service's line, "net start <name>", where the service is stopped now and
// this run did not stop it: nothing will start it again.
Line EarlierServiceLineGone(const char* name);

// Whether a stop control's error is one to name: a service no longer running when the control
// came (it had just stopped on its own) refused nothing, and the wait sees it stopped.
bool StopTaken(unsigned long control_error);

// Security: a run lock no run made, a folder others may write to, an earlier script no run made.
// What they name (an account, a path) comes 8-bit or wide, as the script's path does.
constexpr std::size_t kAccountsNamed = 4;  // the most a line names

// account null: the lock refuses this run even a look at who made it.
template <typename C>
Text<C> RunLockNotARuns(const char* lock, const C* account);
// An object of another kind (an event, a semaphore...) bears the lock's name.
Line RunLockNotAMutex(const char* lock);

// The drive the folder's path is on, where its letter is not a local volume's: a letter subst made
// stand for a folder, or a mapped network drive (leads_to: where the folder really is).
enum class FolderDrive { kVolume, kSubstitute, kMapped };

// The folder leads elsewhere, lets the accounts (count in all; the first kAccountsNamed given)
// create or change files in it, or its rights could not be read (read_error, 0 when they were).
template <typename C>
Text<C> FolderOpenToOthers(const C* path, bool leads_elsewhere, const C* const* accounts,
                           std::size_t count, unsigned long read_error,
                           FolderDrive drive = FolderDrive::kVolume, const C* leads_to = nullptr);

// A folder above the executable's lets the accounts (count in all; the first kAccountsNamed
// given) rename or replace what it holds, or its rights could not be read.
template <typename C>
Text<C> FolderAboveOpenToOthers(const C* path, const C* const* accounts, std::size_t count,
                                unsigned long read_error);

// kivstop's executable lets the accounts (count in all; the first kAccountsNamed given) change or
// replace it, or its rights could not be read (read_error).
template <typename C>
Text<C> ProgramOpenToOthers(const C* path, const C* const* accounts, std::size_t count,
                            unsigned long read_error);

// The earlier script is owned by the account, or (account null) its owner could not be read
// (read_error; 0: its descriptor names none): no run is known to have made it.
template <typename C>
Text<C> EarlierScriptNotKivstops(const C* path, const C* account, unsigned long read_error);

// A line of the deleted earlier script no run made, which this run did not write again.
Line EarlierLineNotKivstops(const char* text, std::size_t length);

}  // namespace operator_lines

#endif  // KIVSTOP_STATUS_OPERATOR_LINES_H_
