// A simulated Windows for kivstop's tests: a desktop of scripted windows, a service manager of
// scripted services, the processes behind both, in-memory files with injectable faults, a clock
// that only the calls that wait advance (Sleep, timed-out sends and waits, a service's slow answer;
// a call that waits for nothing, made over and over with the clock standing still, as a loop that
// forgot its sleep makes it, moves it too, and is named a misuse), and a log of every platform call
// in order (but the conversions between code pages and UTF-16, and the questions which code page
// is used, which touch nothing).
//
// Tests build a World, run code against it through the functions of platform/platform.h, and
// compare the log, the files and standard error.
//
// The ANSI code page is Windows-1252, the OEM code page 437; a console's output code page is 437
// unless a test sets it (to 1252 or UTF-8, 65001, as chcp would), and 8-bit text written to the
// console shows in it. Paths, file names, the executable's path and the account
// are kept in UTF-8, as the file system spells them (a lone surrogate in the generalized form, so
// every wide name round-trips); the wide (W) calls that reach them take and give the text as it
// is, and are logged with their W. A window's 8-bit title is read wide through the code page.
// Text narrowed to the code page has a '?' for each UTF-16 unit of a character the page lacks (the
// system's own conversions would give a look-alike where one exists; the simulation has no such
// table). A '?' in a path is an invalid name, as it is on Windows.
#ifndef KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_
#define KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

enum class WindowBehaviour {
  kClosesOnClose,       // destroyed by the close request
  kClosesOnCancel,      // ignores the close request, destroyed by the cancel command (2)
  kIgnoresEverything,   // processes every message and stays
  kNeverProcesses,      // its thread never pumps messages: every send waits out its full bound
                        // (Windows may give up sooner on a window it already deems hung)
  kVanishesAfterTitle,  // destroyed by its owner right after its title is read
  kClosesAfterDelay,    // closes close_delay_ms after the close request, as a program that
                        // saves its work first
  kHigherIntegrity,     // its program runs elevated and kivstop does not: every send is refused
                        // at once with ERROR_ACCESS_DENIED and the window never sees it
  kOwnConsole,          // the console kivstop runs in: asked to close, it ends the process
};

struct Window {
  std::string title;          // as GetWindowTextA gives it: 8-bit
  std::u16string wide_title;  // as GetWindowTextW gives it; empty: title through the code page
  WindowBehaviour behaviour = WindowBehaviour::kClosesOnClose;
  bool title_unreadable = false;
  bool wide_title_unreadable = false;  // GetWindowTextW fails, GetWindowTextA does not
  long long close_delay_ms = 0;        // kClosesAfterDelay only
  // Its thread pumps no messages until then (a program busy for a while): a send before it waits
  // out its bound, as with kNeverProcesses; from then on the window behaves as its behaviour says.
  long long hung_until_ms = -1;
  // Its thread blocks for good inside its handler of this message ("WM_CLOSE", "WM_COMMAND 7"):
  // that send, and every one after it, waits out its bound. Empty: none.
  std::string hangs_on;
  long long retitled_at_ms = -1;  // from then on its program shows later_title (-1: never)
  std::string later_title;
  // A send it does not answer returns this long after its bound, not at it: the sender's thread
  // runs again only once the system schedules it (a loaded server).
  long long send_returns_late_ms = 0;
  // The process that made it (GetWindowThreadProcessId). AddWindow gives each window a process of
  // its own; a window pushed without one gets its own when a process call first looks.
  unsigned long process_id = 0;
  // Filled in by the simulation:
  bool exists = true;
  std::vector<std::string> received;  // "WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"
  long long closes_at_ms = -1;
  long long gone_at_ms = -1;  // when it was destroyed (-1 with exists false: before the run)
};

// A process, as the process calls see it. A process ends at exits_at_ms, or lingers_ms after what
// kept it going was gone (its last window, or the last service it hosted reaching the stopped
// state), whichever comes first; a process that has neither windows nor services runs on until
// exits_at_ms. An ended process stays in the table, for the handles that still hold it, and its
// id may be given to a process started later once no handle holds it.
struct Process {
  unsigned long id = 0;
  unsigned long parent_id = 0;  // as the snapshot gives it: the parent may have ended since
  std::string program;          // its program's full path, UTF-8
  unsigned long session = 1;    // 0: the services' session
  long long exits_at_ms = -1;   // it ends then of its own accord (-1: it does not)
  // It ends this long after its last window is gone, or after the last service it hosted
  // reached the stopped state (-1: it runs on).
  long long lingers_ms = 0;
  unsigned long open_error = 0;     // OpenProcess fails with this error (5: a higher integrity
                                    // level, a protected process; 87: the idle process)
  // Rights its security lets the run have none of: OpenProcess asking for any of them fails with
  // ERROR_ACCESS_DENIED (kProcessSynchronize: a process that lets the run look at it, not wait).
  unsigned long refused_access = 0;
  // Its own descriptor refuses administrators (a standard user's process may set it): OpenProcess
  // fails with 5 unless the run has SeDebugPrivilege enabled.
  bool refuses_administrators = false;
  bool path_unreadable = false;     // QueryFullProcessImageNameW fails on it
  bool session_unreadable = false;  // ProcessIdToSessionId fails for it
  bool wait_fails = false;          // WaitForSingleObject on it fails (WAIT_FAILED)
  // What Restart Manager calls it, when it names it as holding a file: RmUnknownApp (0),
  // RmMainWindow (1), RmService (3), RmExplorer (4)...; and the short name of the service it runs.
  unsigned long restart_type = 0;
  std::string restart_service;
  // A shared host's other services: Restart Manager lists the process once more for each.
  std::vector<std::string> restart_more_services;
  // When it started, on the simulated clock: what GetProcessTimes gives as its creation time.
  // AddProcess gives the clock's moment; one that started before the run has a moment before 0
  // (those every world starts with do, kivstop's last).
  long long started_at_ms = 0;
  // It ends right after a listing has named it, before the run can open it, as a program that
  // exits just then: a process snapshot (CreateToolhelp32Snapshot), or Restart Manager (RmGetList)
  // as a holder, lists it, and OpenProcess then finds no process of its id. Where successor is
  // not empty, a process of that program starts at that moment with its id (Windows gives a
  // freed id to a later process).
  bool ends_once_snapshot_lists = false;
  bool ends_once_restart_manager_lists = false;
  std::string successor;
  // Filled in by the simulation:
  long long released_at_ms = -1;  // when the last service it hosted that has left it stopped
};

constexpr unsigned long kStartPending = 2;  // SERVICE_START_PENDING
constexpr unsigned long kStopPending = platform::kServiceStopPending;
constexpr unsigned long kContinuePending = 5;
constexpr unsigned long kPausePending = 6;
constexpr unsigned long kPaused = 7;
constexpr long kNeverStops = -1;

constexpr unsigned long kErrorInvalidServiceControl = 1052;  // ERROR_INVALID_SERVICE_CONTROL
constexpr unsigned long kErrorShutdownInProgress = 1115;     // ERROR_SHUTDOWN_IN_PROGRESS

struct Service {
  unsigned long state = platform::kServiceRunning;
  long stop_delay_ms = 0;  // time from an accepted stop control to the stopped state
  // ControlService fails with this error (0: it does not) when nothing else stops it first: a
  // service that accepts no stop control (ERROR_INVALID_SERVICE_CONTROL), a caller without the
  // right (ERROR_ACCESS_DENIED)... The state then stays as it is.
  unsigned long control_error = 0;
  unsigned long open_error = 0;  // OpenService fails with this error although it is installed
  int failing_query = 0;         // this status query of the service (1 = first) and all later fail
  std::vector<std::string> depends_on;  // the services that must run before this one can
  // A service that stops is started again (by a recovery action, a watcher) this long after it
  // reached the stopped state, into restarted_state (-1: never).
  long restarted_after_ms = -1;
  unsigned long restarted_state = platform::kServiceRunning;
  // A watcher that polls it starts it again, into restarted_state, right after this many status
  // queries have found it stopped, however little time has passed (0: never).
  int restarted_after_stopped_queries = 0;
  // ControlService returns only once the service's handler has answered the control, this long
  // after the call (a handler busy with something else; Windows gives up after 30 seconds).
  long control_answer_ms = 0;
  // How the service manager starts it: SERVICE_WIN32_OWN_PROCESS, or SERVICE_WIN32_SHARE_PROCESS
  // for a service that shares a host process with every running shared service of the same
  // command line. A running service has a process in the services' session, started from its
  // command line's program; it is left when the service reaches the stopped state, and a service
  // started again gets a new one.
  unsigned long type = platform::kServiceOwnProcess;
  std::string command_line;        // UTF-8; empty: "\"C:\Program Files\Kiv\<name>.exe\""
  bool config_unreadable = false;  // QueryServiceConfigW fails
  // Deleted while a program still holds a handle to it: it stays installed, and
  // ChangeServiceConfigW fails with ERROR_SERVICE_MARKED_FOR_DELETE, until that handle closes.
  bool marked_for_deletion = false;
  // Filled in by the simulation:
  unsigned long process_id = 0;  // the process of its present run; 0 while it is stopped
  int queries = 0;               // status queries, QueryServiceStatus and QueryServiceStatusEx
  int stopped_queries = 0;       // status queries that found it stopped
  int stop_controls = 0;
  long long stop_requested_at = -1;
};

// What goes wrong with a file. The calls of each kind are counted per path from 1, and a fault
// given a number hits that call alone (a fault of the moment: a sharing violation, a locked range,
// a full disk); 0 leaves every call alone.
struct FileFaults {
  bool undeletable = false;  // DeleteFile fails (held open without delete sharing)
  bool open_fails = false;   // CreateFile fails (read-only file, a folder of that name, no rights)
  bool seek_fails = false;
  bool write_fails = false;
  unsigned long short_by = 0;    // a write stores this many bytes fewer than asked, and says so
  bool unreadable = false;       // CreateFile for reading fails (no right to read it, or held open
                                 // by a program that shares no reading)
  bool read_fails = false;       // ReadFile fails (another program has locked a range of it)
  int failing_open = 0;          // this CreateFile for update fails
  int failing_open_to_read = 0;  // this CreateFile for reading fails
  int failing_write = 0;         // this WriteFile fails, storing nothing
  int failing_read = 0;          // this ReadFile fails, reading nothing
  int short_write = 0;           // only this WriteFile is short_by bytes short (0: every one is)
  unsigned long read_short_by = 0;  // reads this many bytes fewer than it could, one at least
  int short_read = 0;               // only this ReadFile is read_short_by short (0: every one is)
  // CreateFileW to probe the file fails with this error (0: it does not): 33, ERROR_LOCK_VIOLATION,
  // as a file server gives for a file another client holds a range of locked.
  unsigned long probe_error = 0;
  // Another program deletes it right after a folder listing has named it (a temporary file, an
  // installer's cleanup): the listing has it, every later call finds it gone.
  bool deleted_once_listed = false;
};

// A named mutex as a run finds it.
enum class MutexHolder {
  kNobody,
  kOtherRun,   // another run owns it for as long as this run lasts
  kAbandoned,  // its owner ended without releasing it; the next wait takes it
  kHeldOpen,   // a program keeps a handle to it open and does not own it; the next wait takes it
};

struct NamedMutex {
  MutexHolder holder = MutexHolder::kNobody;
  // The name space refuses this run: CreateMutexA fails with this error (5: access denied), and
  // OpenMutexA opens the mutex only if it is there (another run holds it or abandoned it).
  unsigned long create_error = 0;
  // It is there, made by a run with other rights, and refuses this one: CreateMutexA and
  // OpenMutexA both fail with 5.
  bool refuses_this_run = false;
  // It is there, made by a run with other rights, and lets this run only read who made it (as a
  // run's lock lets every account): CreateMutexA and OpenMutexA to wait fail with 5.
  bool refuses_waiting = false;
  bool wait_fails = false;  // WaitForSingleObject on it fails (WAIT_FAILED), taking nothing
  // An object of another kind (an event, a semaphore) bears the name: CreateMutexA and OpenMutexA
  // fail with 6 (ERROR_INVALID_HANDLE), as the kinds share one name space.
  bool another_kind = false;
  // Whoever keeps it closes it after this many of the run's calls on its name (0: never): the
  // next call finds the name free, as a run that ended between two looks leaves it.
  int gone_after_calls = 0;
  // And makes it again, as it was, right after that call: a program that makes and closes the
  // name without pause. Every (gone_after_calls + 1)th call finds it gone.
  bool comes_back = false;
  // It comes back only this many times, and is then gone for good (0: without end).
  int comes_back_times = 0;
  // The account that made it (its token's default owner), as GetSecurityInfo reads it: an
  // elevated run's is Administrators. "": none, as under Wine, whose kernel objects carry none.
  // refuses_this_run refuses READ_CONTROL too.
  std::string owner = "S-1-5-32-544";
  // Filled in by the simulation:
  int owned = 0;  // waits that took it, less the releases
  int calls = 0;  // the run's calls on its name
  int came_back = 0;
  bool made_by_this_run = false;
  std::string made_with;  // the DACL of the descriptor this run made it with, in SDDL's terms
};

// The code pages the simulation knows, by number.
constexpr unsigned long kAnsiCodePageNumber = 1252;
constexpr unsigned long kOemCodePageNumber = 437;
constexpr unsigned long kUtf8CodePageNumber = 65001;

// A file held open by a process, as the gateway's files can be once the gateway is down. A running
// process's program is mapped besides, with no handle: every write open of it is refused with
// ERROR_SHARING_VIOLATION, as a mapped library's is (image set).
struct FileUse {
  unsigned long process_id = 0;  // the holder; it holds the file only while it runs
  bool image = false;            // mapped as a library: refuses every write open
  unsigned share = 7;            // what the holder lets others do: FILE_SHARE_READ 1, WRITE 2,
                                 // DELETE 4
  // The holder took a batch oplock on its handle and never acknowledges a break: an open for
  // writing that shares with it breaks the oplock, and waits for the acknowledgement for ever,
  // unless it asked to complete at once (FILE_COMPLETE_IF_OPLOCKED: STATUS_OPLOCK_BREAK_IN_PROGRESS).
  bool batch_oplock = false;
};

// How Restart Manager answers (rstrtmgr.dll, Windows Vista and later).
enum class RestartManager {
  kNamesHolders,  // each running process that holds a registered file open or mapped
  kNamesNoOne,    // a session, and never a holder (Wine's)
  kFails,         // RmGetList fails (ERROR_SEM_TIMEOUT)
  // RmGetList fails with ERROR_WRITE_FAULT (it could not read or write the registry) once it has
  // counted the holders: it says how many it found (pnProcInfoNeeded), and fills in none. Windows
  // documents nothing of what the counts hold after a failure.
  kFailsAfterCounting,
  kMissing,       // no rstrtmgr.dll: every call fails with ERROR_CALL_NOT_IMPLEMENTED
};

struct Event {
  unsigned short type;  // platform::kEventInformation or kEventWarning
  unsigned long id;
  std::vector<std::string> strings;  // as ReportEventW was given them, in UTF-8
  std::string user;                  // the user's SID as text ("S-1-5-..."); "": none given
};

struct RegistryValue {
  unsigned long type;
  std::string data;  // its bytes, a string's zero included; a string RegSetValueExW wrote in UTF-8
  // Written with RegSetValueExW, as kivstop writes. A string another program wrote with the 8-bit
  // call is kept as its code page's bytes, and RegQueryValueExW gives it widened through the page.
  bool wide = false;
};

// Thrown out of the run when the clock reaches World::interrupt_at_ms, as a run killed or cut
// short by Ctrl+C at that moment: whatever the files hold then is what the operator keeps.
struct Interrupted {};

// Security, kept as Windows does: SIDs in their string form ("S-1-5-32-544").
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kEveryoneSid[] = "S-1-1-0";
constexpr char kAuthenticatedUsersSid[] = "S-1-5-11";
constexpr char kUsersSid[] = "S-1-5-32-545";
constexpr char kInteractiveSid[] = "S-1-5-4";
constexpr char kCreatorOwnerSid[] = "S-1-3-0";
constexpr char kTrustedInstallerSid[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// The server's own accounts: its built-in Administrator, and a standard user.
constexpr char kAdministratorSid[] = "S-1-5-21-1004336348-1177238915-682003330-500";
constexpr char kStandardUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

constexpr unsigned long kFullControl = 0x1F01FF;  // FILE_ALL_ACCESS
constexpr unsigned long kModify = 0x1301BF;       // icacls's (M)
constexpr unsigned long kReadExecute = 0x1200A9;  // icacls's (RX)

struct Ace {
  unsigned char type = platform::kAceAccessAllowed;
  unsigned char flags = 0;  // kAceObjectInherit, kAceContainerInherit, kAceInheritOnly, 0x10
                            // (INHERITED_ACE)...
  unsigned long mask = 0;
  std::string sid;
  // The entry's size leaves no room for its SID (an entry another tool wrote malformed): it is
  // read without one.
  bool sid_cut = false;
};

// A file's or a folder's descriptor, as GetNamedSecurityInfoW reads it.
struct Security {
  std::string owner = kAdministratorsSid;  // "": the descriptor names none
  bool null_dacl = false;                  // no DACL: every account has every right
  std::vector<Ace> dacl;
  unsigned long read_error =
      0;  // GetNamedSecurityInfoW, GetSecurityInfo fail with it (5: no right)
};

// What an administrator's folder holds once made as OPERATING.md says: Administrators and SYSTEM,
// full control, inherited by files and folders, owned by Administrators.
Security AdministratorsOnly();

struct AccountName {
  std::string domain;  // "" for some, such as Everyone
  std::string name;
};

struct World {
  unsigned long platform_family = platform::kPlatformFamilyNt;
  bool version_query_fails = false;
  bool manager_refused = false;
  std::vector<Window> windows;              // handle = index + 1
  std::map<std::string, Service> services;  // installed services by name
  // What FormatMessageA gives for an error, line end included, as an English Windows gives it; an
  // error not listed has no text.
  std::map<unsigned long, std::string> system_texts = {
      {5, "Access is denied.\r\n"},
      {1051,
       "A stop control has been sent to a service that other running services are dependent "
       "on.\r\n"},
      {1052, "The requested control is not valid for this service.\r\n"},
      {1060, "The specified service does not exist as an installed service.\r\n"},
      {1061, "The service cannot accept control messages at this time.\r\n"},
      {1062, "The service has not been started.\r\n"},
      {1115, "A system shutdown is in progress.\r\n"},
  };

  // UTF-8; GetModuleFileNameW gives it in UTF-16.
  std::string executable_path = "C:\\Gateway\\kivstop.exe";
  bool executable_path_fails = false;

  std::map<std::string, std::string> files;       // UTF-8 path -> contents
  std::map<std::string, FileFaults> file_faults;  // by UTF-8 path
  std::set<std::string> folders;                  // folders standing at these UTF-8 paths
  std::map<std::string, std::vector<FileUse>> file_uses;  // by UTF-8 path
  RestartManager restart_manager = RestartManager::kNamesHolders;

  std::map<std::string, NamedMutex> mutexes;  // by name; a name not there is created on demand

  // The event log and the registry under HKEY_LOCAL_MACHINE (key path -> value name -> value).
  bool event_source_refused = false;  // RegisterEventSourceA fails
  bool event_report_fails = false;    // ReportEvent fails (a full log, a stopped log service)
  // ReportEventW refuses an event with a string longer than this many UTF-16 units, as Windows
  // versions whose bound lies below the documented one do (0: no bound).
  std::size_t event_report_fails_above = 0;
  bool registry_write_refused = false;  // keys cannot be created or written (not elevated)
  std::map<std::string, std::map<std::string, RegistryValue>> registry;
  std::string account = "Administrator";  // UTF-8

  // Security. A path with no descriptor here has AdministratorsOnly()'s; a file the run makes is
  // owned by token_owner.
  std::string token_user = kAdministratorSid;    // the account the run is under
  // What it makes is owned by: an elevated run's on a server; on client Windows, the user.
  std::string token_owner = kAdministratorsSid;
  // The token holds Administrators enabled, as a group it may name an object's owner (an elevated
  // run, SYSTEM). False: a standard user's, or an administrator's filtered token, which holds it
  // for denying only; a descriptor naming it as owner is then refused (ERROR_INVALID_OWNER).
  bool token_elevated = true;
  bool token_unreadable = false;                 // OpenProcessToken fails
  // As outside the NT family: ADVAPI32 lacks the security calls (GetSecurityInfo,
  // GetNamedSecurityInfoW, OpenProcessToken, LookupAccountSidW); their forwards fail without a
  // call, with ERROR_CALL_NOT_IMPLEMENTED where they return an error.
  bool security_calls_missing = false;
  bool debug_privilege_held = true;              // the token holds SeDebugPrivilege (elevated)
  bool debug_privilege_enabled = false;          // and it is enabled now
  std::map<std::string, Security> security;      // by UTF-8 path
  std::set<std::string> reparse_points;          // folders that are junctions or links
  // Files that are symbolic links (a listing shows them with FILE_ATTRIBUTE_REPARSE_POINT), and
  // where each leads: an open by path follows it there, one with FILE_OPEN_REPARSE_POINT opens the
  // link itself, which no one holds.
  std::map<std::string, std::string> file_links;
  // As Wine: a file link is the host's symbolic link, listed with no reparse attribute, and every
  // open follows it, whatever the open asks (its handle's final path is where it led).
  bool links_followed = false;
  // Opens of these files take this long (a slow disk, a filter that scans what is opened).
  std::map<std::string, long long> open_ms;
  // Where each of those leads (one not listed: C:\Elsewhere): a held folder's final path
  // (GetFinalPathNameByHandleW) has every one on its path resolved.
  std::map<std::string, std::string> link_targets;
  bool final_path_missing = false;  // GetFinalPathNameByHandleW is missing (before Windows Vista)
  // Folders as the file system spells them, where the run names them in another letter case: the
  // file system ignores case, and GetFinalPathNameByHandleW gives each as spelt here.
  std::vector<std::string> names_as_stored;
  // Short (8.3) names: a file's or a folder's path in its long form (UTF-8) -> its short name, the
  // last part of its short form ("C:\KIV Old" -> "KIVOLD~1"). A path may spell any part either
  // way: GetLongPathNameW gives each short part in its long form (the others as given), and a path
  // through short parts reaches the same file (its rights, its folder held, its final path).
  std::map<std::string, std::string> short_names;
  // What a drive letter leads to, as QueryDosDeviceW gives it; a letter not listed leads to a
  // volume ("\Device\HarddiskVolume<n>"). "\??\C:\Real": subst made it stand for
  // that folder; "\Device\LanmanRedirector\;Z:0\server\share": a mapped drive, the
  // share's. A path on either is the folder's or the share's: its rights and its final path are.
  std::map<char, std::string> drive_targets;
  bool compare_ordinal_missing = false;  // CompareStringOrdinal is missing (before Windows Vista)
  bool mutant_query_missing = false;     // NtQueryMutant cannot be found in ntdll.dll
  // CreateFileW of a folder, to hold it, fails with this error (32: a program holds it open with
  // the right to delete it, as one that renames it does).
  std::map<std::string, unsigned long> folder_open_errors;
  // Files and folders whose attributes cannot be read: GetFileAttributesW fails on them (no right
  // to read their attributes, nor to list the folder that holds them).
  std::set<std::string> attributes_unreadable;
  // What LookupAccountSidW gives for each SID it knows; another fails with ERROR_NONE_MAPPED.
  std::map<std::string, AccountName> account_names = {
      {kAdministratorsSid, {"BUILTIN", "Administrators"}},
      {kSystemSid, {"NT AUTHORITY", "SYSTEM"}},
      {kEveryoneSid, {"", "Everyone"}},
      {kAuthenticatedUsersSid, {"NT AUTHORITY", "Authenticated Users"}},
      {kUsersSid, {"BUILTIN", "Users"}},
      {kInteractiveSid, {"NT AUTHORITY", "INTERACTIVE"}},
      {kCreatorOwnerSid, {"", "CREATOR OWNER"}},
      {"S-1-3-4", {"", "OWNER RIGHTS"}},
      {kTrustedInstallerSid, {"NT SERVICE", "TrustedInstaller"}},
      {kAdministratorSid, {"GATEWAY01", "Administrator"}},
      {kStandardUserSid, {"GATEWAY01", "operator2"}},
  };

  bool dll_directories_missing = false;  // SetDefaultDllDirectories is missing (before KB2533623)
  unsigned console_width = 0;     // 0: standard error is redirected to a file
  // GetConsoleOutputCP: the output code page of the console the process is attached to, whether
  // or not standard error goes there (0: the process has no console; it must have one where
  // console_width is not 0).
  unsigned long console_code_page = 437;
  bool wide_writes_fail = false;  // WriteConsoleW fails on the console (8-bit writes still work)
  // The operator resizes the console's window: from at_ms on, it is width columns wide.
  struct WidthChange {
    long long at_ms;
    unsigned width;
  };
  std::vector<WidthChange> width_changes;  // in time order
  long long console_window = -1;  // index in windows of the process's console window; -1: none
  long long interrupt_at_ms = -1;
  // The run is cut short there by Ctrl+C (or Ctrl+Break, or its console closing): the handler the
  // run set is called first, as the system calls it, before the process ends.
  bool interrupted_by_control = false;
  platform::ConsoleControlHandler console_control = nullptr;  // as the run set it

  // Processes, in the order they started (Reset: the idle process 0, System 4, the service
  // manager, cmd.exe in session 1 and kivstop run from it; kivstop's program is executable_path
  // as it is when asked).
  std::vector<Process> processes;
  unsigned long own_process_id = 0;
  long long shell_window = -1;  // index in windows of the desktop shell's window; -1: none runs
  // As before Windows Vista: OpenProcess refuses PROCESS_QUERY_LIMITED_INFORMATION (5) and
  // QueryFullProcessImageNameW is missing; PROCESS_QUERY_INFORMATION is what opens a process to
  // ask about it (GetProcessTimes needs it).
  bool before_vista = false;
  // As Windows NT 4: QueryServiceStatusEx and the tool help calls, which came with Windows 2000,
  // are missing (the forwards fail without a call).
  bool before_windows_2000 = false;
  bool process_list_fails = false;     // CreateToolhelp32Snapshot fails
  bool window_station_visible = true;  // WSF_VISIBLE: the run has a desktop a user sees
  bool window_station_unreadable = false;
  // What GetDriveTypeW gives for each drive letter's root ("C:\\"), by its upper-case letter:
  // platform::kDriveFixed, kDriveRemovable, kDriveRemote (a mapped network drive), kDriveCdRom...
  // (a substitute drive gives its target's). A letter not here has no drive: kDriveNoRootDir. A
  // share's root (\\server\share\) is kDriveRemote; any other path, kDriveNoRootDir.
  std::map<char, unsigned> drive_types = {{'C', platform::kDriveFixed}};
  std::string windows_folder = "C:\\Windows";  // UTF-8
  bool windows_folder_unreadable = false;
  // GetTickCount is the clock plus this, wrapping at 2^32 (a run across the wrap: 2^32 - a little).
  unsigned long long tick_offset = 0;

  // Observed:
  long long now_ms = 0;
  std::string standard_error;  // bytes as they reach the handle, after text-mode translation
  // The console's rows, one string per cell (UTF-8; "" for the right half of a character two
  // columns wide), as a legacy console shows what reaches it.
  std::vector<std::vector<std::string>> screen;
  unsigned screen_width = 0;  // the width the screen was last written at
  std::size_t cursor_row = 0;
  std::size_t cursor_column = 0;
  std::vector<Event> events;        // reported to the Application log, in order
  std::vector<std::string> calls;   // every platform call, in order
  std::vector<std::string> misuse;  // handle faults: closed twice, manager before its service,
                                    // a mutex released without being owned or closed while owned
  int open_handles = 0;
};

// The world the platform functions act on. Reset() gives a fresh one.
World& world();
void Reset();

// The console screen as text: its rows, trailing spaces dropped, joined by line feeds, without
// the empty rows below the last written one. Bytes written as 8-bit text appear as they are;
// what WriteConsoleW wrote appears as UTF-8.
std::string Screen();
// What a console of the given width shows after plain text is written to it.
std::string ScreenOf(const std::string& text, unsigned width);
// The same for text (UTF-8 here) written with WriteConsoleW.
std::string WideScreenOf(const std::string& utf8, unsigned width);

// The simulated ANSI code page's bytes as UTF-8, and back (a character it lacks as '?').
std::string Utf8OfCodePage(const std::string& bytes);
std::string CodePageOfUtf8(const std::string& utf8);
// UTF-8 text in a simulated code page's bytes, as the platform narrows it.
std::string InCodePage(unsigned long code_page, const std::string& utf8);

// UTF-8 and UTF-16 for each other, as the simulation keeps names (a lone surrogate in the
// generalized form; bytes that are no UTF-8 read as U+FFFD each).
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);

// How many logged calls begin with the prefix.
int CountCalls(const std::string& prefix);
// Index of the first logged call that begins with the prefix, or -1.
int FirstCall(const std::string& prefix);

platform::WindowHandle HandleOf(std::size_t window_index);

// Puts a top-level window on the desktop; returns its index in world().windows. Its process is
// one of its own, C:\Program Files\Kiv\window<index>.exe, ended the moment the window is gone;
// or the running process given.
std::size_t AddWindow(const std::string& title, WindowBehaviour behaviour);
std::size_t AddWindow(const std::string& title, WindowBehaviour behaviour,
                      unsigned long process_id);

// Starts a process of the program (UTF-8) in session 1, with the id given (0: the next free one);
// returns its id. An id a running process has, or a handle holds, cannot be given.
unsigned long AddProcess(const std::string& program, unsigned long id = 0);
// Starts a process of the program in session 1 at that moment of the clock (later than now), with
// the id given where no running process has it and no handle holds it then, else with the next
// free one, as Windows may give an ended process's id to the next it starts.
void StartProcessLater(const std::string& program, unsigned long id, long long at_ms);
// The creation time GetProcessTimes gives for a process started at that moment of the clock.
std::uint64_t CreationTimeAt(long long ms);

// The desktop shell: a window of C:\Windows\explorer.exe that ignores what it is sent, which
// GetShellWindow gives; returns its index in world().windows.
std::size_t AddShellWindow();

// The process with the id, the latest started of that id; the window's process; the process of a
// service's present run (a service that runs gets it when first asked for: set its type and
// command line before). Each throws std::logic_error where there is none.
Process& ProcessById(unsigned long id);
Process& ProcessOf(std::size_t window_index);
Process& ServiceProcess(const std::string& name);
// When the process of that id ends, as things stand now (-1: nothing ends it yet).
long long ProcessEnd(unsigned long id);
// The same for the process at that index of world().processes, whichever holds its id now.
long long ProcessEndAt(std::size_t index);

// Gives the process a console whose window is among the top-level windows, with that title;
// returns its index in world().windows. Standard error may still be redirected.
std::size_t AddConsoleWindow(const std::string& title);

// The console's width now, after the resizes that have happened.
unsigned CurrentConsoleWidth();

// Installs a service in the given state, or sets the state of one already installed.
Service& Install(const std::string& name, unsigned long state);

// The installed services that depend on the named one, directly or not, in the reverse of their
// start order, whatever their state.
std::vector<std::string> DependentsOf(const std::string& name);

// A SID's string form as the platform's bytes, and back.
platform::Sid SidOf(const std::string& text);
std::string SidText(const platform::Sid& sid);

}  // namespace sim

#endif  // KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_
